// The run entry and the step loop: the run's variables, the step, time,
// item and size limits, onError, scopes and the trace.

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "run_fixture.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_test {
namespace {

using flows::run::Failure;
using namespace std::chrono_literals;

Value set_step(std::string name, Value value) {
  return Value{{"set", Value{{name, value}}}};
}

// The failure a run ended with; an end value fails the test.
Failure failure(const Outcome& o) {
  if (o.result.ok()) {
    ADD_FAILURE() << "the run ended with " << json::dump(o.result.value());
    return Failure{};
  }
  return o.result.error();
}

TEST_F(Flows, TheEventBecomesTheRunsVariables) {
  // `input` is read on its own: a run without one fails there, and the
  // empty `onError` leaves "none".
  const Value echo = parse(R"j([
      {"set": {"seen": "none"}},
      {"set": {"seen": "=input"}, "onError": []},
      {"return": {"input": "=seen", "user": "=user", "old": "=old", "now": "=now",
                  "hours": "=now.getHours()"}}])j");
  struct Case {
    const char* event;
    const char* input;  // what `input` is seen as
    const char* now;    // "" when it is the system clock's
  } cases[] = {
      // A button run always has an input object.
      {R"({"trigger": "button", "user": {"id": "u1"}, "old": null})", "{}", ""},
      {R"({"trigger": "button", "input": "text", "user": null, "old": 1})", "{}", ""},
      {R"({"trigger": "button", "input": {"a": 1}, "user": 2, "old": [1]})", R"({"a":1})", ""},
      // Other triggers have none unless the event gives one.
      {R"({"trigger": "record", "user": null, "old": {}})", "\"none\"", ""},
      {R"({"trigger": "schedule", "at": "2026-11-07T15:30:00+01:00", "user": null,
           "old": null})",
       "\"none\"", "2026-11-07T14:30:00Z"},
      // Only a schedule's "at" that reads as RFC 3339 is the run's time.
      {R"({"trigger": "schedule", "at": "2026-11-07 15:30", "user": null, "old": null})",
       "\"none\"", ""},
      {R"({"trigger": "hook", "at": "2026-11-07T15:30:00Z", "user": null, "old": null})",
       "\"none\"", ""},
  };
  for (const auto& c : cases) {
    const Value event = parse(c.event);
    const std::string before = velmo_core::time::utc_now();
    Value got = result(go(echo, event));
    const std::string after = velmo_core::time::utc_now();
    EXPECT_EQ(json::dump(got["input"]), c.input) << c.event;
    EXPECT_EQ(got["user"], event["user"]) << c.event;
    EXPECT_EQ(got["old"], event["old"]) << c.event;
    if (*c.now) {
      EXPECT_EQ(got["now"], c.now) << c.event;
      EXPECT_EQ(got["hours"], 14);
    } else {
      ASSERT_TRUE(got["now"].is_string()) << c.event;
      EXPECT_GE(got["now"].get<std::string>(), before);
      EXPECT_LE(got["now"].get<std::string>(), after);
    }
  }
}

TEST_F(Flows, ARunStartsTenThousandStepsAndFailsAtTheNextEvenWithOnError) {
  // A loop of 999 rounds of 10 steps and the loop step itself: 9,991 steps;
  // then `trailing` more, the last with an `onError` that would end the run.
  auto flow = [](int trailing) {
    Value body = Value::array();
    for (int i = 0; i < 10; ++i) body.push_back(set_step("a", i));
    Value items = Value::array();
    for (int i = 0; i < 999; ++i) items.push_back(i);
    Value steps = Value::array({Value{{"forEach", {{"in", items}, {"as", "x"}, {"do", body}}}}});
    for (int i = 0; i < trailing - 1; ++i) steps.push_back(set_step("b", i));
    Value last = set_step("c", 1);
    last["onError"] = parse(R"([{"return": "handled"}])");
    steps.push_back(last);
    return steps;
  };
  Outcome ok = go(flow(9));
  EXPECT_TRUE(result(ok).is_null());
  ASSERT_EQ(ok.trace.size(), 501u);
  EXPECT_EQ(ok.trace.back(), Value({{"untraced", 9999 - 500}}));

  Outcome over = go(flow(10));
  const Failure f = failure(over);
  EXPECT_EQ(f.at, "/scripts/s/steps/10");
  EXPECT_EQ(f.message, "the run took 10000 steps, the most a run takes");
  EXPECT_EQ(f.code, store::Code::resource_exhausted);
  EXPECT_TRUE(f.limited);
  // The step that found the limit is neither traced nor counted.
  EXPECT_EQ(over.trace.back(), Value({{"untraced", 9999 - 500}}));
}

TEST_F(Flows, TheRunsTimeIsCheckedWhenAStepStarts) {
  // The record trigger stands for a slow step: it moves the run's clock.
  struct Case {
    std::chrono::nanoseconds slow;
    Limits limits;
    const char* message;  // "" when the run completes
  } cases[] = {
      {30s, {}, ""},
      {30s + 1ns, {}, "the run ran longer than 30s, and was stopped"},
      {6s, Limits{10'000, 1'000, 1'048'576, 5s}, "the run ran longer than 5s, and was stopped"},
  };
  for (const auto& c : cases) {
    HandClock hand;
    triggers->on_before = [&](model::RecordEvent, Value&) -> store::Outcome<void> {
      hand.advance(c.slow);
      return {};
    };
    use(true);
    const Value flow = parse(R"([
      {"create": {"table": "notes", "values": {"title": "slow", "owner": "u1"}}},
      {"set": {"after": 1}, "onError": [{"return": "handled"}]}])");
    Outcome o = go(flow, Value::object(), c.limits, hand.clock());
    if (!*c.message) {
      EXPECT_TRUE(result(o).is_null());
      continue;
    }
    const Failure f = failure(o);
    EXPECT_EQ(f.at, "/scripts/s/steps/1");
    EXPECT_EQ(f.message, c.message);
    EXPECT_TRUE(f.limited);
    // The slow step finished and is traced, with how long it took.
    ASSERT_EQ(o.trace.size(), 1u);
    EXPECT_EQ(o.trace[0]["kind"], "create");
    EXPECT_EQ(o.trace[0]["ms"],
              std::chrono::duration_cast<std::chrono::milliseconds>(c.slow).count());
  }
}

TEST_F(Flows, ALongCelValueStopsAtTheRunsDeadline) {
  // Every reading of this clock is a second later: the deadline passes while
  // the expensive value runs, which reads the clock every few thousand
  // units of cost; the cheap one is over before.
  Value list = Value::array();
  for (int i = 0; i < 80; ++i) list.push_back(i);
  const Value event{{"input", {{"l", list}}}};
  const Value cheap = parse(R"j([{"set": {"v": "=input.l.all(a, a >= 0)"},
                                 "onError": [{"return": "handled"}]}])j");
  EXPECT_TRUE(result(go(cheap, event, {}, flows::run::Clock(ticking(1s)))).is_null());
  const Value slow =
      parse(R"j([{"set": {"v": "=input.l.all(a, input.l.all(b, input.l.all(c, a + b + c >= 0)))"},
                                "onError": [{"return": "handled"}]}])j");
  const Failure f = failure(go(slow, event, {}, ticking(1s)));
  EXPECT_EQ(f.at, "/scripts/s/steps/0/set/v");
  EXPECT_EQ(f.message, "the run ran longer than 30s, and was stopped");
  EXPECT_TRUE(f.limited);
}

TEST_F(Flows, ALoopTakesAtMostItsItems) {
  for (std::size_t n : {0u, 1000u, 1001u}) {
    Value items = Value::array();
    for (std::size_t i = 0; i < n; ++i) items.push_back(i);
    const Value flow = parse(R"([
      {"set": {"total": 0}},
      {"forEach": {"in": "=input.items", "as": "x", "do": [{"set": {"total": "=total + x"}}]},
       "onError": [{"return": "handled"}]},
      {"return": "=total"}])");
    Outcome o = go(flow, Value{{"input", {{"items", items}}}});
    if (n <= 1000) {
      EXPECT_EQ(result(o), n * (n - (n > 0)) / 2) << n;
      continue;
    }
    const Failure f = failure(o);
    EXPECT_EQ(f.at, "/scripts/s/steps/1/forEach/in");
    EXPECT_EQ(f.message, "1001 items: a loop goes through 1000 at most");
    EXPECT_TRUE(f.limited);
  }
}

TEST_F(Flows, AValueTakesAtMostTheLimitsBytes) {
  // `input.s + 'y'` goes through CEL, so it is measured: a text of n bytes
  // is estimated at n + 2.
  const std::string s(1'048'573, 'x');
  struct Case {
    const char* value;
    bool fits;
  } cases[] = {
      {"=input.s + 'y'", true},        // 1,048,576
      {"=input.s + 'yz'", false},      // 1,048,577
      {"=input.s", true},              // a variable read is not measured
      {"=input.s + input.s", false},   // stopped while CEL builds it
      {"=[input.s, input.s]", false},  // small in memory, too large written out
  };
  for (const auto& c : cases) {
    Value flow = Value::array({set_step("v", c.value), Value{{"return", "=size(v)"}}});
    flow[0]["onError"] = parse(R"([{"return": "handled"}])");
    Outcome o = go(flow, Value{{"input", {{"s", s}}}});
    if (c.fits) {
      EXPECT_TRUE(o.result.ok()) << c.value;
      continue;
    }
    const Failure f = failure(o);
    EXPECT_EQ(f.at, "/scripts/s/steps/0/set/v") << c.value;
    EXPECT_EQ(f.message, "the value is larger than 1024 KB, the most a flow keeps") << c.value;
    EXPECT_TRUE(f.limited) << c.value;
  }
}

TEST_F(Flows, ScopesFollowTheListsAndSetChangesANameWhereItWasBound) {
  struct Case {
    const char* flow;
    const char* result;  // the end value's JSON, or the failure's "{at}: ..." start
  } cases[] = {
      // A name set again in a loop changes the outer one; one first set
      // inside `do` is gone after each item.
      {R"([{"set": {"total": 0, "fresh": 0}},
           {"forEach": {"in": [1, 2, 3], "as": "x", "do": [
             {"set": {"before": "=seen"}, "onError": [{"set": {"fresh": "=fresh + 1"}}]},
             {"set": {"seen": "=x", "total": "=total + x"}}]}},
           {"return": ["=total", "=fresh"]}])",
       "[6,3]"},
      // `last` was first set inside the loop's list: gone after it.
      {R"([{"forEach": {"in": [1], "as": "x", "do": [{"set": {"last": "=x"}}]}},
           {"return": "=last"}])",
       "/scripts/s/steps/1/return: `last`: "},
      // A step id bound inside `then` is gone after the `if`.
      {R"([{"if": {"condition": "=true", "then": [{"id": "inner", "set": {"a": 1}}]}},
           {"return": "=inner"}])",
       "/scripts/s/steps/1/return: `inner`: "},
      // The loop variable hides an outer name and is gone after the loop.
      {R"([{"set": {"x": "outer"}},
           {"forEach": {"in": ["inner"], "as": "x", "do": [{"set": {"y": "=x"}}]}},
           {"return": "=x"}])",
       R"("outer")"},
      // All values of a `set` are evaluated before any is set.
      {R"([{"set": {"a": 1}}, {"set": {"a": 2, "b": "=a + 10"}}, {"return": ["=a", "=b"]}])",
       "[2,11]"},
      // A failing `set` sets nothing.
      {R"([{"set": {"a": 1, "b": "=a + 1"}, "onError": []}, {"return": "=a"}])",
       "/scripts/s/steps/1/return: `a`: "},
  };
  for (const auto& c : cases) {
    Outcome o = go(parse(c.flow));
    if (o.result.ok()) {
      EXPECT_EQ(json::dump(o.result.value()), c.result) << c.flow;
    } else {
      EXPECT_EQ(o.result.error().text().rfind(c.result, 0), 0u) << o.result.error().text();
    }
  }
}

TEST_F(Flows, ALoopsItemsOutliveWhatTheBodySetsTheirListTo) {
  // The items are lent to the loop's variable from the list where it is:
  // setting the variable that holds the list, or the loop's variable, must
  // leave every item whole (the sanitizers see a freed one).
  const Value event{
      {"input", {{"items", parse(R"([{"n": 1, "s": "one"}, {"n": 2, "s": "two"}])")}}}};
  struct Case {
    const char* flow;
    const char* result;
  } cases[] = {
      {R"([{"set": {"list": [{"n": 1}, {"n": 2}, {"n": 3}], "seen": [], "whole": null}},
           {"forEach": {"in": "=list", "as": "x", "do": [
             {"set": {"list": "gone"}},
             {"set": {"seen": "=seen + [x.n]", "whole": "=x"}}]}},
           {"return": ["=seen", "=list", "=whole"]}])",
       R"([[1,2,3],"gone",{"n":3}])"},
      // A list inside an event's value, read by name, the value set meanwhile.
      {R"([{"set": {"seen": [], "last": null}},
           {"forEach": {"in": "=input.items", "as": "x", "do": [
             {"set": {"input": 0}},
             {"set": {"seen": "=seen + [x.s]", "last": "=x.s"}}]}},
           {"return": ["=seen", "=last", "=input"]}])",
       R"([["one","two"],"two",0])"},
      // The loop's variable set in the body: the next round has the next item.
      {R"([{"set": {"got": []}},
           {"forEach": {"in": "=input.items", "as": "x", "do": [
             {"set": {"got": "=got + [x.n]"}}, {"set": {"x": {"n": 0}}}]}},
           {"return": "=got"}])",
       "[1,2]"},
      // Nested loops over the same variable, the inner one setting it.
      {R"([{"set": {"l": [1, 2], "out": []}},
           {"forEach": {"in": "=l", "as": "a", "do": [
             {"forEach": {"in": "=l", "as": "b", "do": [
               {"set": {"l": "=[9]", "out": "=out + [a * 10 + b]"}}]}}]}},
           {"return": ["=out", "=l"]}])",
       "[[11,12,29],[9]]"},
      // An inner loop over a part of the outer item, both variables set.
      {R"([{"set": {"list": [{"kids": [1, 2]}, {"kids": [3]}], "out": []}},
           {"forEach": {"in": "=list", "as": "x", "do": [
             {"forEach": {"in": "=x.kids", "as": "y", "do": [
               {"set": {"list": null, "x": 5, "out": "=out + [y]"}}]}}]}},
           {"return": ["=out", "=list"]}])",
       "[[1,2,3],null]"},
  };
  for (const auto& c : cases) {
    Outcome o = go(parse(c.flow), event);
    EXPECT_EQ(json::dump(result(o)), c.result) << c.flow;
  }
}

TEST_F(Flows, OnErrorSeesTheErrorAndTheStepsIdBecomesNull) {
  const Value flow = parse(R"([
    {"set": {"seen": null}},
    {"id": "r", "return": "=1 / 0", "onError": [{"set": {"seen": "=error"}}]},
    {"return": {"seen": "=seen", "r": "=r"}}])");
  Value got = result(go(flow));
  EXPECT_EQ(json::dump(got["seen"]["step"]), R"("/scripts/s/steps/1/return")");
  EXPECT_EQ(got["seen"]["code"], "invalid-argument");
  EXPECT_EQ(got["seen"]["message"].get<std::string>().rfind("`1 / 0`: ", 0), 0u);
  EXPECT_EQ(json::dump(got["seen"]).substr(0, 11), R"({"message":)");
  EXPECT_TRUE(got["r"].is_null());

  struct Case {
    const char* handler;
    const char* ends;  // the end value's JSON, or the failure's text
  } cases[] = {
      // A failure inside onError stops the run with it; a return ends the run.
      {R"([{"return": "=error.missing"}])", "/scripts/s/steps/0/onError/0/return: "},
      {R"([{"return": "=error.code"}])", R"("invalid-argument")"},
      // An empty handler goes on with the next step.
      {"[]", R"("next")"},
  };
  for (const auto& c : cases) {
    Value steps = parse(R"([{"set": {"a": "=nothing"}}, {"return": "next"}])");
    steps[0]["onError"] = parse(c.handler);
    Outcome o = go(steps);
    if (o.result.ok()) {
      EXPECT_EQ(json::dump(o.result.value()), c.ends);
    } else {
      EXPECT_EQ(o.result.error().text().rfind(c.ends, 0), 0u) << o.result.error().text();
    }
  }
}

TEST_F(Flows, TheTraceKeepsFiveHundredEntriesAndCutsLongValues) {
  Value steps = Value::array();
  for (int i = 0; i < 503; ++i) steps.push_back(set_step("a", i));
  Outcome o = go(steps);
  ASSERT_EQ(o.trace.size(), 501u);
  EXPECT_EQ(o.trace[499]["step"], "/scripts/s/steps/499");
  EXPECT_EQ(o.trace[500], Value({{"untraced", 3}}));

  // {"v":"..."} with a text of 992 characters is 1,000; "é" counts once.
  const std::string fits = std::string(991, 'a') + "é";
  const std::string over = fits + "b";
  const Value flow = parse(R"([
    {"id": "f", "set": {"v": "=input.fits"}},
    {"set": {"w": "=input.over"}},
    {"if": {"condition": "=true", "then": []}},
    {"return": "=f"},
    {"get": {"table": "notes", "id": "n0"}}])");
  Outcome t = go(flow, Value{{"input", {{"fits", fits}, {"over", over}}}}, {}, HandClock().clock());
  ASSERT_EQ(t.trace.size(), 3u);
  EXPECT_EQ(json::dump(t.trace[0]),
            R"({"step":"/scripts/s/steps/0","kind":"set","ms":0,"args":{"v":")" + fits + R"("}})");
  // {"w":"…"} is over: its first 1,000 characters and an ellipsis.
  const std::string whole = R"({"w":")" + over + R"("})";
  EXPECT_EQ(t.trace[1]["args"], std::string(text::cut(whole, 1001)) + "\u2026");
  EXPECT_EQ(t.trace[1]["args"].get<std::string>().size(), 1001 + 3u);
  // A successful `if` has no entry; `return` has args and no result.
  EXPECT_EQ(t.trace[2]["kind"], "return");
  EXPECT_EQ(t.trace[2]["step"], "/scripts/s/steps/3");
  EXPECT_FALSE(t.trace[2].contains("result"));
  ASSERT_TRUE(t.trace[2].contains("args"));
  EXPECT_TRUE(t.trace[2].at("args").is_null());
}

// The steps with each one-value `set` given a second value, never read: a
// set of two values is evaluated the general way, each value a slot made
// whole (its JSON too), where one CEL value is set straight into its
// variable and keeps only its CEL form until its JSON is read.
Value with_general_sets(Value steps) {
  for (auto& step : steps) {
    if (auto set = step.find("set"); set != step.end() && set->is_object() && set->size() == 1) {
      (*set)["_general"] = nullptr;
    }
    if (auto loop = step.find("forEach"); loop != step.end()) {
      (*loop)["do"] = with_general_sets((*loop)["do"]);
    }
    if (auto branch = step.find("if"); branch != step.end()) {
      for (const char* key : {"then", "else"}) {
        if (branch->contains(key)) (*branch)[key] = with_general_sets((*branch)[key]);
      }
    }
    if (step.contains("onError")) step["onError"] = with_general_sets(step["onError"]);
  }
  return steps;
}

TEST_F(Flows, ASetStepPastTheTracesRoomGivesWhatATracedOneGives) {
  // The same steps run twice at the same pointers: first traced, then after
  // a loop of 500 set steps that fills the trace. Both runs end alike, and
  // the second counts as untraced every step the first traced. A third run
  // sets every value the general way: it ends alike and traces the same
  // values.
  const std::string half(600'000, 'h');  // twice over is past the value limit
  const char* cases[] = {
      // Every value of a step is read before any is set; the id is bound to null.
      R"([{"set": {"a": 0}}, {"id": "s", "set": {"a": 1, "b": "=a"}},
          {"return": ["=a", "=b", "=s"]}])",
      R"([{"set": {"a": "=item"}, "onError": [{"return": "=error"}]}])",
      R"([{"id": "s", "set": {"a": 1}}, {"id": "s", "set": {"a": "=1 / 0"}, "onError": []},
          {"return": ["=s", "=a"]}])",
      R"([{"set": {"a": 1, "b": "=nothing"}}])",
      R"([{"set": {"a": "=input.half + input.half"}, "onError": [{"return": "caught"}]}])",
      // The same steps again and again: names set where they are bound or
      // bound anew, a list, a failure caught, the loop's own variable set.
      R"j([{"set": {"n": 0, "caught": [], "m": null, "e": null, "label": null}},
          {"forEach": {"in": [1, 2, 3], "as": "i", "do": [
            {"set": {"n": "=n + i"}},
            {"set": {"m": "=[n, i]"}},
            {"set": {"e": "=i == 3 ? 1 / 0 : i"},
             "onError": [{"set": {"caught": "=caught + [error.step, error.code]"}}]},
            {"set": {"i": "=i * 10"}},
            {"set": {"inner": "=i + 1"}},
            {"set": {"label": "='#' + string(i)"}}]}},
          {"return": ["=n", "=m", "=caught", "=label", "=e"]}])j",
      // A text at the value limit, then one past it in a later round.
      R"j([{"forEach": {"in": [0, 448574, 448575], "as": "k", "do": [
            {"set": {"t": "=input.half + input.half.substring(0, k)"}}]}}])j",
      // Each kind of scalar CEL gives, read back by a plain name, by CEL,
      // as a loop's list and as the value of a later set; a text is run as
      // CEL once before it is run compiled, so the second round is the one
      // whose values go straight into their variables.
      R"j([{"set": {"a": 0, "b": 0, "c": 0, "d": 0, "e": 0, "f": 0, "g": 0, "h": 0, "i": 0,
                    "j": 0, "k": 0, "m": 0, "w": 0}},
          {"forEach": {"in": [1, 2], "as": "x", "do": [
            {"set": {"a": "=1.5 * double(x)"}}, {"set": {"b": "='é' + string(x)"}},
            {"set": {"c": "=null"}}, {"set": {"d": "=x < 2"}}, {"set": {"e": "=-7 * x"}},
            {"set": {"f": "=2.0 * 1e300"}}, {"set": {"g": "=''"}}, {"set": {"h": "=a"}},
            {"set": {"i": "=[a, b, c, d, e]"}}, {"set": {"j": "=1u"}}, {"set": {"k": "=b'x'"}},
            {"set": {"l": "=1.0 / 0.0"}, "onError": []}, {"set": {"z": "=x * 2"}},
            {"set": {"y": "=z"}}, {"set": {"w": "=y + z"}},
            {"forEach": {"in": "=e", "as": "n", "do": []},
             "onError": [{"set": {"m": "=error.message"}}]}]}},
          {"return": ["=a", "=b", "=c", "=d", "=e", "=f", "=g", "=h", "=i", "=j", "=k", "=m",
                      "=w"]}])j",
      // A list replaced by a scalar, also while a loop goes through it.
      R"j([{"set": {"l": [1, 2, 3], "n": {"x": [1]}, "m": 0}}, {"set": {"n": "=n.x[0]"}},
          {"forEach": {"in": "=l", "as": "i", "do": [{"set": {"l": "=i * 10"}}, {"set": {"m": "=l + 1"}}]}},
          {"return": ["=l", "=m", "=n"]}])j",
  };
  for (const char* c : cases) {
    auto flow = [&](int fillers) {
      Value items = Value::array();
      for (int i = 0; i < fillers; ++i) items.push_back(i);
      Value steps = Value::array({Value{
          {"forEach",
           {{"in", items}, {"as", "item"}, {"do", Value::array({set_step("x", "=item")})}}}}});
      for (const auto& step : parse(c)) steps.push_back(step);
      return steps;
    };
    const Value event{{"input", {{"half", half}}}};
    Outcome traced = go(flow(0), event, {}, HandClock().clock());
    Outcome untraced = go(flow(500), event, {}, HandClock().clock());
    ASSERT_FALSE(traced.trace.empty()) << c;
    EXPECT_EQ(traced.trace.back().contains("untraced"), false) << c;
    ASSERT_EQ(untraced.trace.size(), 501u) << c;
    EXPECT_EQ(untraced.trace[500], Value({{"untraced", traced.trace.size()}})) << c;
    ASSERT_EQ(traced.result.ok(), untraced.result.ok()) << c;
    if (traced.result.ok()) {
      EXPECT_EQ(traced.result.value(), untraced.result.value()) << c;
    } else {
      EXPECT_EQ(traced.result.error(), untraced.result.error()) << c;
    }
    Outcome general = go(with_general_sets(flow(0)), event, {}, HandClock().clock());
    ASSERT_EQ(traced.result.ok(), general.result.ok()) << c;
    if (traced.result.ok()) {
      EXPECT_EQ(traced.result.value(), general.result.value()) << c;
    } else {
      EXPECT_EQ(traced.result.error().text(), general.result.error().text()) << c;
    }
    ASSERT_EQ(traced.trace.size(), general.trace.size()) << c;
    for (std::size_t i = 0; i < traced.trace.size(); ++i) {
      Value entry = general.trace[i];
      if (entry.contains("args") && entry["args"].is_object()) entry["args"].erase("_general");
      EXPECT_EQ(traced.trace[i], entry) << c << " entry " << i;
    }
  }
  // What the cases end with, read off the traced run.
  auto ends = [&](const char* c) {
    Outcome o = go(parse(c), Value{{"input", {{"half", half}}}});
    return o.result.ok() ? json::dump(o.result.value()) : o.result.error().text();
  };
  EXPECT_EQ(ends(cases[0]), "[1,0,null]");
  EXPECT_EQ(ends(cases[2]), "[null,1]");
  EXPECT_EQ(ends(cases[3]).rfind("/scripts/s/steps/0/set/b: ", 0), 0u) << ends(cases[3]);
  EXPECT_EQ(ends(cases[4]),
            "/scripts/s/steps/0/set/a: the value is larger than 1024 KB, the most a flow keeps");
  EXPECT_EQ(ends(cases[5]),
            R"([6,[6,3],["/scripts/s/steps/1/forEach/do/2/set/e","invalid-argument"],"#30",2])");
  EXPECT_EQ(ends(cases[7]),
            R"([3.0,"é2",null,false,-14,2e+300,"",3.0,[3.0,"é2",null,false,-14],1,"eA==",)"
            R"("a loop goes through a list, not a number",8])");
  EXPECT_EQ(ends(cases[8]), "[30,31,1]");
  EXPECT_EQ(ends(cases[6]),
            "/scripts/s/steps/0/forEach/do/0/set/t: the value is larger than 1024 KB, the most a "
            "flow keeps");
}

TEST(FlowPointers, APointerIsItsTokensEscapedInOrder) {
  using flows::run::Where;
  const Where root("/scripts/s/steps");
  const Where zero(root, std::size_t{0});
  const Where kind(zero, "set");
  const Where name(kind, "a/b~c");
  const Where empty(name, "");
  const Where big(empty, std::size_t{9'876'543'210});
  const Where nine(root, std::size_t{9});
  const Where ten(root, std::size_t{10});
  const Where none("");
  const Where escaped(none, "~/~");
  struct {
    const Where* at;
    const char* text;
  } cases[] = {
      {&root, "/scripts/s/steps"},
      {&zero, "/scripts/s/steps/0"},
      {&kind, "/scripts/s/steps/0/set"},
      {&name, "/scripts/s/steps/0/set/a~1b~0c"},
      {&empty, "/scripts/s/steps/0/set/a~1b~0c/"},
      {&big, "/scripts/s/steps/0/set/a~1b~0c//9876543210"},
      {&nine, "/scripts/s/steps/9"},
      {&ten, "/scripts/s/steps/10"},
      {&none, ""},
      {&escaped, "/~0~1~0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.at->text(), c.text);

  // A chain far deeper than a step's pointer, names and indexes in turn.
  std::vector<std::unique_ptr<Where>> chain;
  chain.push_back(std::make_unique<Where>("/s"));
  std::string expected = "/s";
  for (std::size_t i = 0; i < 100; ++i) {
    if (i % 2) {
      chain.push_back(std::make_unique<Where>(*chain.back(), i * 37));
      expected += "/" + std::to_string(i * 37);
    } else {
      const char* name = i % 4 ? "k/x" : "do";
      chain.push_back(std::make_unique<Where>(*chain.back(), name));
      expected += "/" + json::pointer_token(name);
    }
  }
  EXPECT_EQ(chain.back()->text(), expected);
}

TEST_F(Flows, TracedKeepsAValueOfAThousandCharactersAndCutsALongerOne) {
  const std::string bad = "\xC3(\xF0\x9F\x98";  // ill-formed: replaced as dump replaces
  struct Case {
    Value v;
    bool kept;
  } cases[] = {
      {Value(std::string(998, 'a')), true},
      {Value(std::string(999, 'a')), false},
      {Value(std::string(997, 'a') + "\n"), false},   // the escape takes two
      {Value::array({std::string(995, 'a')}), true},  // ["..."]: 999
      {Value::array({1.5, true, nullptr, -3, std::string(979, 'z')}), true},
      {Value(std::string(1000, 'a') + bad), false},
      {Value(bad + std::string(2000, 'a')), false},
      {Value(std::string(600, '\x01')), false},
  };
  for (const auto& c : cases) {
    Value t = flows::run::traced(c.v);
    const std::string full = json::dump(c.v);
    if (c.kept) {
      EXPECT_EQ(t, c.v) << full.size();
      continue;
    }
    ASSERT_TRUE(t.is_string()) << full.substr(0, 40);
    std::string cut = t.get<std::string>();
    ASSERT_GE(cut.size(), 3u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
    cut.resize(cut.size() - 3);
    EXPECT_EQ(text::code_points(cut), 1000u);
    EXPECT_EQ(full.substr(0, cut.size()), cut);
  }
}

TEST_F(Flows, SizeAndTracedWalkValuesTenThousandLevelsDeep) {
  struct Case {
    Value v;
    std::uint64_t size;
  } cases[] = {
      {Value(nullptr), 8},
      {Value(12.5), 8},
      {Value("héllo"), 8},
      {Value::array(), 2},
      {Value::object(), 2},
      {Value::array({1, "ab", Value::array()}), 2 + 3 + 8 + 4 + 2},
      {Value{{"k", 1}, {"key", "v"}}, 2 + (1 + 8 + 3) + (3 + 3 + 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(flows::run::size(c.v), c.size) << json::dump(c.v);

  // [[[...]]] and {"a":{"a":...}}, ten thousand levels deep.
  Value list = Value::array();
  Value object = Value::object();
  Value* inner_list = &list;
  Value* inner_object = &object;
  for (int i = 0; i < 10'000; ++i) {
    inner_list->push_back(Value::array());
    inner_list = &inner_list->back();
    (*inner_object)["a"] = Value::object();
    inner_object = &(*inner_object)["a"];
  }
  EXPECT_EQ(flows::run::size(list), 10'000u * 3 + 2);
  EXPECT_EQ(flows::run::size(object), 10'000u * (2 + 1 + 3) + 2);
  EXPECT_EQ(flows::run::traced(list), std::string(1000, '[') + "\u2026");
  Value copied = flows::run::copy(object);
  EXPECT_EQ(flows::run::size(copied), flows::run::size(object));
  // Disposing walks the levels past the few it keeps off the heap.
  flows::run::dispose(copied);
  flows::run::dispose(list);
  EXPECT_EQ(copied, Value::object());
  EXPECT_EQ(list, Value::array());
}

TEST_F(Flows, AValueNestedTenThousandLevelsDeepGoesThroughTheRun) {
  // Through the event's conversion, CEL and back, the value limit, the fast
  // path's copy and the trace.
  Value deep = Value::array();
  Value* inner = &deep;
  for (int i = 0; i < 10'000; ++i) {
    inner->push_back(Value::array());
    inner = &inner->back();
  }
  Value event = Value::object();
  event["input"]["deep"] = std::move(deep);
  const Value flow = parse(R"j([
    {"set": {"w": "=[input.deep]"}},
    {"set": {"x": "=input.deep"}},
    {"return": "=size(w)"}])j");
  Outcome o = go(flow, std::move(event));
  EXPECT_EQ(result(o), 1);
  ASSERT_EQ(o.trace.size(), 3u);
  EXPECT_EQ(o.trace[0]["args"], "{\"w\":" + std::string(995, '[') + "\u2026");
}

}  // namespace
}  // namespace velmo_test
