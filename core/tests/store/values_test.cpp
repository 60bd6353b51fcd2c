/*
 * Checks how field values pass between JSON and SQLite in both directions, mostly through tables
 * of cases run in a loop. A given value goes through `to_sql`, which converts it or refuses it
 * with a message, and a stored one comes back through `from_sql`. Record ids, text formats and
 * defaults have their own functions with their own rules. The last tests cover `inline_values`,
 * which writes bound values into SQL text as literals. Messages are compared word for word, so
 * changing one in the code means changing it here.
 */
#include "velmo_core/store/values.hpp"

#include <gtest/gtest.h>

#include "velmo_core/broken.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::store::values {
namespace {

using json::Value;
using model::FieldType;
using model::TextFormat;

// With no arguments this is a plain text field with no format, no maximum length and no default.
FieldType text(std::optional<TextFormat> f = {}, std::optional<std::uint64_t> max = {}) {
  return {FieldType::Text{f, max, {}}};
}
// The flag asks for whole numbers. Bounds left out are not checked.
FieldType number(bool integer, std::optional<double> min = {}, std::optional<double> max = {}) {
  return {FieldType::Number{integer, min, max, {}}};
}
// The options are open and done, in the order in which refusals list them.
FieldType choice(bool multiple) {
  return {FieldType::Choice{{{"open", {}}, {"done", {}}}, multiple, {}}};
}

// One row of the table below. The name is printed when a check fails, since the loop's line number
// is the same for all rows.
struct Case {
  const char* name;
  FieldType type;
  Value given;
  // An empty optional is not the same as a stored NULL: null given to a field is accepted and
  // stored as `Null`.
  std::optional<SqlValue> stored;  // none: refused with `message`
  std::string message;
};

TEST(ValuesToSql, ConvertsOrRefusesPerType) {
  // 1048576 is 1024 * 1024 bytes, the largest text accepted; one byte more is refused. This limit
  // is apart from a field's own maximum, which counts characters: two é are 4 bytes but fit a
  // maximum of 2.
  std::string mib(1048576, 'a');
  // For whole numbers the JSON kind matters. A double such as 3.0 or 1e3 becomes an integer, but
  // from 9e15 on doubles are refused, while an integer literal is good up to 9223372036854775807.
  // Bounds are inclusive and checked first: 2.5 with minimum 3 is "below the minimum", not "not a
  // whole number". Times are stored in UTC with whole seconds, so 15:30:00.250+01:00 becomes
  // 14:30:00Z and a leap second :60 becomes :59. A multiple choice checks the kind of its items
  // before their values.
  const Case cases[] = {
      {"null on any type", number(true), nullptr, SqlValue{Null{}}, ""},
      {"null on checkbox", {FieldType::Checkbox{}}, nullptr, SqlValue{Null{}}, ""},
      {"empty plain", text(), "", SqlValue{std::string()}, ""},
      {"empty email", text(TextFormat::email), "", {}, "\"\" is not an e-mail address"},
      {"empty url", text(TextFormat::url), "", {}, "\"\" is not an http(s) address"},
      {"empty phone", text(TextFormat::phone), "", {}, "\"\" is not a phone number"},
      {"one MiB", text(), mib, SqlValue{mib}, ""},
      {"one MiB and a byte",
       text(),
       mib + "a",
       {},
       "more than 1 MB of text, the most a field holds"},
      {"max length counts characters", text({}, 2), "é\xc3\xa9", SqlValue{std::string("é\xc3\xa9")},
       ""},
      {"over max length", text({}, 2), "abc", {}, "more than 2 characters"},
      {"text given a number", text(), 5, {}, "a number instead of a string"},
      {"number given a string", number(false), "5", {}, "a string instead of a number"},
      {"integer stored as real", number(false), 3, SqlValue{3.0}, ""},
      {"3.0 whole", number(true), 3.0, SqlValue{std::int64_t{3}}, ""},
      {"1e3 whole", number(true), Value::parse("1e3"), SqlValue{std::int64_t{1000}}, ""},
      {"2.5 not whole", number(true), 2.5, {}, "2.5 is not a whole number"},
      {"double 9e15 refused", number(true), 9e15, {}, "9000000000000000 is not a whole number"},
      {"integer 9e15 accepted", number(true), Value::parse("9000000000000000"),
       SqlValue{std::int64_t{9000000000000000}}, ""},
      {"just below 9e15", number(true), Value::parse("8999999999999999.0"),
       SqlValue{std::int64_t{8999999999999999}}, ""},
      {"i64 max", number(true), Value::parse("9223372036854775807"),
       SqlValue{std::int64_t{9223372036854775807}}, ""},
      {"i64 max plus one",
       number(true),
       Value::parse("9223372036854775808"),
       {},
       "9223372036854776000 is not a whole number"},
      {"negative integer", number(true), -4, SqlValue{std::int64_t{-4}}, ""},
      {"1e20 message plain", number(true), 1e20, {}, "100000000000000000000 is not a whole number"},
      {"min before whole", number(true, 3), 2.5, {}, "2.5 is below the minimum, 3"},
      {"above max", number(false, 0, 10), 11, {}, "11 is above the maximum, 10"},
      {"bounds accepted", number(false, 0, 10), 10, SqlValue{10.0}, ""},
      {"leap day 2024", {FieldType::Date{}}, "2024-02-29", SqlValue{std::string("2024-02-29")}, ""},
      {"no leap day 2026",
       {FieldType::Date{}},
       "2026-02-29",
       {},
       "\"2026-02-29\" is not a date written YYYY-MM-DD"},
      {"date no zeros",
       {FieldType::Date{}},
       "2026-2-3",
       {},
       "\"2026-2-3\" is not a date written YYYY-MM-DD"},
      {"date with time",
       {FieldType::Date{}},
       "2026-02-03T00:00:00Z",
       {},
       "\"2026-02-03T00:00:00Z\" is not a date written YYYY-MM-DD"},
      {"date given bool", {FieldType::Date{}}, true, {}, "a boolean instead of a string"},
      {"datetime Z",
       {FieldType::Datetime{}},
       "2026-11-07T14:30:00Z",
       SqlValue{std::string("2026-11-07T14:30:00Z")},
       ""},
      {"datetime lower",
       {FieldType::Datetime{}},
       "2026-11-07t14:30:00z",
       SqlValue{std::string("2026-11-07T14:30:00Z")},
       ""},
      {"datetime offset",
       {FieldType::Datetime{}},
       "2026-11-07 16:30:00+02:00",
       SqlValue{std::string("2026-11-07T14:30:00Z")},
       ""},
      {"datetime fraction",
       {FieldType::Datetime{}},
       "2026-11-07 15:30:00.250+01:00",
       SqlValue{std::string("2026-11-07T14:30:00Z")},
       ""},
      {"leap second",
       {FieldType::Datetime{}},
       "2026-12-31T23:59:60Z",
       SqlValue{std::string("2026-12-31T23:59:59Z")},
       ""},
      {"no seconds",
       {FieldType::Datetime{}},
       "2026-11-07T14:30Z",
       {},
       "\"2026-11-07T14:30Z\" is not a date and time in RFC 3339: 2026-11-07T14:30:00Z"},
      {"zone without colon",
       {FieldType::Datetime{}},
       "2026-11-07T14:30:00+0200",
       {},
       "\"2026-11-07T14:30:00+0200\" is not a date and time in RFC 3339: 2026-11-07T14:30:00Z"},
      {"no zone",
       {FieldType::Datetime{}},
       "2026-11-07T14:30:00",
       {},
       "\"2026-11-07T14:30:00\" is not a date and time in RFC 3339: 2026-11-07T14:30:00Z"},
      {"date alone",
       {FieldType::Datetime{}},
       "2026-11-07",
       {},
       "\"2026-11-07\" is not a date and time in RFC 3339: 2026-11-07T14:30:00Z"},
      {"choice", choice(false), "open", SqlValue{std::string("open")}, ""},
      {"choice case differs",
       choice(false),
       "Open",
       {},
       "\"Open\" is not one of the options: open, done"},
      {"single given list",
       choice(false),
       Value::array({"open"}),
       {},
       "a list instead of one of the options' values"},
      {"multiple given string",
       choice(true),
       "open",
       {},
       "a string instead of a list of the options' values"},
      {"multiple checks kinds first",
       choice(true),
       Value::array({"nope", 3}),
       {},
       "a number instead of a list of the options' values"},
      {"multiple unknown",
       choice(true),
       Value::array({"open", "nope"}),
       {},
       "\"nope\" is not one of the options: open, done"},
      {"multiple keeps order and duplicates", choice(true), Value::array({"done", "open", "done"}),
       SqlValue{std::string(R"(["done","open","done"])")}, ""},
      {"multiple empty", choice(true), Value::array(), SqlValue{std::string("[]")}, ""},
      {"choice given bool",
       choice(false),
       true,
       {},
       "a boolean instead of one of the options' values"},
      {"checkbox true", {FieldType::Checkbox{}}, true, SqlValue{std::int64_t{1}}, ""},
      {"checkbox false", {FieldType::Checkbox{}}, false, SqlValue{std::int64_t{0}}, ""},
      {"checkbox given 1", {FieldType::Checkbox{}}, 1, {}, "a number instead of true or false"},
      {"checkbox given \"true\"",
       {FieldType::Checkbox{}},
       "true",
       {},
       "a string instead of true or false"},
      {"relation number", {FieldType::Relation{}}, 12, SqlValue{std::int64_t{12}}, ""},
      {"relation string", {FieldType::Relation{}}, "12", SqlValue{std::string("12")}, ""},
      {"relation fraction",
       {FieldType::Relation{}},
       12.5,
       {},
       "a number instead of the id of the linked record"},
      {"relation list",
       {FieldType::Relation{}},
       Value::array(),
       {},
       "a list instead of the id of the linked record"},
      {"file json",
       {FieldType::File{}},
       Value::parse(R"([{"id":"a","name":"x y"}])"),
       SqlValue{std::string(R"([{"id":"a","name":"x y"}])")},
       ""},
      {"signature json",
       {FieldType::Signature{}},
       Value::parse(R"({"b":1,"a":2})"),
       SqlValue{std::string(R"({"b":1,"a":2})")},
       ""},
  };
  // ASSERT ends the test when a row is accepted or refused against expectation, as reading the
  // missing value or error would make no sense. A differing value or message lets the other rows
  // run.
  for (const auto& c : cases) {
    // The class of the input can decide the class stored: a relation keeps 12 as an integer and
    // "12" as text. JSON fields are stored as text with their keys in the given order, so
    // {"b":1,"a":2} is not sorted.
    auto got = to_sql(c.type, c.given);
    if (c.stored) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.stored) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.message) << c.name;
    }
  }
}

TEST(ValuesCheckFormat, TextFormats) {
  struct F {
    TextFormat format;
    std::string text;
    bool ok;
  };
  const F cases[] = {
      {TextFormat::email, "a@b.c", true},      {TextFormat::email, "@b.c", false},
      {TextFormat::email, "a@bc", false},      {TextFormat::email, "a@b.c ", false},
      {TextFormat::email, "a @b.c", false},    {TextFormat::email, "a@.", true},
      {TextFormat::email, "a.b@c", false},     {TextFormat::email, "a@b.c\xe2\x80\x83", false},
      {TextFormat::url, "http://", true},      {TextFormat::url, "https://x.y/p", true},
      {TextFormat::url, "HTTP://x", false},    {TextFormat::url, "ftp://x", false},
      {TextFormat::url, "https://x y", false}, {TextFormat::phone, "+1 (555) 123-45.67/8", true},
      {TextFormat::phone, "555-CALL", false},  {TextFormat::phone, "---", false},
      {TextFormat::plain, "", true},           {TextFormat::multiline, "a\nb", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_format(c.format, c.text).ok(), c.ok) << c.text;
  // The refused text is quoted with JSON escapes, so a tab shows as \t instead of breaking up the
  // message.
  EXPECT_EQ(check_format(TextFormat::email, "x\ty").error(), "\"x\\ty\" is not an e-mail address");
}

// The same JSON id is judged by the kind of key the table has: an integer key takes numbers and
// numeric strings, a text key takes strings alone.
TEST(ValuesIdToSql, IntegerAndTextIds) {
  struct I {
    Value id;
    // True for a table with an integer key, false for one with a text key.
    bool integer;
    std::optional<SqlValue> key;
    std::string message;
  };
  // Strings for integer keys may have a sign and leading zeros, so "-0012" is -12, but no spaces
  // or fraction, and they must fit 64 bits. The number 7.0 is refused as an id, although a
  // whole-number field takes 3.0. Text ids are 1 to 64 characters long, which is why 64 and 65
  // letters are both tried.
  const I cases[] = {
      {7, true, SqlValue{std::int64_t{7}}, ""},
      {-3, true, SqlValue{std::int64_t{-3}}, ""},
      {"+7", true, SqlValue{std::int64_t{7}}, ""},
      {"-0012", true, SqlValue{std::int64_t{-12}}, ""},
      {"-9223372036854775808", true, SqlValue{std::numeric_limits<std::int64_t>::min()}, ""},
      {"9223372036854775808", true, {}, "the id \"9223372036854775808\" is not a number"},
      {"7 ", true, {}, "the id \"7 \" is not a number"},
      {"", true, {}, "the id \"\" is not a number"},
      {"-", true, {}, "the id \"-\" is not a number"},
      {"1.5", true, {}, "the id \"1.5\" is not a number"},
      {7.0, true, {}, "the id 7.0 is not a whole number"},
      {Value::parse("9223372036854775808"),
       true,
       {},
       "the id 9223372036854775808 is not a whole number"},
      {true, true, {}, "an id is a string, not a boolean"},
      {nullptr, true, {}, "an id is a string, not null"},
      {Value::object(), false, {}, "an id is a string, not an object"},
      {Value::array(), false, {}, "an id is a string, not a list"},
      {7, false, {}, "an id is a string, not a number"},
      {"ab_C-9", false, SqlValue{std::string("ab_C-9")}, ""},
      {std::string(64, 'a'), false, SqlValue{std::string(64, 'a')}, ""},
      {std::string(65, 'a'),
       false,
       {},
       "the id \"" + std::string(65, 'a') + "\" must be 1 to 64 letters, digits, `_` or `-`"},
      {"", false, {}, "the id \"\" must be 1 to 64 letters, digits, `_` or `-`"},
      {"a b", false, {}, "the id \"a b\" must be 1 to 64 letters, digits, `_` or `-`"},
  };
  for (const auto& c : cases) {
    auto got = id_to_sql(c.id, c.integer);
    if (c.key) {
      // Rows are named by their id as JSON, which keeps the string "7" and the number 7 apart in
      // the output.
      ASSERT_TRUE(got.ok()) << c.id.dump() << ": " << got.error();
      EXPECT_EQ(*got, *c.key) << c.id.dump();
    } else {
      ASSERT_FALSE(got.ok()) << c.id.dump();
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST(ValuesDefault, PerType) {
  // A checkbox without a default of its own still gives false. Text, relation and date fields
  // without one give nothing, which is not the same as a JSON null.
  EXPECT_EQ(default_value({FieldType::Checkbox{}}), Value(false));
  EXPECT_EQ(default_value({FieldType::Checkbox{true}}), Value(true));
  EXPECT_FALSE(default_value(text()));
  EXPECT_FALSE(default_value({FieldType::Relation{}}));
  EXPECT_FALSE(default_value({FieldType::Date{}}));
  EXPECT_EQ(default_value({FieldType::Text{{}, {}, "hi"}}), Value("hi"));
  EXPECT_EQ(default_value({FieldType::Date{"2024-01-02"}}), Value("2024-01-02"));
  // The date is read before the call and again after it, as midnight may pass in between; either
  // day is accepted.
  auto before = time::today();
  auto today = default_value({FieldType::Date{"today"}});
  EXPECT_TRUE(*today == Value(before) || *today == Value(time::today()));
  auto now = default_value({FieldType::Datetime{"now"}});
  ASSERT_TRUE(now && now->is_string());
  // Normalizing the result gives the same text back, so "now" is already in the stored form. This
  // checks the form without depending on the clock.
  EXPECT_TRUE(time::normalize_datetime(now->get<std::string>()) == now->get<std::string>());
  // A number default goes through to_sql like a given value.
  auto five = default_value({FieldType::Number{true, {}, {}, 5.0}});
  ASSERT_TRUE(five);
  // The default itself stays the double 5.0; it becomes the integer 5 here, because the field asks
  // for whole numbers.
  EXPECT_EQ(*to_sql(number(true), *five), SqlValue{std::int64_t{5}});
  // The default comes back as it is, though the option list is empty: `default_value` doesn't
  // check it against the options.
  EXPECT_EQ(default_value({FieldType::Choice{{}, true, Value::array({"a"})}}), Value::array({"a"}));
}

// The stored class and the field's type decide together. A null type pointer stands for a column
// with no known field, and then the stored class decides alone.
TEST(ValuesFromSql, PerStoredClassAndType) {
  FieldType real = number(false), integer = number(true), multi = choice(true),
            file{FieldType::File{}};
  FieldType box{FieldType::Checkbox{}};
  EXPECT_EQ(from_sql(&integer, SqlValue{Null{}}), Value(nullptr));
  // An integer found in a real field is turned into a float, so it prints as "3.0" while the
  // integer field below prints "3".
  EXPECT_TRUE(from_sql(&real, SqlValue{std::int64_t{3}}).is_number_float());
  EXPECT_EQ(json::dump(from_sql(&real, SqlValue{std::int64_t{3}})), "3.0");
  EXPECT_EQ(json::dump(from_sql(&integer, SqlValue{std::int64_t{3}})), "3");
  EXPECT_EQ(from_sql(&box, SqlValue{std::int64_t{0}}), Value(false));
  // Any non-zero integer reads as true, though `to_sql` writes just 0 and 1.
  EXPECT_EQ(from_sql(&box, SqlValue{std::int64_t{2}}), Value(true));
  EXPECT_EQ(from_sql(nullptr, SqlValue{std::int64_t{9}}), Value(9));
  // JSON has no infinity or NaN, so both read as null.
  EXPECT_EQ(from_sql(&real, SqlValue{std::numeric_limits<double>::infinity()}), Value(nullptr));
  EXPECT_EQ(from_sql(&real, SqlValue{std::nan("")}), Value(nullptr));
  // Text that doesn't parse in a JSON field is returned as a plain string, so a damaged value can
  // still be seen and the read doesn't fail.
  EXPECT_EQ(from_sql(&file, SqlValue{std::string("not json")}), Value("not json"));
  EXPECT_EQ(from_sql(&file, SqlValue{std::string(" [{\"id\":\"a\"}] ")}),
            Value::parse(R"([{"id":"a"}])"));
  // Whatever parses is passed on: a multiple choice holding "3" gives the number 3, with no check
  // that it is a list.
  EXPECT_EQ(from_sql(&multi, SqlValue{std::string("3")}), Value(3));
  // Without a field type the text is not parsed, even if it looks like JSON.
  EXPECT_EQ(from_sql(nullptr, SqlValue{std::string("[1]")}), Value("[1]"));
  // JSON has no form for raw bytes, so a blob reads as null.
  EXPECT_EQ(from_sql(&file, SqlValue{Blob{{1, 2}}}), Value(nullptr));
}

TEST(ValuesInline, Literals) {
  // A quote inside a string is doubled, which is how SQL escapes it; left alone, it would end the
  // literal early.
  EXPECT_EQ(inline_values("a = ? AND b = ?", {SqlValue{std::string("it's")}, SqlValue{0.5}}),
            "a = 'it''s' AND b = 0.5");
  // A placeholder with no value left becomes NULL, as an unbound parameter is in SQLite. Surplus
  // values, in the next check, are ignored.
  EXPECT_EQ(inline_values("a = ? AND b = ?", {SqlValue{std::string("x")}}), "a = 'x' AND b = NULL");
  EXPECT_EQ(inline_values("a = ?", {SqlValue{std::int64_t{1}}, SqlValue{std::int64_t{2}}}),
            "a = 1");
  struct L {
    SqlValue v;
    std::string sql;
  };
  // A real keeps a decimal point or an exponent, so that SQLite reads it back as a real: 2.0 is
  // not written as 2. Large and small values change to exponents, 1e16 and 1.5e-7, while
  // 9999999999999998.0 and 0.0001 are written out. Infinity and NaN have no literal and become
  // NULL. Blobs are written in lower-case hex, two digits a byte.
  const L cases[] = {
      {SqlValue{Null{}}, "NULL"},
      {SqlValue{std::int64_t{-42}}, "-42"},
      {SqlValue{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {SqlValue{1e20}, "1e20"},
      {SqlValue{1e16}, "1e16"},
      {SqlValue{9999999999999998.0}, "9999999999999998.0"},
      {SqlValue{-2e20}, "-2e20"},
      {SqlValue{1.5e-7}, "1.5e-7"},
      {SqlValue{0.0001}, "0.0001"},
      {SqlValue{2.0}, "2.0"},
      {SqlValue{0.0}, "0.0"},
      {SqlValue{-3.5}, "-3.5"},
      {SqlValue{0.1}, "0.1"},
      {SqlValue{std::numeric_limits<double>::infinity()}, "NULL"},
      {SqlValue{std::nan("")}, "NULL"},
      {SqlValue{std::string("")}, "''"},
      {SqlValue{Blob{{0, 255}}}, "X'00ff'"},
      {SqlValue{Blob{}}, "X''"},
  };
  // The text is a lone placeholder, so the result is the literal and nothing else.
  for (const auto& c : cases) EXPECT_EQ(inline_values("?", {c.v}), c.sql);
}

// A question mark in a string, a quoted name or a comment is no placeholder for SQLite. Filling it
// in would shift the values after it, so the function throws instead of returning altered SQL.
TEST(ValuesInline, QuestionMarkOutsidePlaceholderIsABrokenInvariant) {
  EXPECT_THROW((void)inline_values("a = '?' AND b = ?", {SqlValue{Null{}}}), Broken);
  EXPECT_THROW((void)inline_values("\"a?\" = ?", {SqlValue{Null{}}}), Broken);
  EXPECT_THROW((void)inline_values("a = ? -- why?\n", {SqlValue{Null{}}}), Broken);
  // The mark is noticed even when there are no values to put in.
  EXPECT_THROW((void)inline_values("a /* ? */ = 1", {}), Broken);
  // Strings and comments without a question mark are copied through. The doubled quote in 'x''y'
  // doesn't end the string, so the placeholder after it is still recognised.
  EXPECT_EQ(inline_values("a = 'x''y' AND b = ? /* c */", {SqlValue{std::int64_t{1}}}),
            "a = 'x''y' AND b = 1 /* c */");
}

}  // namespace
}  // namespace velmo_core::store::values
