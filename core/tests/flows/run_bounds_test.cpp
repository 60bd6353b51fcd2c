// What a run may build and keep: the values its steps write with evaluated
// parts, held to the value limit while they are made, and the trace, bounded
// in entries, in each entry's texts and in bytes. Memory is measured in a
// child process, under a bound that stops a run gone wrong before it takes
// the machine.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "run_fixture.hpp"
#include "testing/memory_bound.hpp"
#include "velmo_core/text.hpp"

namespace velmo_test {
namespace {

using flows::run::Failure;

constexpr const char* too_large = "the value is larger than 1024 KB, the most a flow keeps";

// The end value's JSON, or "{at}: {message}" of the failure, with "(limit)"
// after a limit's.
std::string ended(const Outcome& o) {
  if (o.result.ok()) return json::dump(o.result.value());
  const Failure& f = o.result.error();
  return f.text() + (f.limited ? " (limit)" : "");
}

std::string over_at(const std::string& at) {
  return "/scripts/s/steps/" + at + ": " + too_large + " (limit)";
}

using velmo_testing::peak_kib;

TEST_F(Flows, ValuesAStepBuildsAreHeldToTheLimitAsCelResultsAre) {
  // Texts of n bytes are estimated at n + 2; a list adds 2 and one for each
  // item, an object 2 and its keys' bytes + 3 each.
  const std::string third(300'000, 't');
  const std::string exact(1'048'571, 'e');  // ["=input.exact"] is 1,048,576
  const std::string big(2'000'000, 'b');
  struct Case {
    const char* flow;
    std::string ended;
  } cases[] = {
      // The doubling loop: 300,002, then 600,008, then 1,200,020.
      {R"j([{"set": {"a": "=input.third"}},
           {"forEach": {"in": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], "as": "i", "do": [
             {"set": {"a": ["=a", "=a"]}, "onError": [{"return": "caught"}]}]}}])j",
       over_at("1/forEach/do/0/set/a")},
      // The same through nested objects and lists, and with a literal part.
      {R"j([{"set": {"a": "=input.third"}},
           {"forEach": {"in": [1, 2, 3], "as": "i", "do": [
             {"set": {"a": {"x": "=a", "y": {"z": ["=a", 1, "one"]}}}}]}}])j",
       over_at("1/forEach/do/0/set/a")},
      // At the limit and one byte past it, read into a list and an object.
      {R"j([{"set": {"a": ["=input.exact"]}}, {"return": "=size(a)"}])j", "1"},
      {R"j([{"set": {"a": ["=input.exact", null]}}])j", over_at("0/set/a")},
      {R"j([{"set": {"a": {"k": "=input.exact"}}}])j", over_at("0/set/a")},
      {R"j([{"set": {"a": [[], "=input.exact"]}}])j", over_at("0/set/a")},
      // A CEL part past the limit on its own fails at its own pointer.
      {R"j([{"set": {"a": [1, "=input.third + input.big"]}}])j", over_at("0/set/a/1")},
      // A variable read whole is a copy, and is not measured.
      {R"j([{"set": {"a": "=input.big"}}, {"return": "=size(a)"}])j", "2000000"},
      // Every step that builds a value from evaluated parts.
      {R"j([{"return": ["=input.third", "=input.third", "=input.third", "=input.third"]}])j",
       over_at("0/return")},
      {R"j([{"log": {"message": "m", "fields": {"a": "=input.big"}}}])j", over_at("0/log/fields")},
      {R"j([{"create": {"table": "notes", "values": {"title": "=input.big"}}}])j",
       over_at("0/create/values")},
      {R"j([{"forEach": {"in": ["=input.big"], "as": "i", "do": []}}])j", over_at("0/forEach/in")},
      {R"j([{"http": {"url": "https://api.test/", "method": "POST",
                     "body": {"a": "=input.third", "b": ["=input.third", "=input.third",
                                                         "=input.third"]}}}])j",
       over_at("0/http/body")},
      // A built-in call's arguments are one value: each one fits, not all.
      {R"j([{"mail": {"to": "ann@example.org", "cc": "=input.third", "subject": "=input.third",
                     "text": "=input.third", "html": "=input.third"}}])j",
       over_at("0/mail")},
  };
  const Value event{{"input", {{"third", third}, {"exact", exact}, {"big", big}}}};
  for (const auto& c : cases) {
    Outcome o = go(parse(c.flow), event);
    EXPECT_EQ(ended(o), c.ended) << c.flow;
  }
}

TEST_F(Flows, AValueWrittenInTheScriptAloneIsNotMeasured) {
  // The same list with and without an evaluated part: the script's own
  // value is taken as written, however long.
  const std::string long_text(1'100'000, 'l');
  Value literal = Value::array({long_text, 1});
  Value evaluated = Value::array({long_text, "=1"});
  Value flow = Value::array({Value{{"set", {{"a", literal}}}}, Value{{"return", "=size(a[0])"}}});
  EXPECT_EQ(ended(go(flow)), "1100000");
  flow[0]["set"]["a"] = evaluated;
  EXPECT_EQ(ended(go(flow)), over_at("0/set/a"));
}

// In a child process: runs `flow` on an input of `input_bytes`, and exits
// 0 when the run ends as `expected` and the process's peak memory rose by
// less than `most_kib` while it ran. Outside a sanitizer build the address
// space is bounded as well, so a run gone wrong fails where it would have
// taken the machine; under AddressSanitizer, which reserves far more than
// it uses, its own resident bound does that (set by the caller).
class BoundedFlows : public Flows {
 protected:
  void run_bounded(const Value& steps, std::size_t input_bytes, const std::string& expected,
                   long most_kib) {
    Value event = Value::object();
    event["input"]["s"] = std::string(input_bytes, 's');
    if (!velmo_testing::bound_address_space()) std::_Exit(2);
    const long before = peak_kib();
    Outcome o = go(steps, std::move(event));
    const long rose = peak_kib() - before;
    const std::string got = ended(o);
    std::fprintf(stderr, "%s; the peak rose by %ld KiB\n", got.substr(0, 200).c_str(), rose);
    std::_Exit(got == expected && rose < most_kib ? 0 : 1);
  }

  // Runs `run_bounded` in a child started afresh.
  void expect_bounded(const char* flow, std::size_t input_bytes, const std::string& expected,
                      long most_kib) {
    expect_bounded(parse(flow), flow, input_bytes, expected, most_kib);
  }
  // The same for steps made here, named by `label` when they fail.
  void expect_bounded(const Value& steps, std::string_view label, std::size_t input_bytes,
                      const std::string& expected, long most_kib) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    velmo_testing::ResidentBound bound;
    EXPECT_EXIT(run_bounded(steps, input_bytes, expected, most_kib), ::testing::ExitedWithCode(0),
                "")
        << label;
  }
};

TEST_F(BoundedFlows, ABuiltValueIsRefusedBeforeItIsMadeWhole) {
  // The doubling loop on an input of 1 MiB would pass 4 GiB by its
  // twelfth round: it stops at the first, having copied one input's worth.
  expect_bounded(R"j([{"set": {"a": "=input.s"}},
      {"forEach": {"in": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], "as": "i", "do": [
        {"set": {"a": ["=a", "=a"]}}]}}])j",
                 1 << 20, over_at("1/forEach/do/0/set/a"), 32 << 10);
  // A variable of 64 MiB read into a list is copied no further than the
  // limit.
  expect_bounded(R"j([{"set": {"a": {"k": ["=input.s"]}}}])j", 64 << 20, over_at("0/set/a"),
                 32 << 10);
}

TEST_F(BoundedFlows, TheTraceCutsAValueBeforeItIsCopied) {
  // A variable read whole is a copy of 64 MiB; its trace entry is the cut
  // text, never a second copy.
  expect_bounded(R"j([{"set": {"a": "=input.s"}}, {"set": {"b": 1}}, {"return": "=b"}])j", 64 << 20,
                 "1", 96 << 10);
  expect_bounded(R"j([{"return": "=input.s"}])j", 64 << 20,
                 "\"" + std::string(64 << 20, 's') + "\"", 96 << 10);
}

TEST_F(Flows, TheTracesTextsAreCutAsItsValuesAre) {
  // A failure quotes the CEL text that failed: a long one is cut in the
  // entry, to 1,000 characters and "…", and stays whole in the outcome.
  std::string expression = "=[][0]";
  for (int i = 0; i < 400; ++i) expression += " + '\xF0\x9F\x98\x80'";
  Value flow = Value::array({Value{{"set", {{"v", expression}}}, {"onError", Value::array()}},
                             Value{{"set", {{"v", expression}}}}});
  Outcome o = go(flow);
  ASSERT_FALSE(o.result.ok());
  const std::string whole = o.result.error().text();
  EXPECT_GT(text::code_points(whole), 2000u);
  ASSERT_EQ(o.trace.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    std::string cut = o.trace[i]["error"].get<std::string>();
    EXPECT_EQ(text::code_points(cut), 1001u);
    ASSERT_EQ(cut.substr(cut.size() - 3), "\u2026");
    cut.resize(cut.size() - 3);
    // The steps' texts differ in the step's index alone.
    std::string same = whole;
    same[std::string_view("/scripts/s/steps/").size()] = static_cast<char>('0' + i);
    EXPECT_EQ(same.substr(0, cut.size()), cut);
  }
}

TEST_F(Flows, AnEntrysIllFormedTextIsReplacedAndCut) {
  // A failure whose pointer holds a name of stray continuation bytes: each
  // byte becomes U+FFFD, and the text is cut at 1,000 characters as a
  // valid one is, never kept whole for want of characters to count.
  struct Case {
    std::string name;
    bool cut;
  };
  const Case cases[] = {
      {std::string(5000, '\x80'), true},
      {"ok" + std::string(3, '\xBF'), false},
      {std::string(600, 'a') + std::string(600, '\xFF'), true},
  };
  for (const auto& c : cases) {
    Value flow = Value::array({Value{{"set", {{c.name, "=[][0]"}}}, {"onError", Value::array()}}});
    Outcome o = go(flow);
    ASSERT_TRUE(o.result.ok()) << ended(o);
    ASSERT_EQ(o.trace.size(), 1u);
    const std::string error = o.trace[0]["error"].get<std::string>();
    EXPECT_TRUE(text::valid_utf8(error));
    if (c.cut) {
      EXPECT_EQ(text::code_points(error), 1001u);
      EXPECT_EQ(error.substr(error.size() - 3), "\u2026");
      EXPECT_LE(error.size(), 3 * 1000 + 3u);
    } else {
      EXPECT_EQ(error.find("\u2026"), std::string::npos);
      EXPECT_NE(error.find("ok\uFFFD\uFFFD\uFFFD"), std::string::npos) << error;
    }
  }
}

TEST_F(Flows, TheTraceKeepsEntriesWhileTheyTakeAtMostTwoMebibytes) {
  // Each entry's arguments are kept whole (under 1,000 characters) but
  // estimated at 4.5 KB: the trace is full before its 500th entry, and the
  // steps after are counted.
  Value zeros = Value::array();
  for (int i = 0; i < 495; ++i) zeros.push_back(0);
  Value items = Value::array();
  for (int i = 0; i < 600; ++i) items.push_back(i);
  Value flow =
      Value::array({Value{{"forEach",
                           {{"in", items},
                            {"as", "i"},
                            {"do", Value::array({Value{{"set", {{"v", "=input.z"}}}}})}}}}});
  Outcome o = go(flow, Value{{"input", {{"z", zeros}}}}, {}, HandClock().clock());
  ASSERT_TRUE(o.result.ok()) << ended(o);
  ASSERT_GE(o.trace.size(), 2u);
  const Value& last = o.trace.back();
  ASSERT_TRUE(last.contains("untraced")) << json::dump(last).substr(0, 200);
  const std::size_t kept = o.trace.size() - 1;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    EXPECT_EQ(o.trace[i]["args"]["v"], zeros) << i;
    bytes += flows::run::size(o.trace[i]);
  }
  const std::uint64_t each = flows::run::size(o.trace[0]);
  EXPECT_GT(each, 4500u);
  EXPECT_EQ(kept, flows::run::most_trace_bytes / each);
  EXPECT_LE(bytes, flows::run::most_trace_bytes);
  EXPECT_EQ(last["untraced"], 600 - kept);
}

TEST_F(BoundedFlows, FailuresOfALongExpressionKeepOnlyTheirCutTexts) {
  // A hundred and twenty rounds fail, each quoting the 2 MiB CEL text that
  // failed: the trace keeps each failure's first thousand characters, and
  // the run holds no more than a few of the failures' texts at once.
  std::string expression = "=[][0] + '" + std::string(2 << 20, 'x') + "'";
  Value items = Value::array();
  for (int i = 0; i < 120; ++i) items.push_back(i);
  const Value flow =
      Value::array({Value{{"forEach",
                           {{"in", items},
                            {"as", "i"},
                            {"do", Value::array({Value{{"set", {{"v", expression}}},
                                                       {"onError", Value::array()}}})}}}}});
  expect_bounded(flow, "120 failures of a 2 MiB expression", 0, "null", 64 << 10);
}

}  // namespace
}  // namespace velmo_test
