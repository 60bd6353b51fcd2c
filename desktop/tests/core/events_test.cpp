// The window and run events over the fake shell: what counts as an app
// window, the focused label, and the closing rules (the start screen back
// after the last app window, a quit from "main" only when no app window is
// left, a quit or a reopening that keeps the session and the start screen
// away).

#include "desktop/events.hpp"

#include "desktop/apps/session.hpp"
#include "desktop/windows.hpp"
#include "desktop_fixture.hpp"

namespace desktop::testing {
namespace {

using shell::WindowEvent;

TEST(AppLabel, CountsOnlyLabelsBeginningWithApp) {
  struct Case {
    std::string label;
    bool app;
  };
  const Case cases[] = {
      {"app-", true},       {"app-abc", true}, {"app", false},     {"ap", false},
      {"", false},          {"main", false},   {"settings", false}, {"new-app", false},
      {"xapp-1", false},    {"App-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_label(c.label), c.app) << c.label;
}

class EventsTest : public DesktopTest {
 protected:
  void SetUp() override {
    make_state();
    wire(shell_);
    shell_->start();  // "main" made hidden, as at launch; the set-up found the state made
    a_ = listed_app("a.velmodb", "Alpha");
    b_ = listed_app("b.velmodb", "Beta");
  }
  void open(const std::string& id) {
    auto opened = run(open_window(shell_, id, id, "http://127.0.0.1:9/"));
    ASSERT_TRUE(opened) << opened.error();
  }
  std::string a_, b_;
};

TEST_F(EventsTest, FocusIsKeptUntilThatWindowGoes) {
  // A third window stays open, so that no start screen comes to take the
  // focus once the focused one has gone.
  const std::string c = listed_app("c.velmodb", "Gamma");
  open(a_);
  open(b_);
  open(c);
  shell_->user_focus("app-" + a_);
  shell_->settle();  // the focus events come on the loop after
  EXPECT_EQ(*desktop().focused.lock(), "app-" + a_);
  // Losing the focus (to nothing) keeps the label.
  shell_->user_minimise("app-" + a_);
  shell_->settle();
  EXPECT_EQ(*desktop().focused.lock(), "app-" + a_);
  // Another window destroyed leaves it.
  shell_->user_close("app-" + b_);
  shell_->settle();
  EXPECT_EQ(*desktop().focused.lock(), "app-" + a_);
  shell_->user_close("app-" + a_);
  shell_->settle();
  EXPECT_EQ(*desktop().focused.lock(), std::nullopt);
  EXPECT_FALSE(visible("main"));
}

TEST_F(EventsTest, ClosingOneOfTwoAppWindowsKeepsTheOtherAndNoStartScreen) {
  open(a_);
  open(b_);
  EXPECT_FALSE(visible("main"));
  shell_->user_close("app-" + a_);
  shell_->settle();
  EXPECT_EQ(session(), "[\"" + b_ + "\"]");
  EXPECT_FALSE(visible("main"));
  EXPECT_FALSE(shell_->quit_status());
}

TEST_F(EventsTest, ClosingTheLastAppWindowBringsTheStartScreenBack) {
  open(a_);
  EXPECT_FALSE(visible("main"));
  shell_->user_close("app-" + a_);
  EXPECT_TRUE(eventually([&] { return visible("main"); }));
  EXPECT_EQ(session(), "[]");
  EXPECT_FALSE(shell_->quit_status());
}

TEST_F(EventsTest, ClosingMainQuitsOnlyWithoutAppWindows) {
  struct Case {
    std::vector<std::string> open;  // studio windows beside it, or "app"
    bool quits;
  };
  // Only app windows keep the program: "settings" and "new-app" don't.
  const Case cases[] = {{{}, true}, {{"settings"}, true}, {{"settings", "new-app"}, true},
                        {{"app"}, false}};
  for (const auto& c : cases) {
    auto shell = std::make_shared<FakeShell>();
    shell->manage(state_of(*shell_));
    wire(shell);
    shell->on_main_wait([&] {
      auto started = start_screen(*shell);
      ASSERT_TRUE(started) << started.error();
      for (const auto& label : c.open) {
        if (label == "app") {
          ASSERT_TRUE(shell->open(shell::WindowSpec::app("app-" + a_, "http://127.0.0.1:9/",
                                                         "Alpha", {1100, 760}, a_, "key")));
        } else {
          ASSERT_TRUE(own_window(*shell, label, label + ".html", 480, 420, label));
        }
      }
    });
    shell->user_close("main");
    shell->settle();
    EXPECT_EQ(shell->quit_status(), c.quits ? std::optional<int>(0) : std::nullopt)
        << ::testing::PrintToString(c.open);
  }
}

TEST_F(EventsTest, AQuitKeepsTheSessionOfTheWindowsThatWereOpen) {
  open(a_);
  open(b_);
  const std::string before = session();
  ASSERT_EQ(before, "[\"" + a_ + "\",\"" + b_ + "\"]");
  shell_->terminate();
  EXPECT_TRUE(desktop().quitting.load());
  // The windows go after the exit request, as the loop's end takes them.
  shell_->on_main_wait([&] {
    on_window_event(shell_, "app-" + a_, WindowEvent::destroyed);
    on_window_event(shell_, "app-" + b_, WindowEvent::destroyed);
  });
  EXPECT_EQ(session(), before);
  EXPECT_FALSE(visible("main"));
}

TEST_F(EventsTest, AReopeningKeepsTheStartScreenAway) {
  open(a_);
  desktop().reopening.store(true);
  shell_->user_close("app-" + a_);
  shell_->settle();
  EXPECT_FALSE(visible("main"));
  // The session is written without it all the same; the new window puts it
  // back.
  EXPECT_EQ(session(), "[]");
}

TEST_F(EventsTest, EventsBeforeTheStateExistAreIgnored) {
  auto shell = std::make_shared<FakeShell>();
  wire(shell);
  shell->on_main_wait([&] {
    on_window_event(shell, "main", WindowEvent::close_requested);
    on_window_event(shell, "app-x", WindowEvent::destroyed);
    on_run_event(shell, shell::RunEvent::exit_requested);
  });
  EXPECT_FALSE(shell->quit_status());
}

}  // namespace
}  // namespace desktop::testing
