// The panel's folder, Settings, panel and update requests over the fake
// shell and real local apps: their arguments, answers and what follows.

#include "desktop/panel/account_requests.hpp"

#include "core/desktop_fixture.hpp"
#include "desktop/panel/ask.hpp"
#include "desktop/windows.hpp"

namespace desktop::testing {
namespace {

using Json = vc::json::Value;

// Starts the shell over a fresh state, so that a test can list apps and send panel requests as an
// app's page would. Requests are written as JSON text, which lets a test leave an argument out or
// give it the wrong type.
class AccountRequestsTest : public DesktopTest {
 protected:
  AccountRequestsTest() {
    make_state();
    shell_->start();
  }
  // The id is that of the app asking; for requests such as panel it decides whose data folder is
  // written.
  panel::Answer ask(const std::string& id, const char* request) {
    return run(panel::ask(shell_, id, Json::parse(request)));
  }
};

TEST_F(AccountRequestsTest, TheRequestsArgumentsAndAnswers) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  struct Case {
    const char* request;
    std::optional<std::string> fails;  // none: answers null
  };
  // An index must be a whole number from 0 up. A fraction, a string, a negative number and a
  // missing index get the same sentence, so none is rounded or converted into some other folder's
  // place.
  const Case cases[] = {
      {R"({"command":"revokeFolder","index":1.5})", "the folder's place in the list"},
      {R"({"command":"revokeFolder","index":"0"})", "the folder's place in the list"},
      {R"({"command":"revokeFolder","index":-1})", "the folder's place in the list"},
      {R"({"command":"revokeFolder"})", "the folder's place in the list"},
      // No window of the app: the update's events go nowhere.
      {R"({"command":"installUpdate"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = ask(a, c.request);
    if (c.fails) {
      ASSERT_FALSE(answer) << c.request;
      EXPECT_EQ(answer.error(), *c.fails) << c.request;
    } else {
      ASSERT_TRUE(answer) << c.request << ": " << answer.error();
      EXPECT_TRUE(answer->is_null()) << c.request;
    }
  }
  // A newly listed app has no folders, and that answer is an empty list, not null.
  auto folders = ask(a, R"({"command":"folders"})");
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(folders->dump(), "[]");
}

TEST_F(AccountRequestsTest, ThePanelSwitchIsKeptAndTheMenusFollow) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  // The menu bar belongs to a window, so the app needs one open before its entry can be read.
  auto opened = run(open_window(shell_, a, "Alpha", "http://127.0.0.1:9/"));
  ASSERT_TRUE(opened) << opened.error();
  // Finds the entry by its id and returns its label, as the label is what changes. A missing
  // window, bar or entry gives "", so the polling below goes on trying.
  auto panel_entry = [&]() -> std::string {
    auto w = shell_->window(app_label(a));
    if (!w || !w->menu_bar) return "";
    for (const auto& m : *w->menu_bar) {
      if (m.item.label != "Window") continue;
      for (const auto& e : m.entries) {
        if (e.item.id == "window.panel") return e.item.label;
      }
    }
    return "";
  };
  // The menus are rebuilt apart from the request, hence the polling. With no panel.json written
  // yet the panel counts as open, so the entry offers to hide it.
  ASSERT_TRUE(eventually([&] { return panel_entry() == "Hide the panel"; }));
  auto answer = ask(a, R"({"command":"panel","open":false})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(text_of(desktop().apps->data_dir(a) / "panel.json"), R"({"open":false})");
  EXPECT_TRUE(eventually([&] { return panel_entry() == "Show the panel"; }));
  // Anything but true is false.
  ASSERT_TRUE(ask(a, R"({"command":"panel","open":true})"));
  EXPECT_EQ(text_of(desktop().apps->data_dir(a) / "panel.json"), R"({"open":true})");
  // The string "yes" isn't converted: it is stored as false, over the true written just before.
  ASSERT_TRUE(ask(a, R"({"command":"panel","open":"yes"})"));
  EXPECT_EQ(text_of(desktop().apps->data_dir(a) / "panel.json"), R"({"open":false})");
  // The app's own request reads it back.
  ASSERT_TRUE(ask(a, R"({"command":"panel","open":true})"));
  auto state = ask(a, R"({"command":"app"})");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["panel"], true);
}

TEST_F(AccountRequestsTest, SettingsOpensAtThePartAsked) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  // The part becomes the fragment of the page's address; without a part, as further down, there is
  // no "#" at all.
  ASSERT_TRUE(ask(a, R"({"command":"settings","part":"updates"})"));
  shell_->settle();
  ASSERT_TRUE(shell_->window("settings"));
  EXPECT_EQ(shell_->window("settings")->spec.page, "settings.html#updates");
  // Closed before the second request, so the page checked next belongs to a window opened by that
  // request.
  shell_->on_main_wait([&] { ASSERT_TRUE(shell_->close("settings")); });
  shell_->settle();
  ASSERT_TRUE(ask(a, R"({"command":"settings"})"));
  shell_->settle();
  ASSERT_TRUE(shell_->window("settings"));
  EXPECT_EQ(shell_->window("settings")->spec.page, "settings.html");
}

TEST_F(AccountRequestsTest, AnUpdateThatFailsIsToldToTheAskingWindow) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  auto opened = run(open_window(shell_, a, "Alpha", "http://127.0.0.1:9/"));
  ASSERT_TRUE(opened) << opened.error();
  // The request answers null although the update can't be installed. The failure comes later, as
  // an event to the app's window, so both have to be checked.
  auto answer = ask(a, R"({"command":"installUpdate"})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : shell_->events(app_label(a))) {
      if (e.is_object() && e.contains("updateFailed")) return true;
    }
    return false;
  }));
  // The polling above stops at the first updateFailed event; this pass compares the text of those
  // that have arrived.
  for (const auto& e : shell_->events(app_label(a))) {
    if (e.is_object() && e.contains("updateFailed")) {
      EXPECT_EQ(e.dump(), R"({"updateFailed":"no update to install"})");
    }
  }
}

}  // namespace
}  // namespace desktop::testing
