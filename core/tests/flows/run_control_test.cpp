// The control steps: if, forEach, set, return, refuse and log, and the
// failure of the kinds this interpreter does not carry out itself.

#include "run_fixture.hpp"

namespace velmo_test {
namespace {

// Each row is a whole flow run from an empty event, so `nope` is bound nowhere and its expression
// fails when its step runs, not when the flow is read. The `set` of `a` and `b` fails at `b`
// because all its values are evaluated before any is set, so `a` does not exist yet.
TEST_F(Flows, ControlStepsEndOrFailWhereTheyShould) {
  struct Case {
    const char* flow;
    const char* ends;  // the end value's JSON, or the start of the failure's text
  } cases[] = {
      {R"([{"if": {"condition": "=false", "then": [{"return": 1}]}}, {"return": 2}])", "2"},
      {R"([{"if": {"condition": "=1 < 2", "then": [{"return": 1}], "else": [{"return": 2}]}}])",
       "1"},
      {R"([{"if": {"condition": "=1 > 2", "then": [{"return": 1}], "else": [{"return": 2}]}}])",
       "2"},
      {R"([{"if": {"condition": "=1", "then": []}}])",
       "/scripts/s/steps/0/if/condition: `1` gives 1: a condition is true or false"},
      {R"([{"if": {"condition": "=nope", "then": []}}])",
       "/scripts/s/steps/0/if/condition: `nope`: "},
      {R"([{"if": {"condition": "=true", "then": [{"return": "=nope"}]}}])",
       "/scripts/s/steps/0/if/then/0/return: `nope`: "},
      {R"([{"forEach": {"in": null, "as": "x", "do": []}}])",
       "/scripts/s/steps/0/forEach/in: a loop goes through a list, not null"},
      {R"([{"forEach": {"in": "={'a': 1}", "as": "x", "do": []}}])",
       "/scripts/s/steps/0/forEach/in: a loop goes through a list, not an object"},
      {R"([{"forEach": {"in": [], "as": "x", "do": [{"return": 1}]}}, {"return": 2}])", "2"},
      // The item's place is not in the pointer: the third fails as the first would.
      {R"([{"forEach": {"in": [1, 2, 0], "as": "x", "do": [{"set": {"y": "=10 / x"}}]}}])",
       "/scripts/s/steps/0/forEach/do/0/set/y: `10 / x`: "},
      {R"([{"set": {"a": 1, "b": "=a + 1"}}])", "/scripts/s/steps/0/set/b: `a + 1`: "},
      {R"([{"refuse": "=nope"}])", "/scripts/s/steps/0/refuse: `nope`: "},
      {R"([{"return": [1, {"a": "=1 + 1"}]}])", R"([1,{"a":2}])"},
  };
  for (const auto& c : cases) {
    Outcome o = go(parse(c.flow));
    // A row does not say which outcome it expects, yet a wrong one still fails: the JSON `2`
    // cannot equal a text that starts with a pointer, nor can a failure that starts with a pointer
    // begin with `2`.
    if (o.result.ok()) {
      EXPECT_EQ(json::dump(o.result.value()), c.ends) << c.flow;
    } else {
      // `rfind` from position 0 can match only at the start, so this is a prefix test. Rows that
      // stop after the quoted expression leave the evaluator's own wording open.
      EXPECT_EQ(o.result.error().text().rfind(c.ends, 0), 0u) << o.result.error().text();
    }
  }
}

// Item 1 makes `seen` [1] and its condition is false; item 2 makes it [1,2] and returns. Item 3
// and the last step must not run.
TEST_F(Flows, AReturnInsideALoopEndsTheRunAtThatItem) {
  const Value flow = parse(R"([
    {"set": {"seen": []}},
    {"forEach": {"in": [1, 2, 3], "as": "x", "do": [
      {"set": {"seen": "=seen + [x]"}},
      {"if": {"condition": "=x == 2", "then": [{"return": {"at": "=x", "seen": "=seen"}}]}}]}},
    {"return": "never"}])");
  Outcome o = go(flow, Value::object(), {}, HandClock().clock());
  EXPECT_EQ(json::dump(result(o)), R"({"at":2,"seen":[1,2]})");
  // Traced: the first set, each item's set, the return; no `if`, no `forEach`.
  std::vector<std::string> kinds;
  for (const auto& e : o.trace) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"set", "set", "set", "return"}));
  // The 1 after `do` is the `if` step's place in the loop's list, not the item's index.
  EXPECT_EQ(o.trace[3]["step"], "/scripts/s/steps/1/forEach/do/1/if/then/0");
}

TEST_F(Flows, AFailingIfOrLoopIsTracedWithItsError) {
  const Value flow = parse(R"([
    {"forEach": {"in": 7, "as": "x", "do": []}, "onError": []},
    {"if": {"condition": "='yes'", "then": []}, "onError": []}])");
  // The hand clock is a temporary, but the function it returns shares ownership of the counter.
  // Nothing advances it, so `ms` is exactly 0 and a whole entry can be compared as text.
  Outcome o = go(flow, Value::object(), {}, HandClock().clock());
  // The empty `onError` lists let the run go on after each failure, which is how one run traces
  // both.
  ASSERT_TRUE(o.result.ok());
  ASSERT_EQ(o.trace.size(), 2u);
  EXPECT_EQ(json::dump(o.trace[0]),
            R"({"step":"/scripts/s/steps/0","kind":"forEach","ms":0,"error":)"
            R"("/scripts/s/steps/0/forEach/in: a loop goes through a list, not a number"})");
  // The message quotes the expression as written, then the value it gave as JSON, hence the two
  // kinds of quotes.
  EXPECT_EQ(o.trace[1]["error"],
            "/scripts/s/steps/1/if/condition: `'yes'` gives \"yes\": a condition is true or false");
}

TEST_F(Flows, LogWritesTheMessageAndFieldsToTheRunLog) {
  const Value flow = parse(R"([
    {"log": {"message": "=input.obj"}},
    {"log": {"level": "loud", "message": 42, "fields": {"n": "=1 + 1", "password": "hunter2"}}},
    {"log": {"level": "warning", "message": "plain"}}])");
  // `b` comes before `a` on purpose: the message must keep the object's key order, not sort it.
  Outcome o =
      go(flow, Value{{"input", {{"obj", {{"b", 1}, {"a", "x"}}}}}}, {}, HandClock().clock());
  ASSERT_TRUE(o.result.ok()) << o.result.error().text();
  ASSERT_EQ(o.trace.size(), 3u);
  // The step gave neither level nor fields; the trace shows what stands in for them, `info` and
  // null.
  EXPECT_EQ(json::dump(o.trace[0]["args"]),
            R"({"level":"info","message":"{\"b\":1,\"a\":\"x\"}","fields":null})");
  // The trace keeps the level as the flow gave it, while the log entry for the same step has
  // `info`.
  EXPECT_EQ(o.trace[1]["args"]["level"], "loud");
  // `entries` flushes the log before it reads the run back by the fixture's run id.
  auto logged = entries();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].message(), R"({"b":1,"a":"x"})");
  EXPECT_EQ(logged[1].level(), logs::Level::info);
  EXPECT_EQ(logged[1].message(), "42");
  // Field values are evaluated like other step values, so `n` is 2, and the `password` field is
  // masked by the time it is read back.
  EXPECT_EQ(logged[1].details(), Value({{"n", 2}, {"password", "[redacted]"}}));
  EXPECT_EQ(logged[2].level(), logs::Level::warning);
  for (const auto& e : logged) {
    EXPECT_EQ(e.kind(), logs::Kind::script);
    EXPECT_EQ(e.user_id(), "u1");
  }
}

// Steps that reach outside the run are carried out by their own handlers:
// without a network, settings or a folder asker each fails in its own words,
// and `onError` catches it.
TEST_F(Flows, StepsThatReachOutsideFailInTheirOwnWordsHere) {
  for (const char* step : {R"({"http": {"url": "https://example.com/"}})",
                           R"({"scrape": {"url": "https://example.com/"}})",
                           R"({"askFolder": {"message": "your invoices"}})"}) {
    Value s = parse(step);
    // The handler returns the code and the message as a list. If the failure were not caught,
    // `result` would give the text "failed", so the array check below also proves that the handler
    // ran.
    s["onError"] = parse(R"([{"return": ["=error.code", "=error.message"]}])");
    Outcome o = go(Value::array({s}));
    ASSERT_TRUE(result(o).is_array()) << step;
    EXPECT_FALSE(result(o)[0].get<std::string>().empty()) << step;
    // Only the absence of this phrase is checked, so each handler's wording can change freely.
    EXPECT_EQ(result(o)[1].get<std::string>().find("not available in this version"),
              std::string::npos)
        << step << ": " << result(o)[1];
  }
}

}  // namespace
}  // namespace velmo_test
