/*
 * Pins how a flow's JSON steps become typed steps, which problems are reported for bad ones, and
 * what can be worked out from a flow without running it. Most tests pass a literal through `j`
 * into `parse` and look at both halves of the result, since good steps are kept beside the
 * problems of bad ones. The walk and the summary of tables, hosts and services then work on the
 * parsed steps, while the pointer, CEL and host helpers are tested on plain values. Each test
 * builds its own input, so they share no state and can run in any order.
 */
#include "velmo_core/flows/analysis.hpp"

#include <gtest/gtest.h>

namespace velmo_core::flows {
namespace {

Value j(const char* text) {
  return Value::parse(text);
}

// For tests that look at the errors alone; the steps that did parse are dropped. Each path starts
// with `/steps`.
std::vector<model::Problem> problems_of(const char* items) {
  return parse("/steps", j(items)).problems;
}

TEST(FlowReaders, RefuseInTheReadersWords) {
  struct {
    const char* kind;
    const char* args;
    std::string message;  // "" when it reads
  } cases[] = {
      {"get", R"({"table": "deals"})", "missing field `id`"},
      {"create", R"({"table": "deals"})", "missing field `values`"},
      {"list", R"({"table": "deals"})", ""},
      {"update", R"({"table": "deals", "id": null, "values": {}})", ""},
      {"list", R"({"table": "deals", "limit": 10, "colour": 1})",
       "unknown field `colour`, expected one of `table`, `where`, `search`, `sort`, `limit`, "
       "`offset`"},
      {"get", R"("deals")", "invalid type: string \"deals\", expected struct One"},
      {"get", R"(null)", "invalid type: null, expected struct One"},
      {"get", R"(["deals", "=input.deal"])", ""},
      {"get", R"(["deals"])", "invalid length 1, expected struct One with 2 elements"},
      {"get", R"(["deals", "=x", 3])", "invalid length 3, expected fewer elements in array"},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": "isNull"}]})", ""},
      {"list", R"({"table": "t", "where": [{"field": "stage", "op": "IsNull"}]})",
       "unknown variant `IsNull`, expected one of `eq`, `ne`, `lt`, `le`, `gt`, `ge`, `in`, "
       "`contains`, `startsWith`, `isNull`, `notNull`"},
      {"list", R"({"table": "t", "where": null})", "invalid type: null, expected a sequence"},
      {"list", R"({"table": "t", "sort": [{"field": "a", "direction": "up"}]})",
       "unknown variant `up`, expected `asc` or `desc`"},
      {"list", R"(["t"])", "invalid length 2, expected struct List with 6 elements"},
      {"aggregate", R"({"table": "t", "measures": {"n": {"function": "median"}}})",
       "unknown variant `median`, expected one of `count`, `sum`, `avg`, `min`, `max`"},
      {"aggregate", R"({"table": "t"})", "missing field `measures`"},
      {"aggregate", R"({"table": "t", "measures": null})", "invalid type: null, expected a map"},
      {"http", R"({"url": "https://a.com", "headers": {"x": "=1"}, "verb": "GET"})",
       "unknown field `verb`, expected one of `method`, `url`, `headers`, `body`, `auth`"},
      {"http", R"([null, "https://a.com", {}, null, null])", ""},
      {"http", R"([null, "https://a.com"])",
       "invalid length 3, expected struct Http with 5 elements"},
      {"log", R"({"level": 3, "message": "hi"})", "invalid type: integer `3`, expected a string"},
      {"log", R"({})", "missing field `message`"},
      {"set", R"([1])", "invalid type: sequence, expected a map"},
      {"mail", R"("x")", "invalid type: string \"x\", expected a map"},
  };
  for (const auto& c : cases) {
    // One step under one kind, so its problem can only lie at `/steps/0/` and that kind.
    Value items = Value::array({Value::object({{c.kind, j(c.args)}})});
    Parsed got = parse("/steps", items);
    if (c.message.empty()) {
      // The streamed part is evaluated only when the expectation fails, which is when there is a
      // first problem to quote; with an empty list `problems[0]` is never reached.
      EXPECT_TRUE(got.problems.empty())
          << c.kind << " " << c.args << ": " << got.problems[0].message;
      EXPECT_EQ(got.steps.size(), 1u);
    } else {
      // The lines below read the first problem, so a wrong count must stop here. This ends the
      // whole test, and later cases do not run.
      ASSERT_EQ(got.problems.size(), 1u) << c.kind << " " << c.args;
      // A fault inside a condition or a sort entry is still reported at the kind, with no deeper
      // pointer.
      EXPECT_EQ(got.problems[0].path, std::string("/steps/0/") + c.kind);
      EXPECT_EQ(got.problems[0].message, c.message) << c.kind << " " << c.args;
      EXPECT_TRUE(got.steps.empty());
    }
  }
}

// Covers the shorter spellings beside the plain ones: a condition and a sort entry written as
// sequences, and an aggregate function written as an object with a null, `{"sum": null}`, which
// means the same as `"sum"`.
TEST(FlowReaders, KeepWhatTheyRead) {
  Parsed got = parse("/steps", j(R"([
    {"id": "n", "aggregate": {"table": "deals", "groupBy": ["stage"],
       "measures": {"deals": {"function": "count"}, "amount": {"function": {"sum": null}, "field": "amount"}}}},
    {"update": {"table": "deals", "id": null, "values": "=input.values"}},
    {"list": {"table": "t", "where": [["stage", "isNull"]], "sort": [["due", "desc"]]}}
  ])"));
  ASSERT_TRUE(got.problems.empty());
  ASSERT_EQ(got.steps.size(), 3u);
  const auto* agg = got.steps[0].kind.as<Kind::Aggregate>();
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(got.steps[0].id, "n");
  ASSERT_EQ(agg->args.measures.size(), 2u);
  // Measures stay in the order written. Sorted by name, `amount` would come first.
  EXPECT_EQ(agg->args.measures[0].first, "deals");
  EXPECT_EQ(agg->args.measures[1].first, "amount");
  EXPECT_EQ(agg->args.measures[1].second.function, store::records::Function::sum);
  const auto* update = got.steps[1].kind.as<Kind::Update>();
  ASSERT_NE(update, nullptr);
  // An explicit null id reads as no id at all.
  EXPECT_FALSE(update->args.id.has_value());
  const auto* list = got.steps[2].kind.as<Kind::List>();
  ASSERT_NE(list, nullptr);
  // `["stage", "isNull"]` has no third element, and the missing value becomes null instead of an
  // error.
  EXPECT_TRUE(list->args.where[0].value.is_null());
  EXPECT_EQ(list->args.sort[0].direction, store::records::Direction::desc);
}

TEST(FlowParse, ReportsEveryBadItemAtItsPlace) {
  // One bad item does not stop the parse: the number 5 and the empty object each get a problem.
  // Neither has a kind, so the paths end at the item's index.
  auto p = problems_of(R"([5, {}])");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], model::Problem("/steps/0", "a step is an object"));
  EXPECT_EQ(p[1].path, "/steps/1");
  EXPECT_EQ(p[1].message,
            "a step needs its kind, one key among `if`, `forEach`, `set`, `return`, `refuse`, "
            "`get`, `list`, `create`, `update`, `delete`, `aggregate`, `http`, `log`, `scrape`, "
            "`ask`, `mail`, `whatsapp`, `excel`, `pdf`, `files`, `askFolder`");

  // Neither `{}` would read as arguments, yet there is one problem: with two kinds the step is
  // refused before its arguments are looked at. The message names `get` before `list` although the
  // item has them the other way round.
  p = problems_of(R"([{"list": {}, "get": {}}])");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].message,
            "a step has one kind: `get` and `list` are two steps, one after the other");

  Parsed got =
      parse("/steps", j(R"([{"get": {"table": "deals"}, "onError": [{}]}, {"return": null}])"));
  // The problem inside `onError` comes before the one in the step's own arguments, though the text
  // has them in the other order.
  ASSERT_EQ(got.problems.size(), 2u);
  EXPECT_EQ(got.problems[0].path, "/steps/0/onError/0");
  EXPECT_EQ(got.problems[1], model::Problem("/steps/0/get", "missing field `id`"));
  // After a problem, an index in `steps` no longer matches the index in the document: the `return`
  // at `/steps/1` is now `steps[0]`. Paths should be paired with steps only when there are no
  // problems.
  ASSERT_EQ(got.steps.size(), 1u);  // the bad step is left out, the next moves up
  EXPECT_NE(got.steps[0].kind.as<Kind::Return>(), nullptr);

  p = problems_of(R"([{"if": {"condition": "=x", "then": [{"log": {}}, {"get": 1}],
                              "else": [{}]}, "onError": [7]}])");
  // The order is `onError` first, then the `then` branch, then `else`. The `if` itself adds no
  // problem of its own, and both bad steps in `then` are reported.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].path, "/steps/0/onError/0");
  EXPECT_EQ(p[1].path, "/steps/0/if/then/0/log");
  EXPECT_EQ(p[2].path, "/steps/0/if/then/1/get");
  EXPECT_EQ(p[3].path, "/steps/0/if/else/0");
}

// These inputs have wrong types or a missing `=`, but `parse` reports nothing and falls back to
// absent or empty values. Code using the steps therefore can't take an empty condition or branch
// as something the flow wrote.
TEST(FlowParse, LenientWhereTheSchemaDecides) {
  Parsed got = parse("/steps", j(R"([
    {"id": 7, "get": {"table": "deals", "id": "=input.deal"}},
    {"if": {"condition": "record.stage == 'won'", "then": []}},
    {"if": 3},
    {"onError": "x", "log": {"message": "hi"}},
    {"forEach": {"in": "=deals.records", "as": "d", "do": [{"set": {"n": 1}}]}}
  ])"));
  ASSERT_TRUE(got.problems.empty());
  ASSERT_EQ(got.steps.size(), 5u);
  // The numeric id 7 is dropped, not turned into text.
  EXPECT_FALSE(got.steps[0].id.has_value());
  // The condition is a string but has no leading `=`, so it is not CEL and reads as empty.
  EXPECT_EQ(got.steps[1].kind.as<Kind::If>()->condition, "");
  EXPECT_TRUE(got.steps[2].kind.as<Kind::If>()->then.empty());
  // An `onError` that is not a list still counts as present, with no steps in it. That differs
  // from a step without the key, which has no value here, so the two must be told apart by
  // `has_value` and not by emptiness.
  ASSERT_TRUE(got.steps[3].on_error.has_value());
  EXPECT_TRUE(got.steps[3].on_error->empty());
  EXPECT_FALSE(got.steps[0].on_error.has_value());
  EXPECT_EQ(got.steps[4].kind.as<Kind::ForEach>()->body.size(), 1u);
  EXPECT_TRUE(parse("/steps", Value::array()).steps.empty());
}

TEST(FlowWalk, DepthFirstInDocumentOrder) {
  Parsed got = parse("/steps", j(R"([
    {"if": {"condition": "=true", "then": [{"log": {"message": "a"}}], "else": [{"return": 1}]},
     "onError": [{"log": {"message": "e"}}]},
    {"forEach": {"in": [], "as": "x", "do": [{"return": 2}]}}
  ])"));
  std::vector<std::string> seen;
  // A step is visited before the steps nested in it. Its `onError` steps come after its branches,
  // the reverse of the order in which `parse` reports problems. The walk follows structure and
  // runs nothing: the loop over an empty list still has its body visited, once.
  walk("/steps", got.steps, [&](const std::string& p, const Step&) { seen.push_back(p); });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/steps/0", "/steps/0/if/then/0", "/steps/0/if/else/0",
                                      "/steps/0/onError/0", "/steps/1", "/steps/1/forEach/do/0"}));
  int calls = 0;
  walk("/steps", {}, [&](const std::string&, const Step&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(FlowValues, PointersAndCel) {
  // JSON Pointer writes `~` as `~0` and `/` as `~1`. The tilde has to be escaped first: done the
  // other way round, the `~1` made from the slash would turn into `~01`.
  EXPECT_EQ(pointer("/a", "x/y~z"), "/a/x~1y~0z");
  std::vector<std::pair<std::string, std::string_view>> out;
  // The second half of each pair in `out` is a view, so the value is held in a named local that
  // outlives the checks instead of being passed as a temporary.
  Value v = j(R"({"to": ["=a", "b"], "n/m": "=c", "=x": 1, "e": "", "f": "="})");
  cel_in("/v", v, out);
  // Three of the strings count. `b` and the empty text have no `=`, and `=x` is a key, which is
  // not looked at. A lone `=` does count and gives an empty expression.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (std::pair<std::string, std::string_view>{"/v/to/0", "a"}));
  EXPECT_EQ(out[1], (std::pair<std::string, std::string_view>{"/v/n~1m", "c"}));
  EXPECT_EQ(out[2], (std::pair<std::string, std::string_view>{"/v/f", ""}));
}

// The host as the run's parser reads the address: what the admin approves
// is what the run calls.
TEST(FlowValues, HostOfAUrl) {
  struct {
    // The raw literals hold JSON, so `\\` is one backslash in the address. Inside a CEL literal
    // there is one more layer: `\\\\` is `\\` to CEL and one backslash in the address.
    const char* url;  // a JSON value
    std::optional<std::string> host;
  } cases[] = {
      {R"("https://Bob:pw@API.Example.COM:8443/v1?q=1")", "api.example.com"},
      {R"("https://example.com")", "example.com"},
      {R"("http://example.com/x")", {}},
      {R"("HTTPS://example.com/x")", "example.com"},
      {R"("https://")", {}},
      {R"("https:///x")", "x"},
      {R"(42)", {}},
      {R"("")", {}},
      // Where cutting the text by hand and the parser part.
      {R"("https://evil.test\\@api.example.com/x")", "evil.test"},
      {R"("https://api.example.com@evil.test/")", "evil.test"},
      {R"("https://evil.test#@api.example.com/")", "evil.test"},
      {R"("https:\\evil.test/x")", "evil.test"},
      {R"("https://[::1]/")", "[::1]"},
      {R"("https://[2001:DB8::1]:8443/x")", "[2001:db8::1]"},
      {R"("https://0x7f.1/")", "127.0.0.1"},
      {R"("https://ex%41mple.com/")", "example.com"},
      {R"("https://b\u00fccher.example/")", "xn--bcher-kva.example"},
      {R"("https://evil.te\tst/")", "evil.test"},
      {R"("https://a.example.com:99999/")", {}},
      {R"("https://exa mple.com/")", {}},
      // A concatenation: its first literal names the host once the host
      // has ended in it.
      {R"("='https://api.example.com/' + input.path")", "api.example.com"},
      {R"("='https://api.example.com/' + a + b")", "api.example.com"},
      {R"("='https://api.example.com?q=' + input.q")", "api.example.com"},
      {R"("='https://evil.test\\\\@api.example.com/' + input.p")", "evil.test"},
      {R"("='https://api.example.com' + input.path")", {}},
      {R"("='https://api.example.com:' + input.port")", {}},
      {R"("='https://api.example.com:8443' + input.path")", {}},
      {R"("='https://user@' + input.host")", {}},
      {R"("='https://api.example.com'")", "api.example.com"},
      {R"("=input.base + '/x'")", {}},
      {R"j("=f('https://a.com/')")j", {}},
      {R"("='https://a.com/' +")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(host(j(c.url)), c.host) << c.url;
}

TEST(FlowTouches, SumsUpTablesHostsAndServices) {
  Parsed got = parse("", j(R"([
    {"get": {"table": "deals", "id": 1}},
    {"list": {"table": "accounts"}},
    {"create": {"table": "notes", "values": {}}},
    {"http": {"url": "https://API.example.com/x"}},
    {"http": {"url": "=input.url"}},
    {"mail": {"to": "a@b.c", "subject": "s"}, "onError": [{"delete": {"table": "deals", "id": 1}}]},
    {"scrape": {"url": "https://x.com"}},
    {"if": {"condition": "=true", "then": [{"mail": {}}, {"aggregate": {"table": "deals", "measures": {}}}]}}
  ])"));
  ASSERT_TRUE(got.problems.empty());
  Touches t = Touches::of(got.steps);
  // `deals` is in both lists, read by `get` and `aggregate` and written by the `delete` inside
  // `onError`, so nested steps count. Tables come out sorted and without duplicates. The address
  // `=input.url` names no host and sets `computedHosts` instead. The `scrape` address is not
  // listed under hosts but gives the service `web`, and two `mail` steps give one entry.
  EXPECT_EQ(t.to_json(), j(R"({"reads": ["accounts", "deals"], "writes": ["deals", "notes"],
      "hosts": ["api.example.com"], "computedHosts": true, "services": ["web", "mail"]})"));
  // No steps still give every key, with empty lists and false, so a consumer need not check for
  // missing ones.
  EXPECT_EQ(
      Touches::of({}).to_json(),
      j(R"({"reads": [], "writes": [], "hosts": [], "computedHosts": false, "services": []})"));
}

TEST(FlowKinds, WhatWritesAndWhichService) {
  // For `files` the answer depends on the arguments: `read` and `list` do not write, `write` and
  // `delete` do. For `pdf`, `excel`, `mail` and `whatsapp` an empty object is enough to count as
  // writing.
  struct {
    const char* step;
    bool writes;
    std::optional<builtins::BuiltIn> service;
  } cases[] = {
      {R"({"files": {"read": "/files/a"}})", false, {}},
      {R"({"files": {"list": "/files"}})", false, {}},
      {R"({"files": {"write": "/files/a", "text": "x"}})", true, {}},
      {R"({"files": {"delete": "/files/a"}})", true, {}},
      {R"({"pdf": {}})", true, {}},
      {R"({"excel": {}})", true, {}},
      {R"({"mail": {}})", true, builtins::BuiltIn::mail},
      {R"({"whatsapp": {}})", true, builtins::BuiltIn::whatsapp},
      {R"({"ask": {}})", false, builtins::BuiltIn::llm},
      {R"({"scrape": {}})", false, builtins::BuiltIn::web},
      {R"({"askFolder": {}})", false, {}},
      {R"({"http": {"url": "x"}})", false, {}},
      {R"({"delete": {"table": "t", "id": 1}})", true, {}},
      {R"({"set": {"a": 1}})", false, {}},
  };
  for (const auto& c : cases) {
    Parsed got = parse("", Value::array({j(c.step)}));
    // Problems are not checked separately: a step that failed to parse would be missing from the
    // list and stop the test here, before it is indexed.
    ASSERT_EQ(got.steps.size(), 1u) << c.step;
    EXPECT_EQ(got.steps[0].kind.writes(), c.writes) << c.step;
    // An empty optional means the step uses no built-in service, and is compared as such.
    EXPECT_EQ(got.steps[0].kind.service(), c.service) << c.step;
  }
}

}  // namespace
}  // namespace velmo_core::flows
