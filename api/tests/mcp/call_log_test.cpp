// The call log as the run log's file keeps it: one entry of kind agent per
// call that names a running app, its level from the outcome, the caller's
// words, the arguments without "app" in their order, and the outcome's
// "error" as it is. Calls on an app that doesn't run, look-ups that fail and
// unknown tools leave nothing.

#include "mcp_fixture.hpp"
#include "velmo_core/text.hpp"

namespace api::mcp::testing {
namespace {

class CallLogTest : public McpTest {};

TEST_F(CallLogTest, EachCallerIsNamedAndTheLevelFollowsTheOutcome) {
  auto app = add("Shop");
  serve(app.id);
  ASSERT_FALSE(outcome("recent_errors", args({{"app", app.id}, {"limit", 5}})).failed);
  ASSERT_TRUE(outcome("get_run", args({{"app", app.id}, {"runId", "r-1"}}), Who::Command).failed);
  ASSERT_FALSE(outcome("list_roles", args({{"app", app.id}}), Who::Assistant).failed);
  auto log = call_log(app.id);
  ASSERT_EQ(log.size(), 3u);
  for (auto& e : log) e.erase("ts");
  EXPECT_EQ(log[2], parsed(R"({"level": "info", "kind": "agent",
      "message": "the agent called recent_errors",
      "details": {"tool": "recent_errors", "arguments": {"limit": 5}, "failed": false,
                  "error": null}})"));
  EXPECT_EQ(log[1], parsed(R"({"level": "warning", "kind": "agent",
      "message": "the velmocli command called get_run",
      "details": {"tool": "get_run", "arguments": {"runId": "r-1"}, "failed": true,
                  "error": "no such run in the logs: they keep 30 days"}})"));
  EXPECT_EQ(log[0], parsed(R"({"level": "info", "kind": "agent",
      "message": "the built-in agent called list_roles",
      "details": {"tool": "list_roles", "arguments": {}, "failed": false, "error": null}})"));
}

TEST_F(CallLogTest, TheArgumentsLoseTheAppAndKeepTheirOrder) {
  auto app = add("Shop");
  serve(app.id);
  for (const std::string text :
       {R"({"app": "%", "a": 1, "b": 2})", R"({"a": 1, "app": "%", "b": 2})",
        R"({"a": 1, "b": 2, "app": "%"})"}) {
    std::string filled = text;
    filled.replace(filled.find('%'), 1, app.id);
    ASSERT_FALSE(outcome("recent_errors", parsed(filled)).failed);
    auto log = call_log(app.id);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(vc::json::dump(log[0]["details"]["arguments"]), R"({"a":1,"b":2})") << text;
  }
}

TEST_F(CallLogTest, TheErrorIsCopiedWhateverItIs) {
  auto app = add("Shop");
  serve(app.id);
  const Value a = args({{"app", app.id}});
  const std::vector<std::pair<Value, bool>> cases = {
      {args({{"error", 42}}), false},
      {args({{"error", args({{"why", "x"}})}}), false},
      {args({{"error", Value::array({1, "two"})}}), true},
      {args({{"error", nullptr}}), true},
      {args({{"result", "fine"}}), false},
      {Value::array({"not", "an", "object"}), true},
  };
  for (const auto& [value, failed] : cases) {
    run(log_call(*context(), "some_tool", a, value, Who::Agent, failed));
    auto log = call_log(app.id);
    ASSERT_FALSE(log.empty());
    const Value& details = log[0]["details"];
    const Value expected = value.is_object() && value.contains("error") ? value["error"] : Value();
    EXPECT_EQ(details["error"], expected) << vc::json::dump(value);
    EXPECT_EQ(details["failed"], failed);
    EXPECT_EQ(log[0]["level"], failed ? "warning" : "info");
  }
  EXPECT_EQ(call_log(app.id).size(), cases.size());
}

TEST_F(CallLogTest, ArgumentsThatAreNoObjectAreLoggedAsTheyAre) {
  auto app = add("Shop");
  serve(app.id);
  // Only arguments that name the app reach its log: an object's "app".
  run(log_call(*context(), "t", Value::array({app.id}), Value::object(), Who::Agent, false));
  EXPECT_TRUE(call_log(app.id).empty());
  run(log_call(*context(), "t", args({{"app", app.id}, {"x", Value::array({1})}}), Value::object(),
               Who::Agent, false));
  auto log = call_log(app.id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["details"]["arguments"], parsed(R"({"x": [1]})"));
}

TEST_F(CallLogTest, CallsThatNameNoRunningAppLeaveNothing) {
  auto app = add("Shop");
  auto other = add("Other");
  // Not running: the check answers and starts nothing.
  ASSERT_FALSE(outcome("check_app", args({{"app", app.id}})).failed);
  run(log_call(*context(), "t", args({{"app", app.id}}), Value::object(), Who::Agent, false));
  EXPECT_TRUE(apps_->served_ids().empty());
  serve(app.id);
  serve(other.id);
  // A failed look-up, an unknown tool, a name that isn't the caller's.
  EXPECT_TRUE(outcome("recent_errors", args({{"app", "nope"}})).failed);
  EXPECT_TRUE(outcome("app_url", args({{"app", 42}})).failed);
  EXPECT_FALSE(call("no_such_tool", args({{"app", app.id}})));
  EXPECT_FALSE(call("add_app", args({{"app", app.id}, {"file", "x"}}), Who::Agent));
  EXPECT_TRUE(call_log(app.id).empty());
  EXPECT_TRUE(call_log(other.id).empty());
  // A tool that names no app is logged only when the arguments carry one.
  ASSERT_FALSE(outcome("list_apps", Value::object()).failed);
  EXPECT_TRUE(call_log(app.id).empty());
  ASSERT_FALSE(outcome("list_apps", args({{"app", other.id}})).failed);
  EXPECT_TRUE(call_log(app.id).empty());
  EXPECT_EQ(call_log(other.id).size(), 1u);
}

}  // namespace
}  // namespace api::mcp::testing

namespace api::mcp::testing {
namespace {

// A whole model at every call would fill the log: an argument whose text
// passes a few KB is kept as the start of that text, secrets redacted and
// sensitive fields masked as the log does, cut between characters and
// marked with its full length.
TEST_F(CallLogTest, ALongArgumentIsCutToAFewKbAndMarked) {
  auto app = add("Shop");
  auto served = serve(app.id);
  // One field of the app marked sensitive.
  auto store = served.app->store;
  Value model = parsed(**store->definition_file("app.json"));
  Value& table = model["data"]["tables"].begin().value();
  const std::string field = table["fields"].begin().key();
  table["fields"][field]["sensitive"] = true;
  put(*store, "app.json", model.dump(2));

  for (const std::string pad : {"p", "pp"}) {
    Value big = Value::object();
    big[pad] = 1;
    big["password"] = "hunter2";
    big[field] = 42.5;
    std::string accents;
    for (int i = 0; i < 1500; ++i) accents += "é";
    big["items"] = Value::array({accents, accents});
    Value arguments = args({{"app", app.id},
                            {"small", args({{"a", 1}})},
                            {"big", big},
                            {"text", std::string(300'000, 'x')}});
    run(log_call(*context(), "update_app_model", arguments, Value::object(), Who::Agent, false));
    auto log = call_log(app.id);
    ASSERT_FALSE(log.empty());
    const Value& logged = log[0]["details"]["arguments"];
    EXPECT_EQ(logged["small"], args({{"a", 1}}));
    // A text is cut by the log's own rule.
    EXPECT_EQ(logged["text"], std::string(4096, 'x') + "… (truncated, 300000 bytes)");

    ASSERT_TRUE(logged["big"].is_string()) << vc::json::dump(logged["big"]);
    const std::string cut = logged["big"].get<std::string>();
    Value seen = big;
    seen["password"] = "[redacted]";
    seen[field] = "[sensitive]";
    const std::string whole = vc::json::dump(seen);
    const std::string mark = "… (truncated, " + std::to_string(whole.size()) + " bytes)";
    ASSERT_TRUE(cut.ends_with(mark)) << cut.substr(cut.size() - 60);
    const std::string kept = cut.substr(0, cut.size() - mark.size());
    EXPECT_TRUE(whole.starts_with(kept));
    EXPECT_GE(kept.size(), 3999u);
    EXPECT_LE(kept.size(), 4000u);
    EXPECT_TRUE(vc::text::valid_utf8(cut));
    EXPECT_EQ(cut.find("hunter2"), std::string::npos);
    EXPECT_EQ(cut.find("42.5"), std::string::npos);
  }
}

}  // namespace
}  // namespace api::mcp::testing
