// The app-level tools on real app files and run logs: limits read as whole
// numbers only, filters refused before anything is served, the whole-app
// check's counts, roles of a definition that doesn't parse, and one server
// however many calls ask for it at once.

#include <regex>
#include <set>

#include "mcp_fixture.hpp"

namespace api::mcp::testing {
namespace {

using vc::logs::Entry;
using vc::logs::Kind;
using vc::logs::Level;

// Runs app-level tools against app files that each test adds, and checks the returned value along
// with what the call left behind. A test adds an app, sometimes edits its model through a store of
// its own, then calls a tool through `outcome` or `refusal`. Side effects show in
// `apps_->served_ids()`, in the app's log and in what `desktop_` was asked to do. A check that
// nothing is served has to come before the test calls `serve`. `fill` needs an app that is already
// served, since it writes through that app's own log.
class AppLevelTest : public McpTest {
 protected:
  // `n` error entries and as many info entries in the app's log, stored.
  void fill(const local::Served& served, int n) {
    // Errors and infos alternate, so a tool that ignored the level would return a mix. The highest
    // number is the newest: `n` = 600 ends with "failed 599", then "ran 599".
    for (int i = 0; i < n; ++i) {
      served.app->logs->log(Entry(Level::error, Kind::script, "failed " + std::to_string(i)));
      served.app->logs->log(Entry(Level::info, Kind::script, "ran " + std::to_string(i)));
    }
    served.app->logs->flush();
  }
  // The arguments' text with the app's id put in for "%".
  static Value with_app(std::string text, const std::string& id) {
    // Only the first "%" is replaced, and the text must hold one: without it `find` gives npos and
    // `replace` throws. The id goes in already quoted, so the templates leave the quotes out.
    text.replace(text.find('%'), 1, vc::text::quoted(id));
    return parsed(text);
  }
};

TEST_F(AppLevelTest, RecentErrorsReadsALimitOnlyAsAWholeNumber) {
  auto app = add("Shop");
  // 600 errors are more than the largest answer expected below, so a count of 500 comes from the
  // cap and not from the log running out.
  fill(serve(app.id), 600);
  // A missing or unusable limit gives 20, and a whole number is held between 1 and 500. 10.0 and
  // 1e1 equal ten but aren't written as whole numbers, so they give 20 as well.
  // 18446744073709551615 is the largest unsigned 64-bit value: read as signed it would turn
  // negative and give 20 instead of 500.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {R"({"app": %})", 20},
      {R"({"app": %, "limit": 5000})", 500},
      {R"({"app": %, "limit": 18446744073709551615})", 500},
      {R"({"app": %, "limit": 7})", 7},
      {R"({"app": %, "limit": -3})", 20},
      {R"({"app": %, "limit": 2.5})", 20},
      {R"({"app": %, "limit": 10.0})", 20},
      {R"({"app": %, "limit": 1e1})", 20},
      {R"({"app": %, "limit": "10"})", 20},
      {R"({"app": %, "limit": null})", 20},
      {R"({"app": %, "limit": 0})", 1},
  };
  for (const auto& [text, count] : cases) {
    auto got = outcome("recent_errors", with_app(text, app.id));
    ASSERT_FALSE(got.failed) << text;
    ASSERT_EQ(got.value.size(), 1u);
    const Value& entries = got.value["entries"];
    ASSERT_EQ(entries.size(), count) << text;
    EXPECT_EQ(entries[0]["message"], "failed 599") << text;
    for (const auto& e : entries) EXPECT_EQ(e["level"], "error");
  }
}

TEST_F(AppLevelTest, SearchLogsRefusesItsFiltersBeforeServing) {
  auto app = add("Shop");
  auto colour = refusal("search_logs", with_app(R"({"app": %, "colour": "red"})", app.id));
  EXPECT_TRUE(colour.starts_with("the search: unknown field `colour`")) << colour;
  EXPECT_NE(colour.find("`runId`"), std::string::npos) << colour;
  auto level = refusal("search_logs", with_app(R"({"app": %, "level": "loud"})", app.id));
  EXPECT_TRUE(level.starts_with("the search: unknown variant `loud`")) << level;
  EXPECT_TRUE(refusal("search_logs", with_app(R"({"app": %, "limit": "5"})", app.id))
                  .starts_with("the search: invalid type"));
  // The three refusals above named a real app, yet none of them started it. This has to be checked
  // before `serve` below.
  EXPECT_TRUE(apps_->served_ids().empty());

  // 30 rounds make 60 entries, ten more than the 50 a search without a limit returns.
  fill(serve(app.id), 30);
  auto all = outcome("search_logs", with_app(R"({"app": %})", app.id));
  EXPECT_EQ(all.value["entries"].size(), 50u);
  auto errors = outcome("search_logs",
                        with_app(R"({"app": %, "level": "error", "text": "failed 2"})", app.id));
  // "failed 2" and "failed 20" to "failed 29", newest first.
  ASSERT_EQ(errors.value["entries"].size(), 11u);
  EXPECT_EQ(errors.value["entries"][0]["message"], "failed 29");
  // Its own calls are in the log by now, newest first.
  auto calls =
      outcome("search_logs", with_app(R"({"app": %, "kind": "agent", "runId": null})", app.id));
  // The two are the searches just above. The refused ones came while the app wasn't running and
  // left no entry, and this search isn't part of its own answer. A null `runId` doesn't keep the
  // calls from matching.
  ASSERT_EQ(calls.value["entries"].size(), 2u);
  EXPECT_EQ(calls.value["entries"][0]["details"]["arguments"],
            parsed(R"({"level": "error", "text": "failed 2"})"));
}

TEST_F(AppLevelTest, GetRunGivesARunsEntriesOldestFirst) {
  auto app = add("Shop");
  EXPECT_EQ(refusal("get_run", args({{"app", app.id}})), "runId is required, as a string");
  EXPECT_EQ(refusal("get_run", args({{"app", app.id}, {"runId", 7}})),
            "runId is required, as a string");
  // A missing or non-string `runId` is refused before the app is started, though the app itself
  // was named correctly.
  EXPECT_TRUE(apps_->served_ids().empty());
  auto served = serve(app.id);
  EXPECT_EQ(refusal("get_run", args({{"app", app.id}, {"runId", "r-9"}})),
            "no such run in the logs: they keep 30 days");
  served.app->logs->log(Entry(Level::info, Kind::script, "first").run("r-9"));
  // An entry of another run sits between the two of r-9, so the count of 2 below shows that
  // `get_run` picks by run.
  served.app->logs->log(Entry(Level::info, Kind::script, "other").run("r-8"));
  served.app->logs->log(Entry(Level::error, Kind::script, "second").run("r-9"));
  auto run = outcome("get_run", args({{"app", app.id}, {"runId", "r-9"}}));
  ASSERT_FALSE(run.failed);
  ASSERT_EQ(run.value["entries"].size(), 2u);
  EXPECT_EQ(run.value["entries"][0]["message"], "first");
  EXPECT_EQ(run.value["entries"][1]["message"], "second");
  EXPECT_EQ(run.value["entries"][1]["runId"], "r-9");
}

TEST_F(AppLevelTest, ListRolesCopiesTheDefinitionAndReadsTheStore) {
  auto app = add("Shop");
  {
    auto store = open(app.path);
    auto model = model_of(*store);
    // "staff" comes before "admin" on purpose: sorted keys would swap them, and the comparison of
    // dumped text below would fail.
    model["roles"] = parsed(R"({"staff": {"label": "Staff", "tables": {}},
                                "admin": {"label": "Admin", "admin": true, "tables": {}}})");
    model.erase("access");
    put_model(*store, model);
  }
  auto roles = outcome("list_roles", args({{"app", app.id}}));
  ASSERT_FALSE(roles.failed) << vc::json::dump(roles.value);
  std::vector<std::string> keys;
  for (const auto& [k, _] : roles.value.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"roles", "access", "owner", "assignments", "invitations"}));
  EXPECT_EQ(
      vc::json::dump(roles.value["roles"]),
      R"({"staff":{"label":"Staff","tables":{}},"admin":{"label":"Admin","admin":true,"tables":{}}})");
  // The model has no "access" any more, but the answer keeps the member and sets it to null.
  EXPECT_EQ(roles.value["access"], Value());
  EXPECT_EQ(roles.value["assignments"], Value::array());
  EXPECT_EQ(roles.value["invitations"], Value::array());
}

TEST_F(AppLevelTest, ListRolesRefusesADefinitionThatIsNotValid) {
  auto app = add("Shop");
  // Only an app file written by something else lacks it: the store keeps it.
  auto store = open(app.path);
  // The row is deleted with plain SQL on the store's connection, going round the store's own
  // handling of definition files.
  auto wrote =
      store->sqlite().write([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
        auto s = c.prepare("DELETE FROM \"_velmo_definition\" WHERE \"path\" = 'app.json'");
        if (!s.ok()) return vc::err(vc::store::Error::from(s.error()));
        if (auto r = s->run(); !r.ok()) return vc::err(vc::store::Error::from(r.error()));
        return {};
      });
  ASSERT_TRUE(wrote) << wrote.error().message;
  // Lets go of the test's store before the tool opens the same app file.
  store.reset();
  EXPECT_EQ(refusal("list_roles", args({{"app", app.id}})),
            "the model (app.json) is not valid: missing: an app has a model");
  // It served the app all the same, and logged the refusal.
  auto log = call_log(app.id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["level"], "warning");
  EXPECT_EQ(log[0]["details"]["error"],
            "the model (app.json) is not valid: missing: an app has a model");
}

TEST_F(AppLevelTest, AppUrlOpensAWindowOnlyForTheJsonTrue) {
  auto app = add("Shop");
  // None of these is the JSON value true, not even 1 or the text "true". Each call still succeeds
  // and answers `open` as false.
  for (const std::string open : {R"("yes")", "1", "null", R"("true")", "{}"}) {
    auto got = outcome("app_url", with_app(R"({"app": %, "open": )" + open + "}", app.id));
    ASSERT_FALSE(got.failed) << open;
    EXPECT_EQ(got.value["open"], false) << open;
  }
  EXPECT_TRUE(desktop_->asked().empty());
  auto first = outcome("app_url", args({{"app", app.id}}));
  auto opened = outcome("app_url", args({{"app", app.id}, {"open", true}}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : opened.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "open"}));
  EXPECT_EQ(opened.value["open"], true);
  EXPECT_EQ(opened.value["url"], first.value["url"]);
  EXPECT_TRUE(std::regex_match(first.value["url"].get<std::string>(),
                               std::regex(R"(http://127\.0\.0\.1:\d+/)")));
  auto asked = desktop_->asked();
  // Seven calls have succeeded by now, five in the loop and two after it, and only the one with
  // true reached the desktop.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].what, "open_window");
  EXPECT_EQ(asked[0].id, app.id);
  EXPECT_EQ(asked[0].address, first.value["url"]);
  // From here the desktop reports a failure, and the tool passes its message on word for word.
  desktop_->fail_with("the window can't be opened");
  EXPECT_EQ(refusal("app_url", args({{"app", app.id}, {"open", true}})),
            "the window can't be opened");
}

TEST_F(AppLevelTest, CheckAppCountsErrorsAndWarningsAndServesNothing) {
  auto app = add("Shop");
  {
    auto store = open(app.path);
    auto model = model_of(*store);
    // This change brings two warnings and no error, and warnings alone don't make the check fail.
    model["scripts"]["clear_done"]["services"] = {"web", "whatsapp"};
    put_model(*store, model);
  }
  auto warned = outcome("check_app", args({{"app", app.id}}));
  EXPECT_FALSE(warned.failed) << vc::json::dump(warned.value);
  EXPECT_EQ(warned.value["errors"], 0);
  EXPECT_EQ(warned.value["warnings"], 2);
  EXPECT_EQ(warned.value["problems"].size(), 2u);
  {
    auto store = open(app.path);
    auto model = model_of(*store);
    model["data"]["tables"]["tasks"]["fields"]["notes"] = {{"type", "text"}, {"label", "Notes"}};
    put_model(*store, model);
  }
  // The app is named by its file path this time, where the first check used its id.
  auto failed = outcome("check_app", args({{"app", app.path.string()}}));
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.value["errors"], 1);
  EXPECT_EQ(failed.value["warnings"], 2);
  ASSERT_EQ(failed.value["problems"].size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, _] : failed.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"problems", "errors", "warnings"}));
  // The check counts as failed because of its one error, yet the answer keeps the same three
  // members as when it passes.
  EXPECT_EQ(failed.value.size(), 3u) << "no error member";
  EXPECT_TRUE(apps_->served_ids().empty());
}

TEST_F(AppLevelTest, ListAppsGivesEveryView) {
  EXPECT_EQ(outcome("list_apps", Value()).value, parsed(R"({"apps": []})"));
  auto one = add("One");
  auto two = add("Two");
  // Marks only the second app, so its "opened" below is a text.
  ASSERT_TRUE(apps_->mark_opened(two.id));
  auto listed = outcome("list_apps", Value::array());
  EXPECT_FALSE(listed.failed);
  Value expected = Value::array();
  for (const auto& v : apps_->views()) expected.push_back(v.to_json());
  EXPECT_EQ(listed.value, args({{"apps", expected}}));
  EXPECT_EQ(listed.value["apps"][0]["id"], one.id);
  EXPECT_EQ(listed.value["apps"][1]["id"], two.id);
  EXPECT_TRUE(listed.value["apps"][1]["opened"].is_string());
  EXPECT_TRUE(apps_->served_ids().empty());
}

TEST_F(AppLevelTest, CallsAtOnceOnAnUnservedAppStartOneServer) {
  auto app = add("Shop");
  const Value a = args({{"app", app.id}});
  std::vector<vc::runtime::Task<std::optional<Outcome>>> calls;
  // The two remainders mix tools and callers: 50 calls go to each tool, and both tools are called
  // by both callers. For example, 0 is `recent_errors` from the assistant and 3 is `app_url` from
  // the assistant.
  for (int i = 0; i < 100; ++i) {
    calls.push_back(call_tool(*context(), i % 2 ? "app_url" : "recent_errors", a,
                              i % 3 ? Who::Agent : Who::Assistant));
  }
  auto outcomes = all_at_once(std::move(calls));
  std::set<std::string> urls;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o);
    ASSERT_FALSE(o->failed) << vc::json::dump(o->value);
    if (o->value.contains("url")) urls.insert(o->value["url"].get<std::string>());
  }
  // A second server would listen on another port and add a second address to the set.
  EXPECT_EQ(urls.size(), 1u);
  EXPECT_EQ(apps_->served_ids(), std::vector<std::string>{app.id});
  EXPECT_EQ(*urls.begin(), outcome("app_url", a).value["url"]);
  // The 100 calls at once and the single `app_url` call on the line above make 101, so no entry is
  // lost when calls overlap.
  EXPECT_EQ(call_log(app.id).size(), 101u);
}

}  // namespace
}  // namespace api::mcp::testing
