/*
 * Checks a JSON reader by exact error text, by the values it yields and by comparing its ways of
 * parsing one text. Sample records describe their fields through `Read` specializations, and
 * `from_text`, `from_body` and `from_value` drive those descriptions from raw text, a request body
 * or an already parsed `Value`. The later tests take the event reader, reached through
 * `by_events`, as the reference and hold `parse` and `parse_direct` to it on hand-picked,
 * generated and damaged texts. The random tests use fixed seeds, so a failing input comes back on
 * the next run.
 */
#include "velmo_core/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "velmo_core/json/direct.hpp"

namespace velmo_core::json {

// Records shaped like the query model's, so the table below exercises the
// same forms the data API reads.
enum class Direction { asc, desc };
// The order matters: `Read<Op>` casts an index into its name list straight to this enum, so a new
// operator has to go at the same place here, in that list and in the `ops` message text.
enum class Op { eq, ne, lt, le, gt, ge, in, contains, startsWith, isNull, notNull };
struct SortBy {
  std::string field;
  Direction direction = Direction::asc;
};
struct Condition {
  std::string field;
  Op op = Op::eq;
  // Stays null when the input leaves it out, which is how an `isNull` condition reads without a
  // value.
  Value value;
};
struct Search {
  std::string text;
  std::vector<std::string> fields;
};
struct Query {
  std::vector<Condition> where;
  std::optional<std::string> filter;
  // An optional of `Value`, yet described with `defaulted` rather than `optional`: an explicit
  // null still reads, and in the array form the element may be left out.
  std::optional<Value> variables;
  std::optional<Search> search;
  std::vector<SortBy> sort;
  // Empty when the member is absent or null. `offset` has no such empty state, so a null there is
  // refused with "expected u64".
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
};

template <>
struct Read<Direction> {
  static void read(Reader& r, Direction& d) {
    static constexpr std::string_view names[] = {"asc", "desc"};
    // `variant` yields the position of the matched name, so "desc" gives 1 and the cast makes it
    // `Direction::desc`. The input may also be an object with that one key and a null value, as
    // `{"desc": null}`; any other value under the key fails with "expected unit".
    d = static_cast<Direction>(r.variant(names));
  }
};
template <>
struct Read<Op> {
  static void read(Reader& r, Op& op) {
    static constexpr std::string_view names[] = {
        "eq", "ne", "lt", "le", "gt", "ge", "in", "contains", "startsWith", "isNull", "notNull"};
    op = static_cast<Op>(r.variant(names));
  }
};
template <>
struct Read<SortBy> {
  static void read(Reader& r, SortBy& s) {
    // The order of the descriptors is also the order of elements when the record arrives as an
    // array: `["due", "desc"]` fills `field`, then `direction`. Swapping them would change what
    // such input means.
    r.record("SortBy", Unknown::refuse, required("field", s.field),
             defaulted("direction", s.direction));
  }
};
template <>
struct Read<Condition> {
  static void read(Reader& r, Condition& c) {
    // `op` is required although the struct gives it an initial value, so an omitted operator is an
    // error and never quietly becomes `eq`.
    r.record("Condition", Unknown::refuse, required("field", c.field), required("op", c.op),
             defaulted("value", c.value));
  }
};
template <>
struct Read<Search> {
  static void read(Reader& r, Search& s) {
    r.record("Search", Unknown::refuse, required("text", s.text), defaulted("fields", s.fields));
  }
};
template <>
struct Read<Query> {
  static void read(Reader& r, Query& q) {
    // The string "ListQuery" is what error messages show, not the C++ type name. In array form a
    // `defaulted` field may be missing from the end but an `optional` one may not: `[]` passes
    // `where` at index 0 and fails at `filter` with "invalid length 1", while `[[], null]` gets
    // past `variables` at index 2 and fails at `search` with "invalid length 3".
    r.record("ListQuery", Unknown::refuse, defaulted("where", q.where),
             optional("filter", q.filter), defaulted("variables", q.variables),
             optional("search", q.search), defaulted("sort", q.sort), optional("limit", q.limit),
             defaulted("offset", q.offset));
  }
};

namespace {

// The tail shared by the unknown operator messages, with the names in the order of the list in
// `Read<Op>`.
const char* ops =
    "one of `eq`, `ne`, `lt`, `le`, `gt`, `ge`, `in`, `contains`, `startsWith`, `isNull`, "
    "`notNull`";

struct Case {
  const char* input;
  // Selects the entry point: `Input::text` goes through `from_text`, and the other kind through
  // `from_body`, whose messages can start with a path.
  Input kind;
  std::string message;  // "" when the input reads
};

// Columns count from 1 and mostly point at the last byte read when the fault shows. In `{"limit":
// -1}` the number fills columns 11 and 12, so 12 is reported; a missing field is noticed only at
// the closing brace of its object. Faults come out in reading order, so a bad `limit` wins over an
// unknown key after it. With a body, the path names the enclosing object for a missing field but
// includes the key itself for an unknown one.
TEST(Reader, MessagesFollowTheReadersWording) {
  const Case cases[] = {
      {"{}", Input::text, ""},
      {R"({"filter": null, "search": null, "limit": null, "variables": null})", Input::text, ""},
      {R"({"where": null})", Input::text,
       "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"offset": null})", Input::text, "invalid type: null, expected u64 at line 1 column 15"},
      {R"({"limit": -1})", Input::text,
       "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"({"limit": 10.0})", Input::text,
       "invalid type: floating point `10.0`, expected u64 at line 1 column 14"},
      {R"({"limit": 1e300})", Input::text,
       "invalid type: floating point `1" + std::string(300, '0') +
           ".0`, expected u64 at line 1 column 15"},
      {R"({"limit": 18446744073709551616})", Input::text,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 30"},
      {R"({"limit": "10"})", Input::text,
       "invalid type: string \"10\", expected u64 at line 1 column 14"},
      {R"({"q": "x"})", Input::text,
       "unknown field `q`, expected one of `where`, `filter`, `variables`, `search`, `sort`, "
       "`limit`, `offset` at line 1 column 4"},
      {R"({"limit": 5, "limit": 6})", Input::text, "duplicate field `limit` at line 1 column 20"},
      {R"({"limit": "x", "q": 1})", Input::text,
       "invalid type: string \"x\", expected u64 at line 1 column 13"},
      {R"({"where": [{"op": "eq", "value": 1}]})", Input::text,
       "missing field `field` at line 1 column 35"},
      {R"({"where": [{"field": "due", "op": "isNull"}]})", Input::text, ""},
      {R"({"sort": [{"field": "due", "direction": "DESC"}]})", Input::text,
       "unknown variant `DESC`, expected `asc` or `desc` at line 1 column 46"},
      {R"({"sort": [{"field": "due", "direction": {"desc": null}}]})", Input::text, ""},
      {R"({"sort": [{"field": "due", "direction": {"desc": 1}}]})", Input::text,
       "invalid type: integer `1`, expected unit at line 1 column 50"},
      {R"({"where": [["status", "eq", "open"]]})", Input::text, ""},
      {R"([[], null, null, null, [], null])", Input::text, ""},
      {R"([[], null])", Input::text,
       "invalid length 3, expected struct ListQuery with 7 elements at line 1 column 10"},
      {R"([])", Input::text,
       "invalid length 1, expected struct ListQuery with 7 elements at line 1 column 2"},
      {R"({"where": [[]]})", Input::text,
       "invalid length 0, expected struct Condition with 3 elements at line 1 column 13"},
      {R"({"where": [["a", "eq", 1, 2]]})", Input::text, "trailing characters at line 1 column 27"},
      {R"({"where": [{"field": "a", "op": "StartsWith"}]})", Input::text,
       std::string("unknown variant `StartsWith`, expected ") + ops + " at line 1 column 44"},
      {R"({"where": [{"field": "a", "op": 1}]})", Input::text,
       "expected value at line 1 column 33"},
      {R"({"where": [{"field": "a", "op": null}]})", Input::text,
       "expected value at line 1 column 36"},
      {R"("abc")", Input::text,
       "invalid type: string \"abc\", expected struct ListQuery at line 1 column 5"},
      {"", Input::text, "EOF while parsing a value at line 1 column 0"},
      {"   ", Input::text, "EOF while parsing a value at line 1 column 3"},
      {R"({"limit": 1} x)", Input::text, "trailing characters at line 1 column 14"},
      {R"({"limit": 1)", Input::text, "EOF while parsing an object at line 1 column 11"},
      {R"({"limit" 1})", Input::text, "expected `:` at line 1 column 10"},
      {R"({"limit": 1 "x": 2})", Input::text, "expected `,` or `}` at line 1 column 15"},
      {R"({"where": [["a", "eq", 1 2]]})", Input::text, "expected `,` or `]` at line 1 column 26"},
      {R"({"sort": [1 2]})", Input::text,
       "invalid type: integer `1`, expected struct SortBy at line 1 column 11"},
      {R"({1: 2})", Input::text, "key must be a string at line 1 column 2"},
      {R"({"limit": tru})", Input::text, "expected ident at line 1 column 14"},
      {"{\"filter\": \"a\nb\"}", Input::text,
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\n  \"q\": 1}", Input::text,
       "unknown field `q`, expected one of `where`, `filter`, `variables`, `search`, `sort`, "
       "`limit`, `offset` at line 2 column 5"},
      // Request bodies name the JSON path of the value at fault.
      {R"({"where": [{"field": "status", "op": "is", "value": "open"}]})", Input::body,
       std::string("where[0].op: unknown variant `is`, expected ") + ops + " at line 1 column 41"},
      {R"({"where": [{"field": "s", "operator": "eq"}]})", Input::body,
       "where[0].operator: unknown field `operator`, expected one of `field`, `op`, `value` at "
       "line 1 column 36"},
      {R"({"search": {"fields": ["title"]}})", Input::body,
       "search: missing field `text` at line 1 column 32"},
      {R"({"search": {"text": "a", "fields": ["x", 3]}})", Input::body,
       "search.fields[1]: invalid type: integer `3`, expected a string at line 1 column 42"},
      {R"({"sort": [{"field": "a"}, {"field": "b", "direction": "up"}]})", Input::body,
       "sort[1].direction: unknown variant `up`, expected `asc` or `desc` at line 1 column 58"},
      {R"({"where": [["a"]]})", Input::body,
       "where[0]: invalid length 1, expected struct Condition with 3 elements at line 1 column 16"},
      {R"("abc")", Input::body,
       "invalid type: string \"abc\", expected struct ListQuery at line 1 column 5"},
      {R"({"limit": 1,})", Input::body, "trailing comma at line 1 column 13"},
  };
  for (const Case& c : cases) {
    // `input` is a C string here, so a text holding a NUL would be cut off at it; those cases have
    // a test of their own below.
    auto got = c.kind == Input::text ? from_text<Query>(c.input) : from_body<Query>(c.input);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.input << " -> " << got.error().text();
    } else {
      // Must stay an ASSERT: the next line asks for the error, which is there only when the read
      // failed. The streamed text is evaluated only on failure.
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_EQ(got.error().text(), c.message) << c.input;
    }
  }
}

// A NUL is a byte like any other: it neither ends the text nor starts a value.
TEST(Reader, ANulOrAStrayCharacterIsNoValue) {
  using namespace std::string_literals;
  // Holds `std::string` instead of a C string so that an embedded NUL survives, which also needs
  // the `s` suffix on those literals. `{"limit":1}` is 11 bytes long, so a NUL after it is
  // reported at column 12.
  struct Case {
    std::string input, message;
  };
  const Case cases[] = {
      {"{\"limit\":1}\0{\"offset\":2}"s, "trailing characters at line 1 column 12"},
      {"{\"limit\":1}\0"s, "trailing characters at line 1 column 12"},
      {"\0{}"s, "expected value at line 1 column 1"},
      {"{\"limit\":\0}"s, "expected value at line 1 column 10"},
      {"{\"filter\":\"a\0\"}"s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"'a'", "expected value at line 1 column 1"},
      {"*", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {R"({"limit": +1})", "expected value at line 1 column 11"},
      {R"({"limit": nul})", "expected ident at line 1 column 14"},
  };
  for (const Case& c : cases) {
    auto got = from_text<Query>(c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().text(), c.message) << c.input;
  }
}

// A `Value` no longer knows where its parts stood in the text, so no line or column is expected.
// Some faults are worded differently too: surplus array elements are "trailing characters" in
// text, but here the whole length is known and five elements give "invalid length 5".
TEST(Reader, ParsedValuesGiveTheMessageAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"where": [["a", "eq", 1, 2, 3]]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"sort": [{"field": "a", "direction": 1}]})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"sort": [{"field": "a", "direction": {"asc": null, "desc": null}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"sort": [{"field": "a", "direction": {}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"limit": true})", "invalid type: boolean `true`, expected u64"},
      {R"({"filter": ["x"]})", "invalid type: sequence, expected a string"},
      {R"({"filter": {"x": 1}})", "invalid type: map, expected a string"},
      {R"({"limit": 2.5})", "invalid type: floating point `2.5`, expected u64"},
  };
  for (const auto& [text, message] : cases) {
    auto got = from_value<Query>(Value::parse(text));
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text(), message) << text;
  }
  // Both records come in array form, so this also checks that elements map to fields by position
  // and that a nested object reaches `value` unchanged.
  auto read = from_value<Query>(Value::parse(
      R"({"where": [["status", "eq", {"a": [1, 2]}]], "sort": [["due", "desc"]], "limit": 50})"));
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->where[0].op, Op::eq);
  EXPECT_EQ(read->where[0].value, Value::parse(R"({"a": [1, 2]})"));
  EXPECT_EQ(read->sort[0].direction, Direction::desc);
  // Comparing the optional itself covers both questions, since an empty `limit` is not equal to
  // 50.
  EXPECT_EQ(read->limit, 50u);
}

TEST(Reader, ReadsKeepingTypesAndDefaults) {
  // Each omission here exercises a default: no `value` in the condition, no second element in
  // `["a"]` and no `limit` at all.
  auto q = from_text<Query>(
      R"({"where": [{"field": "due", "op": "isNull"}], "offset": 7, "sort": [["a"]]})");
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->where[0].value.is_null());
  EXPECT_EQ(q->offset, 7u);
  EXPECT_EQ(q->sort[0].direction, Direction::asc);
  EXPECT_FALSE(q->limit.has_value());
}

TEST(Reader, NestingDeeperThan127IsRefused) {
  // 127 open brackets are the deepest nesting accepted. With 128, the last opening bracket is the
  // one refused, hence the error at column 128 and not at the end of the text.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto got = parse(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "recursion limit exceeded");
  EXPECT_EQ(got.error().column, 128u);
}

// An integer out of range for the target is an "invalid value", whereas a number of the wrong kind
// is an "invalid type". 5000000000 exceeds the u32 maximum of 4294967295, and its tenth digit
// gives the column.
TEST(Reader, ScalarsOfOtherWidths) {
  EXPECT_EQ(from_text<std::uint32_t>("5000000000").error().text(),
            "invalid value: integer `5000000000`, expected u32 at line 1 column 10");
  EXPECT_EQ(from_text<std::int64_t>("18446744073709551615").error().message,
            "invalid value: integer `18446744073709551615`, expected i64");
  // The lowest i64 has a magnitude one larger than the highest, so reading the digits as a
  // positive i64 and negating afterwards would overflow.
  EXPECT_EQ(*from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // An integer is accepted where a double is wanted; the reverse is refused, as the `10.0` case
  // for `limit` shows.
  EXPECT_EQ(*from_text<double>("3"), 3.0);
  EXPECT_EQ(from_text<std::string>("\"\\q\"").error().message, "invalid escape");
  EXPECT_EQ(from_text<std::string>("\"abc").error().message, "EOF while parsing a string");
  // After a comma the reader is waiting for a value, so the wording differs from the next case,
  // where the text ends right after the opening bracket and the list could still be empty.
  EXPECT_EQ(from_text<std::vector<std::string>>("[\"a\",").error().message,
            "EOF while parsing a value");
  EXPECT_EQ(from_text<std::vector<std::string>>("[").error().message, "EOF while parsing a list");
  EXPECT_EQ(from_text<std::string>("\"\\ud800\"").error().message,
            "lone leading surrogate in hex escape");
  // The byte 0xff occurs nowhere in valid UTF-8, so the string is refused even though its quotes
  // match.
  EXPECT_EQ(from_text<std::string>("\"\xff\"").error().message, "invalid unicode code point");
  EXPECT_EQ(*from_text<std::string>("\"\\u00e9\""), "é");
}

// `plain_decimal` writes digits without an exponent however large or small the number is, and adds
// no fraction to a whole one. The `.0` that marks a float in messages comes from `describe`, as
// its own case below shows.
TEST(Reader, DescribesNumbersInPlainDecimal) {
  EXPECT_EQ(plain_decimal(10.0), "10");
  EXPECT_EQ(plain_decimal(0.1), "0.1");
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(-2.5e-3), "-0.0025");
  EXPECT_EQ(plain_decimal(123.456), "123.456");
  EXPECT_EQ(plain_decimal(0.0), "0");
  EXPECT_EQ(describe(Value(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe(Value("a\"b")), "string \"a\\\"b\"");
}

TEST(Reader, RandomBytesNeverCrashOrHang) {
  std::mt19937 rng(12345);
  // Made of JSON punctuation, the letters of the three literals and number parts, plus a control
  // byte and both whole and broken UTF-8, so that inputs often get beyond their first character.
  const std::string alphabet = "{}[]\",:0123456789.eE+-truefalsn \\u\n\t\x01\xc3\xa9\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    const std::size_t n = rng() % 64;
    for (std::size_t i = 0; i < n; ++i) {
      // One byte in four is drawn from all 256 values, which is the only way a NUL gets in; the
      // others come from the alphabet.
      input +=
          (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    auto q = from_text<Query>(input);
    if (!q.ok()) {
      // Any outcome is fine except a failure without a message. A crash or an endless loop would
      // show by itself, as the test would not finish.
      ASSERT_FALSE(q.error().message.empty()) << input;
    }
    auto v = parse(input, Input::body);
    if (!v.ok()) {
      ASSERT_FALSE(v.error().message.empty()) << input;
    }
  }
}

// The value as the event reader alone builds it, or its message.
Result<Value, Error> by_events(std::string_view text) {
  // Calls `r.value()` directly rather than `parse`, because `parse` tries its own pass first and
  // could then end up being compared with itself.
  return read_text<Value>(text, Input::text, [](Reader& r, Value& out) { out = r.value(); });
}

// Same kinds all the way down (1 unsigned is not 1 signed, -0.0 is not 0.0)
// and members in the same order.
::testing::AssertionResult same_value(const Value& a, const Value& b) {
  // Kinds are compared first at every level, so the `==` in the default branch only ever meets two
  // values of one kind.
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << a.dump() << " is not of the kind of " << b.dump();
  switch (a.type()) {
    case Value::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // Compares the bytes because `==` holds 0.0 and -0.0 equal, and a lost sign would go
      // unnoticed.
      if (std::memcmp(&x, &y, sizeof x) != 0)
        return ::testing::AssertionFailure() << x << " differs from " << y;
      return ::testing::AssertionSuccess();
    }
    case Value::value_t::array:
      // Has to come before the loop, which indexes `b` by the length of `a`.
      if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths differ";
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto r = same_value(a[i], b[i]);
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    case Value::value_t::object: {
      if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
      // The two iterators move in step and only `x` is tested against its end; the size check
      // above keeps `y` from running past its own. Comparing keys pair by pair is what makes
      // member order count.
      auto x = a.begin();
      auto y = b.begin();
      for (; x != a.end(); ++x, ++y) {
        if (x.key() != y.key())
          return ::testing::AssertionFailure() << x.key() << " stands where " << y.key() << " does";
        auto r = same_value(x.value(), y.value());
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    default:
      if (a != b) return ::testing::AssertionFailure() << a.dump() << " != " << b.dump();
      return ::testing::AssertionSuccess();
  }
}

// The one pass that checks a member without building it takes a text
// exactly when the event reader does, and gives the other members alike;
// the member stands as an empty value of its kind.
void expect_same_skipping(std::string_view inner) {
  // The text under test becomes the member `m` between two others. If skipping it stopped a byte
  // early or late, `after` would be misread or the whole text refused. The wrapper also adds one
  // level of nesting to whatever is inside.
  const std::string text =
      R"({"keep": [1, "a"], "m": )" + std::string(inner) + R"(, "after": {"b": null}})";
  auto slow = by_events(text);
  auto skipped = parse_direct(text, "m");
  // An empty result carries no message, so it may stand for a fault or for a text the pass leaves
  // to the full reader. The second call, without a member to skip, runs only when the event reader
  // accepted the text.
  if (!skipped) {
    // It gives up only where the pass that builds gives up too.
    EXPECT_FALSE(slow.ok() && parse_direct(text)) << text;
    return;
  }
  // A failed ASSERT leaves only this helper; the caller goes on with its own comparison.
  ASSERT_TRUE(slow.ok()) << text;
  Value expected = *slow;
  // A reference into `expected`, so the assignments below change the copy that is compared. Only
  // arrays, objects and strings are emptied: for the input `5` the member is still expected to be
  // 5, and booleans and null stay as they are too.
  Value& m = expected["m"];
  if (m.is_array()) {
    m = Value::array();
  } else if (m.is_object()) {
    m = Value::object();
  } else if (m.is_string()) {
    m = "";
  }
  EXPECT_TRUE(same_value(*skipped, expected)) << text;
}

// The shared check of the tests below: one text is tried as a skipped member, then on its own
// through `parse` and the event reader. On failure the whole error text is compared, position
// included.
void expect_same_reading(std::string_view text) {
  expect_same_skipping(text);
  auto fast = parse(text);
  auto slow = by_events(text);
  ASSERT_EQ(fast.ok(), slow.ok()) << text;
  if (fast.ok()) {
    EXPECT_TRUE(same_value(*fast, *slow)) << text;
  } else {
    EXPECT_EQ(fast.error().text(), slow.error().text()) << text;
  }
}

// `parse` reads well-formed texts in one pass of its own and leaves the rest
// to the event reader: both must give the same value, kinds included, and
// the same message.
TEST(Reader, ParseGivesWhatTheEventReaderGives) {
  using namespace std::string_literals;
  // An object with the keys k0 to k39, left open after a comma. The list below closes it once with
  // a second `k7`, whose value must take the place of the first, and once with a new key.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  // Numbers come in pairs around a limit: 18446744073709551615 is the last to fit 64 unsigned bits
  // and the next one no longer does. The broken UTF-8 covers overlong forms (c0 80, e0 80 80), an
  // encoded surrogate (ed a0 80) and a code point above U+10FFFF (f4 90 80 80). Entries with a NUL
  // need the `s` suffix, or they would end there.
  const std::string texts[] = {
      // numbers at the edges of the kinds
      "0", "-0", "-0.0", "0.0", "1", "-1", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "1e400",
      "-1e400", "1e-400", "2.2250738585072011e-308", "0.1", "1E+2", "1e-2",
      "3.141592653589793238462643383279", "01", "1.", ".5", "-", "1e", "1e+", "-01", "+1",
      "[1,-2,3.5,4e1]",
      // strings, escapes and UTF-8
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20ac")",
      R"("\ud83d\ude00")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800\udbff")",
      R"("\u12")", R"("\u12g4")", R"("\x")", "\"\\u0000\"",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"\xc0\x80\"", "\"\xc3\"",
      "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"",
      "\"\xff\"", "\"a\tb\"", "\"a\nb\"", "\"a\x7f\"", "\"abc",
      // NULs, a byte order mark, blanks
      "\0"s, "1\0"s, "\"a\0\""s, "[1,\0]"s, "\xef\xbb\xbf{}", " \t\r\n[ 1 , 2 ]\n ", "\f1",
      // containers
      "{}", "[]", "[[]]", R"({"a":{"b":[{}]}})", "[1,]", "[,1]", "[1 2]", "{,}", R"({"a":1,})",
      R"({"a" 1})", R"({"a":})", R"({1:2})", R"({"a":1 "b":2})", "[", "{", R"({"a")", "]", "}",
      // repeated keys: the last value, at the first place
      R"({"a":1,"b":2,"a":3})", many + "\"k7\": \"again\"}", many + "\"end\": 0}",
      // literals and trailing text
      "true", "false", "null", "tru", "nul", "falsey", "nullx", "true false", "1 2", "{} x", "",
      " ", "  x"};
  for (const auto& t : texts) expect_same_reading(t);
  // Three depths are needed because the limit of 127 is met twice: alone, 127 levels read and 128
  // do not, while inside the wrapping object of `expect_same_skipping` 126 is the last that fits.
  for (int depth : {126, 127, 128}) {
    expect_same_reading(std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    expect_same_reading(objects);
  }
}

// The one pass takes the plain bytes of a string eight at a time: a byte
// that ends the run or must be looked at is found at every place of a
// word, and a string cut short near the end of the text is no string.
TEST(Reader, ParseFindsEveryStopInsideLongStrings) {
  using namespace std::string_literals;
  // Not every entry ends the string: a space and 0x7f are ordinary content and must be passed
  // over, while 0x1f is the highest control byte and must be refused. The lone c3 is a lead byte
  // without its continuation.
  const std::string stops[] = {"\"",     "\\n",   "\\u00e9", "\x01", "\x1f", "\x7f",
                               "\xc3\xa9", "\xc3", "\xff",    "\0"s,  "\t",   " "};
  for (const auto& stop : stops) {
    // Twenty positions run through two whole words of eight bytes and into a third, so each offset
    // within a word is met at least twice.
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string t = "\"" + std::string(at, 'a') + stop + std::string(20 - at, 'b') + "\"";
      expect_same_reading(t);
      // The bracket shifts the string by one byte and puts more text behind its closing quote, so
      // reading on beyond the end of the string would show.
      expect_same_reading("[" + t + ",1]");
      // Stops at the first mismatch, which the helpers record without returning it; otherwise one
      // fault could repeat for hundreds of texts.
      if (::testing::Test::HasFailure()) return;
    }
  }
  for (std::size_t n = 0; n < 20; ++n) {
    // Without a closing quote, the text ends at every possible distance into a word, so fewer than
    // eight bytes may be left to take.
    expect_same_reading("\"" + std::string(n, 'a'));
    expect_same_reading("\"" + std::string(n, 'a') + "\"");
  }
}

TEST(Reader, ATopLevelMemberIsCheckedWithoutBeingBuilt) {
  // Nothing of it is built, so a key twice inside it decides nothing.
  auto v = parse_direct(R"({"m": {"a": 1, "a": [2]}, "n": 3})", "m");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::parse(R"({"m": {}, "n": 3})"));
  // Only the top level's member: one of that name further in is built.
  v = parse_direct(R"({"x": {"m": [1]}, "m": "a long text \u00e9", "k": -2.5})", "m");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::parse(R"({"x": {"m": [1]}, "m": "", "k": -2.5})"));
  // A top-level key twice and a fault inside are left to the full reader.
  EXPECT_FALSE(parse_direct(R"({"m": 1, "m": 2})", "m"));
  // The missing colon lies two levels inside the skipped member: not building it does not mean not
  // checking it. The next case says the same of UTF-8 in a skipped string.
  EXPECT_FALSE(parse_direct(R"({"m": [1, {"a" 2}]})", "m"));
  EXPECT_FALSE(parse_direct("{\"m\": \"\xc3\"}", "m"));
  // Not an object: read as the pass reads it.
  EXPECT_EQ(parse_direct("[1]", "m"), Value::array({1}));
}

// Well-formed texts with a byte changed, taken out or put in: every
// reading of the one pass is the event reader's.
TEST(Reader, ParseAgreesWithTheEventReaderOnDamagedTexts) {
  // The seeds hold what damage can turn into an edge case: a surrogate pair, the largest unsigned
  // integer, a repeated key, raw multi-byte characters and `-0`.
  const std::string seeds[] = {
      R"({"format":1,"app":{"name":"Caf\u00e9 \ud83d\ude00","n":[0,-1,2.5e-3,18446744073709551615]},"x":{"a":true,"b":null,"a":false}})",
      "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\", {\"k\": [[], {}]}, -0, 1E9]",
  };
  const std::string bytes = "{}[]\",:0123456789.eE+-tfn\\u \x01\x80\xbf\xc3\xed\xf4";
  std::mt19937 rng(777);
  for (const auto& seed : seeds) {
    // The undamaged seed goes first, so a disagreement on the seed itself is not mistaken for the
    // effect of an edit.
    expect_same_reading(seed);
    for (int round = 0; round < 1000; ++round) {
      std::string t = seed;
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
        // The position may equal the length, which is valid for an insertion at the end but not
        // for replacing or erasing; those two cases test for it and then leave the text as it is.
        // The added 1 also keeps the modulus above zero should the text ever be empty.
        const std::size_t at = rng() % (t.size() + 1);
        const char c = bytes[rng() % bytes.size()];
        switch (rng() % 3) {
          case 0:
            if (at < t.size()) t[at] = c;
            break;
          case 1:
            if (at < t.size()) t.erase(at, 1);
            break;
          default:
            t.insert(at, 1, c);
            break;
        }
      }
      expect_same_reading(t);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace velmo_core::json
