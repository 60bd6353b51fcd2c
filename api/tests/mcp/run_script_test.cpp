// `run_script` on a real app file and its served app: the script's name in
// its forms, the trigger data for each trigger or given whole, the button's
// record read with its sensitive fields masked, whose eyes the run has, the
// refusals that come before any run, test runs and sent messages (a fake
// sender), a failed run's dropped messages and discarded writes, and the
// call's entry in the run log.

#include <gtest/gtest.h>

#include "../tools/tools_fixture.hpp"
#include "api/app.hpp"
#include "api/mcp/dispatch.hpp"
#include "testing/fake_sender.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/time.hpp"

namespace api::mcp {
namespace {

namespace vc = velmo_core;
using tools::testing::ToolsFixture;
using vc::json::Value;

// Calls run_script on a served deals app and checks the answer, the rows written, the fake sender
// and the run log. A test first calls runs(), which writes these scripts into the app's model,
// serves it and sets up mail and a deal; ran() and refused() then add the app's id to the
// arguments and make the call. Several scripts return what they were handed, so the output shows
// the trigger data or the user. `writes` and `fails` share their first two steps, a new person and
// a mail; `fails` then stops on a missing key.
constexpr const char* run_scripts = R"({
  "echo": {"trigger": {"type": "button"}, "steps": [{"return": "={'input': input, 'record': record}"}]},
  "plain": {"trigger": {"type": "button"}, "steps": [{"return": "=1"}]},
  "whoami": {"trigger": {"type": "button"}, "steps": [{"return": "=user"}]},
  "peek": {"trigger": {"type": "button"},
           "steps": [{"id": "d", "get": {"table": "deals", "id": "d1"}}, {"return": "=d"}]},
  "writes": {"trigger": {"type": "button"}, "services": ["mail"], "steps": [
    {"create": {"table": "people", "values": {"id": "=input.id", "name": "new"}}},
    {"mail": {"to": "ann@example.org", "subject": "New", "text": "=input.id"}},
    {"return": "=input.id"}]},
  "fails": {"trigger": {"type": "button"}, "services": ["mail"], "steps": [
    {"create": {"table": "people", "values": {"id": "=input.id", "name": "new"}}},
    {"mail": {"to": "ann@example.org", "subject": "New", "text": "=input.id"}},
    {"set": {"x": "=input.no.key"}}]},
  "tick": {"trigger": {"type": "schedule", "cron": "0 * * * *"}, "runAs": "robot", "steps": [{"return": "=now"}]},
  "hook": {"trigger": {"type": "webhook", "auth": {"type": "header", "header": "X-Token", "secret": "TOKEN"}},
           "runAs": "robot", "steps": [{"return": "=request"}]},
  "changed": {"trigger": {"type": "record", "table": "deals", "events": ["afterUpdate"]},
              "steps": [{"return": "=[record, old]"}]}
})";

class RunScript : public ToolsFixture {
 protected:
  // Deals with the scripts above, a deal d1, mail set up and the fake sender
  // in place of the app's mail sender.
  local::LocalApp runs() {
    auto app = deals();
    auto document = *vc::json::parse(tools::testing::deals_model);
    document["scripts"] = *vc::json::parse(run_scripts);
    {
      // The store opened for this write goes out of scope with the block, before the app is
      // served, so the served app starts from the new model.
      auto store = open(app.path);
      put(*store, "app.json", document.dump(2));
    }
    auto served = serve(app.id);
    auto store = served.app->store;
    // The vault is set before the secrets, so that they are stored with the one in memory.
    EXPECT_TRUE(store->set_vault(std::make_shared<vc::store::assignments::MemoryVault>()).ok());
    EXPECT_TRUE(store->set_secret("TOKEN", "t0ken").ok());
    EXPECT_TRUE(
        store->set_service_settings("mail", {{"from", "shop@example.org"}, {"region", "eu-west-3"}})
            .ok());
    EXPECT_TRUE(store->set_secret("AWS_ACCESS_KEY_ID", "AKID").ok());
    EXPECT_TRUE(store->set_secret("AWS_SECRET_ACCESS_KEY", "secret").ok());
    // Replaced before any run is made, so that a message of a run with `send: true` ends up here
    // and sender_ can count it.
    served.app.state()->senders[vc::builtins::BuiltIn::mail] = sender_;
    // margin and cost are given values so that a masked read has something to leave out: later
    // checks expect d1 without them.
    exec(app,
         "INSERT INTO deals (id, title, margin, notes, owner, cost) "
         "VALUES ('d1', 'One', 0.4, 'n', 'u1', 12.0);");
    return app;
  }
  // The arguments are taken by value, so the app's id goes into a copy. The outcome may be a
  // failed one; refused() is for calls that must fail.
  Outcome ran(const local::LocalApp& app, Value arguments, Who who = Who::Agent) {
    arguments["app"] = app.id;
    return outcome("run_script", arguments, who);
  }
  std::string refused(const local::LocalApp& app, Value arguments) {
    arguments["app"] = app.id;
    return refusal("run_script", arguments);
  }
  // The script runs the run log holds.
  std::size_t logged_runs(const local::LocalApp& app) {
    // Counts entries of kind script, which the calls logged for run_script itself, of kind agent,
    // don't add to. The search stops at listing_bound, so the count does too.
    vc::logs::Search search;
    search.kind = vc::logs::Kind::script;
    search.limit = vc::logs::listing_bound;
    auto entries = serve(app.id).app->logs->search(search);
    EXPECT_TRUE(entries);
    return entries ? entries->size() : 0;
  }
  // gtest builds a new fixture object for each test, so no test counts messages sent by another.
  std::shared_ptr<velmo_testing::FakeSender> sender_ =
      std::make_shared<velmo_testing::FakeSender>();
};

TEST_F(RunScript, TheScriptsNameInItsForms) {
  // The rows fit these steps: leading slashes go, then one `scripts/` at the start, then one `.py`
  // at the end. ///scripts/a.py.py becomes a.py, and scripts//remind keeps a slash because the
  // leading ones were taken off before. A `scripts/` further in stays.
  const struct {
    const char* given;
    const char* name;
  } forms[] = {{"scripts/remind.py", "remind"},
               {"/scripts/remind.py", "remind"},
               {"remind.py", "remind"},
               {"remind", "remind"},
               {"scripts//remind", "/remind"},
               {"scripts/", ""},
               {"/", ""},
               {"///scripts/a.py.py", "a.py"},
               {"a/scripts/b", "a/scripts/b"},
               {"", ""}};
  for (const auto& f : forms) EXPECT_EQ(script_name(f.given), f.name) << f.given;

  auto app = runs();
  EXPECT_EQ(ran(app, args({{"script", "scripts/plain.py"}, {"developer", true}})).value["output"],
            1);
  // scripts/ passes as a string but comes down to an empty name, so the refusal lists the scripts
  // in the model's order instead of asking for one.
  EXPECT_EQ(refused(app, args({{"script", "scripts/"}, {"developer", true}})),
            "no script `` in the app's model: the scripts are echo, plain, whoami, peek, writes, "
            "fails, tick, hook, changed");
  EXPECT_EQ(refused(app, args({{"developer", true}})), "script is required, as a string");
}

TEST_F(RunScript, TheTriggerDataForEachTrigger) {
  auto app = runs();
  // Adds `developer` so that the calls here aren't refused for not saying whose eyes to read with.
  auto dev = [](std::initializer_list<std::pair<const char*, Value>> more) {
    Value out = args(more);
    out["developer"] = true;
    return out;
  };
  EXPECT_EQ(ran(app, dev({{"script", "echo"}})).value["output"],
            *vc::json::parse(R"({"input": {}, "record": null})"));
  // The record is read whole but for its sensitive fields, which the masked
  // read leaves out.
  auto pressed = ran(app, dev({{"script", "echo"},
                               {"input", args({{"n", 5}})},
                               {"record", args({{"table", "deals"}, {"id", "d1"}})}}));
  EXPECT_FALSE(pressed.failed) << pressed.value;
  // d1 was inserted with margin 0.4 and cost 12.0, and neither is in the expected record.
  EXPECT_EQ(pressed.value["output"], *vc::json::parse(R"({"input": {"n": 5},
                                 "record": {"id": "d1", "notes": "n", "owner": "u1", "title": "One"}})"))
      << pressed.value;
  // A record that is no object is none.
  EXPECT_EQ(ran(app, dev({{"script", "echo"}, {"record", "d1"}})).value["output"]["record"],
            Value());
  // A record given as an object is looked up, unlike the string above, so a missing table or an
  // unknown id refuses the call.
  EXPECT_EQ(refused(app, dev({{"script", "echo"}, {"record", args({{"id", "d1"}})}})),
            "table is required, as a string");
  EXPECT_EQ(
      refused(app, dev({{"script", "echo"}, {"record", args({{"table", "deals"}, {"id", "d9"}})}})),
      "no record \"d9\" in `deals`");

  auto tick = ran(app, dev({{"script", "tick"}, {"input", "ignored"}}));
  ASSERT_TRUE(tick.value["output"].is_string()) << tick.value;
  // The clock moves between the run and the check, so just the four digits of the year are
  // compared.
  EXPECT_EQ(tick.value["output"].get<std::string>().substr(0, 4), vc::time::utc_now().substr(0, 4));
  // For a webhook the input becomes the request's body. No X-Token is given, and the run is made
  // all the same, with empty headers.
  EXPECT_EQ(ran(app, dev({{"script", "hook"}, {"input", args({{"a", 1}})}})).value["output"],
            *vc::json::parse(R"({"headers": {}, "body": {"a": 1}})"));

  // A record script needs its event, which is handed over as it is.
  EXPECT_EQ(refused(app, dev({{"script", "changed"}})),
            "a record event's script needs `event`: {\"trigger\": \"record\", \"event\": "
            "\"afterCreate\", \"table\": ..., \"record\": {...}}");
  auto changed =
      ran(app, dev({{"script", "changed"},
                    {"event", *vc::json::parse(R"({"trigger": "record", "event": "afterUpdate",
                                   "table": "deals", "record": {"id": "d1"}, "old": {"id": "d0"}})")}}));
  // The ids come from the event as given: no deal d0 was inserted, and d1 appears without its
  // title and notes, so nothing was read from the table.
  EXPECT_EQ(changed.value["output"], *vc::json::parse(R"([{"id": "d1"}, {"id": "d0"}])"));
  EXPECT_EQ(ran(app, dev({{"script", "plain"}, {"event", Value::object()}})).value["output"], 1);
  // `plain` uses no event, yet one of the wrong type is refused; a null one, checked after the
  // loop, counts as not given.
  for (const Value& event : {Value::array(), Value("afterCreate"), Value(3)}) {
    EXPECT_EQ(refused(app, dev({{"script", "plain"}, {"event", event}})),
              "event must be an object");
  }
  EXPECT_EQ(ran(app, dev({{"script", "plain"}, {"event", Value()}})).value["output"], 1);
}

TEST_F(RunScript, WhoseEyesTheRunHas) {
  auto app = runs();
  auto store = store_of(app);
  auto model = vc::appfile::model(*store);
  ASSERT_TRUE(model);
  ASSERT_TRUE(store->assign(*model, std::nullopt, "u2", "manager"));
  auto user = [&](const char* given) {
    return ran(app, args({{"script", "whoami"}, {"user", *vc::json::parse(given)}}))
        .value["output"];
  };
  // An empty list of roles is an answer and is kept as it is; the role assigned in the store is
  // used when `roles` is missing, as in the next check.
  EXPECT_EQ(user(R"({"id": "u2", "roles": []})")["roles"], Value::array());
  EXPECT_EQ(user(R"({"id": "u2"})")["roles"], Value::array({"manager"}));
  EXPECT_EQ(user(R"({"id": "u1", "roles": ["rep"], "email": "a@b.c"})")["email"], "a@b.c");

  // The run's own reads are masked, the developer's too; a test user's
  // roles hide what they hide.
  const Value developer = ran(app, args({{"script", "peek"}, {"developer", true}})).value;
  EXPECT_EQ(developer["output"],
            *vc::json::parse(R"({"id": "d1", "title": "One", "notes": "n", "owner": "u1"})"))
      << developer;
  const Value auditor =
      ran(app, args({{"script", "peek"},
                     {"user", *vc::json::parse(R"({"id": "a", "roles": ["auditor"]})")}}))
          .value;
  ASSERT_TRUE(auditor["output"].is_object()) << auditor;
  EXPECT_FALSE(auditor["output"].contains("margin")) << auditor;
  // Holds both when notes is missing and when it is there with something other than text in place
  // of the value.
  EXPECT_FALSE(auditor["output"].value("notes", Value()).is_string()) << auditor;

  // The button's record is read before whose eyes are asked for.
  EXPECT_EQ(refused(app, args({{"script", "echo"},
                               {"record", args({{"table", "deals"}, {"id", "d9"}})}})),
            "no record \"d9\" in `deals`");

  // Neither: the app is served (started again here) and the model and the
  // record read, but no run is made.
  const std::size_t before = logged_runs(app);
  run(apps_->stop(app.id));
  EXPECT_EQ(refusal("run_script", args({{"app", app.id},
                                        {"script", "echo"},
                                        {"record", args({{"table", "deals"}, {"id", "d1"}})}})),
            "say whose eyes to read with: `user`, a test user (`{\"id\": \"test\", \"roles\": "
            "[\"manager\"]}`: the roles are in list_roles), or `\"developer\": true` to read every "
            "record as the developer (an app without roles yet)");
  // Checked before logged_runs(), which serves the app itself and would hide whether the call did.
  EXPECT_EQ(apps_->served_ids(), std::vector<std::string>{app.id});
  EXPECT_EQ(logged_runs(app), before);
  EXPECT_EQ(refused(app, args({{"script", "plain"}, {"user", "u1"}})),
            "user must be an object with an id");
  EXPECT_EQ(refused(app, args({{"script", "plain"}, {"user", args({{"name", "x"}})}})),
            "user.id is required");
}

TEST_F(RunScript, TestRunsShowTheirMessagesAndSendingRunsSendThem) {
  auto app = runs();
  // `send` is the string "true" here, not the boolean, and the run stays a test run.
  auto test = ran(app, args({{"script", "writes"},
                             {"developer", true},
                             {"input", args({{"id", "p1"}})},
                             {"send", "true"}}));
  EXPECT_FALSE(test.failed) << test.value;
  EXPECT_EQ(keys(test.value), (std::vector<std::string>{"runId", "output", "messages", "note"}));
  EXPECT_EQ(test.value["output"], "p1");
  ASSERT_EQ(test.value["messages"].size(), 1u);
  EXPECT_EQ(test.value["messages"][0]["status"], "test");
  EXPECT_EQ(test.value["note"],
            "test mode: these messages were not sent; give `send: true` to send them");
  EXPECT_EQ(sender_->count(), 0u);

  auto sent = ran(app, args({{"script", "writes"},
                             {"developer", true},
                             {"input", args({{"id", "p2"}})},
                             {"send", true}}));
  EXPECT_FALSE(sent.failed) << sent.value;
  EXPECT_EQ(keys(sent.value), (std::vector<std::string>{"runId", "output", "messages"}));
  EXPECT_EQ(sent.value["messages"][0]["status"], "sent");
  EXPECT_EQ(sender_->count(), 1u);

  // A failed run: its message dropped, its writes not kept, marked failed.
  auto failed =
      ran(app, args({{"script", "fails"}, {"developer", true}, {"input", args({{"id", "p3"}})}}));
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(keys(failed.value), (std::vector<std::string>{"runId", "error", "messages", "note"}));
  // This run was not told to send either, yet the status is `dropped` and not `test`: the failure
  // decides it.
  EXPECT_EQ(failed.value["messages"][0]["status"], "dropped");
  auto people = answered(
      "query",
      args({{"app", app.id}, {"developer", true}, {"sql", "SELECT id FROM people ORDER BY id"}}));
  // p1 comes from the test run: test mode holds back messages, not writes. p3, created in the
  // first step of `fails`, is gone.
  EXPECT_EQ(people.value["rows"], *vc::json::parse(R"([{"id": "p1"}, {"id": "p2"}])"));
  EXPECT_EQ(sender_->count(), 1u);

  // No message: neither "messages" nor "note".
  auto quiet = ran(app, args({{"script", "plain"}, {"developer", true}}));
  EXPECT_EQ(keys(quiet.value), (std::vector<std::string>{"runId", "output"}));
}

TEST_F(RunScript, ACommandLineCallIsLoggedWithItsArguments) {
  auto app = runs();
  auto got = ran(app, args({{"script", "plain"}, {"developer", true}}), Who::Command);
  EXPECT_FALSE(got.failed);
  auto entries = call_log(app.id);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0]["message"], "the velmocli command called run_script");
  // ran() added the app's id to the arguments, but the entry holds them without it.
  EXPECT_EQ(entries[0]["details"]["arguments"],
            *vc::json::parse(R"({"script": "plain", "developer": true})"));
  EXPECT_EQ(entries[0]["details"]["failed"], false);
}

}  // namespace
}  // namespace api::mcp
