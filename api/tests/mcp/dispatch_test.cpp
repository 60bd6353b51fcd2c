// The dispatch of tool calls on real app files: which names are tools for
// whom, how `app` finds its app (id first, then the file's canonical path),
// and what a refusal answers. A name that no tool bears serves and logs
// nothing.

#include "mcp_fixture.hpp"

namespace api::mcp::testing {
namespace {

// Sends calls through call_tool to apps in a temporary folder and checks both the answer and what
// it left behind. A name that is no tool for the caller gives no outcome at all; a refused call
// gives a failed outcome whose value is a single `error` sentence. The traces looked at are the
// served ids, the registered apps and the agent entries in an app's log. call_log() itself gets
// the app running, so the served ids are checked before it is used.
const std::string no_app_tail =
    ": give an app's id or file, and open the file in the desktop app first";

class DispatchTest : public McpTest {};

TEST_F(DispatchTest, NamesAreComparedExactly) {
  auto app = add("Shop");
  const Value a = args({{"app", app.id}});
  // Several of these are real names changed by case, a hyphen, or a space or newline at the end:
  // names are neither trimmed nor folded.
  const std::vector<std::string> not_tools = {"Query",           "query ",  "List_apps",
                                              "list_apps ",      "APP_URL", "get-app-model",
                                              "recent_errors\n", "",        "nope"};
  for (const auto& name : not_tools) {
    EXPECT_FALSE(call(name, a)) << name;
    EXPECT_FALSE(call(name, a, Who::Command)) << name;
    EXPECT_FALSE(call(name, a, Who::Assistant)) << name;
  }
  // Nothing was served for them, and once served nothing is logged.
  EXPECT_TRUE(apps_->served_ids().empty());
  // From here on the app is running with its log, so a call that was taken up after all would
  // leave an entry.
  serve(app.id);
  for (const auto& name : not_tools) EXPECT_FALSE(call(name, a)) << name;
  EXPECT_TRUE(call_log(app.id).empty());
}

TEST_F(DispatchTest, TheCommandLinesToolsAreNoToolsForOthers) {
  auto app = add("Shop");
  const fs::path made = dir_.path() / "made.velmodb";
  const fs::path loose = dir_.path() / "loose.velmodb";
  ASSERT_TRUE(vc::appfile::create(loose, "Loose"));
  // Both argument sets also name the served Shop, so that a call has a log to be written to;
  // without it the empty log below would show little.
  const Value create = args({{"file", made.string()}, {"name", "Made"}, {"app", app.id}});
  const Value register_ = args({{"file", loose.string()}, {"app", app.id}});
  serve(app.id);
  for (Who who : {Who::Agent, Who::Assistant}) {
    EXPECT_FALSE(call("new_app", create, who));
    EXPECT_FALSE(call("add_app", register_, who));
    EXPECT_FALSE(call("mcp_command", args({{"app", app.id}}), who));
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(apps_->views().size(), 1u);
  EXPECT_TRUE(call_log(app.id).empty());

  // The arguments are those refused above, so the caller alone makes the difference.
  auto added = outcome("add_app", register_, Who::Command);
  EXPECT_FALSE(added.failed);
  EXPECT_EQ(added.value["app"]["name"], "Loose");
  auto created = outcome("new_app", create, Who::Command);
  EXPECT_FALSE(created.failed) << vc::json::dump(created.value);
  EXPECT_EQ(created.value["app"]["name"], "Made");
  EXPECT_TRUE(fs::is_regular_file(made));
  EXPECT_EQ(apps_->views().size(), 3u);
  // Both named the served app as well: the command-line tool's calls are in its log.
  auto log = call_log(app.id);
  ASSERT_EQ(log.size(), 2u);
  // call_log() gives the newest first, so the later new_app stands at 0.
  EXPECT_EQ(log[0]["message"], "the velmocli command called new_app");
  EXPECT_EQ(log[1]["message"], "the velmocli command called add_app");
}

TEST_F(DispatchTest, AppIsAStringNamingARegisteredApp) {
  auto app = add("Shop");
  const std::string required = "app is required, as a string";
  struct Case {
    const char* label;
    Value arguments;
    std::string refusal;
  };
  // Arguments that are no object count as having no app. An empty string is still a string, so it
  // passes that check and fails at the lookup. The last row shows quote, backslash and newline
  // escaped in the answer.
  const std::vector<Case> cases = {
      {"an array", Value::array({app.id}), required},
      {"a string", Value(app.id), required},
      {"null", Value(), required},
      {"no app", Value::object(), required},
      {"a number", args({{"app", 42}}), required},
      {"app null", args({{"app", nullptr}}), required},
      {"app true", args({{"app", true}}), required},
      {"app an object", args({{"app", args({{"id", app.id}})}}), required},
      {"app empty", args({{"app", ""}}), "no app \"\"" + no_app_tail},
      {"another case", args({{"app", "SHOP"}}), "no app \"SHOP\"" + no_app_tail},
      {"quotes", args({{"app", "a\"b\\c\n"}}), "no app \"a\\\"b\\\\c\\n\"" + no_app_tail},
  };
  for (const auto& c : cases) {
    for (const char* tool : {"app_url", "recent_errors", "list_roles", "get_run", "check_app"}) {
      Value a = c.arguments;
      // get_run reads its run id first.
      if (std::string(tool) == "get_run" && a.is_object()) a["runId"] = "r1";
      // Without an object there is nowhere to put a run id, so get_run would not get as far as the
      // app.
      if (std::string(tool) == "get_run" && !a.is_object()) continue;
      EXPECT_EQ(refusal(tool, a), c.refusal) << c.label << ", " << tool;
    }
  }
  EXPECT_TRUE(apps_->served_ids().empty());
}

TEST_F(DispatchTest, AnIdWinsOverAnotherAppsFile) {
  auto other = add("Other");
  // An app whose id is the text of the other app's file.
  const fs::path path = dir_.path() / "first.velmodb";
  ASSERT_TRUE(vc::appfile::create(path, "First"));
  // Registers First under an id equal to the path of Other's file, so that one string fits both
  // apps.
  auto first = apps_->registry()->add_as(path, other.path.string());
  ASSERT_TRUE(first) << first.error();
  auto url = outcome("app_url", args({{"app", other.path.string()}}));
  ASSERT_FALSE(url.failed) << vc::json::dump(url.value);
  // The served id is that string, which is First's id; Other, found by its file, would have been
  // served under its own id.
  EXPECT_EQ(apps_->served_ids(), std::vector<std::string>{other.path.string()});
  EXPECT_EQ(url.value["url"], serve(first->id).url);
}

TEST_F(DispatchTest, APathIsMadeCanonical) {
  auto app = add("Shop");
  const fs::path relative = fs::relative(app.path, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  // For /t/x/shop.velmodb this gives /t/x/./../x/shop.velmodb, the same file by a detour.
  const fs::path dotted =
      app.path.parent_path() / "." / ".." / app.path.parent_path().filename() / app.path.filename();
  const fs::path link = dir_.path() / "link.velmodb";
  fs::create_symlink(app.path, link);
  for (const fs::path& p : {relative, dotted, link}) {
    auto url = outcome("app_url", args({{"app", p.string()}}));
    EXPECT_FALSE(url.failed) << p << ": " << vc::json::dump(url.value);
  }
  // Three spellings lead to one served app, which is checked before call_log() asks for it to run.
  EXPECT_EQ(apps_->served_ids(), std::vector<std::string>{app.id});
  // Logged as when named by its id.
  auto log = call_log(app.id);
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(DispatchTest, AnUnregisteredFileIsCheckedButNotServed) {
  add("Shop");
  const fs::path loose = dir_.path() / "loose.velmodb";
  ASSERT_TRUE(vc::appfile::create(loose, "Loose"));
  const Value a = args({{"app", loose.string()}});
  const std::string unknown = "no app " + vc::text::quoted(loose.string()) + no_app_tail;
  for (const char* tool : {"app_url", "recent_errors", "list_roles", "search_logs"}) {
    EXPECT_EQ(refusal(tool, a), unknown) << tool;
  }
  // check_app reads a file that isn't registered, and the checks after it show that it neither
  // registers nor serves it.
  auto checked = outcome("check_app", a);
  EXPECT_FALSE(checked.failed) << vc::json::dump(checked.value);
  EXPECT_EQ(checked.value, parsed(R"({"problems": [], "errors": 0, "warnings": 0})"));
  EXPECT_TRUE(apps_->served_ids().empty());
  EXPECT_EQ(apps_->views().size(), 1u);
}

TEST_F(DispatchTest, ADeletedFileIsNotFound) {
  auto app = add("Shop");
  fs::remove(app.path);
  const std::string gone = "File not found: " + app.path.string();
  // The id is still registered, so the lookup succeeds and the refusal comes from the missing
  // file, named by its path.
  EXPECT_EQ(refusal("app_url", args({{"app", app.id}})), gone);
  EXPECT_EQ(refusal("check_app", args({{"app", app.id}})), gone);
  EXPECT_TRUE(apps_->served_ids().empty());
}

TEST_F(DispatchTest, AFailedOutcomeIsTheSameWhoeverCalls) {
  auto app = add("Shop");
  const Value a = args({{"app", app.id}, {"runId", "nope"}});
  auto agent = outcome("get_run", a, Who::Agent);
  EXPECT_EQ(outcome("get_run", a, Who::Command), agent);
  EXPECT_EQ(outcome("get_run", a, Who::Assistant), agent);
  EXPECT_EQ(agent.value, args({{"error", "no such run in the logs: they keep 30 days"}}));
  EXPECT_TRUE(agent.failed);
}

}  // namespace
}  // namespace api::mcp::testing
