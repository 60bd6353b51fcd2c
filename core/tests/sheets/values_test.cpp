/*
 * Checks how the texts and cells of an imported sheet become values of a field's type. The first
 * tests call the parsers for trimming, numbers, dates, moments and booleans directly, with tables
 * that pair a text with its result or with a refusal. The later ones build a field type, pass it
 * with a cell to value_for through import, and compare one string that stands for a value, an
 * error or no value at all. The tests share no state, so their order is free.
 */
#include "velmo_core/sheets/values.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmo_core::sheets {
namespace {

using model::FieldType;

FieldType text_type() {
  return FieldType{FieldType::Text{}};
}
// With integer set the field takes whole numbers: the text 2.5 is then refused, while 3.0 gives 3.
FieldType number_type(bool integer = false) {
  FieldType::Number n;
  n.integer = integer;
  return FieldType{n};
}
// One option has a label and the other has none, so "paid" can be matched by id or by label and
// "open" by its id. The refusal lists the ids, not the labels.
FieldType choice_type(bool multiple) {
  FieldType::Choice c;
  c.options = {{"paid", "Paid"}, {"open", std::nullopt}};
  c.multiple = multiple;
  return FieldType{c};
}

// The value as JSON text, or "error: ..." or "none".
std::string import(const FieldType& type, const Cell& cell) {
  // The result is nested: an empty outer value means the cell gives nothing, and an inner one
  // without a value carries the refusal. The outer has to be tested first, because the next test
  // looks inside it.
  auto v = value_for(type, cell);
  if (!v) return "none";
  if (!*v) return "error: " + v->error();
  return v->value().dump();
}

// White space is recognised as whole UTF-8 characters: the ideographic space, the no-break space
// and the em space go. A lone \x80 stays, although it is also the last byte of an ideographic
// space.
TEST(Values, TrimsUnicodeWhiteSpaceFromBothEnds) {
  struct {
    std::string text, trimmed;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n", ""},
      {"\xE3\x80\x80"
       "a\xC2\xA0\xE2\x80\x83",
       "a"},
      {"\xC2\xA0\xC3\xA9\xC2\xA0", "\xC3\xA9"},
      // Ill-formed bytes are no white space, at either end.
      {"a\xC3", "a\xC3"},
      {"\x80 ", "\x80"},
      {" \xE2\x80", "\xE2\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::trimmed(c.text), c.trimmed) << c.text;
}

// A lone comma is read by the digits after it: three make it a thousands mark, so "0,125" is 125,
// and fewer make it a decimal mark, so "12,5" is 12.5. With both marks present the last one is
// decimal: "1.234,56" is 1234.56. A number too large for a double is refused, one too small
// becomes 0.
TEST(Values, ReadsNumbersAsPeopleTypeThem) {
  struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"\xE2\x82\xAC"
       "1\xC2\xA0"
       "234,50",
       1234.5},
      {"\xE2\x82\xAC"
       "1 234,50",
       1234.5},
      {"$1,234.50", 1234.5},
      {"1'000", 1000},
      {"12,5", 12.5},
      {"1,25", 1.25},
      {"1,000", 1000},
      {"0,125", 125},
      {"1,234,567", 1234567},
      {"1.234,56", 1234.56},
      {"50%", 50},
      {"$-5", -5},
      {"-$5", std::nullopt},
      {"1.234.567", std::nullopt},
      {"1e400", std::nullopt},
      {"1e-400", 0},
      {"1e3", 1000},
      {"  +7  ", 7},
      {".5", 0.5},
      {"5.", 5},
      {"\xC2\xA3\xE2\x82\xAC"
       "3%\xC2\xA5",
       3},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"", std::nullopt},
      {"$", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.text), c.value) << c.text;
}

// "11/08/2026" is the eleventh of August, and "12/31/2026" is refused rather than turned round to
// month first. Short years count from 2000, so 26 gives 2026 and 0 gives 2000.
TEST(Values, ReadsDatesDayFirst) {
  struct {
    const char* text;
    std::optional<std::string> date;
  } cases[] = {
      {"2026-11-08", "2026-11-08"}, {"08/11/2026", "2026-11-08"},
      {"8.11.2026", "2026-11-08"},  {"08-11-26", "2026-11-08"},
      {"8/11/26", "2026-11-08"},    {"11/08/2026", "2026-08-11"},
      {" 1/1/0 ", "2000-01-01"},    {"+8/11/2026", "2026-11-08"},
      {"12/31/2026", std::nullopt}, {"2026/11/08", std::nullopt},
      {"31/02/2026", std::nullopt}, {"2026-02-30", std::nullopt},
      {"8//2026", std::nullopt},    {"8/11", std::nullopt},
      {"1/2/3/4", std::nullopt},    {"8/11/12026", std::nullopt},
      {"x/11/2026", std::nullopt},  {"2026-11-08T09:30:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(date(c.text), c.date) << c.text;
}

// An offset is taken off, so 09:30 at +02:00 gives 07:30Z; a time without one already counts as
// UTC. A date alone is no moment here, although a Datetime field accepts it as midnight.
TEST(Values, ReadsMomentsAsUtc) {
  struct {
    const char* text;
    std::optional<std::string> moment;
  } cases[] = {
      {"2026-11-08T09:30:00Z", "2026-11-08T09:30:00Z"},
      {"2026-11-08T09:30:00+02:00", "2026-11-08T07:30:00Z"},
      {"2026-11-08 09:30", "2026-11-08T09:30:00Z"},
      {"08/11/2026T09:30", "2026-11-08T09:30:00Z"},
      {"8/11/2026 09:30", "2026-11-08T09:30:00Z"},
      {"8/11/2026 09:30:15", "2026-11-08T09:30:15Z"},
      {"2026-11-08 9:30", std::nullopt},
      {"08/11/2026T09:30+02:00", std::nullopt},
      {"2026-11-08", std::nullopt},
      {"8/11/2026t09:30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(moment(c.text), c.moment) << c.text;
}

TEST(Values, ReadsYesAndNoInEnglishAndFrench) {
  for (const char* yes : {"1", "x", "X", "y", "Yes", "OUI", "true", "Vrai", "\xE2\x9C\x93"}) {
    EXPECT_EQ(boolean(yes), true) << yes;
  }
  // The spaces around "faux" show that the text is trimmed before it is compared.
  for (const char* no : {"0", "n", "N", "no", "Non", "false", "FAUX", " faux "}) {
    EXPECT_EQ(boolean(no), false) << no;
  }
  for (const char* neither : {"2", "on", "off", "", "yes!"})
    EXPECT_EQ(boolean(neither), std::nullopt);
}

// A number cell in a checkbox is yes unless it is 0, so Number(2) is true while the text "2" is
// refused. A multiple choice splits at semicolons and commas and keeps duplicates, and a lone ";"
// gives an empty list rather than no value. A whole number beyond 64 bits is held at the largest
// one.
TEST(Values, ConvertsCellsByFieldType) {
  FieldType::Checkbox checkbox;
  struct {
    FieldType type;
    Cell cell;
    const char* out;
  } cases[] = {
      // Empty cells give no value, whatever the type.
      {number_type(), Cell::Text("   "), "none"},
      {FieldType{FieldType::File{}}, Cell::Text("   "), "none"},
      {text_type(), Cell(), "none"},
      {text_type(), Cell::Number(7), "\"7\""},
      {text_type(), Cell::Text("  a b  "), "\"a b\""},
      {FieldType{FieldType::Relation{}}, Cell::Text(" ord-1 "), "\"ord-1\""},
      {number_type(),
       Cell::Text("\xE2\x82\xAC"
                  "1 234,50"),
       "1234.5"},
      {number_type(), Cell::Number(2.5), "2.5"},
      {number_type(), Cell::Text("-$5"), "error: \"-$5\" is not a number"},
      {number_type(), Cell::Text("1e400"), "error: \"1e400\" is not a number"},
      {number_type(), Cell::Bool(true), "error: \"true\" is not a number"},
      {number_type(true), Cell::Text("2.5"), "error: \"2.5\" is not a whole number"},
      {number_type(true), Cell::Text("3.0"), "3"},
      {number_type(true), Cell::Number(1e300), "9223372036854775807"},
      {FieldType{FieldType::Date{}}, Cell::Text("08.11.26"), "\"2026-11-08\""},
      {FieldType{FieldType::Date{}}, Cell::Text("31/02/2026"),
       "error: \"31/02/2026\" is not a date: 2026-11-08, or 08/11/2026"},
      {FieldType{FieldType::Date{}}, Cell::Text("2026-11-08T09:30:00Z"),
       "error: \"2026-11-08T09:30:00Z\" is not a date: 2026-11-08, or 08/11/2026"},
      {FieldType{FieldType::Datetime{}}, Cell::Text("2026-11-08"), "\"2026-11-08T00:00:00Z\""},
      {FieldType{FieldType::Datetime{}}, Cell::Text("8/11/2026 09:30"), "\"2026-11-08T09:30:00Z\""},
      {FieldType{FieldType::Datetime{}}, Cell::Text("soon"),
       "error: \"soon\" is not a date and time: 2026-11-08T09:30:00Z"},
      {FieldType{checkbox}, Cell::Text("Oui"), "true"},
      {FieldType{checkbox}, Cell::Text("\xE2\x9C\x93"), "true"},
      {FieldType{checkbox}, Cell::Text("X"), "true"},
      {FieldType{checkbox}, Cell::Text("N"), "false"},
      {FieldType{checkbox}, Cell::Text("Faux"), "false"},
      {FieldType{checkbox}, Cell::Number(0), "false"},
      {FieldType{checkbox}, Cell::Number(2), "true"},
      {FieldType{checkbox}, Cell::Bool(false), "false"},
      {FieldType{checkbox}, Cell::Text("2"), "error: \"2\" is not yes or no"},
      {choice_type(false), Cell::Text("PAID"), "\"paid\""},
      {choice_type(false), Cell::Text("Paid"), "\"paid\""},
      {choice_type(false), Cell::Text("open"), "\"open\""},
      {choice_type(false), Cell::Text("closed"),
       "error: \"closed\" is not one of the options: paid, open"},
      {choice_type(true), Cell::Text("open; Paid,open"), "[\"open\",\"paid\",\"open\"]"},
      {choice_type(true), Cell::Text(";"), "[]"},
      {choice_type(true), Cell::Text("open, closed"),
       "error: \"closed\" is not one of the options: paid, open"},
      {FieldType{FieldType::File{}}, Cell::Text("a.pdf"),
       "error: files aren't imported from a sheet"},
      {FieldType{FieldType::Signature{}}, Cell::Number(1),
       "error: files aren't imported from a sheet"},
      // The cell's text is quoted with its escapes.
      {number_type(), Cell::Text("a\"b\tc\\"), "error: \"a\\\"b\\tc\\\\\" is not a number"},
  };
  for (const auto& c : cases) EXPECT_EQ(import(c.type, c.cell), c.out) << c.cell.text();
}

// The label is "Été". "ÉTé" matches because its T differs in ASCII case alone, while "été" fails
// because É and é are different bytes that are not folded together.
TEST(Values, ChoiceLabelsMatchIgnoringAsciiCaseOnly) {
  FieldType::Choice c;
  c.options = {{"ete", std::string("\xC3\x89t\xC3\xA9")}};
  const FieldType type{c};
  EXPECT_EQ(import(type, Cell::Text("\xC3\x89T\xC3\xA9")), "\"ete\"");
  EXPECT_EQ(import(type, Cell::Text("\xC3\xA9t\xC3\xA9")).substr(0, 6), "error:");
}

}  // namespace
}  // namespace velmo_core::sheets
