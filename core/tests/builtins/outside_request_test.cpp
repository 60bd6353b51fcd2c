// services::read_request takes the common form of a script's request from a
// direct pass and leaves every other text to the strict reader: whatever the
// path, it must accept, refuse and word exactly as the strict reader does.

#include <gtest/gtest.h>

#include <string>

#include "velmo_core/builtins/outside.hpp"

namespace velmo_core::services {
namespace {

// Every field of a request, the headers' values with their JSON kinds, so
// that a value read differently shows as a difference.
std::string fields(const OutsideRequest& r) {
  std::string out = "method=" + json::dump(r.method) + " url=" + json::dump(r.url) + " headers=";
  for (const auto& [name, value] : r.headers.items) {
    out += json::dump(name) + ":" + std::to_string(static_cast<int>(value.type())) + ":" +
           json::dump(value) + ";";
  }
  out += " body=" + (r.body ? json::dump(*r.body) : std::string("none"));
  out += " auth=" + (r.auth ? json::dump(*r.auth) : std::string("none"));
  return out;
}

std::string outcome(const Result<OutsideRequest, json::Error>& r) {
  return r ? "read " + fields(*r) : "refused " + r.error().text();
}

TEST(OutsideReadRequest, AgreesWithTheStrictReader) {
  const std::string cases[] = {
      // The common form, in any order, with every member and without.
      R"({"method": "GET", "url": "https://api.test/k"})",
      R"({"url":"https://api.test/k","method":"POST","body":"b","auth":"KEY"})",
      R"({"method":"PUT","url":"u","headers":{"A":"1","B":2,"C":-3,"D":1.5,"E":true,"F":null,)"
      R"("G":[1,{"x":"y"}],"H":{"i":[]},"b":"lower"},"body":""})",
      R"({"method":"GET","url":"u","headers":{}})",
      " \r\n\t{\"method\" : \"GET\" , \"url\" : \"u\" }\n",
      R"({"method":"GET","url":"Z\u00fcrich \"q\" \ud83d\ude00 \\ \/"})",
      // Nulls where the reader allows them, and members it passes over.
      R"({"method":"GET","url":"u","headers":null,"body":null,"auth":null})",
      R"({"method":"GET","url":"u","other":{"deep":[1,2,{"a":null}]},"x":1})",
      // Members of other types: the strict reader's own refusals.
      R"({"method":5,"url":"u"})",
      R"({"method":"GET","url":null})",
      R"({"method":"GET","url":["u"]})",
      R"({"method":"GET","url":"u","headers":[]})",
      R"({"method":"GET","url":"u","headers":"A: 1"})",
      R"({"method":"GET","url":"u","body":{}})",
      R"({"method":"GET","url":"u","body":1})",
      R"({"method":"GET","url":"u","auth":false})",
      // Missing and repeated members.
      R"({"url":"u"})",
      R"({"method":"GET"})",
      R"({})",
      R"({"method":"GET","method":"POST","url":"u"})",
      R"({"method":"GET","url":"u","headers":{"A":"1","A":"2"}})",
      R"({"method":"GET","url":"u","other":{"a":1,"a":2}})",
      // Other tops and broken texts.
      R"(["GET","u"])",
      R"("GET")",
      "null",
      "",
      R"({"method":"GET","url":"u")",
      R"({"method":"GET","url":"u"} x)",
      R"({"method":5,"url":"u",)",
      R"({"method":"GET","url":"u","headers":{"A":01}})",
      "{\"method\":\"GET\",\"url\":\"\xff\"}",
      "{\"method\":\"GET\",\"url\":\"a\x01\"}",
      std::string(R"({"method":"GET","url":"u"})") + '\0',
      "\xEF\xBB\xBF{\"method\":\"GET\",\"url\":\"u\"}",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(outcome(read_request(text)), outcome(json::from_text<OutsideRequest>(text))) << text;
  }
}

}  // namespace
}  // namespace velmo_core::services
