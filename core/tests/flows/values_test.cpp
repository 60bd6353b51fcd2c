/*
 * Checks the values that flows pass between JSON and CEL, and the functions that flow expressions
 * can call. Most tests turn a CEL text into a value with `eval`, which parses, compiles and
 * evaluates it with the flow functions bound, then compare its debugging notation or the JSON that
 * `to_json` makes of it. Errors are compared as text in the same way, while stops, which end an
 * evaluation at a size limit, are checked by their kind. The conversions are also tried alone, on
 * duplicate names, shared parts and very deep nesting, where a simpler implementation would lose
 * data, grow large or exhaust the stack.
 */
#include "velmo_core/flows/values.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "velmo_core/cel/parser.hpp"

namespace velmo_core::flows::values {
namespace {

// The value of a CEL text evaluated with the flow functions, as the
// debugging notation, or "error: " and the message.
std::string show(const cel::Value& v) {
  return v.is_error() ? "error: " + v.message() : cel::debug(v);
}

// Bindings given in `with` replace the default ones instead of adding to them, so a caller has to
// build its own on `functions()` for the flow functions to be known. A text that doesn't parse
// fails the test and gives an error value, so the caller can still go on to show it.
cel::Value eval(std::string_view text, const cel::Limits& limits = {},
                const cel::Bindings* with = nullptr) {
  auto ast = cel::parse(text);
  EXPECT_TRUE(ast.ok()) << text;
  if (!ast.ok()) return cel::Value::error("parse");
  cel::Bindings none(&functions());
  return cel::Program::compile(**ast).evaluate(with ? *with : none, limits);
}

std::string run(std::string_view text) {
  return show(eval(text));
}

// A function's error as the evaluator reports it.
std::string failed(std::string_view function, std::string_view message) {
  return "error: " + cel::function_error(function, message);
}

json::Value j(const char* text) {
  return json::Value::parse(text);
}

// Integers stay integers up to 9223372036854775807, the largest signed 64-bit one; the next number
// up becomes a double, shown with `.0`. Likewise `1.0` stays a double and isn't shortened to 1.
// Objects keep the order their members were written in.
TEST(FlowValues, JsonBecomesCel) {
  struct {
    const char* json;
    const char* cel;
  } cases[] = {
      {"null", "null"},
      {"[true, false]", "[true, false]"},
      {"42", "42"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808.0"},
      {"1.0", "1.0"},
      {"2.5e-3", "0.0025"},
      {R"("héllo")", R"("héllo")"},
      {R"({"b": {"c": [1, "x"]}, "a": null})", R"({"b": {"c": [1, "x"]}, "a": null})"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(cel::debug(from_json(j(c.json))), c.cel) << c.json;
  // Members are found by name, whatever their place.
  cel::Bindings b(&functions());
  // The members are out of alphabetical order on purpose: a lookup that assumed sorted names could
  // miss some. The sum is 2 + 10 + 1 = 13.
  b.set("r", from_json(j(R"({"z": 1, "a": 2, "m": 3, "b": 4, "c": 5, "d": 6, "e": 7, "f": 8,
                             "g": 9, "h": 10})")));
  auto ast = cel::parse("r.a + r.h + r.z");
  ASSERT_TRUE(ast.ok());
  EXPECT_EQ(show(cel::Program::compile(**ast).evaluate(b)), "13");
}

TEST(FlowValues, ContainersConvertWhateverTheyHold) {
  // Containers of scalars only and containers that hold others, alone and
  // inside each other.
  struct {
    const char* json;
    const char* cel;
  } cases[] = {
      {R"([1, "a", null, 2.5])", R"([1, "a", null, 2.5])"},
      {R"({"b": 1, "a": "x"})", R"({"b": 1, "a": "x"})"},
      {R"([{"a": 1}, [2, [3, {}]], {"b": [[]]}, 4])",
       R"([{"a": 1}, [2, [3, {}]], {"b": [[]]}, 4])"},
      {R"({"l": [1, 2], "m": {"n": {"o": [true]}}, "s": "t"})",
       R"({"l": [1, 2], "m": {"n": {"o": [true]}}, "s": "t"})"},
      {R"([[], {}, [[]], [{}]])", R"([[], {}, [[]], [{}]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(cel::debug(from_json(j(c.json))), c.cel) << c.json;

  // An object filled through its container may name a member twice: the
  // first is kept, in a small object, a large one, and one that holds more.
  auto twice = [](int members, bool nested) {
    json::Value v = json::Value::object();
    // Going through the underlying container appends without looking for a member of that name,
    // which is how the object gets `k0` twice. Its usual ways of inserting would keep the names
    // unique.
    auto& m = static_cast<json::Value::object_t::Container&>(v.get_ref<json::Value::object_t&>());
    for (int i = 0; i < members; ++i) m.emplace_back("k" + std::to_string(i), i);
    m.emplace_back("k0", "again");
    if (nested) m.emplace_back("inner", json::Value::array({json::Value::array({1})}));
    return v;
  };
  // Three members with `inner` make five pairs, `k0` being there twice, and the map must hold four
  // entries. `k0` must then read 0, the value written first, not `again`.
  for (int members : {1, 3, 7, 8, 12}) {
    for (bool nested : {false, true}) {
      cel::Value c = from_json(twice(members, nested));
      ASSERT_TRUE(c.is(cel::Kind::map)) << members;
      EXPECT_EQ(c.as_map().entries.size(), static_cast<std::size_t>(members) + (nested ? 1 : 0))
          << members << " " << nested;
      const cel::Value* first = c.as_map().find(std::string_view("k0"));
      ASSERT_NE(first, nullptr) << members;
      EXPECT_EQ(cel::debug(*first), "0") << members << " " << nested;
    }
  }

  // `parseJson` refuses a container of more elements than its limit,
  // wherever it is.
  cel::Limits limits{.max_list = 3};
  // The limit is for each container, not for the value as a whole: `[[1, 2, 3], [[1, 2, 3]]]`
  // holds six numbers and passes, as no list in it has more than three elements. An object's
  // members count in the same way.
  struct {
    const char* text;
    bool stopped;
  } bounds[] = {
      {"[1, 2, 3]", false},
      {"[1, 2, 3, 4]", true},
      {R"({"a": 1, "b": 2, "c": 3})", false},
      {R"({"a": 1, "b": 2, "c": 3, "d": 4})", true},
      {"[[1, 2, 3], [[1, 2, 3]]]", false},
      {"[[1, 2, 3], [[1, 2, 3, 4]]]", true},
      {R"([{"x": [1]}, {"a": 1, "b": 2, "c": 3, "d": 4}])", true},
  };
  for (const auto& b : bounds) {
    const cel::Value text = cel::Value::string(b.text);
    auto got = parse_json(std::span(&text, 1), limits);
    // A stop is not a failed call: the outcome is ok and the value inside carries the stop, so
    // both have to be looked at.
    ASSERT_TRUE(got.ok()) << b.text;
    EXPECT_EQ(got->stop() == cel::Stop::list, b.stopped) << b.text << ": " << show(*got);
    if (!b.stopped) {
      EXPECT_EQ(cel::debug(*got), cel::debug(from_json(j(b.text)))) << b.text;
    }
  }
}

TEST(FlowValues, CelBecomesJson) {
  struct {
    const char* cel;
    // Durations and timestamps lose their fraction, towards zero for a duration: 90.5 seconds give
    // `90s` and -90.5 give `-90s`. Times are written in UTC, so 14:30 at +02:00 becomes 12:30.
    // Bytes are written as base64. Keys are sorted by their text, which puts `10` before `9`.
    const char* json;  // or the message of the refusal
    bool refused = false;
  } cases[] = {
      {"{'b': 1, 'a': [2u, 1.5, -3], 'c': {'y': null, 'x': true}}",
       R"({"a":[2,1.5,-3],"b":1,"c":{"x":true,"y":null}})"},
      {"b'\\x00\\xff\\x10'", R"("AP8Q")"},
      {"duration('1h')", R"("3600s")"},
      {"duration('90.5s')", R"("90s")"},
      {"duration('-90.5s')", R"("-90s")"},
      {"timestamp('2026-11-07T14:30:00.75+02:00')", R"("2026-11-07T12:30:00Z")"},
      // Keys of other kinds by their text, in byte order.
      {"{true: 'b', 10: 'c', 9u: 'd', 'B': 'e'}", R"({"10":"c","9":"d","B":"e","true":"b"})"},
      // Two keys that write the same text: the first written is kept.
      {"{1: 'int', '1': 'text'}", R"({"1":"int"})"},
      {"{'1': 'text', 1: 'int'}", R"({"1":"text"})"},
      {"[[], {}, '']", R"([[],{},""])"},
      {"1.0 / 0.0", "inf is not a number JSON has", true},
      {"-1.0 / 0.0", "-inf is not a number JSON has", true},
      {"[1, {'a': 0.0 / 0.0}]", "NaN is not a number JSON has", true},
      {"int", "int is not a value a flow keeps", true},
      {"{'a': [type(1)]}", "int is not a value a flow keeps", true},
  };
  for (const auto& c : cases) {
    cel::Value v = eval(c.cel);
    // Dividing a double by zero is no error in CEL but gives an infinity or NaN, so the refusal
    // has to come from `to_json`.
    ASSERT_FALSE(v.is_error()) << c.cel << ": " << v.message();
    auto out = to_json(v);
    if (c.refused) {
      ASSERT_FALSE(out.ok()) << c.cel;
      EXPECT_EQ(out.error().message, c.json) << c.cel;
      // `too_large` tells a value that JSON can't hold from one that is merely too long, so a
      // refusal by kind must leave it unset.
      EXPECT_FALSE(out.error().too_large) << c.cel;
    } else {
      ASSERT_TRUE(out.ok()) << c.cel << ": " << out.error().message;
      EXPECT_EQ(json::dump(*out), c.json) << c.cel;
    }
  }
}

TEST(FlowValues, JsonThroughCelComesBackSorted) {
  json::Value page = j(R"({"records": [{"id": "r1", "amount": 12.5, "tags": ["a"], "n": 3,
                           "owner": {"name": "Kate", "age": 40}}], "next": null})");
  auto back = to_json(from_json(page));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::dump(*back), R"({"next":null,"records":[{"amount":12.5,"id":"r1","n":3,)"
                               R"("owner":{"age":40,"name":"Kate"},"tags":["a"]}]})");
  // The integer comes back as an integer, though it passed through CEL beside the double 12.5.
  EXPECT_TRUE((*back)["records"][0]["n"].is_number_integer());
}

// A value whose parts are shared is small in memory and large written out:
// the conversion refuses it by the bytes it would write, before writing them.
TEST(FlowValues, ToJsonStopsAtItsBytes) {
  cel::Bindings b(&functions());
  b.set("s", cel::Value::string(std::string(1000, 'x')));
  // Three nested `map` calls give 10 × 10 × 10 = 1,000 places for the one text `s`, so a megabyte
  // of JSON stands for little memory.
  cel::Value wide = eval(
      "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map(a, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"
      ".map(b, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map(c, s)))",
      {}, &b);
  ASSERT_FALSE(wide.is_error()) << wide.message();
  // 1,000 texts of 1,002 bytes written, and the brackets and commas.
  auto refused = to_json(wide, 1'000'000);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().too_large);
  EXPECT_EQ(refused.error().message, "the value is longer than 1000000 bytes as JSON");
  // The texts take 1,002,000 bytes, the commas 999 and the brackets 222, together 1,003,221: over
  // the first bound and under this one.
  auto kept = to_json(wide, 1'100'000);
  ASSERT_TRUE(kept.ok());
  EXPECT_GT(json::dump(*kept).size(), 1'000'000u);
  EXPECT_LE(json::dump(*kept).size(), 1'100'000u);
  // Every refusal by size is certain: the written text is never shorter
  // than what was counted.
  for (const char* text : {"null", "true", "[1, 2, 3]", "{'k': 'v', 'l': [null]}", "b'abcd'",
                           "duration('3s')", "timestamp('2026-01-01T00:00:00Z')"}) {
    cel::Value v = eval(text);
    // Each value is converted again with exactly its written size as the bound. Counting even one
    // byte too many would refuse it: `b'abcd'` is written as eight base64 characters in quotes, so
    // 10 has to be enough.
    std::size_t size = json::dump(*to_json(v)).size();
    EXPECT_TRUE(to_json(v, size).ok()) << text;
  }
}

TEST(FlowValues, TenThousandLevelsConvertWithoutRecursion) {
  constexpr int depth = 10'000;
  json::Value deep = json::Value::array();
  // Each round wraps the value in an object and a list, moving it instead of copying, so the
  // outermost object has `i` 9999 and the innermost value is the empty list.
  for (int i = 0; i < depth; ++i) {
    json::Value outer = json::Value::object();
    outer["i"] = i;
    outer["v"] = std::move(deep);
    deep = json::Value::array({std::move(outer)});
  }
  // Two separate conversions, so that the comparison walks through two values made apart instead
  // of one compared with itself.
  cel::Value c = from_json(deep);
  cel::Value again = from_json(deep);
  EXPECT_TRUE(cel::equal(c, again));
  auto back = to_json(c);
  ASSERT_TRUE(back.ok());
  // (Compared through CEL: the JSON library compares by recursion.)
  EXPECT_TRUE(cel::equal(from_json(*back), c));
  // Goes down one list and one object each round, by pointer, without copying what lies below.
  // After 10,000 rounds it must stand on the empty list the nesting began with.
  const json::Value* bottom = &*back;
  for (int i = 0; i < depth; ++i) bottom = &(*bottom)[0]["v"];
  EXPECT_EQ(*bottom, json::Value::array());
  // The evaluator compares and shows such a value without exhausting the stack.
  cel::Bindings b(&functions());
  b.set("x", c);
  b.set("y", again);
  EXPECT_EQ(show(eval("x == y && x[0].i == 9999", {}, &b)), "true");
  EXPECT_EQ(cel::debug(c).substr(0, 16), "[{\"i\": 9999, \"v\"");
  // One level less, with the same shape down to that point, must still compare as different.
  cel::Value shorter = from_json(deep[0]["v"]);
  EXPECT_FALSE(cel::equal(c, shorter));
}

TEST(FlowValues, TimestampsFromAClockReading) {
  struct {
    // `millis` runs from 0 to 999, or up to 1999 in second 59 of a minute to allow for a leap
    // second: 59 and 1500 give 00:01:00.500. A reading outside that, or outside the years 1 to
    // 9999, becomes the start of 1970 instead of an error.
    std::int64_t seconds, millis;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'794'061'800, 250, "2026-11-07T14:30:00.250Z"},
      {-1, 999, "1969-12-31T23:59:59.999Z"},
      {59, 1500, "1970-01-01T00:01:00.500Z"},  // a leap second, in the last second of a minute
      {58, 1500, "1970-01-01T00:00:00Z"},      // none elsewhere
      {10, 2000, "1970-01-01T00:00:00Z"},
      {10, -1, "1970-01-01T00:00:00Z"},
      {253'402'300'799, 0, "9999-12-31T23:59:59Z"},
      {253'402'300'800, 0, "1970-01-01T00:00:00Z"},
      {-62'135'596'801, 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    cel::Value t = timestamp(c.seconds, c.millis);
    ASSERT_TRUE(t.is(cel::Kind::timestamp));
    EXPECT_EQ(cel::format_timestamp(t.as_instant()), c.want) << c.seconds << " " << c.millis;
  }
}

// `formatNumber` rounds ties to the even digit, so 0.125 gives `0.12` and 0.375 gives `0.38`. It
// works on doubles, hence the largest unsigned integer ending in 616, not 615. `formatDate` uses
// UTC unless a zone is named, so 23:30 at -05:00 falls on the next day, and in Paris the second
// after 01:59:59 on 29 March 2026 is 03:00:00.
TEST(FlowValues, FunctionsGiveTheirResultsOrTheirMessages) {
  struct {
    const char* cel;
    // An owned string, unlike `cel`, because the expected errors are put together by `failed` when
    // the table is built.
    std::string want;
  } cases[] = {
      {"urlEncode('a b/é')", R"("a%20b%2F%C3%A9")"},
      {"urlEncode('')", R"("")"},
      {"urlEncode('AZaz09-._~')", R"("AZaz09-._~")"},
      {"urlEncode(12)", failed("urlEncode", "its argument is a text, not 12")},
      {"urlEncode('a', 'b')", failed("urlEncode", "it takes one text")},

      {"formatNumber(1234.5, 2)", R"("1234.50")"},
      {"formatNumber(1234.5, 2, 'fr')", "\"1\u202F234,50\""},
      {"formatNumber(1234567.891, 1, 'de_DE')", R"("1.234.567,9")"},
      {"formatNumber(-1234, 0, 'EN-us')", R"("-1,234")"},
      {"formatNumber(null, 2)", R"("0.00")"},
      {"formatNumber(0.125, 2)", R"("0.12")"},
      {"formatNumber(0.375, 2)", R"("0.38")"},
      {"formatNumber(2.5, 0)", R"("2")"},
      {"formatNumber(3.5, 0)", R"("4")"},
      {"formatNumber(-0.001, 2)", R"("-0.00")"},
      {"formatNumber(0.1, 20)", R"("0.10000000000000000555")"},
      {"formatNumber(999.999, 2, 'en')", R"("1,000.00")"},
      {"formatNumber(123, 0, 'en')", R"("123")"},
      {"formatNumber(1e21, 0, 'ja')", R"("1,000,000,000,000,000,000,000")"},
      {"formatNumber(18446744073709551615u, 0)", R"("18446744073709551616")"},
      {"formatNumber(-1234567.5, 1, 'uk')", "\"-1\u202F234\u202F567,5\""},
      {"formatNumber(1.0 / 0.0, 2, 'de')", R"("inf")"},
      {"formatNumber(-1.0 / 0.0, 2)", R"("-inf")"},
      {"formatNumber(0.0 / 0.0, 2)", R"("NaN")"},
      {"formatNumber(1, 2, 'sk')",
       failed("formatNumber",
              "`sk` is not a locale formatNumber knows: `en`, `fr`, `de`, `es`, `it`, `nl`, "
              "`pt`...")},
      {"formatNumber(1, 21)",
       failed("formatNumber", "the decimals are a whole number, 0 to 20, not 21")},
      {"formatNumber(1, -1)",
       failed("formatNumber", "the decimals are a whole number, 0 to 20, not -1")},
      {"formatNumber(1, 2.0)",
       failed("formatNumber", "the decimals are a whole number, 0 to 20, not 2.0")},
      {"formatNumber(1, 2u)",
       failed("formatNumber", "the decimals are a whole number, 0 to 20, not 2u")},
      {"formatNumber('1', 2)", failed("formatNumber", "a number is needed, not \"1\"")},
      {"formatNumber(1, 2, 5)", failed("formatNumber", "the locale is a text, not 5")},
      {"formatNumber(1)",
       failed("formatNumber", "it takes a number, its decimals, and a locale or not")},

      {"formatDate('2026-11-07', '%d/%m/%Y')", R"("07/11/2026")"},
      {"formatDate('2026-11-07T14:30:00Z', '%H:%M', 'Europe/Paris')", R"("15:30")"},
      {"formatDate('2026-07-07T14:30:00Z', '%H:%M %Z %z %:z', 'Europe/Paris')",
       R"("16:30 CEST +0200 +02:00")"},
      {"formatDate('2026-01-07T14:30:00Z', '%H:%M %Z %z', 'Europe/Paris')", R"("15:30 CET +0100")"},
      {"formatDate('2026-03-29T00:59:59Z', '%H:%M:%S %Z', 'Europe/Paris')", R"("01:59:59 CET")"},
      {"formatDate('2026-03-29T01:00:00Z', '%H:%M:%S %Z', 'Europe/Paris')", R"("03:00:00 CEST")"},
      {"formatDate(timestamp('2026-11-07T14:30:00+02:00'), '%H:%M')", R"("12:30")"},
      {"formatDate('2026-11-07T14:30:00Z', '%Z %z')", R"("UTC +0000")"},
      {"formatDate('2026-11-07T23:30:00-05:00', '%F')", R"("2026-11-08")"},
      {"formatDate('2026-01-04T09:05:03.25Z', '%a %A %b %B %e %j %u %w %I %l %p %P %y %C')",
       R"("Sun Sunday Jan January  4 004 7 0 09  9 AM am 26 20")"},
      {"formatDate('2026-01-04T21:05:03.25Z', '%G-W%V %U %W %T %R %.f %.3f %3f %f %s %%')",
       R"("2026-W01 01 00 21:05:03 21:05 .250 .250 250 250000000 1767560703 %")"},
      {"formatDate('2021-01-01', '%G-W%V-%u %-d %_m %D %c')",
       R"("2020-W53-5 1  1 01/01/21 Fri Jan  1 00:00:00 2021")"},
      {"formatDate('2026-02-30', '%d')",
       failed("formatDate", "\"2026-02-30\" is not a time: 2026-11-07T14:30:00Z, or a day")},
      {"formatDate('tomorrow', '%d')",
       failed("formatDate", "\"tomorrow\" is not a time: 2026-11-07T14:30:00Z, or a day")},
      {"formatDate(1, '%d')", failed("formatDate", "a time is needed, not 1")},
      {"formatDate('2026-11-07', '%Q')",
       failed("formatDate", "`%Q` is not a layout: `%d/%m/%Y %H:%M`, as strftime's")},
      {"formatDate('2026-11-07', 'at %')",
       failed("formatDate", "`at %` is not a layout: `%d/%m/%Y %H:%M`, as strftime's")},
      {"formatDate('2026-11-07', '%d', 'Mars/Base')",
       failed("formatDate",
              "`Mars/Base` is not a time zone: an IANA name, such as `Europe/Paris`")},
      {"formatDate('2026-11-07', 5)", failed("formatDate", "the layout is a text, not 5")},
      {"formatDate('2026-11-07', '%d', 1)", failed("formatDate", "the time zone is a text, not 1")},
      {"formatDate('2026-11-07')",
       failed("formatDate", "it takes a time, a layout, and a time zone or not")},

      {"parseJson('{\"b\":1,\"a\":[2.5, null]}').a[0]", "2.5"},
      {"toJson(parseJson('{\"b\":1,\"a\":2}'))", R"("{\"a\":2,\"b\":1}")"},
      {"toJson(['x', {'k': b'\\x01'}, duration('2m')])", R"("[\"x\",{\"k\":\"AQ==\"},\"120s\"]")"},
      {"parseJson('{')",
       failed("parseJson", "not JSON: EOF while parsing an object at line 1 column 1")},
      {"parseJson(1)", failed("parseJson", "its argument is a text, not 1")},
      {"toJson(1.0 / 0.0)", failed("toJson", "inf is not a number JSON has")},
      {"toJson()", failed("toJson", "it takes one value")},
      {"uuid(1)", failed("uuid", "it takes nothing")},
      // The library's own functions stay the library's.
      {"'a,b'.split(',').join('-')", R"("a-b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.cel), c.want) << c.cel;
}

TEST(FlowValues, UuidsAreRandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    cel::Value v = eval("uuid()");
    ASSERT_TRUE(v.is(cel::Kind::string)) << show(v);
    std::string u(v.as_string());
    ASSERT_EQ(u.size(), 36u);
    // In the 36-character form the digit at 14 is the version, and the one at 19 starts with the
    // bits 10, which leaves 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
  }
  // A set keeps equal texts once, so any repeated id would make it smaller than 50.
  EXPECT_EQ(seen.size(), 50u);
}

// What a function would build past the caller's limits is a stop of the
// evaluation, not an error that logic could absorb.
TEST(FlowValues, FunctionsStopAtTheCallersLimits) {
  cel::Bindings b(&functions());
  // Each space is encoded as `%20`, so 400 of them would take 1,200 bytes and pass the limit of
  // 1,000, while the 300 taken by `substring` take 900 and fit.
  b.set("s", cel::Value::string(std::string(400, ' ')));
  b.set("page", cel::Value::string("[1, [2, 3], {\"a\": 4}]"));
  std::string ones = "[";
  // Twenty elements in a text of 41 bytes: far below the limit for texts, so it is the list's
  // limit of 10 that stops `parseJson`.
  for (int i = 0; i < 20; ++i) ones += i ? ",1" : "1";
  b.set("twenty", cel::Value::string(ones + "]"));
  cel::Limits limits{.max_list = 10, .max_string = 1000};
  struct {
    const char* cel;
    cel::Stop stop;
    const char* message;
  } cases[] = {
      {"urlEncode(s) == '' || true", cel::Stop::string, "a text would be longer than 1000 bytes"},
      {"toJson([s, s, s]) == '' || true", cel::Stop::string,
       "a text would be longer than 1000 bytes"},
      {"formatDate('2026-01-01', "
       "'%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%"
       "c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c')",
       cel::Stop::string, "a text would be longer than 1000 bytes"},
      {"size(parseJson(twenty)) > 0 || true", cel::Stop::list,
       "a list would hold more than 10 elements"},
      {"urlEncode(s.substring(0, 300)).size()", cel::Stop::none, ""},
      {"parseJson(page)", cel::Stop::none, ""},
  };
  // In CEL, `|| true` would absorb an ordinary error on its left and give true. The cases written
  // that way must still end in the stop, or a flow could hide that it had reached a limit.
  for (const auto& c : cases) {
    cel::Value v = eval(c.cel, limits, &b);
    EXPECT_EQ(v.stop(), c.stop) << c.cel << ": " << show(v);
    if (c.stop != cel::Stop::none) {
      EXPECT_EQ(v.message(), c.message) << c.cel;
    }
  }
  // Called directly, the same functions hand the stop back as their value.
  const cel::Value long_text = cel::Value::string(std::string(2000, 'x'));
  // No evaluator stands between here, so this shows that the function itself applies the limits it
  // is given, and reports them through an ok outcome whose value is a stop.
  auto direct = to_json_text(std::span(&long_text, 1), limits);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->stop(), cel::Stop::string);
}

// The second argument names what was being read and opens the message, so one helper serves a time
// zone, a layout or an argument. The value that came instead is shown in the debugging notation.
TEST(FlowValues, TextNamesWhatItWanted) {
  EXPECT_EQ(*text(cel::Value::string("Europe/Paris"), "the time zone"), "Europe/Paris");
  EXPECT_EQ(text(cel::Value::list({cel::Value::int_(1)}), "the layout").error(),
            "the layout is a text, not [1]");
  // However large the value, the message stays short.
  std::vector<cel::Value> many(100'000, cel::Value::string("abcdefghijklmnop"));
  // Written out in full, 100,000 texts of 16 characters would take well over a megabyte, so the
  // value has to be cut before it goes into the message.
  EXPECT_LT(text(cel::Value::list(std::move(many)), "its argument").error().size(), 1100u);
}

}  // namespace
}  // namespace velmo_core::flows::values
