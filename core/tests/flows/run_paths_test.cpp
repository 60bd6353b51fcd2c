// The loop's two paths and the values' two paths give the same outcome.
//
// Steps: a list whose steps wait on nothing runs as plain calls; a list with
// a step that waits (a record step) runs as coroutines. Every flow of the
// table runs as written and again with a step that waits appended to each of
// its lists, behind a false condition: it changes nothing but the path.
//
// Values: a variable set from CEL keeps CEL's own result when converting it
// to JSON and back would give the same, and a name read from a variable
// takes the variable's CEL part. Each value of the table is compared, as CEL
// sees it, with the same JSON handed in by the event, which is converted.

#include <fmt/format.h>

#include "run_fixture.hpp"

namespace velmo_test {
namespace {

// The flow with {"if": false, then: [a record step]} at the end of every list.
Value waiting(const Value& steps) {
  Value out = Value::array();
  for (const auto& step : steps) {
    Value s = step;
    if (s.contains("if")) {
      for (const char* branch : {"then", "else"}) {
        if (s["if"].contains(branch)) s["if"][branch] = waiting(s["if"][branch]);
      }
    }
    if (s.contains("forEach")) s["forEach"]["do"] = waiting(s["forEach"]["do"]);
    if (s.contains("onError")) s["onError"] = waiting(s["onError"]);
    out.push_back(std::move(s));
  }
  out.push_back(parse(R"({"if": {"condition": "=false",
                                 "then": [{"get": {"table": "notes", "id": 1}}]}})"));
  return out;
}

std::string shown(const Outcome& o) {
  std::string out = o.result.ok() ? json::dump(o.result.value())
                                  : fmt::format("{} ({}, {})", o.result.error().text(),
                                                store::code_name(o.result.error().code),
                                                o.result.error().limited);
  for (const auto& entry : o.trace) out += "\n" + json::dump(entry);
  return out;
}

TEST_F(Flows, StepsThatWaitOnNothingRunAsTheCoroutinesWould) {
  Value many = Value::array();
  Value some = Value::array();
  for (int i = 0; i < 260; ++i) {
    many.push_back(i);
    if (i < 200) some.push_back(i);
  }
  const Value event{
      {"input",
       {{"items", {1, 2, 3}}, {"many", many}, {"some", some}, {"deal", {{"title", "Big"}}}}}};
  const char* flows[] = {
      R"j([{"set": {"a": 1, "b": "=input.deal.title + '!'"}}, {"return": ["=a", "=b"]}])j",
      // A return inside a loop and an `if`; ids bound to what steps give.
      R"j([{"set": {"seen": []}, "id": "first"},
          {"forEach": {"in": "=input.items", "as": "x", "do": [
            {"set": {"seen": "=seen + [x]"}},
            {"if": {"condition": "=x == 2", "then": [{"return": {"seen": "=seen", "f": "=first"}}],
                    "else": [{"log": {"message": "=string(x)"
  }
}]
}
}]
}
}])j",
      // Nested loops, and a loop over a list CEL makes.
      R"j([{"set": {"n": 0}},
          {"forEach": {"in": "=input.items.map(i, {'k': i, 'b': [i]})", "as": "x", "do": [
            {"forEach": {"in": "=x.b", "as": "y", "do": [{"set": {"n": "=n + x.k * y"}}]}}]
}
},
          {"return": "=n"}])j",
      // A loop's list and its variable set while the loop goes through it.
      R"j([{"set": {"l": [1, 2], "out": []}},
          {"forEach": {"in": "=l", "as": "a", "do": [
            {"forEach": {"in": "=l", "as": "b", "do": [
              {"set": {"l": "=[9]", "out": "=out + [a * 10 + b]", "b": "x"}}]}}]}},
          {"forEach": {"in": "=input.deal", "as": "d", "do": []}, "onError": []},
          {"return": ["=out", "=l"]}])j",
      // Failures caught by `onError`, whose handler sees `error` and may fail.
      R"j([{"forEach": {"in": [1, 0], "as": "x", "do": [{"set": {"y": "=10 / x"}}]},
           "id": "loop", "onError": [{"set": {"caught": "=error"}}]},
          {"return": {"caught": "=caught", "loop": "=loop"}}])j",
      R"j([{"set": {"y": "=nope"}, "onError": [{"refuse": "=error.message"}]}])j",
      R"j([{"set": {"y": "=nope"}, "onError": [{"set": {"z": "=alsoNope"}}]}])j",
      R"j([{"set": {"y": "=nope"}, "onError": []}, {"return": "=y"}])j",
      // Failures that end the run.
      R"j([{"if": {"condition": "=1", "then": []}}])j",
      R"j([{"if": {"condition": "=true", "then": [{"return": "=nope"}]}}])j",
      R"j([{"forEach": {"in": "={'a': 1}", "as": "x", "do": []}}])j",
      R"j([{"forEach": {"in": "=input.many", "as": "x", "do": []}, "onError": []}])j",
      R"j([{"set": {"s": "='x'.repeat(300)"
}
, "onError" : [ {"return" : "caught"} ]
}])j",
      R"j([{"return": "=[1.0 / 0.0]"}])j",
      R"j([{"set": {"a": 1, "b": "=a + 1"}}])j",
      // More steps than the trace keeps.
      R"j([{"set": {"t": 0}},
          {"forEach": {"in": "=input.some", "as": "x", "do": [
            {"set": {"t": "=t + x"}}, {"if": {"condition": "=x % 2 == 0", "then": [
              {"set": {"even": "=x"}}]}}]}},
          {"return": ["=t", "=even"]}])j",
  };
  Limits limits;
  limits.items = 250;
  limits.bytes = 256;
  for (const char* text : flows) {
    const Value flow = parse(text);
    const std::string now = shown(go(flow, event, limits, HandClock().clock()));
    const std::string coroutines = shown(go(waiting(flow), event, limits, HandClock().clock()));
    EXPECT_EQ(now, coroutines) << text;
  }
}

TEST_F(Flows, AValueSetOrReadIsWhatItsJsonConvertsTo) {
  // What CEL tells of a value: its type, and its members' or items' order.
  auto probe = [](const std::string& v) {
    return fmt::format(
        "=[{0} == null, type({0}) == bool, type({0}) == int, type({0}) == uint, "
        "type({0}) == double, type({0}) == string, type({0}) == bytes, type({0}) == list, "
        "type({0}) == map, type({0}) == type(timestamp('2000-01-01T00:00:00Z')), "
        "type({0}) == map ? {0}.map(k, k) : (type({0}) == list ? {0}.map(e, [type(e) == int, "
        "type(e) == uint, type(e) == double, type(e) == string, type(e) == map]) : [])]",
        v);
  };
  const Value event{{"input",
                     {{"deal", {{"title", "Big"}, {"b", 1}, {"a", 2}}},
                      {"list", {1, "two", 3.5, Value::object()}},
                      {"n", 7}}}};
  const char* values[] = {
      "=1",
      "=-5",
      "=1u",
      "=18446744073709551615u",
      "=2.5",
      "=2.0",
      "='text'",
      "='a text of more than fourteen bytes'",
      "=true",
      "=null",
      "=[1, 'a', 2.5, 1u]",
      "={'b': 1, 'a': 2}",
      "=b'ab'",
      "=duration('90s')",
      "=timestamp('2026-11-07T15:30:00Z')",
      "=now",
      "=input",
      "=input.deal",
      "=input.deal.title",
      "=input.list",
      "=input.n",
      "= input.deal ",
      "=input.deal.b",
      "=input.deal.missing",
      // Values that fail.
      "=1.0 / 0.0",
      "=0.0 / 0.0",
      "=-1.0 / 0.0",
      "=nope",
      "=[1.0 / 0.0]",
      "='x'.repeat(300)",
      "=input..deal",
  };
  Limits limits;
  limits.bytes = 256;
  for (const char* v : values) {
    // Set from the value, then read as CEL.
    Value set = Value::array(
        {Value{{"set", {{"x", v}}}}, Value{{"return", {{"v", "=x"}, {"probe", probe("x")}}}}});
    Outcome got = go(set, event, limits);
    // Each item of a loop over it, read as CEL.
    Value loop = parse(R"([{"set": {"out": []}}, {"forEach": {"as": "e", "do": []}},
                           {"return": "=out"}])");
    loop[1]["forEach"]["in"] = v;
    loop[1]["forEach"]["do"].push_back(
        Value{{"set", {{"out", "=out + [" + probe("e").substr(1) + "]"}}}});
    Outcome items = go(loop, event, limits);
    if (!got.result.ok()) {
      // A value that fails fails the same in a loop.
      ASSERT_FALSE(items.result.ok()) << v;
      EXPECT_EQ(items.result.error().message, got.result.error().message) << v;
      EXPECT_EQ(items.result.error().limited, got.result.error().limited) << v;
      continue;
    }
    // The same JSON handed in by the event, converted as every variable is.
    const Value json = got.result.value()["v"];
    Value event_too = event;
    event_too["input"]["x"] = json;
    Outcome handed =
        go(Value::array({Value{{"return", {{"v", "=input.x"}, {"probe", probe("input.x")}}}}}),
           event_too, limits);
    ASSERT_TRUE(handed.result.ok()) << v << ": " << handed.result.error().text();
    EXPECT_EQ(json::dump(got.result.value()), json::dump(handed.result.value())) << v;
    if (!json.is_array()) {
      ASSERT_FALSE(items.result.ok()) << v;
      continue;
    }
    ASSERT_TRUE(items.result.ok()) << v << ": " << items.result.error().text();
    Value expected = Value::array();
    for (std::size_t i = 0; i < json.size(); ++i) {
      Outcome one = go(Value::array({Value{{"return", probe(fmt::format("input.x[{}]", i))}}}),
                       event_too, limits);
      ASSERT_TRUE(one.result.ok()) << v << ": " << one.result.error().text();
      expected.push_back(one.result.value());
    }
    EXPECT_EQ(json::dump(items.result.value()), json::dump(expected)) << v;
  }
}

}  // namespace
}  // namespace velmo_test
