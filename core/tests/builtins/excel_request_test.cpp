// excel::read_request takes the common form of the arguments from a direct
// pass and leaves every other text to the strict reader: whatever the path,
// it must accept, refuse and word exactly as the strict reader does.

#include <gtest/gtest.h>

#include <string>

#include "velmo_core/builtins/excel.hpp"

namespace velmo_core::builtins {
namespace {

// The value with its number kinds spelled out, so an integer read as a
// floating point (or signed as unsigned) shows as a difference.
std::string typed(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
      return "i" + std::to_string(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return "u" + std::to_string(v.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return "f" + json::plain_decimal(v.get<double>());
    case json::Value::value_t::array: {
      std::string out = "[";
      for (const auto& item : v) out += typed(item) + ",";
      return out + "]";
    }
    case json::Value::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : v.items()) out += json::dump(key) + ":" + typed(item) + ",";
      return out + "}";
    }
    default:
      return json::dump(v);
  }
}

std::string entries(const std::vector<std::pair<std::string, json::Value>>& list) {
  std::string out;
  for (const auto& [key, value] : list) out += json::dump(key) + "=" + typed(value) + ";";
  return out;
}

TEST(ExcelReadRequest, AgreesWithTheStrictReader) {
  const std::string rows =
      R"([{"id":1,"neg":-5,"zero":-0,"x":1.5,"e":1e2,"big":18446744073709551615,)"
      R"("t":"Zürich \"q\" \u00e9 \ud83d\ude00","b":true,"n":null,"o":{"a":[1,{}]},"l":[]}])";
  const std::string cases[] = {
      // The common form, in any order, with and without formats.
      R"({"path":"/files/a.xlsx","sheets":{"S":)" + rows + R"(},"formats":{"x":"0.00"}})",
      R"({"formats":{},"sheets":{"S":[],"T":[{}]},"path":"/files/a.xlsx"})",
      R"({"path":"/files/a.xlsx","sheets":{}})",
      " \r\n\t{\"path\" : \"p\" , \"sheets\" : { \"S\" : [ ] } }\n",
      // Members of other types: the strict reader's own refusals.
      R"({"path":"/files/a.xlsx","sheets":[]})",
      R"({"path":5,"sheets":{}})",
      R"({"path":null,"sheets":{}})",
      R"({"path":"p","sheets":{},"formats":null})",
      R"({"path":"p","sheets":{},"formats":[]})",
      R"({"path":"p","sheets":{"S":5},"formats":{"x":1}})",
      // Missing, unknown and repeated members.
      R"({"sheets":{}})",
      R"({"path":"p"})",
      R"({})",
      R"({"path":"p","sheets":{},"format":{}})",
      R"({"path":"p","path":"q","sheets":{}})",
      R"({"path":"p","sheets":{"S":[],"S":[{}]}})",
      R"({"path":"p","sheets":{"S":[{"a":1,"a":2}]}})",
      // The array form and other tops.
      R"(["p",{"S":[]}])",
      R"(["p",{"S":[]},{"x":"0"}])",
      R"(["p"])",
      R"("p")",
      "null",
      "",
      // Broken texts, the broken part after a typed fault or before it.
      R"({"path":5,"sheets":{)",
      R"({"path":"p","sheets":{"S":[1,]}})",
      R"({"path":"p","sheets":{"S":[1]}} x)",
      R"({"path":"p","sheets":{"S":[1e400]}})",
      R"({"path":"p","sheets":{"S":[18446744073709551616]}})",
      R"({"path":"p","sheets":{"S":[01]}})",
      R"({"path":"p\u","sheets":{}})",
      R"({"path":"p\ud800","sheets":{}})",
      "{\"path\":\"p\xff\",\"sheets\":{}}",
      "{\"path\":\"p\tq\",\"sheets\":{}}",
      std::string("{\"path\":\"p\",\"sheets\":{}}\0", 26),
      std::string("{\"path\":\"p\0\",\"sheets\":{}}", 25),
      "\xEF\xBB\xBF{\"path\":\"p\",\"sheets\":{}}",
      R"({"path":"p","sheets":{"S":)" + std::string(130, '[') + std::string(130, ']') + "}}",
      R"({"path":"p","sheets":{"S":)" + std::string(126, '[') + std::string(126, ']') + "}}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto fast = excel::read_request(text);
    const auto strict = json::from_text<excel::Request>(text);
    ASSERT_EQ(fast.ok(), strict.ok()) << (fast.ok() ? strict.error() : fast.error()).text();
    if (strict.ok()) {
      EXPECT_EQ(fast->path, strict->path);
      EXPECT_EQ(entries(fast->sheets), entries(strict->sheets));
      EXPECT_EQ(entries(fast->formats), entries(strict->formats));
    } else {
      EXPECT_EQ(fast.error().text(), strict.error().text());
      EXPECT_EQ(fast.error().syntax, strict.error().syntax);
    }
  }
}

}  // namespace
}  // namespace velmo_core::builtins
