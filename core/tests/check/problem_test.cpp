/*
 * Checks how a `Problem` is written as JSON and read back. Writing is strict: the keys have a
 * fixed order and the line is there even when it is null. Reading is looser, taking keys in
 * another order, unknown keys, a missing line or an array of the four values, but it refuses a
 * missing field or a bad value with an exact message.
 */
#include "velmo_core/check/problem.hpp"

#include <gtest/gtest.h>

#include "velmo_core/json/reader.hpp"

namespace velmo_core::check {
namespace {

TEST(Problem, JsonForm) {
  const Problem with_line = Problem::error("migrations/0002_x.sql", 3, "near \"x\": syntax error");
  // Compared as text and not as parsed JSON, so the order of the keys counts too.
  EXPECT_EQ(
      with_line.to_text(),
      R"({"severity":"error","file":"migrations/0002_x.sql","line":3,"message":"near \"x\": syntax error"})");
  // Without a line the key is still written.
  const Problem warning = Problem::warning("app.json", std::nullopt, "/roles/a: b");
  EXPECT_EQ(warning.to_text(),
            R"({"severity":"warning","file":"app.json","line":null,"message":"/roles/a: b"})");
  // A list is written as its problems' own texts, joined by commas without spaces.
  EXPECT_EQ(to_json(std::vector<Problem>{with_line, warning}).dump(),
            "[" + with_line.to_text() + "," + warning.to_text() + "]");
  // Bytes of a file that are not UTF-8 are written, not refused.
  EXPECT_EQ(Problem::error("migrations/0001_a.sql", 1, "near \"\xff\"").to_json()["message"],
            "near \"\xef\xbf\xbd\"");
}

// In the array form position takes the place of names: severity, file, line, message. The line
// must fit 32 bits without a sign, so 4294967295 is the largest, and 4294967296 is refused just as
// -1 is.
TEST(Problem, ReadBack) {
  struct Case {
    const char* text;
    std::optional<Problem> problem;  // none: refused
    const char* error;
  };
  const Case cases[] = {
      {R"({"severity":"error","file":"app.json","line":null,"message":"m"})",
       Problem::error("app.json", std::nullopt, "m"), ""},
      {R"({"message":"m","extra":[1],"file":"templates/q.typ","severity":"warning","line":7})",
       Problem::warning("templates/q.typ", 7, "m"), ""},
      {R"({"severity":"error","file":"","message":"m"})", Problem::error("", std::nullopt, "m"),
       ""},
      {R"(["warning","migrations",2,"m"])", Problem::warning("migrations", 2, "m"), ""},
      {R"(["error","migrations",null,"m"])", Problem::error("migrations", std::nullopt, "m"), ""},
      {R"({"file":"a","message":"m"})", std::nullopt, "missing field `severity`"},
      {R"({"severity":"error","message":"m"})", std::nullopt, "missing field `file`"},
      {R"({"severity":"error","file":"a"})", std::nullopt, "missing field `message`"},
      {R"({"severity":"fatal","file":"a","message":"m"})", std::nullopt,
       "unknown variant `fatal`, expected `error` or `warning`"},
      {R"({"severity":"error","file":"a","line":-1,"message":"m"})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"severity":"error","file":"a","line":4294967296,"message":"m"})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    // The texts are all valid JSON, so a refusal comes from the conversion to `Problem`, not from
    // the parser.
    auto read = json::from_value<Problem>(*json::parse(c.text));
    if (c.problem) {
      // This has to stop the test, since `*read` below needs a value.
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.problem) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
  // What is written reads back the same.
  const Problem p = Problem::error("migrations/0001_a.sql", 12, "x");
  EXPECT_EQ(*json::from_text<Problem>(p.to_text()), p);
}

}  // namespace
}  // namespace velmo_core::check
