/*
 * Pins down how list and aggregate queries are read from JSON and how queries and answers are
 * written back. The refusal tests feed rows of `Case` to `run`, which sends each input to the
 * text, body or value reader and compares the whole error text. The value tests check what a
 * successful read stores, including what absent members become. The write tests compare exact JSON
 * and finish with round trips, so reader and writer have to agree. Many expected messages share
 * the name lists declared first, so a renamed or reordered member shows up in several rows at
 * once.
 */
#include "velmo_core/store/records/query.hpp"

#include <gtest/gtest.h>

namespace velmo_core::store::records {
namespace {

using json::Input;
using json::Value;

const std::string ops =
    "one of `eq`, `ne`, `lt`, `le`, `gt`, `ge`, `in`, `contains`, `startsWith`, `isNull`, "
    "`notNull`";
// The order is also that of the array form: in `[[["a", "ne"]], null, 7, ["x"], [], 3, 9]` the 7
// lands in `variables`, the third name, and the 9 in `offset`, the seventh.
const std::string list_members =
    "one of `where`, `filter`, `variables`, `search`, `sort`, `limit`, `offset`";
const std::string aggregate_members = "one of `query`, `aggregate`, `field`, `groupBy`";
// Lower case matters: `Count` and `Sum` are refused with this list, although `display` gives
// capitalised forms such as `Avg`.
const std::string functions = "one of `count`, `sum`, `avg`, `min`, `max`";

// One input with the reader to use and the outcome to expect. The kind belongs to the row because
// the same JSON can fail in different words: an `op` of 1 gives "expected value" with a position
// as text, but "invalid type: integer `1`, expected string or map" as a parsed value.
struct Case {
  const char* input;
  Input kind;
  std::string message;  // "" when the input reads
};

// T appears in no parameter, so callers name it, as in `run<ListQuery>(c)`. A failed row doesn't
// stop the rest: the assertion below returns from this function, not from the test that loops over
// the cases.
template <class T>
void run(const Case& c) {
  // The three readers differ in what an error can tell. Text gives line and column, a body also
  // puts the JSON path in front when the fault lies inside a member, and a value is parsed
  // beforehand, so no position is left to report.
  auto got = c.kind == Input::text   ? json::from_text<T>(c.input)
             : c.kind == Input::body ? json::from_body<T>(c.input)
                                     : json::from_value<T>(Value::parse(c.input));
  // GoogleTest evaluates the streamed part only when the expectation fails, so `got.error()` isn't
  // asked for after a successful read.
  if (c.message.empty()) {
    EXPECT_TRUE(got.ok()) << c.input << " -> " << got.error().text();
  } else {
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().text(), c.message) << c.input;
  }
}

// Null isn't the same as absent for every member. `filter`, `search`, `limit` and `variables`
// accept null, while `where`, `sort` and `offset` may be left out but refuse it. Numbers are taken
// strictly as unsigned integers: `10.0`, `"10"` and `-1` are refused, whereas 0 and
// 18446744073709551615 read.
TEST(ListQueryRead, RefusalsCarryTheReadersWordsAndPlace) {
  // Columns count from 1 and name the last byte read when the fault was found. In `{"where":
  // null}` the null fills columns 11 to 14, hence 14; a missing field is noticed at the closing
  // brace, a duplicate at the end of its second key. For short arrays, the length in the message
  // is the index of the first absent element that has no default. `where`, `variables`, `sort` and
  // `offset` may be missing, so `[]` fails at `filter` with length 1, `[[], null]` at `search`
  // with 3, and four elements fail at `limit` with 5.
  const Case cases[] = {
      {"{}", Input::text, ""},
      {R"({"filter": null, "search": null, "limit": null, "variables": null})", Input::text, ""},
      {R"({"where": null})", Input::text,
       "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"sort": null})", Input::text,
       "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"offset": null})", Input::text, "invalid type: null, expected u64 at line 1 column 15"},
      {R"({"limit": -1})", Input::text,
       "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"({"limit": 10.0})", Input::text,
       "invalid type: floating point `10.0`, expected u64 at line 1 column 14"},
      {R"({"limit": "10"})", Input::text,
       "invalid type: string \"10\", expected u64 at line 1 column 14"},
      {R"({"limit": 0})", Input::text, ""},
      {R"({"limit": 5000, "offset": 18446744073709551615})", Input::text, ""},
      {R"({"q": "x"})", Input::text,
       "unknown field `q`, expected " + list_members + " at line 1 column 4"},
      {R"({"order": []})", Input::text,
       "unknown field `order`, expected " + list_members + " at line 1 column 8"},
      {R"({"Where": []})", Input::text,
       "unknown field `Where`, expected " + list_members + " at line 1 column 8"},
      {R"({"limit": 5, "limit": 6})", Input::text, "duplicate field `limit` at line 1 column 20"},
      {R"({"where": [], "where": []})", Input::text, "duplicate field `where` at line 1 column 21"},
      {R"({"limit": "x", "q": 1})", Input::text,
       "invalid type: string \"x\", expected u64 at line 1 column 13"},
      {R"({"where": [{"field": "due", "op": "isNull"}]})", Input::text, ""},
      {R"({"where": [{"op": "eq", "value": 1}]})", Input::text,
       "missing field `field` at line 1 column 35"},
      {R"({"where": [{}]})", Input::text, "missing field `field` at line 1 column 13"},
      {R"({"where": [{"field": "a"}]})", Input::text, "missing field `op` at line 1 column 25"},
      {R"({"where": [{"field": "a", "op": "=="}]})", Input::text,
       "unknown variant `==`, expected " + ops + " at line 1 column 36"},
      {R"({"where": [{"field": "a", "op": "equals"}]})", Input::text,
       "unknown variant `equals`, expected " + ops + " at line 1 column 40"},
      {R"({"where": [{"field": "a", "op": "StartsWith"}]})", Input::text,
       "unknown variant `StartsWith`, expected " + ops + " at line 1 column 44"},
      {R"({"where": [{"field": "a", "op": {"startsWith": null}, "value": "x"}]})", Input::text, ""},
      {R"({"where": [{"field": "a", "op": 1}]})", Input::text,
       "expected value at line 1 column 33"},
      {R"({"where": [{"field": "a", "op": null}]})", Input::text,
       "expected value at line 1 column 36"},
      {R"({"where": [{"field": "a", "op": ["eq"]}]})", Input::text,
       "expected value at line 1 column 33"},
      {R"({"sort": [{"field": "due"}]})", Input::text, ""},
      {R"({"sort": [{"field": "due", "direction": "DESC"}]})", Input::text,
       "unknown variant `DESC`, expected `asc` or `desc` at line 1 column 46"},
      {R"({"sort": [{"field": "due", "direction": "Desc"}]})", Input::text,
       "unknown variant `Desc`, expected `asc` or `desc` at line 1 column 46"},
      {R"({"sort": [{"field": "due", "direction": "descending"}]})", Input::text,
       "unknown variant `descending`, expected `asc` or `desc` at line 1 column 52"},
      {R"({"sort": [{"field": "due", "direction": null}]})", Input::text,
       "expected value at line 1 column 44"},
      {R"({"sort": [{"field": "due", "direction": {"desc": null}}]})", Input::text, ""},
      {R"({"sort": [{"field": "a", "order": "asc"}]})", Input::text,
       "unknown field `order`, expected `field` or `direction` at line 1 column 32"},
      {R"({"search": {"text": "   "}})", Input::text, ""},
      {R"({"search": {"text": null}})", Input::text,
       "invalid type: null, expected a string at line 1 column 24"},
      {R"({"search": {"text": "a", "fields": null}})", Input::text,
       "invalid type: null, expected a sequence at line 1 column 39"},
      {R"({"search": {"text": "a", "in": []}})", Input::text,
       "unknown field `in`, expected `text` or `fields` at line 1 column 29"},
      // The array forms, mixed freely with the object forms.
      {R"({"where": [["status", "eq", "open"]]})", Input::text, ""},
      {R"({"where": [["a", "isNull"], ["b"]]})", Input::text,
       "invalid length 1, expected struct Condition with 3 elements at line 1 column 33"},
      {R"({"where": [[]]})", Input::text,
       "invalid length 0, expected struct Condition with 3 elements at line 1 column 13"},
      {R"({"sort": [[]]})", Input::text,
       "invalid length 0, expected struct SortBy with 2 elements at line 1 column 12"},
      {R"({"search": []})", Input::text,
       "invalid length 0, expected struct Search with 2 elements at line 1 column 13"},
      {R"({"search": ["a", ["title"]], "sort": [["due", "desc"]]})", Input::text, ""},
      {R"([[], null, null, null, [], null])", Input::text, ""},
      {R"([[], null, null, null, [], null, 5])", Input::text, ""},
      {"[]", Input::text,
       "invalid length 1, expected struct ListQuery with 7 elements at line 1 column 2"},
      {"[[]]", Input::text,
       "invalid length 1, expected struct ListQuery with 7 elements at line 1 column 4"},
      {"[[], null]", Input::text,
       "invalid length 3, expected struct ListQuery with 7 elements at line 1 column 10"},
      {"[[], null, null]", Input::text,
       "invalid length 3, expected struct ListQuery with 7 elements at line 1 column 16"},
      {"[[], null, null, null]", Input::text,
       "invalid length 5, expected struct ListQuery with 7 elements at line 1 column 22"},
      {"[[], null, null, null, []]", Input::text,
       "invalid length 5, expected struct ListQuery with 7 elements at line 1 column 26"},
      {"[[], null, null, null, [], null, 0, 1]", Input::text,
       "trailing characters at line 1 column 37"},
      {R"("abc")", Input::text,
       "invalid type: string \"abc\", expected struct ListQuery at line 1 column 5"},
      {"null", Input::text, "invalid type: null, expected struct ListQuery at line 1 column 4"},
      {"", Input::text, "EOF while parsing a value at line 1 column 0"},
      {"{} {}", Input::text, "trailing characters at line 1 column 4"},
      {"{\n  \"limit\": 1,\n  \"offset\": -3\n}", Input::text,
       "invalid value: integer `-3`, expected u64 at line 3 column 14"},
      // A request body names the JSON path of the value at fault.
      {R"({"where": [{"field": "status", "op": "is", "value": "open"}]})", Input::body,
       "where[0].op: unknown variant `is`, expected " + ops + " at line 1 column 41"},
      {R"({"where": [{"field": "s", "operator": "eq"}]})", Input::body,
       "where[0].operator: unknown field `operator`, expected one of `field`, `op`, `value` at "
       "line 1 column 36"},
      {R"({"where": [{"field": "a", "op": {"eq": 1}}]})", Input::body,
       "where[0].op.eq: invalid type: integer `1`, expected unit at line 1 column 40"},
      {R"({"where": [["a", "isNull"], ["b"]]})", Input::body,
       "where[1]: invalid length 1, expected struct Condition with 3 elements at line 1 column "
       "33"},
      {R"({"search": {"fields": ["title"]}})", Input::body,
       "search: missing field `text` at line 1 column 32"},
      {R"({"search": {"text": "a", "fields": ["x", 3]}})", Input::body,
       "search.fields[1]: invalid type: integer `3`, expected a string at line 1 column 42"},
      {R"({"sort": [{"field": "a"}, {"field": "b", "direction": "up"}]})", Input::body,
       "sort[1].direction: unknown variant `up`, expected `asc` or `desc` at line 1 column 58"},
      {R"({"limit": -1})", Input::body,
       "limit: invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"({"where": [], "where": []})", Input::body, "duplicate field `where` at line 1 column 21"},
      {R"("abc")", Input::body,
       "invalid type: string \"abc\", expected struct ListQuery at line 1 column 5"},
      {"[]", Input::body,
       "invalid length 1, expected struct ListQuery with 7 elements at line 1 column 2"},
      // A parsed value gives the message alone.
      {R"({"where": [{"field": "a", "op": 1}]})", Input::value,
       "invalid type: integer `1`, expected string or map"},
      {R"({"where": [{"field": "a", "op": null}]})", Input::value,
       "invalid type: null, expected string or map"},
      {R"({"where": [{"field": "a", "op": {"eq": null, "ne": null}}]})", Input::value,
       "invalid value: map, expected map with a single key"},
      {R"({"where": [{"field": "a", "op": {}}]})", Input::value,
       "invalid value: map, expected map with a single key"},
      {R"({"where": [{"field": "a", "op": "Eq"}]})", Input::value,
       "unknown variant `Eq`, expected " + ops},
      {R"({"where": [["a", "eq", 1, 2]]})", Input::value,
       "invalid length 4, expected fewer elements in array"},
      {"[[], null, null, null, [], null, 0, 1]", Input::value,
       "invalid length 8, expected fewer elements in array"},
      {"[[], null]", Input::value, "invalid length 3, expected struct ListQuery with 7 elements"},
      {R"({"offset": 1.5})", Input::value, "invalid type: floating point `1.5`, expected u64"},
      {R"({"q": 1})", Input::value, "unknown field `q`, expected " + list_members},
  };
  // Text and parsed values also differ on arrays that are too long: eight elements give "trailing
  // characters" at the eighth in text, but "invalid length 8" as a value. An operator may be a
  // string or an object with one key and a null value; as a value, an object with two keys or none
  // is refused.
  for (const Case& c : cases) run<ListQuery>(c);
}

TEST(ListQueryRead, MembersTakeTheirValuesAndDefaults) {
  auto empty = json::from_text<ListQuery>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, ListQuery{});
  // No variables means a null value, not an empty object, so code that looks into `variables` has
  // to allow for null.
  EXPECT_TRUE(empty->variables.is_null());
  EXPECT_EQ(*json::from_text<ListQuery>(
                R"({"filter": null, "search": null, "limit": null, "variables": null})"),
            ListQuery{});

  auto q = json::from_text<ListQuery>(R"({
    "where": [{"field": "due", "op": "isNull"}, ["tags", "in", [1, {"a": [2]}]]],
    "filter": "record.owner == user.id",
    "variables": {"screen": {"record": {"id": "x"}}},
    "search": {"text": "  "},
    "sort": [{"field": "due"}, ["title", {"desc": null}]],
    "limit": 5000,
    "offset": 18446744073709551615
  })");
  ASSERT_TRUE(q.ok()) << q.error().text();
  ASSERT_EQ(q->where.size(), 2u);
  // The condition had no `value`, which reads as null; the positional `["a", "ne"]` below is
  // filled in the same way.
  EXPECT_EQ(q->where[0], (Condition{"due", Operator::isNull, nullptr}));
  EXPECT_EQ(q->where[1], (Condition{"tags", Operator::in, Value::parse(R"([1, {"a": [2]}])")}));
  EXPECT_EQ(q->filter, "record.owner == user.id");
  EXPECT_EQ(q->variables, Value::parse(R"({"screen": {"record": {"id": "x"}}})"));
  // Blank text survives untrimmed and still makes a search present, with an empty field list.
  EXPECT_EQ(q->search, (Search{"  ", {}}));
  // An absent direction becomes `asc`, and the object `{"desc": null}` means the same as the
  // string `"desc"`.
  EXPECT_EQ(q->sort, (std::vector<SortBy>{{"due", Direction::asc}, {"title", Direction::desc}}));
  // The reader sets no ceiling here: 5000 comes through unchanged, so it can't be relied on to cap
  // a page.
  EXPECT_EQ(q->limit, 5000u);
  // 18446744073709551615 is 2^64 - 1, the largest u64. Passing it through a signed integer or a
  // double would change it.
  EXPECT_EQ(q->offset, UINT64_MAX);

  // Seven places in member order. The null in second place leaves `filter` unset, and the inner
  // arrays stop early: `["a", "ne"]` has no value and `["x"]` no field list.
  auto positional = json::from_text<ListQuery>(R"([[["a", "ne"]], null, 7, ["x"], [], 3, 9])");
  ASSERT_TRUE(positional.ok()) << positional.error().text();
  EXPECT_EQ(positional->where, (std::vector<Condition>{{"a", Operator::ne, nullptr}}));
  EXPECT_EQ(positional->variables, Value(7));
  EXPECT_EQ(positional->search, (Search{"x", {}}));
  EXPECT_EQ(positional->limit, 3u);
  EXPECT_EQ(positional->offset, 9u);
  // Six elements are the shortest array that reads, because `limit` in sixth place must be
  // present; the missing seventh gives offset 0.
  EXPECT_EQ(json::from_text<ListQuery>("[[], null, null, null, [], null]")->offset, 0u);
}

TEST(ListQueryRead, EveryOperatorAndDirectionByItsExactName) {
  // Ties the name table to the enum: entry i must name the enumerator with value i. Inserting an
  // operator in one but not at the same place in the other shifts later names onto the wrong
  // enumerators.
  for (std::size_t i = 0; i < operator_names.size(); ++i) {
    std::string text = "\"" + std::string(operator_names[i]) + "\"";
    EXPECT_EQ(*json::from_text<Operator>(text), static_cast<Operator>(i)) << text;
    EXPECT_EQ(Value(static_cast<Operator>(i)), Value(operator_names[i]));
  }
  EXPECT_EQ(*json::from_value<Direction>(Value::parse(R"({"desc": null})")), Direction::desc);
  // `display` raises the first letter and keeps the inner capital of `startsWith`, while `name`
  // gives the JSON spelling. Display forms can't be read back: `StartsWith` is refused in the
  // first table.
  EXPECT_EQ(display(Operator::startsWith), "StartsWith");
  EXPECT_EQ(display(Operator::eq), "Eq");
  EXPECT_EQ(display(Function::avg), "Avg");
  EXPECT_EQ(name(Function::max), "max");
}

TEST(AggregateQueryRead, RefusalsCarryTheReadersWordsAndPlace) {
  // Short arrays again report the first missing place without a default: `query` has one, so `[]`
  // gives 1 for `aggregate`. `[{}, "avg"]` gives 2, because `field` may be left out of an object
  // but not of an array; once `"price"` fills third place, `groupBy` may be absent. Faults within
  // the inner query carry the longer path, such as `query.where[0]`.
  const Case cases[] = {
      {R"({"aggregate": "count"})", Input::text, ""},
      {"{}", Input::text, "missing field `aggregate` at line 1 column 2"},
      {R"({"aggregate": "Count"})", Input::text,
       "unknown variant `Count`, expected " + functions + " at line 1 column 21"},
      {R"({"aggregate": "median"})", Input::value,
       "unknown variant `median`, expected " + functions},
      {R"({"aggregate": 2})", Input::value, "invalid type: integer `2`, expected string or map"},
      {R"({"aggregate": "sum", "field": null, "groupBy": []})", Input::text, ""},
      {R"({"aggregate": "count", "field": 3})", Input::text,
       "invalid type: integer `3`, expected a string at line 1 column 33"},
      {R"({"aggregate": "sum", "groupBy": null})", Input::text,
       "invalid type: null, expected a sequence at line 1 column 36"},
      {R"({"aggregate": "count", "groupBy": ["a", 2]})", Input::body,
       "groupBy[1]: invalid type: integer `2`, expected a string at line 1 column 41"},
      {R"({"query": null, "aggregate": "count"})", Input::text,
       "invalid type: null, expected struct ListQuery at line 1 column 14"},
      {R"({"aggregate": "count", "query": {"order": []}})", Input::body,
       "query.order: unknown field `order`, expected " + list_members + " at line 1 column 40"},
      {R"({"aggregate": "count", "query": {"where": [{"op": "eq"}]}})", Input::body,
       "query.where[0]: missing field `field` at line 1 column 55"},
      {R"({"aggregate": "count", "by": []})", Input::value,
       "unknown field `by`, expected " + aggregate_members},
      {R"({"aggregate": "avg", "aggregate": "sum"})", Input::text,
       "duplicate field `aggregate` at line 1 column 32"},
      {"[]", Input::text,
       "invalid length 1, expected struct AggregateQuery with 4 elements at line 1 column 2"},
      {R"([{}, "avg"])", Input::text,
       "invalid length 2, expected struct AggregateQuery with 4 elements at line 1 column 11"},
      {R"([{}, "avg", "price"])", Input::text, ""},
      {R"([{}, "avg", "price", ["a"], 1])", Input::text, "trailing characters at line 1 column 29"},
      {"7", Input::value, "invalid type: integer `7`, expected struct AggregateQuery"},
  };
  // The reader doesn't tie function and field together: `sum` with a null field reads, so a
  // present `field` can't be taken for granted afterwards.
  for (const Case& c : cases) run<AggregateQuery>(c);
}

TEST(AggregateQueryRead, MembersTakeTheirValuesAndDefaults) {
  auto count = json::from_text<AggregateQuery>(R"({"aggregate": "count"})");
  ASSERT_TRUE(count.ok());
  // Leaving `query` out gives the default list query, though an explicit null there is refused.
  EXPECT_EQ(count->query, ListQuery{});
  EXPECT_EQ(count->aggregate, Function::count);
  EXPECT_FALSE(count->field.has_value());
  EXPECT_TRUE(count->group_by.empty());

  auto full = json::from_body<AggregateQuery>(
      R"({"groupBy": ["status", "owner"], "field": "price", "aggregate": {"max": null},
          "query": {"where": [["price", "gt", 0]], "limit": 3}})");
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->aggregate, Function::max);
  EXPECT_EQ(full->field, "price");
  EXPECT_EQ(full->group_by, (std::vector<std::string>{"status", "owner"}));
  EXPECT_EQ(full->query.where, (std::vector<Condition>{{"price", Operator::gt, 0}}));
  EXPECT_EQ(full->query.limit, 3u);
}

// The flow steps read their sort lists and operators from parsed values.
TEST(FlowReaders, SortListsAndOperatorsFromParsedValues) {
  auto sort = json::from_value<std::vector<SortBy>>(
      Value::parse(R"([{"field": "due", "direction": "desc"}, {"field": "title"}])"));
  ASSERT_TRUE(sort.ok());
  EXPECT_EQ(*sort, (std::vector<SortBy>{{"due", Direction::desc}, {"title", Direction::asc}}));
  EXPECT_EQ(json::from_value<std::vector<SortBy>>(Value::parse(R"([{"field": "a", "dir": 1}])"))
                .error()
                .text(),
            "unknown field `dir`, expected `field` or `direction`");
  // One sort object isn't taken as a list of one; even a single key has to be wrapped in an array.
  EXPECT_EQ(json::from_value<std::vector<SortBy>>(Value::parse(R"({"field": "a"})")).error().text(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(json::from_value<Function>(Value("Sum")).error().text(),
            "unknown variant `Sum`, expected " + functions);
}

// The dumped text is compared whole, which fixes both the order of the members and the presence of
// empty ones, so a client can count on the keys being there.
TEST(QueryWrite, AnswersKeepEveryMemberInOrder) {
  // An unset `next` is written as null and not dropped; a set one is written as a plain number,
  // like the 50 below.
  Page last{{Value::parse(R"({"id": 2, "title": "b"})")}, std::nullopt};
  EXPECT_EQ(json::dump(last), R"({"records":[{"id":2,"title":"b"}],"next":null})");
  EXPECT_EQ(json::dump(Page{{}, 50}), R"({"records":[],"next":50})");

  Groups ungrouped{{Group{{}, 3}}, false};
  EXPECT_EQ(json::dump(ungrouped), R"({"groups":[{"keys":[],"value":3}],"truncated":false})");
  // A null key is written in its place and not skipped, so the positions of the other keys hold.
  Groups grouped{{Group{{"open", nullptr}, 1.5}}, true};
  EXPECT_EQ(json::dump(grouped),
            R"({"groups":[{"keys":["open",null],"value":1.5}],"truncated":true})");

  // `b` stands before `a` in the columns and in the row, so sorting the object's keys on parsing
  // or writing would fail here.
  Rows rows{{"b", "a"}, {Value::parse(R"({"b": 1, "a": null})")}, true};
  EXPECT_EQ(json::dump(rows),
            R"({"columns":["b","a"],"rows":[{"b":1,"a":null}],"truncated":true})");
  EXPECT_EQ(json::dump(Rows{}), R"({"columns":[],"rows":[],"truncated":false})");
}

TEST(QueryWrite, QueriesReadBackAsThemselves) {
  // All seven members get a value other than their default, so one lost in writing or reading
  // would break the equality checked after the round trip.
  ListQuery q;
  q.where = {{"status", Operator::startsWith, "op"}, {"tags", Operator::contains, {1, 2}}};
  q.filter = "record.done == false";
  q.variables = Value::parse(R"({"screen": {"params": {"p": 1}}})");
  q.search = Search{"milk", {"title", "notes"}};
  q.sort = {{"due", Direction::desc}};
  q.limit = 20;
  q.offset = 40;
  const Value written = q;
  EXPECT_EQ(json::dump(written["where"][0]),
            R"({"field":"status","op":"startsWith","value":"op"})");
  EXPECT_EQ(json::dump(written["sort"]), R"([{"field":"due","direction":"desc"}])");
  EXPECT_EQ(*json::from_text<ListQuery>(json::dump(written)), q);
  // The default query tests the empty members. The reader refuses null for `where`, `sort` and
  // `offset`, so a writer that gave null for an empty list would fail here.
  EXPECT_EQ(*json::from_value<ListQuery>(Value(ListQuery{})), ListQuery{});

  // The whole list query travels inside the aggregate, sort, limit and offset included, and has to
  // come back equal.
  AggregateQuery a{q, Function::avg, "price", {"status"}};
  const Value aggregate = a;
  EXPECT_EQ(aggregate["aggregate"], "avg");
  EXPECT_EQ(aggregate["groupBy"], Value::parse(R"(["status"])"));
  EXPECT_EQ(*json::from_value<AggregateQuery>(aggregate), a);
}

}  // namespace
}  // namespace velmo_core::store::records
