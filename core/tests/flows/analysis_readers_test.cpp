// `parse` reads step arguments straight from the parsed value; the strict
// reader (`step::typed`, through the reader's events) is the reference it
// must agree with, value for value and word for word.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmo_core/flows/analysis.hpp"

namespace velmo_core::flows {
namespace {

// A non-negative whole number in the text comes out unsigned and one written with a minus signed,
// so `5` and `-5` already differ in kind before any reader sees them. Signed non-negative numbers
// other than `-0` have to be built in code.
Value j(const char* text) {
  return Value::parse(text);
}

// A value's text with the kind of every number and of every container,
// so that a signed 5 and an unsigned 5, or binary and null, differ.
std::string typed_text(const Value& v) {
  // Recurses through arrays and objects so that a number deep inside a value carries its kind too.
  // The array `[1, 2.5, -0, 18446744073709551615]` becomes `[u1,f2.5,i0,u18446744073709551615,]`:
  // the minus makes the zero signed although it prints as 0, and the last number is the largest
  // that fits an unsigned 64-bit integer.
  switch (v.type()) {
    case Value::value_t::number_integer:
      return "i" + v.dump();
    case Value::value_t::number_unsigned:
      return "u" + v.dump();
    case Value::value_t::number_float:
      return "f" + v.dump();
    // Records the kind alone, not the bytes: enough to tell binary from null or from a list of
    // numbers.
    case Value::value_t::binary:
      return "binary";
    case Value::value_t::array: {
      std::string out = "[";
      // The comma follows each item instead of separating them, so an empty list is `[]` and a
      // list of one empty list is `[[],]`.
      for (const Value& item : v) out += typed_text(item) + ",";
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "{";
      // Members are written in the object's iteration order, so the order of keys counts when two
      // texts are compared.
      for (const auto& [key, item] : v.items()) out += key + ":" + typed_text(item) + ",";
      return out + "}";
    }
    // Strings, booleans and null. The dump keeps a string's quotes, which separates the text
    // `"null"` from a real null and `"5"` from the number.
    default:
      return v.dump();
  }
}

// An absent value gives `none` and a present JSON null gives `null`, so a reader that kept a null
// where the other dropped it would show up.
std::string text(const std::optional<Value>& v) {
  return v ? typed_text(*v) : "none";
}
// The quotes keep a string that happens to read none apart from a missing one: `'none'` against
// `none`.
std::string text(const std::optional<std::string>& s) {
  return s ? "'" + *s + "'" : "none";
}
std::string text(const Map& m) {
  std::string out = "{";
  for (const auto& [key, v] : m) out += key + ":" + typed_text(v) + ",";
  return out + "}";
}
std::string text(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& s : list) out += s + ",";
  return out + "]";
}
std::string text(const std::vector<Condition>& where) {
  std::string out = "[";
  for (const auto& c : where) {
    // The value is written even for operators that need none, so both readers must agree on what
    // stands there when it is left out. `["stage", "eq", "won"]` gives `stage eq "won",`.
    out +=
        c.field + " " + std::string(store::records::name(c.op)) + " " + typed_text(c.value) + ",";
  }
  return out + "]";
}
std::string text(const One& a) {
  return a.table + " " + typed_text(a.id);
}
// The id goes through the overload for optional values, unlike the one in `One`, since a write may
// have no id. A `create` of `{"table": "deals", "values": {"a": 1}}` gives `deals none {a:u1,}`.
std::string text(const Write& a) {
  return a.table + " " + text(a.id) + " " + typed_text(a.values);
}
std::string text(const List& a) {
  std::string out = a.table + " " + text(a.where) + " ";
  // A missing search is a plain `none`; a present one starts with its typed text, where a string
  // has quotes, so the two can't be confused.
  out += a.search ? typed_text(a.search->text) + text(a.search->fields) : "none";
  for (const auto& s : a.sort) out += " " + s.field + ":" + std::string(name(s.direction));
  return out + " " + text(a.limit) + " " + text(a.offset);
}
std::string text(const Aggregate& a) {
  std::string out = a.table + " " + text(a.where) + " " + text(a.group_by);
  for (const auto& [name, m] : a.measures) {
    // The binding called `name` hides the functions of that name inside this loop, which is why
    // this call is qualified while the one for sort directions in `List` is not.
    out += " " + name + ":" + std::string(store::records::name(m.function)) + "/" + text(m.field);
  }
  return out;
}
std::string text(const Http& a) {
  return text(a.method) + " " + typed_text(a.url) + " " + text(a.headers) + " " + text(a.body) +
         " " + text(a.auth);
}
std::string text(const Log& a) {
  return text(a.level) + " " + typed_text(a.message) + " " + text(a.fields);
}

// The arguments parse kept, written as `text` writes them.
std::string kept(const Kind& k) {
  // `as` gives null unless the step is of the kind asked for, so exactly the matching line
  // produces the text. The text says nothing of the kind itself: a `get` and a `delete` with equal
  // arguments write alike, and `expect_same` compares the kind's name separately.
  if (const auto* s = k.as<Kind::Get>()) return text(s->args);
  if (const auto* s = k.as<Kind::Delete>()) return text(s->args);
  if (const auto* s = k.as<Kind::Create>()) return text(s->args);
  if (const auto* s = k.as<Kind::Update>()) return text(s->args);
  if (const auto* s = k.as<Kind::List>()) return text(s->args);
  if (const auto* s = k.as<Kind::Aggregate>()) return text(s->args);
  if (const auto* s = k.as<Kind::Http>()) return text(s->args);
  if (const auto* s = k.as<Kind::Log>()) return text(s->args);
  if (const auto* s = k.as<Kind::Set>()) return text(s->values);
  // Kinds without a struct of their own, such as `mail`, `files`, `pdf` and `ask`, keep their
  // arguments as a plain map.
  if (const auto* s = k.as<Kind::Other>()) return text(s->args);
  // Reached by kinds such as `if` or `return`, which have no line above. No reference text is a
  // lone question mark, so a case added for one of them fails the comparison instead of passing
  // unnoticed.
  return "?";
}

// The reference: the arguments through the strict reader, as text, or its
// problems.
template <class T>
std::string reference(const Value& v, std::vector<model::Problem>& problems) {
  // The path is a fixed placeholder, not the kind's real one. `expect_same` therefore takes only
  // the messages from these problems and checks the paths `parse` reports against its own
  // expectation.
  auto read = step::typed<T>("/s/0/k", v, problems);
  // The empty text for a failed read is not compared as long as the read also added a problem;
  // without one, it would meet the kept arguments and fail the test.
  return read ? text(*read) : "";
}

std::string reference(std::string_view kind, const Value& v,
                      std::vector<model::Problem>& problems) {
  // This choice of type per kind has to match the one `parse` makes. A kind that gains its own
  // argument struct needs a branch here and a line in `kept`; otherwise it is read as a map and
  // compared with the wrong reference.
  if (kind == "get" || kind == "delete") return reference<One>(v, problems);
  if (kind == "create" || kind == "update") return reference<Write>(v, problems);
  if (kind == "list") return reference<List>(v, problems);
  if (kind == "aggregate") return reference<Aggregate>(v, problems);
  if (kind == "http") return reference<Http>(v, problems);
  if (kind == "log") return reference<Log>(v, problems);
  return reference<Map>(v, problems);
}

void expect_same(std::string_view kind, const Value& args) {
  // All cases of a test run in one loop, so the kind and arguments are attached to each failure to
  // tell which case it came from.
  SCOPED_TRACE(std::string(kind) + " " + args.dump());
  std::vector<model::Problem> slow_problems;
  const std::string slow = reference(kind, args, slow_problems);

  // Wraps the arguments as a list of one step, `[{"get": ...}]`. The explicit `array` and `object`
  // matter: with bare braces the JSON library guesses between the two from the shape of the
  // contents.
  Value items = Value::array({Value::object({{std::string(kind), args}})});
  Parsed fast = parse("/s", items);
  // The loop indexes both lists by the same counter, so their lengths must agree first. A failed
  // ASSERT leaves this function only, and the caller goes on to the next case.
  ASSERT_EQ(fast.problems.size(), slow_problems.size());
  for (std::size_t i = 0; i < fast.problems.size(); ++i) {
    // The path stops at the kind, even when the fault lies deeper, as in a condition's operator.
    EXPECT_EQ(fast.problems[i].path, "/s/0/" + std::string(kind));
    EXPECT_EQ(fast.problems[i].message, slow_problems[i].message);
  }
  if (slow_problems.empty()) {
    // Guards the indexing of `steps[0]` below.
    ASSERT_EQ(fast.steps.size(), 1u);
    EXPECT_EQ(fast.steps[0].kind.name(), kind);
    EXPECT_EQ(kept(fast.steps[0].kind), slow);
  } else {
    // A step whose arguments were refused is left out altogether, not kept half read.
    EXPECT_TRUE(fast.steps.empty());
  }
}

// For each argument type the cases cover the object form with its keys in different orders, the
// sequence form at the right length, too short and too long, and values of the wrong type. Some
// hold two faults at once, such as `{"x": 2, "table": 5}` and `{"table": ["t"], "x": 2}`: these
// pin which fault is reported first, so checks can't be reordered freely in `parse`.
TEST(FlowReadersDirect, AgreeWithTheStrictReaderOnTexts) {
  const struct {
    const char* kind;
    const char* args;
  } cases[] = {
      // One
      {"get", R"({"table": "deals", "id": "=input.id"})"},
      {"get", R"({"id": 7, "table": "deals"})"},
      {"delete", R"({"table": "deals", "id": -3})"},
      {"get", R"({"table": "deals", "id": {"a": [1, 2.5, -0, 18446744073709551615]}})"},
      {"get", R"({"table": "deals"})"},
      {"get", R"({"id": 1})"},
      {"get", R"({"table": 5, "id": 1})"},
      {"get", R"({"table": "t", "id": 1, "x": 2})"},
      {"get", R"({"x": 2, "table": 5})"},
      {"get", R"({"table": ["t"], "x": 2})"},
      {"get", R"(["deals", "=input.deal"])"},
      {"get", R"(["deals"])"},
      {"get", R"([])"},
      {"get", R"(["deals", 1, 2, 3])"},
      {"get", R"([1, 2, 3])"},
      {"get", R"("deals")"},
      {"get", R"(null)"},
      {"get", R"(true)"},
      {"get", R"(12.5)"},
      {"get", R"(-4)"},
      {"get", R"({})"},
      // Write
      {"create", R"({"table": "deals", "values": {"a": "=1", "b": [true, null]}})"},
      {"update", R"({"table": "deals", "id": null, "values": {}})"},
      {"update", R"({"table": "deals", "id": "=x", "values": "=input.values"})"},
      {"create", R"({"table": "deals"})"},
      {"create", R"(["deals", null, {"a": 1}])"},
      {"create", R"(["deals", null])"},
      {"create", R"(["deals"])"},
      {"update", R"({"table": "deals", "values": 1, "idd": 2})"},
      // List, with its conditions, search and sort
      {"list", R"({"table": "deals"})"},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": "isNull"}], "limit": 10,
                   "offset": "=input.page * 10"})"},
      {"list", R"({"table": "t", "where": [["stage", "eq", "won"], ["amount", {"gt": null}, 3]]})"},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": "IsNull"}]})"},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": {}}]})"},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": {"eq": 1}}]})"},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": {"eq": null, "ne": null}}]})"},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": {"nope": 1}}]})"},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": 3}]})"},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": ["eq"]}]})"},
      {"list", R"({"table": "t", "where": [{"field": "stage"}]})"},
      {"list", R"({"table": "t", "where": [["stage"]]})"},
      {"list", R"({"table": "t", "where": [["stage", "eq", 1, 2]]})"},
      {"list", R"({"table": "t", "where": null})"},
      {"list", R"({"table": "t", "where": {"field": "a"}})"},
      {"list", R"({"table": "t", "search": {"text": "=q", "fields": ["a", "b"]}})"},
      {"list", R"({"table": "t", "search": {"text": "q", "fields": [1]}})"},
      {"list", R"({"table": "t", "search": null, "limit": null, "offset": null})"},
      {"list", R"({"table": "t", "search": ["q"]})"},
      {"list", R"({"table": "t", "search": []})"},
      {"list", R"({"table": "t", "sort": [{"field": "a", "direction": "desc"}, ["b"]]})"},
      {"list", R"({"table": "t", "sort": [{"field": "a", "direction": "up"}]})"},
      {"list", R"({"table": "t", "sort": [{"direction": "asc"}]})"},
      {"list", R"({"table": "t", "sort": "a"})"},
      {"list", R"(["t"])"},
      {"list", R"(["t", [], null, [], 5, 0])"},
      {"list", R"(["t", [], null, [], 5, 0, 1])"},
      {"list", R"({"table": "t", "limit": 10, "colour": 1})"},
      // Aggregate and its measures
      {"aggregate", R"({"table": "t", "groupBy": ["stage"],
                        "measures": {"n": {"function": "count"},
                                     "s": {"function": {"sum": null}, "field": "amount"}}})"},
      {"aggregate", R"({"table": "t", "measures": {"n": ["avg", "x"]}})"},
      {"aggregate", R"({"table": "t", "measures": {"n": ["avg"]}})"},
      {"aggregate", R"({"table": "t", "measures": {"n": {"function": "median"}}})"},
      {"aggregate", R"({"table": "t", "measures": {"n": {"field": "x"}}})"},
      {"aggregate", R"({"table": "t", "measures": {"n": {"function": "sum", "field": 3}}})"},
      {"aggregate", R"({"table": "t", "measures": []})"},
      {"aggregate", R"({"table": "t", "measures": null})"},
      {"aggregate", R"({"table": "t", "groupBy": "stage", "measures": {}})"},
      {"aggregate", R"({"table": "t"})"},
      {"aggregate", R"(["t", [], ["a"], {}])"},
      {"aggregate", R"(["t", [], ["a"]])"},
      // Http
      {"http", R"({"url": "https://a.com", "headers": {"x": "=1", "y": 2}, "body": {"k": [1]}})"},
      {"http", R"({"method": "POST", "url": "=base + '/x'", "auth": "token"})"},
      {"http", R"({"method": 1, "url": "https://a.com"})"},
      {"http", R"({"url": "https://a.com", "auth": ["k"]})"},
      {"http", R"({"url": "https://a.com", "headers": ["x"]})"},
      {"http", R"({"url": "https://a.com", "headers": {"x": "=1"}, "verb": "GET"})"},
      {"http", R"([null, "https://a.com", {}, null, null])"},
      {"http", R"([null, "https://a.com"])"},
      {"http", R"({"headers": {}})"},
      // Log
      {"log", R"({"level": "warning", "message": "=x", "fields": {"a": 1}})"},
      {"log", R"({"message": "hi", "fields": null, "level": null})"},
      {"log", R"({"level": 3, "message": "hi"})"},
      {"log", R"({})"},
      {"log", R"(["info"])"},
      {"log", R"(["info", "m", {}, 4])"},
      // Maps: set and the other kinds
      {"set", R"({"a": "=1", "b": {"c": [1, -1, 1.5]}, "d": null})"},
      {"set", R"({})"},
      {"set", R"([1])"},
      {"set", R"("x")"},
      {"mail", R"({"to": "=record.email", "subject": "Hi"})"},
      {"mail", R"("x")"},
      {"files", R"(null)"},
      {"pdf", R"(4)"},
  };
  for (const auto& c : cases) expect_same(c.kind, j(c.args));
}

// Values built in code rather than parsed: a whole number made signed, a
// key written with escapes, binary; the reader gives them back as a parsed
// text would.
TEST(FlowReadersDirect, AgreeWithTheStrictReaderOnBuiltValues) {
  // An `int` such as 5 makes a signed number, `i5` in `typed_text`, where the text `5` parses as
  // `u5`; a reader that copied the value unchanged would differ from one that rebuilds it. The
  // condition list is made with `Value::array` because braces around a single object can be taken
  // for the object itself.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"get", {{"table", "t"}, {"id", 5}}},
      {"get", {{"table", "t"}, {"id", -5}}},
      {"get", {{"table", "t"}, {"id", Value::binary({1, 2, 3})}}},
      {"get", {{"table", 5}, {"id", 1}}},
      {"create", {{"table", "t"}, {"values", {{"n", 1}, {"list", {1, 2, -3}}, {"é/~", 0}}}}},
      {"list", {{"table", "t"}, {"limit", 10}, {"offset", 0}}},
      {"list",
       {{"table", "t"}, {"where", Value::array({{{"field", "a"}, {"op", "eq"}, {"value", 4}}})}}},
      {"aggregate", {{"table", "t"}, {"measures", {{"n", {{"function", "count"}}}}}}},
      {"http", {{"url", "https://a.com"}, {"headers", {{"n", 1}}}, {"body", 2}}},
      {"log", {{"message", 1}, {"fields", {{"n", 2}}}}},
      {"log", {{"message", "m"}, {"level", 2}}},
      {"set", {{"n", 1}, {"m", Value::binary({9})}}},
      {"ask", {{"n", 1}}},
  };
  for (const auto& [kind, args] : cases) expect_same(kind, args);
}

}  // namespace
}  // namespace velmo_core::flows
