// The menu contexts and their refresh over the fake shell and real local
// apps: the recent order, what a window's context reads (its app's records,
// the start screen, Settings), and which bars a refresh builds.

#include "desktop/menu/refresh.hpp"

#include "core/desktop_fixture.hpp"
#include "desktop/events.hpp"
#include "desktop/windows.hpp"

namespace desktop::testing {
namespace {

using api::local::registry::AppView;

// An empty `opened` stands for an app never opened. The name is "N" plus the id, so "x" becomes
// "Nx" and a check can tell a name from an id.
AppView refresh_view(std::string id, std::optional<std::string> opened, bool found = true,
                     bool folder = false) {
  AppView v;
  v.id = id;
  v.name = "N" + id;
  v.found = found;
  v.folder = folder;
  v.opened = std::move(opened);
  return v;
}

// Joins the ids with single spaces so a whole order compares as one string; an empty list gives
// "".
std::string recent_ids(const std::vector<menu::Listed>& recent) {
  std::string out;
  for (const auto& r : recent) out += (out.empty() ? "" : " ") + r.id;
  return out;
}

TEST(MenuRecent, LatestFirstTiesInReverseRegistryOrderNeverOpenedLast) {
  struct Case {
    const char* name;
    std::vector<AppView> views;
    const char* recent;
  };
  const std::string t1 = "2026-01-01T10:00:00Z", t2 = "2026-01-01T10:00:01Z",
                    t3 = "2026-03-01T00:00:00Z";
  // Each case lists its views in registry order. In "same second" a, b and c share t1, so the
  // later registered comes first: "c b a". In the next case only b has a time and leads, and the
  // two without one follow in reverse order, c before a.
  const Case cases[] = {
      {"none", {}, ""},
      {"by time", {refresh_view("a", t1), refresh_view("b", t3), refresh_view("c", t2)}, "b c a"},
      {"same second",
       {refresh_view("a", t1), refresh_view("b", t1), refresh_view("c", t1)},
       "c b a"},
      {"never opened last, newest registered first",
       {refresh_view("a", std::nullopt), refresh_view("b", t1), refresh_view("c", std::nullopt)},
       "b c a"},
      {"folders and missing files left out",
       {refresh_view("a", t3, true, true), refresh_view("b", t1), refresh_view("c", t2, false),
        refresh_view("d", std::nullopt, false, true)},
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_ids(recent_apps(c.views)), c.recent) << c.name;
  // The cases above compare ids alone; this one checks that the name is carried along with the id.
  auto listed = recent_apps({refresh_view("x", t1)});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (menu::Listed{"x", "Nx"}));
}

// "main" must match whole, so "mainx" has no bar, while an app window is known by the prefix
// "app-" alone: the label "app-" with nothing after it still counts, and "app" without the hyphen
// does not.
TEST(MenuBarWindows, StartScreenAndAppWindowsOnly) {
  EXPECT_TRUE(has_menu_bar("main"));
  EXPECT_TRUE(has_menu_bar("app-abc"));
  EXPECT_TRUE(has_menu_bar("app-"));
  EXPECT_FALSE(has_menu_bar("settings"));
  EXPECT_FALSE(has_menu_bar("new-app"));
  EXPECT_FALSE(has_menu_bar("app"));
  EXPECT_FALSE(has_menu_bar("mainx"));
}

// Starts the shell once the state is made, so a test begins with the start screen present but
// hidden. The helpers find windows by label and wait for their work to finish, so counts can be
// read straight after a call.
class MenuRefreshTest : public DesktopTest {
 protected:
  MenuRefreshTest() {
    make_state();
    shell_->start();
  }
  void refresh() { run(refresh_task(shell_)); }
  // Windows may be touched on the shell's main thread only, hence the hop. The ASSERT leaves just
  // the lambda, so a failed open is reported but the test goes on.
  void open_app_window(const std::string& id) {
    shell_->on_main_wait([&] {
      auto spec =
          shell::WindowSpec::app(app_label(id), "http://127.0.0.1:9/", id, {100, 100}, id, "k");
      ASSERT_TRUE(shell_->open(spec));
    });
  }
  // Tells a missing window (-1) from an open one whose bar was never set (0).
  int bars(const std::string& label) {
    auto w = shell_->window(label);
    return w ? w->bars_set : -1;
  }
  // Joins the top-level labels in bar order. "(none)" covers both a missing window and a window
  // without a bar, while a bar with no menus would give "".
  std::string menus_of(const std::string& label) {
    auto w = shell_->window(label);
    if (!w || !w->menu_bar) return "(none)";
    std::string out;
    for (const auto& m : *w->menu_bar) out += (out.empty() ? "" : " ") + m.item.label;
    return out;
  }
  menu::Context context(const std::string& label) { return run(menu_context_for(shell_, label)); }
};

TEST_F(MenuRefreshTest, TwoRefreshesBuildEachBarOnce) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  // Shown before the first refresh because the start screen's visibility is part of an app
  // window's context; a change between the two refreshes would rightly rebuild the bar.
  shell_->on_main_wait([&] { ASSERT_TRUE(shell_->show("main")); });
  open_app_window(a);
  shell_->settle();
  refresh();
  refresh();
  EXPECT_EQ(bars("main"), 1);
  EXPECT_EQ(bars(app_label(a)), 1);
  EXPECT_EQ(shell_->bars_set(), 2);
  // A change of focus changes no context.
  shell_->user_focus("main");
  shell_->settle();
  // The entries are counted too, since the count of bars set would not show a refresh that builds
  // a menu and then drops it.
  const std::size_t made = shell_->menu_entries_made();
  refresh();
  EXPECT_EQ(shell_->bars_set(), 2);
  EXPECT_EQ(shell_->menu_entries_made(), made);
  EXPECT_EQ(menus_of(app_label(a)), "File Edit App Layout Deploy Agent Account Window Help");
  EXPECT_EQ(menus_of("main"), "File Account Help");
}

// The list of open apps belongs to every app window's context, so opening b changes what a's menus
// are built from: a's bar is set a second time while b's is set once.
TEST_F(MenuRefreshTest, ASecondAppWindowRebuildsTheFirstOnesBar) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  open_app_window(a);
  refresh();
  ASSERT_EQ(bars(app_label(a)), 1);
  open_app_window(b);
  refresh();
  EXPECT_EQ(bars(app_label(a)), 2);
  EXPECT_EQ(bars(app_label(b)), 1);
  auto c = context(app_label(a));
  ASSERT_EQ(c.open.size(), 2u);
  EXPECT_EQ(c.open[0].id, a);
  EXPECT_EQ(c.open[1].id, b);
}

TEST_F(MenuRefreshTest, SigningInRebuildsEveryBar) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  refresh();
  // Setting the flag changes no bar by itself; the next refresh sees that the context differs. On,
  // then off again, takes the start screen's count from 1 to 2 to 3.
  desktop().signed_in = true;
  refresh();
  EXPECT_EQ(bars("main"), 2);
  EXPECT_EQ(bars(app_label(a)), 2);
  auto w = shell_->window("main");
  ASSERT_TRUE(w && w->menu_bar);
  // The start screen's bar is File, Account, Help, so Account sits at index 1; the label is
  // asserted before its entries are read.
  const auto& account = (*w->menu_bar)[1];
  ASSERT_EQ(account.item.label, "Account");
  ASSERT_EQ(account.entries.size(), 3u);
  EXPECT_EQ(account.entries[0].item.label, "Signed in to Velmo Console");
  desktop().signed_in = false;
  refresh();
  EXPECT_EQ(bars("main"), 3);
}

// Removing the app from the registry leaves its window open. The context then finds no app for the
// label, and the second bar has the same menus as the start screen's.
TEST_F(MenuRefreshTest, ARemovedAppsWindowGetsTheStartScreensShape) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  refresh();
  auto removed = run(desktop().apps->remove(a));
  ASSERT_TRUE(removed);
  refresh();
  EXPECT_EQ(bars(app_label(a)), 2);
  EXPECT_EQ(menus_of(app_label(a)), "File Account Help");
}

TEST_F(MenuRefreshTest, AFailedBarIsSaidOnceAndTriedAgain) {
  ::testing::internal::CaptureStderr();
  // The failure is used up by the first refresh. Nothing in the context changes before the second,
  // so the bar can only appear there if the failed attempt was not remembered as built.
  shell_->fail_menu_bar("no bar today");
  refresh();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "menus: no bar today\n");
  EXPECT_EQ(bars("main"), 0);
  refresh();
  EXPECT_EQ(bars("main"), 1);
}

// At a normal exit the windows are destroyed after the loop has ended, each
// asking for a refresh: those say nothing. The loop's end without a quit
// still stops the refresh with the shell's words.
TEST_F(MenuRefreshTest, ARefreshAfterTheLoopEndedIsQuietOnlyWhenQuitting) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  refresh();
  shell_->terminate();
  // Run with block_on directly so that the error comes back as a value to compare.
  auto unasked = vc::runtime::block_on(vc::runtime::shared(), refresh_task(shell_));
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().text, "the window shell has stopped");
  // What the run handler does when the shell is asked to quit.
  on_run_event(shell_, shell::RunEvent::exit_requested);
  // The loop has ended for both refreshes; this flag is what differs between the one that fails
  // and the one that succeeds quietly.
  ASSERT_TRUE(desktop().quitting.load());
  auto asked = vc::runtime::block_on(vc::runtime::shared(), refresh_task(shell_));
  EXPECT_TRUE(asked) << asked.error().text;
}

TEST_F(MenuRefreshTest, AWindowMadeAgainGetsAFreshBar) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  refresh();
  shell_->user_close(app_label(a));
  // The close is carried out after the call returns, so without settling the refresh could still
  // find the old window.
  shell_->settle();
  refresh();
  // The start screen's Close all apps follows.
  EXPECT_EQ(bars("main"), 2);
  open_app_window(a);
  refresh();
  // The new window has the label and context of the closed one. If the old bar's record outlived
  // its window, the refresh would take the bar as built and leave the new window without one.
  EXPECT_EQ(bars(app_label(a)), 1);
  EXPECT_EQ(menus_of(app_label(a)), "File Edit App Layout Deploy Agent Account Window Help");
}

TEST_F(MenuRefreshTest, WhatAnAppWindowsContextReads) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  auto c = context(app_label(a));
  ASSERT_TRUE(c.app);
  EXPECT_EQ(c.app->id, a);
  EXPECT_EQ(c.app->name, "Alpha");
  EXPECT_TRUE(c.app->window && c.app->found);
  EXPECT_FALSE(c.app->folder || c.app->trying || c.app->published);
  // No panel file: the panel is shown.
  EXPECT_TRUE(c.app->panel);
  // The panel and cloud records are read from the app's data folder each time a context is made,
  // so rewriting a file shows in the next context without a refresh.
  const fs::path folder = desktop().apps->data_dir(a);
  write_text(folder / "panel.json", R"({"open":false})");
  write_text(folder / "cloud.json", R"({"app":"c1","url":"https://x.example"})");
  c = context(app_label(a));
  EXPECT_FALSE(c.app->panel);
  EXPECT_TRUE(c.app->published);
  // Anything but a boolean "open" reads as shown; a folder as no record.
  for (const char* odd : {R"({"open":"no"})", "[false]", "not json", ""}) {
    write_text(folder / "panel.json", odd);
    EXPECT_TRUE(context(app_label(a)).app->panel) << odd;
  }
  // The file has to go first, as a folder can't be made where a file of that name stands.
  fs::remove(folder / "cloud.json");
  fs::create_directories(folder / "cloud.json");
  EXPECT_FALSE(context(app_label(a)).app->published);
  // The start screen is hidden at launch: no start entry. Shown, it is.
  EXPECT_FALSE(c.start);
  shell_->on_main_wait([&] { ASSERT_TRUE(shell_->show("main")); });
  // `start` has three states: empty while the start screen is hidden, false when it is shown but
  // the context is another window's, and true for its own. `settings` follows the same pattern,
  // empty until that window is open.
  EXPECT_EQ(context(app_label(a)).start, std::optional<bool>(false));
  EXPECT_EQ(context("main").start, std::optional<bool>(true));
  EXPECT_FALSE(context("main").settings);
  shell_->on_main_wait([&] { ASSERT_TRUE(settings(*shell_, std::nullopt)); });
  EXPECT_EQ(context(app_label(a)).settings, std::optional<bool>(false));
  EXPECT_EQ(context("settings").settings, std::optional<bool>(true));
  EXPECT_FALSE(context("settings").app);
}

TEST_F(MenuRefreshTest, LabelsWithoutAListedApp) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  // The last two labels hold a listed id but have the wrong case or lack the hyphen, so they name
  // no app. The recent list does not depend on the label and still has its one entry.
  for (const std::string& label :
       std::vector<std::string>{"app-", "app-nope", "main", "new-app", "App-" + a, "app" + a}) {
    auto c = context(label);
    EXPECT_FALSE(c.app) << label;
    ASSERT_EQ(c.recent.size(), 1u) << label;
  }
}

TEST_F(MenuRefreshTest, AMissingFileIsNotRecentButItsWindowIsListed) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  // Only the file goes; the registry keeps its record. So b still has an app in its context, with
  // `found` false, and drops out of the recent list alone.
  fs::remove(temp_->path() / "files" / "b.velmodb");
  open_app_window(b);
  auto c = context(app_label(b));
  ASSERT_TRUE(c.app);
  EXPECT_FALSE(c.app->found);
  ASSERT_EQ(c.recent.size(), 1u);
  EXPECT_EQ(c.recent[0].id, a);
  ASSERT_EQ(c.open.size(), 1u);
  EXPECT_EQ(c.open[0].id, b);
}

}  // namespace
}  // namespace desktop::testing
