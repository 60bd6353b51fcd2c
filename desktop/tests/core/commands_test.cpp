// The page commands over the fake shell: at once and as a task, the
// decoding of arguments and its errors, names declined, and pages that are
// not the studio's refused whatever they ask.

#include "desktop/studio/page_commands.hpp"

#include "desktop/windows.hpp"
#include "desktop_fixture.hpp"
#include "velmo_core/json/reader.hpp"

namespace desktop::testing {
namespace {

using shell::Json;

// Tests ask for a command by window label and name through the fake shell, wait for its outcome,
// then check what it left behind: a flag in the desktop state, scripts sent to a window, open
// windows or control.json. The state must be managed and the handlers wired before the shell
// starts, and both windows are opened before a test body runs. The last two tests call
// commands::handle directly with a Reply of their own, so the shell's routing plays no part there.
class CommandsTest : public DesktopTest {
 protected:
  void SetUp() override {
    make_state();
    wire(shell_);
    shell_->start();
    shell_->on_main_wait([&] {
      ASSERT_TRUE(start_screen(*shell_));
      ASSERT_TRUE(settings(*shell_, std::nullopt));
    });
  }
  // The wait is bounded, so a command that never replies becomes a recorded failure and an error
  // outcome instead of a hung test.
  shell::Outcome invoke(const std::string& label, const std::string& name, Json args = nullptr) {
    auto future = shell_->invoke(label, name, std::move(args));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return velmo_core::err(std::string("no answer"));
    }
    return future.get();
  }
  // Reads the file rather than the state in memory, which shows that a change reached the disk. If
  // parsing fails, the failure is recorded and default settings are returned.
  api::control::Settings saved() {
    auto s = velmo_core::json::from_text<api::control::Settings>(text_of(data_ / "control.json"));
    EXPECT_TRUE(s);
    return s ? *s : api::control::Settings{};
  }
};

TEST_F(CommandsTest, SplashIsTrueOnceFromAnyWindow) {
  std::vector<Json> answers;
  // The flag is shared by all windows: the call from settings uses it up, so both calls from main
  // get false.
  for (const char* label : {"settings", "main", "main"}) {
    auto got = invoke(label, "splash");
    ASSERT_TRUE(got) << got.error();
    answers.push_back(*got);
  }
  EXPECT_EQ(answers, (std::vector<Json>{true, false, false}));
}

TEST_F(CommandsTest, NamesOutsideTheTableAreDeclined) {
  // Near misses in case, a trailing space or a trailing underscore show that names are matched
  // exactly.
  for (const char* name : {"Splash", "SPLASH", "splash ", "list_apps_", "", "claude_code_"}) {
    auto got = invoke("main", name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), FakeShell::unknown_command(name));
  }
  // Nothing was done on the way.
  EXPECT_FALSE(desktop().splash.load());
}

TEST_F(CommandsTest, OpenSettingsRunsAsATaskWithItsOptionalPart) {
  struct Case {
    Json args;
    bool ok;
    std::string hash;  // the last hash set, "" for none
  };
  // Null arguments, an empty object and a null part all mean no part, while an array is refused
  // even when empty.
  const Case cases[] = {
      {nullptr, true, ""},
      {Json::object(), true, ""},
      {{{"part", nullptr}}, true, ""},
      {{{"part", "updates"}}, true, "updates"},
      {{{"part", 7}}, false, ""},
      {Json::array(), false, ""},
  };
  for (const auto& c : cases) {
    // The shell is kept between rows, so scripts are counted against this starting number: the
    // "updates" row adds one, and the rows after it must add none.
    const auto before = shell_->scripts("settings").size();
    auto got = invoke("main", "open_settings", c.args);
    shell_->settle();
    EXPECT_EQ(got.ok(), c.ok) << c.args.dump();
    if (got) {
      EXPECT_EQ(*got, Json(nullptr));
    }
    auto scripts = shell_->scripts("settings");
    if (c.hash.empty()) {
      EXPECT_EQ(scripts.size(), before) << c.args.dump();
    } else {
      // Fatal, because back() below needs a script to be there.
      ASSERT_EQ(scripts.size(), before + 1);
      EXPECT_EQ(scripts.back().value, c.hash);
    }
  }
  EXPECT_EQ(invoke("main", "open_settings", {{"part", 7}}).error(),
            "open_settings: \"part\" is a string when given");
}

TEST_F(CommandsTest, CloseOwnClosesTheCallingWindowOnlyWhenItIsItsOwn) {
  // The command succeeds from main too, yet that window stays open.
  ASSERT_TRUE(invoke("main", "close_own"));
  shell_->settle();
  EXPECT_TRUE(shell_->window("main"));
  ASSERT_TRUE(invoke("settings", "close_own"));
  shell_->settle();
  EXPECT_FALSE(shell_->window("settings"));
}

TEST_F(CommandsTest, TheControlCommandsChangeTheSavedSettings) {
  const auto first = saved();
  ASSERT_TRUE(invoke("settings", "new_claude_code_token"));
  const auto second = saved();
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(second.token, desktop().control->settings().token);
  // Switched on first, so that the false read at the end can only come from the disconnect.
  ASSERT_TRUE(desktop().control->set_mcp(true));
  auto off = invoke("settings", "disconnect_claude_code");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Json(nullptr));
  EXPECT_FALSE(saved().mcp);
}

TEST_F(CommandsTest, OnlyStudioWindowsAreAnswered) {
  // The shell lets only a studio page's command through; the handler itself
  // still refuses every other window, known name or not.
  for (const char* name : {"splash", "new_claude_code_token", "no_such"}) {
    std::optional<shell::Outcome> got;
    shell::Reply reply([&](shell::Outcome o) { got = std::move(o); });
    // Even "no_such" is taken and answered here, whereas an unknown name from a studio window is
    // declined.
    const bool taken = commands::handle(shell_, {"app-x", name, nullptr}, reply);
    EXPECT_TRUE(taken) << name;
    ASSERT_TRUE(got) << name;
    ASSERT_FALSE(*got) << name;
    EXPECT_EQ(got->error(), "only the studio's own pages give the studio commands");
  }
  EXPECT_FALSE(desktop().splash.load());
}

TEST_F(CommandsTest, BeforeTheStateACommandIsAnsweredWithoutRunning) {
  // A second shell with no state managed, unlike the fixture's own.
  auto bare = std::make_shared<FakeShell>();
  std::optional<shell::Outcome> got;
  shell::Reply reply([&](shell::Outcome o) { got = std::move(o); });
  EXPECT_TRUE(commands::handle(bare, {"main", "splash", nullptr}, reply));
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), "the studio is still starting: try again in a moment");
}

}  // namespace
}  // namespace desktop::testing
