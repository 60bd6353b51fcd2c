// The assistant's toolboxes over a desktop that records what it is asked:
// new apps in the apps folder and their file names, handing a request to an
// app's window, closing one, and the one-app toolbox that keeps every call
// on its app.

#include "api/mcp/toolboxes.hpp"
#include "api/mcp/arguments.hpp"
#include "api/mcp/catalogue.hpp"
#include "mcp_fixture.hpp"

namespace api::mcp::testing {
namespace {

// Follows the quoted app in the refusal, as in: no app "nope", then this text.
const std::string no_app_tail =
    ": give an app's id or file, and open the file in the desktop app first";

// Each call through all() or one() builds a new toolbox over the fixture's context, so nothing is
// kept in the toolbox between calls. What lasts through a test is the state of apps_ and the
// record in desktop_, and the tests read both to see what a call really did.
class ToolboxesTest : public McpTest {
 protected:
  Outcome all(const std::string& name, Value arguments) {
    return run(AllApps(context()).call(name, std::move(arguments)));
  }
  Outcome one(const std::string& id, const std::string& name, Value arguments) {
    return run(AppTools(id, context()).call(name, std::move(arguments)));
  }
  static Value error(const std::string& message) { return args({{"error", message}}); }
  // Makes an app through create_app and gives its view.
  Value created(const std::string& name) {
    auto got = all("create_app", args({{"name", name}}));
    // ASSERT_FALSE can't be used in a function that returns a value, so a failure is noted here
    // and the caller goes on.
    EXPECT_FALSE(got.failed) << name << ": " << vc::json::dump(got.value);
    return got.value["app"];
  }
  // Gives the path without making the folder, so a test can tell whether a tool made it.
  fs::path documents() const { return dir_.path() / "Documents"; }
};

// Characters a file name may not hold become one hyphen each, spaces and dots at both ends go, a
// name with nothing left becomes "My app", and the result is cut to 80 characters. So "  Q3:
// sales/leads?  " loses its outer spaces and has its colon, slash and question mark replaced,
// giving "Q3- sales-leads-".
TEST(FileName, FollowsTheRule) {
  // 79 letters, a space and 20 letters make 100 characters, with the space as the 80th. The cut
  // keeps it, which shows that the ends aren't trimmed again after cutting.
  const std::string hundred = std::string(79, 'a') + " " + std::string(20, 'b');
  // Some literals are split because a hex escape takes in every hex digit after it: "\x1f"
  // followed directly by "c" would be read as one escape. The explicit length 6 keeps the bytes
  // after the NUL, where a plain literal would end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Gift list", "Gift list"},
      {"  Q3: sales/leads?  ", "Q3- sales-leads-"},
      {"a\\b*c\"d<e>f|g", "a-b-c-d-e-f-g"},
      {"...", "My app"},
      {"   ", "My app"},
      {"", "My app"},
      {"Report.  ", "Report"},
      {". .x. .", "x"},
      {"\xe2\x80\x83"
       "Caf\xc3\xa9"
       "\xe3\x80\x80",
       "Caf\xc3\xa9"},  // em space, ideographic space
      {std::string("a\0b\x1f"
                   "c\x7f",
                   6),
       "a-b-c-"},
      {"x\xc2\x85y\xc2\xa0z", "x-y\xc2\xa0z"},  // U+0085 is a control; U+00A0 stays inside
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {hundred, std::string(79, 'a') + " "},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& [name, want] : cases) {
    // The message passes through valid_or_replaced first because one of the names isn't valid
    // UTF-8, and the dump is given only text that is.
    EXPECT_EQ(file_name(name), want) << vc::json::dump(Value(vc::text::valid_or_replaced(name)));
  }
  // Characters, not bytes: 100 two-byte letters give 80 of them.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(vc::text::code_points(file_name(accents)), 80u);
  EXPECT_EQ(file_name(accents).size(), 160u);
  // 0xC3 opens a two-byte letter, so ninety of them in a row hold no complete letter. The result
  // must be valid UTF-8 all the same.
  EXPECT_TRUE(vc::text::valid_utf8(file_name(std::string(90, '\xc3'))));
}

// The same name is given three times. The app's own name stays "Gift list" each time, with its
// outer white space gone, and only the file name counts up, starting at 2. The folder doesn't
// exist at first, so create_app has to make it.
TEST_F(ToolboxesTest, CreateAppCountsUpFreeNames) {
  desktop_->set_folder(documents());
  ASSERT_FALSE(fs::exists(documents()));
  for (const char* file : {"Gift list.velmodb", "Gift list 2.velmodb", "Gift list 3.velmodb"}) {
    Value view = created("  Gift list \n");
    EXPECT_EQ(view["name"], "Gift list");
    // canonical throws for a path that doesn't exist, so it has to come after created() has made
    // the folder.
    EXPECT_EQ(view["path"], (fs::canonical(documents()) / file).string());
    EXPECT_TRUE(fs::is_regular_file(documents() / file)) << file;
  }
  EXPECT_EQ(apps_->views().size(), 3u);
  // Something that isn't a file takes its name all the same.
  fs::create_directory(documents() / "Trip.velmodb");
  // This link leads nowhere, so a check that follows links would call the name free. With the
  // folder holding "Trip" and the link holding "Trip 2", the next free name is "Trip 3".
  fs::create_symlink(documents() / "nowhere", documents() / "Trip 2.velmodb");
  EXPECT_EQ(created("Trip")["path"], (fs::canonical(documents()) / "Trip 3.velmodb").string());
  // Nothing is written to any run log, and nothing is served.
  EXPECT_TRUE(apps_->served_ids().empty());
}

// The app keeps its name exactly as given while the file name follows the rule of file_name: "..."
// stays the app's name and its file is "My app.velmodb".
TEST_F(ToolboxesTest, CreateAppMakesFileNamesOfAnyName) {
  desktop_->set_folder(documents());
  struct Case {
    std::string name, file;
  };
  const std::string hundred = std::string(79, 'n') + " " + std::string(20, 'm');
  const std::vector<Case> cases = {
      {"a/b:c?d", "a-b-c-d.velmodb"},
      {"...", "My app.velmodb"},
      {hundred, std::string(79, 'n') + " .velmodb"},
  };
  for (const auto& c : cases) {
    Value view = created(c.name);
    EXPECT_EQ(view["name"], c.name);
    EXPECT_EQ(fs::path(view["path"].get<std::string>()).filename(), c.file) << c.name;
    // Looks the app up by id as well, so that the stored entry is checked and not just the view
    // create_app returned.
    auto entry = apps_->get(view["id"].get<std::string>());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, c.name);
  }
}

// The first three calls are made with no apps folder set, yet their answers are about the name: it
// is checked before the folder. A name of the wrong type and a missing one get the same answer,
// while a blank one gets its own.
TEST_F(ToolboxesTest, CreateAppRefusals) {
  EXPECT_EQ(all("create_app", args({{"name", 7}})).value, error("name is required, as a string"));
  EXPECT_EQ(all("create_app", Value()).value, error("name is required, as a string"));
  EXPECT_EQ(all("create_app", args({{"name", " \t\n"}})).value, error("an app needs a name"));
  // Without an apps folder.
  auto none = all("create_app", args({{"name", "Gift list"}}));
  EXPECT_EQ(none.value, error("apps can't be made here"));
  EXPECT_TRUE(none.failed);
  // A folder that can't be made: a file stands in its way.
  const fs::path blocked = dir_.path() / "blocked";
  std::ofstream(blocked) << "x";
  // "blocked" is a regular file, so no folder can be made under it. Only the start of the message
  // is compared, since the rest gives the cause.
  desktop_->set_folder(blocked / "apps");
  auto refused = all("create_app", args({{"name", "Gift list"}}));
  EXPECT_TRUE(refused.failed);
  EXPECT_TRUE(
      refused.value["error"].get<std::string>().starts_with((blocked / "apps").string() + ": "))
      << vc::json::dump(refused.value);
  // None of the refused calls may leave an app in the list.
  EXPECT_TRUE(apps_->views().empty());
  // Parents are made too.
  desktop_->set_folder(dir_.path() / "deep" / "er" / "apps");
  EXPECT_TRUE(created("Deep").is_object());
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "deep" / "er" / "apps" / "Deep.velmodb"));
}

TEST_F(ToolboxesTest, WorkOnAppChecksTheRequestFirst) {
  auto app = add("Shop");
  // Each of these has a second fault, an unknown app or none at all, and the blank request is
  // still what gets reported.
  for (const Value& a : {args({{"app", "nope"}, {"request", "   "}}), args({{"request", "\n"}})}) {
    EXPECT_EQ(all("work_on_app", a).value, error("say what the person wants"));
  }
  EXPECT_EQ(all("work_on_app", args({{"app", app.id}})).value,
            error("request is required, as a string"));
  EXPECT_EQ(all("work_on_app", args({{"app", "nope"}, {"request", "Add a field"}})).value,
            error("no app \"nope\"" + no_app_tail));
  // A refused request must neither reach the desktop nor start the app.
  EXPECT_TRUE(desktop_->asked().empty());
  EXPECT_TRUE(apps_->served_ids().empty());

  // The spaces and the line break around the request are gone by the time the desktop gets it, and
  // the answer gives the app's name although the call gave its id.
  auto handed = all("work_on_app", args({{"app", app.id}, {"request", "  Add a due date \n"}}));
  EXPECT_FALSE(handed.failed);
  EXPECT_EQ(vc::json::dump(handed.value), R"({"app":"Shop","handedOver":true})");
  auto asked = desktop_->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].what, "hand_over");
  EXPECT_EQ(asked[0].request, "Add a due date");
  EXPECT_EQ(asked[0].address, run(apps_->running(app.id))->url);
  // The studio tools leave the app's log alone.
  EXPECT_TRUE(call_log(app.id).empty());
  // The desktop's own message comes back unchanged as the tool's error.
  desktop_->fail_with("the window can't be opened");
  EXPECT_EQ(all("work_on_app", args({{"app", app.id}, {"request", "x"}})).value,
            error("the window can't be opened"));
}

// The call names the app by its file, and the desktop is asked with the id found for it. The app
// isn't served for this, unlike in work_on_app, which hands over an address.
TEST_F(ToolboxesTest, CloseAppWindowFindsTheAppWithoutServingIt) {
  auto app = add("Shop");
  auto closed = all("close_app_window", args({{"app", app.path.string()}}));
  EXPECT_FALSE(closed.failed);
  EXPECT_EQ(vc::json::dump(closed.value), R"({"app":"Shop","closed":true})");
  auto asked = desktop_->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].what, "close_window");
  EXPECT_EQ(asked[0].id, app.id);
  EXPECT_TRUE(apps_->served_ids().empty());
  EXPECT_EQ(all("close_app_window", args({{"app", 1}})).value,
            error("app is required, as a string"));
  EXPECT_EQ(all("close_app_window", args({{"app", "x"}})).value,
            error("no app \"x\"" + no_app_tail));
}

// A name that AllApps doesn't handle itself goes on to the common dispatch, which logs the call in
// the app's log. The log holds app_url alone, so the call to the unknown tool "x" left no entry
// although it named the app.
TEST_F(ToolboxesTest, AllAppsHandsEveryOtherNameToTheDispatch) {
  auto app = add("Shop");
  EXPECT_EQ(all("x", args({{"app", app.id}})), (Outcome{error("no tool \"x\""), true}));
  EXPECT_EQ(all("add_app", args({{"file", app.path.string()}})),
            (Outcome{error("no tool \"add_app\""), true}));
  auto url = all("app_url", args({{"app", app.id}}));
  EXPECT_FALSE(url.failed);
  auto log = call_log(app.id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["message"], "the built-in agent called app_url");
  EXPECT_FALSE(AllApps(context()).one_app());
  EXPECT_EQ(AllApps(context()).tools(), studio_tools());
}

// AppTools puts its own app's id in place of whatever "app" holds. The first call names Other, yet
// only Shop is served and only Shop's id reaches the desktop.
TEST_F(ToolboxesTest, AppToolsKeepsEveryCallOnItsApp) {
  auto app = add("Shop");
  auto other = add("Other");
  auto url = one(app.id, "app_url", args({{"app", other.id}, {"open", true}}));
  ASSERT_FALSE(url.failed) << vc::json::dump(url.value);
  EXPECT_EQ(apps_->served_ids(), std::vector<std::string>{app.id});
  EXPECT_EQ(desktop_->asked()[0].id, app.id);
  // "app" keeps its place; when missing it goes last.
  one(app.id, "recent_errors", parsed(R"({"app": "other", "limit": 3})"));
  one(app.id, "recent_errors", parsed(R"({"limit": 4})"));
  auto log = call_log(app.id);
  ASSERT_EQ(log.size(), 3u);
  // The log is read newest first: the call with limit 4 came last and is entry 0, the one with
  // limit 3 is entry 1. The logged arguments leave out "app".
  EXPECT_EQ(log[1]["details"]["arguments"], parsed(R"({"limit": 3})"));
  EXPECT_EQ(log[0]["details"]["arguments"], parsed(R"({"limit": 4})"));
  for (const auto& e : log)
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("the built-in agent"));
  // Arguments that are no object pass as they are.
  EXPECT_EQ(one(app.id, "app_url", Value::array({app.id})),
            (Outcome{error("app is required, as a string"), true}));
  // Null isn't taken as an empty object, so no id is filled in and the tool finds "app" missing.
  EXPECT_EQ(one(app.id, "list_roles", Value()),
            (Outcome{error("app is required, as a string"), true}));
}

TEST_F(ToolboxesTest, AppToolsKnowsNeitherTheStudioToolsNorTheOtherApps) {
  auto app = add("Shop");
  serve(app.id);
  // With a folder set, create_app would have a place to write to, so the missing folder below
  // shows that the call was refused before doing anything.
  desktop_->set_folder(documents());
  for (const char* name :
       {"create_app", "work_on_app", "close_app_window", "list_apps", "new_app", "add_app"}) {
    EXPECT_EQ(one(app.id, name, args({{"name", "New"}, {"request", "x"}, {"file", "y"}})),
              (Outcome{error("no tool " + vc::text::quoted(name)), true}))
        << name;
  }
  EXPECT_FALSE(fs::exists(documents()));
  EXPECT_EQ(apps_->views().size(), 1u);
  EXPECT_TRUE(desktop_->asked().empty());
  EXPECT_TRUE(call_log(app.id).empty());
  AppTools tools(app.id, context());
  EXPECT_TRUE(tools.one_app());
  // Kept in a variable because begin and end must come from the same array.
  Value catalogue = mcp::tools();
  EXPECT_EQ(tools.tools(), std::vector<Value>(catalogue.begin(), catalogue.end()));
}

TEST_F(ToolboxesTest, AServedAppsAssistantGetsTheToolboxOfItsApp) {
  auto app = add("Shop");
  // Held weakly here: the context holds the local apps.
  std::weak_ptr<const Context> weak = context();
  // A shared pointer in this lambda would close a ring from the context to the apps, to the lambda
  // and back to the context, and none of them would be freed.
  apps_->set_toolboxes([weak](const std::string& id) -> std::shared_ptr<agent::Toolbox> {
    return std::make_shared<AppTools>(id, weak.lock());
  });
  auto served = serve(app.id);
  ASSERT_TRUE(served.app->agent);
  auto tools = served.app->agent->toolbox();
  ASSERT_TRUE(tools);
  EXPECT_TRUE(tools->one_app());
  // The call names another app, and the answer still gives the served app's own address.
  auto url = run(tools->call("app_url", args({{"app", "another"}, {"open", true}})));
  EXPECT_EQ(url, (Outcome{args({{"url", served.url}, {"open", true}}), false}));
  ASSERT_EQ(desktop_->asked().size(), 1u);
  EXPECT_EQ(desktop_->asked()[0].id, app.id);
}

// Unlike create_app, new_app takes the whole path from its caller and uses it as it stands, here
// with a leading space, a colon and a space before the ending. Both the file and the name must be
// given, and a call that lacks either one makes no file.
TEST_F(ToolboxesTest, NewAppMakesTheFileAsGiven) {
  const fs::path file = dir_.path() / " odd: name .velmodb";
  EXPECT_EQ(refusal("new_app", args({{"file", file.string()}}), Who::Command),
            "name is required, as a string");
  EXPECT_EQ(refusal("new_app", args({{"name", "X"}}), Who::Command),
            "file is required, as a string");
  EXPECT_FALSE(fs::exists(file));
  // No file-name rule: the name keeps what a file name may not hold.
  auto made =
      outcome("new_app", args({{"file", file.string()}, {"name", "Odd: a/b?"}}), Who::Command);
  ASSERT_FALSE(made.failed) << vc::json::dump(made.value);
  EXPECT_EQ(made.value["app"]["name"], "Odd: a/b?");
  EXPECT_EQ(made.value["app"]["path"], fs::canonical(file).string());
  // The second call has the same path and another name: an existing file is refused, not opened or
  // replaced.
  auto again = refusal("new_app", args({{"file", file.string()}, {"name", "Odd"}}), Who::Command);
  EXPECT_NE(again.find("exists already"), std::string::npos) << again;
  EXPECT_EQ(view(*context(), "nope"), parsed(R"({"app": null})"));
}

}  // namespace
}  // namespace api::mcp::testing
