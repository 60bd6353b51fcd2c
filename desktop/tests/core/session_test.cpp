// The session of open app windows: what `session.json` lists and how a
// damaged one reads, the list kept as windows open and go (not while
// quitting), the restore at start with the ids that fail, and an app's
// window made again.

#include "desktop/apps/session.hpp"

#include <sys/stat.h>

#include "desktop/windows.hpp"
#include "desktop_fixture.hpp"

namespace desktop::testing {
namespace {

TEST(SessionIds, KeepsAppWindowsButTheOneExcepted) {
  const std::vector<std::string> labels = {"main", "app-a", "settings", "app-", "app-b", "ap"};
  // The id is what follows "app-". The bare label "app-" therefore gives an empty id, which is
  // kept, while "ap" is too short to match.
  EXPECT_EQ(session_ids(labels, std::nullopt), (std::vector<std::string>{"a", "", "b"}));
  // The exception is given as a whole label, not as an id.
  EXPECT_EQ(session_ids(labels, "app-a"), (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(session_ids({}, std::nullopt), std::vector<std::string>{});
}

class SessionTest : public DesktopTest {};

// One element of the wrong type empties the whole result: ["a",1] gives no ids, not just "a". A
// damaged file therefore reads like a missing one.
TEST_F(SessionTest, ReadsOnlyAnArrayOfStrings) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"[]", {}},
      {"[\"a\",\"b\"]", {"a", "b"}},
      {" [ \"a\" ]\n", {"a"}},
      {"{\"ids\":[\"a\"]}", {}},
      {"[\"a\",1]", {}},
      {"[\"a\",null]", {}},
      {"[\"a\"", {}},  // a write cut short
      {"", {}},
      {"\"a\"", {}},
  };
  for (const auto& c : cases) {
    // Each case starts without the file. Removing one that isn't there is not an error.
    fs::remove(data_ / "session.json");
    if (c.text) write_text(data_ / "session.json", *c.text);
    EXPECT_EQ(read_session(data_), c.ids) << c.text.value_or("<none>");
  }
}

TEST_F(SessionTest, ReadsNoFolderOrFifoAsASession) {
  fs::create_directories(data_ / "session.json");
  EXPECT_TRUE(read_session(data_).empty());
  fs::remove(data_ / "session.json");
  // A FIFO with no writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo((data_ / "session.json").c_str(), 0600), 0);
  EXPECT_TRUE(read_session(data_).empty());
}

TEST_F(SessionTest, WindowsOpeningAndGoingRewriteIt) {
  make_state();
  wire(shell_);
  shell_->start();
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  // The address is just handed to the window and no app is served for it: the list follows the
  // windows' labels, not their pages.
  ASSERT_TRUE(run(open_window(shell_, a, "Alpha", "http://127.0.0.1:9/")));
  EXPECT_EQ(session(), "[\"" + a + "\"]");
  ASSERT_TRUE(run(open_window(shell_, b, "Beta", "http://127.0.0.1:9/")));
  // The later window is added at the end, so the file keeps the order of opening.
  EXPECT_EQ(session(), "[\"" + a + "\",\"" + b + "\"]");
  shell_->user_close("app-" + a);
  EXPECT_EQ(session(), "[\"" + b + "\"]");
  // Quitting: the windows that go on the way out stay listed.
  desktop().quitting.store(true);
  shell_->user_close("app-" + b);
  EXPECT_EQ(session(), "[\"" + b + "\"]");
}

TEST_F(SessionTest, AWriteThatFailsIsSaidAndChangesNothingElse) {
  make_state();
  wire(shell_);
  shell_->start();
  // A folder where the file goes: the rename over it fails.
  fs::create_directories(data_ / "session.json" / "inside");
  ::testing::internal::CaptureStderr();
  // The window opens and the call succeeds although the list could not be saved: the failure goes
  // to stderr alone.
  auto opened = run(open_window(shell_, "x", "X", "http://127.0.0.1:9/"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_NE(err.find((data_ / "session.json").string() + ": "), std::string::npos) << err;
  EXPECT_TRUE(shell_->window("app-x"));
  // The folder inside keeps session.json from being empty, so the rename can't replace it, and the
  // failed write must not clear it away.
  EXPECT_TRUE(fs::is_directory(data_ / "session.json" / "inside"));
}

TEST_F(SessionTest, AppsOpenCountsOnlyAppWindows) {
  make_state();
  // The windows are opened and counted on the main thread. A failed ASSERT in here leaves the
  // lambda, not the test.
  shell_->on_main_wait([&] {
    EXPECT_FALSE(apps_open(*shell_, std::nullopt));
    ASSERT_TRUE(own_window(*shell_, "settings", "settings.html", 640, 640, "Settings"));
    EXPECT_FALSE(apps_open(*shell_, std::nullopt));
    ASSERT_TRUE(shell_->open(shell::WindowSpec::app("app-x", "http://127.0.0.1:9/", "X",
                                                    {1100, 760}, "x", "key")));
    EXPECT_TRUE(apps_open(*shell_, std::nullopt));
    // Leaving out the one open app window gives false. Leaving out app-y, which isn't open,
    // changes nothing.
    EXPECT_FALSE(apps_open(*shell_, "app-x"));
    EXPECT_TRUE(apps_open(*shell_, "app-y"));
  });
}

class RestoreTest : public DesktopTest {
 protected:
  void SetUp() override {
    make_state();
    wire(shell_);
    shell_->start();
  }
  // True as soon as one listed app opened, even if others failed, and false when none did.
  bool restore() { return run(restore_session(shell_)); }
};

TEST_F(RestoreTest, ReopensEveryListedApp) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  // Beta is listed first, the reverse of the order in which the apps were added, so the two orders
  // can be told apart in the result.
  write_text(data_ / "session.json", "[\"" + b + "\",\"" + a + "\"]");
  EXPECT_TRUE(restore());
  for (const auto& [id, name] : {std::pair{a, "Alpha"}, std::pair{b, "Beta"}}) {
    auto w = shell_->window("app-" + id);
    ASSERT_TRUE(w) << name;
    EXPECT_EQ(w->spec.title, name);
    // The port is not fixed, so just the start of the address is compared.
    EXPECT_TRUE(w->spec.url.starts_with("http://127.0.0.1:")) << w->spec.url;
    EXPECT_EQ(w->spec.studio_key, desktop().apps->studio_key());
    EXPECT_TRUE(desktop().apps->get(id)->opened);
  }
  // Written in the order of the windows, not of the old file.
  EXPECT_EQ(session(), "[\"" + b + "\",\"" + a + "\"]");
}

TEST_F(RestoreTest, SkipsWhatCantOpenAndDropsItOnceOneOpens) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string moved = listed_app("m.velmodb", "Moved");
  // The app stays listed while its file is gone from the recorded path.
  fs::rename(temp_->path() / "files" / "m.velmodb", temp_->path() / "files" / "elsewhere.velmodb");
  // A file that is no app file at all: its serving fails.
  const fs::path junk = temp_->path() / "files" / "broken.velmodb";
  write_text(junk, "not a database at all, not at all");
  // Adding accepts the file without noticing what is in it, so the failure comes when the restore
  // tries to serve it.
  auto added = run(desktop().apps->add(junk));
  ASSERT_TRUE(added) << added.error();
  const std::string broken = added->id;
  // The three that fail stand before the one that works, which shows that a failure doesn't end
  // the restore.
  write_text(data_ / "session.json",
             "[\"unknown\",\"" + moved + "\",\"" + broken + "\",\"" + a + "\"]");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(restore());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with(added->name + ": ")) << err;
  // One line in all: the broken file is reported, while the unknown id and the moved file are
  // passed over in silence.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", "app-" + a}));
  // Opening Alpha's window rewrote the list from the open windows, and the three failed ids went
  // with that.
  EXPECT_EQ(session(), "[\"" + a + "\"]");
}

TEST_F(RestoreTest, NothingOpenedLeavesTheFileAsItWas) {
  const std::string moved = listed_app("m.velmodb", "Moved");
  fs::remove(temp_->path() / "files" / "m.velmodb");
  const std::string text = "[\"unknown\",\"" + moved + "\"]";
  write_text(data_ / "session.json", text);
  EXPECT_FALSE(restore());
  // No window opened, so nothing rewrote the file, and its ids can be tried again at the next
  // start.
  EXPECT_EQ(session(), text);
}

TEST_F(RestoreTest, ReopenMakesTheWindowAgainWithoutTheStartScreen) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  // The made-up address marks the old window: a window with another address must be a new one.
  ASSERT_TRUE(run(open_window(shell_, a, "Alpha", "http://127.0.0.1:9/")));
  run(reopen(shell_, a));
  shell_->settle();
  auto w = shell_->window("app-" + a);
  ASSERT_TRUE(w);
  // Opened anew, on the server this time.
  EXPECT_NE(w->spec.url, "http://127.0.0.1:9/");
  // For a moment no app window is open, which must not bring up the start screen.
  EXPECT_FALSE(visible("main"));
  // The flag has to be cleared at the end, here and in the test below where there was no window to
  // make again.
  EXPECT_FALSE(desktop().reopening.load());
  EXPECT_EQ(session(), "[\"" + a + "\"]");
}

TEST_F(RestoreTest, ReopenOfAClosedWindowOpensNothing) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  // The app is listed but has no window, so there is nothing to make again, and that is not an
  // error to show.
  run(reopen(shell_, a));
  shell_->settle();
  EXPECT_FALSE(shell_->window("app-" + a));
  EXPECT_FALSE(desktop().reopening.load());
  EXPECT_TRUE(shell_->dialogs().empty());
}

}  // namespace
}  // namespace desktop::testing
