// The start over the fake shell and real local apps: the first start on a
// data folder not made yet, the files named on the command line, the
// control server's port kept or moved, a second desktop handing its files to
// the first, and a set-up that fails.

#include "desktop/startup/setup.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/apps/opening.hpp"
#include "desktop/apps/session.hpp"
#include "desktop/windows.hpp"
#include "desktop_fixture.hpp"
#include "velmo_core/json/reader.hpp"

namespace desktop::testing {
namespace {

// Eight arguments go in and three come out, in their own order. The extension is matched in any
// letter case, and only the last one counts, so d.velmodb.txt is dropped although it contains the
// right one.
TEST(AppFiles, KeepsOnlyAppFilesInTheirOrder) {
  std::vector<std::string> args = {"velmo-desktop", "a.velmodb", "--flag", "notes.txt",
                                   "B.VELMODB",     "noext",     "c.VelmoDB", "d.velmodb.txt"};
  // The pointers lead into the strings of args, so args must not change or go away before
  // app_files has run.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  auto kept = app_files(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(kept, (std::vector<fs::path>{"a.velmodb", "B.VELMODB", "c.VelmoDB"}));
}

TEST(PageAddress, DropsEveryLeadingSlash) {
  const std::string root = "http://127.0.0.1:7/";
  EXPECT_EQ(page_address(root, std::nullopt), root);
  EXPECT_EQ(page_address(root, "/__velmo/settings"), root + "__velmo/settings");
  EXPECT_EQ(page_address(root, "///x"), root + "x");
  EXPECT_EQ(page_address(root, "x/y"), root + "x/y");
}

// The helpers return values, so they check with EXPECT: the ASSERT macros return from the function
// without a value and compile only in void ones.
class SetupTest : public DesktopTest {
 protected:
  // The control server's state once its task has settled.
  ControlPort port() {
    // The state is looked for first, so desktop() isn't called before there is one. The wait only
    // shows that the task has settled; whether it got a port is in the returned value, which
    // callers test before they read the number.
    EXPECT_TRUE(eventually([&] { return state_of(*shell_) && desktop().control_port.get(); }));
    return *desktop().control_port.get();
  }
  // A file that can't be read as settings fails the test here and gives default settings, so
  // callers can go on comparing fields.
  api::control::Settings saved() {
    auto s = vc::json::from_text<api::control::Settings>(text_of(data_ / "control.json"));
    EXPECT_TRUE(s);
    return s ? *s : api::control::Settings{};
  }
  // Dialogs of another kind are passed over. The title is checked on the way, so each test that
  // reads texts also checks whose dialogs they are.
  std::vector<std::string> dialog_texts() {
    std::vector<std::string> out;
    for (const auto& d : shell_->dialogs()) {
      if (auto* m = std::get_if<shell::MessageDialog>(&d.dialog)) {
        EXPECT_EQ(m->title, "Velmo Studio");
        out.push_back(m->text);
      }
    }
    return out;
  }
};

TEST_F(SetupTest, AFirstStartMakesWhatItNeedsAndShowsTheStartScreen) {
  // Shows that the start itself makes the folder; one left by the fixture would hide a failure to
  // do so.
  ASSERT_FALSE(fs::exists(data_));
  start();
  auto p = port();
  ASSERT_TRUE(p) << p.error();
  // Port 0 only asks the system to pick one, so neither the task's result nor the saved file may
  // hold it; both must have the number really bound.
  EXPECT_NE(*p, 0);
  EXPECT_EQ(saved().port, *p);
  EXPECT_EQ(saved().version, "0.1.0");
  // The fake shell runs inside the test program, so the process number in the lock file is the
  // test's own.
  EXPECT_EQ(text_of(data_ / "desktop.lock"), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(eventually([&] { return visible("main"); }));
  // No app has been opened, so there is no session to write down yet.
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_FALSE(shell_->quit_status());
}

TEST_F(SetupTest, ATakenSavedPortMovesAndIsSavedWithTheSameToken) {
  // Another program listens on the saved port.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname tells which.
  // A fixed number could be in use on the machine that runs the test.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t taken = ntohs(addr.sin_port);
  const std::string token(64, 'b');
  write_text(data_ / "control.json", "{\"port\":" + std::to_string(taken) + ",\"token\":\"" +
                                         token + "\",\"mcp\":false,\"version\":\"0.1.0\"}");
  start();
  // The listening socket stays open until the control task has settled. Closed any sooner, the
  // saved port could be free again and the start would have no reason to move.
  auto moved = port();
  ::close(s);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(*moved, taken);
  EXPECT_EQ(saved().port, *moved);
  // Only the port may change: whoever was given the token before the move can go on using it.
  EXPECT_EQ(saved().token, token);
}

TEST_F(SetupTest, AFreeSavedPortIsNotWrittenAgain) {
  // A port nobody holds, saved as a former start would have.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never listened on: that is enough to be given a port number, and closing the socket
  // frees it before the start needs it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  // The address still holds what getsockname wrote, though the socket is closed by now.
  const std::uint16_t free_port = ntohs(addr.sin_port);
  write_text(data_ / "control.json", "{\"port\":" + std::to_string(free_port) +
                                         ",\"token\":\"" + std::string(64, 'a') +
                                         "\",\"mcp\":true,\"version\":\"0.0.9\"}");
  start();
  auto p = port();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, free_port);
  // The token of 64 equal letters and the switched-on mcp can only come from the file written
  // above, so finding them shows that the settings were carried over and not made anew.
  const auto now = saved();
  EXPECT_EQ(now.port, free_port);
  EXPECT_EQ(now.token, std::string(64, 'a'));
  EXPECT_TRUE(now.mcp);
}

TEST_F(SetupTest, NamedFilesOpenTheirWindowsOrSayWhyNotAndNoStartScreen) {
  const fs::path good = app_file("good.velmodb", "Good");
  const fs::path missing = temp_->path() / "missing.velmodb";
  // One start covers three cases: a file that opens, one that doesn't exist, and the first one
  // named again.
  start({good, missing, good});
  ASSERT_TRUE(eventually([&] { return dialog_texts().size() == 1; }));
  // The wait above ends at the first dialog. Settling lets a wrong second one appear before the
  // texts are read again.
  shell_->settle();
  const auto texts = dialog_texts();
  // The path stands there twice: once from the sentence of the dialog, once from the error, which
  // itself begins with the path.
  EXPECT_TRUE(texts[0].starts_with(missing.string() + " can't be opened: " + missing.string() +
                                   ": "))
      << texts[0];
  // Each file opens on its own, so the good one may come after the dialog.
  ASSERT_TRUE(eventually([&] {
    auto views = desktop().apps->views();
    return views.size() == 1 && shell_->window("app-" + views[0].id).has_value();
  }));
  (void)port();  // the start-up has run by the time the control task has: no start screen
  shell_->settle();
  EXPECT_EQ(desktop().apps->views().size(), 1u);  // named twice, listed once
  // The full list of labels shows that the repeated name made no second window and the missing
  // file none at all.
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", "app-" + desktop().apps->views()[0].id}));
  EXPECT_FALSE(visible("main"));
}

// Naming a file is what keeps the start screen away, not opening one: here the only file fails,
// and the dialog is all the user sees.
TEST_F(SetupTest, OnlyAMissingNamedFileStillKeepsTheStartScreenAway) {
  const fs::path missing = temp_->path() / "missing.velmodb";
  start({missing});
  ASSERT_TRUE(eventually([&] { return dialog_texts().size() == 1; }));
  (void)port();
  shell_->settle();
  EXPECT_FALSE(visible("main"));
}

TEST_F(SetupTest, TheLastSessionComesBackInsteadOfTheStartScreen) {
  // A state is needed first to put the app in the list and learn its id, which the session file
  // refers to.
  make_state();
  const std::string a = listed_app("a.velmodb", "Alpha");
  // The state made by hand goes; the start makes its own from the files.
  (void)run(desktop().apps->close_all());
  // The session is a JSON array of app ids. It is written after close_all, so closing the apps
  // can't change it any more.
  write_text(data_ / "session.json", "[\"" + a + "\"]");
  // The new shell has no windows from before, so the app window found below can only come from the
  // session.
  shell_ = std::make_shared<FakeShell>();
  start();
  EXPECT_TRUE(eventually([&] { return shell_->window("app-" + a).has_value(); }));
  (void)port();
  shell_->settle();
  EXPECT_FALSE(visible("main"));
}

TEST_F(SetupTest, OpenListedSaysWhyAnAppCantOpen) {
  start();
  (void)port();
  // The failure isn't handed back to the caller here: it shows up as a dialog, which is what the
  // test reads.
  run(open_listed(shell_, "nope", std::nullopt));
  shell_->settle();
  EXPECT_EQ(dialog_texts(), std::vector<std::string>{"The app can't be opened: no such app"});
  const std::string a = listed_app("a.velmodb", "Alpha");
  run(open_listed(shell_, a, "//__velmo/settings"));
  auto w = shell_->window("app-" + a);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->spec.url.ends_with("/__velmo/settings")) << w->spec.url;
  // The check of the ending would also pass with two slashes before __velmo, so the doubled slash
  // is ruled out separately.
  EXPECT_EQ(w->spec.url.find("//__velmo"), std::string::npos) << w->spec.url;
}

TEST_F(SetupTest, ASecondDesktopHandsItsFilesToTheFirstAndEnds) {
  start();
  ASSERT_TRUE(port());
  // The space and the ampersand must survive the hand-over to the other desktop; the whole path is
  // compared below.
  const fs::path file = app_file("shared & co.velmodb", "Shared");
  auto second = std::make_shared<FakeShell>();
  wire(second);
  wire_setup(second, {file});
  second->start();
  // Handing over is a success, so the second program ends with 0, unlike a failed set-up, which
  // ends with 1.
  EXPECT_EQ(second->wait_quit(std::chrono::seconds(60)), 0);
  // It made no state of its own and opened nothing.
  EXPECT_FALSE(state_of(*second));
  EXPECT_FALSE(second->window("main")->visible);
  // Read without waiting: once the second desktop has quit, the first must already have the file
  // in its list. Only the window may come later, so that is waited for.
  auto views = desktop().apps->views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].path, file.string());
  EXPECT_TRUE(eventually([&] { return shell_->window("app-" + views[0].id).has_value(); }));
}

TEST_F(SetupTest, ASetupThatFailsEndsTheProgram) {
  // The file exists but isn't JSON. The start has to stop there and not replace it with new
  // settings.
  write_text(data_ / "control.json", "{not json");
  ::testing::internal::CaptureStderr();
  // Capturing begins before the start and is read after the quit, so the line is complete when it
  // is compared.
  start();
  EXPECT_EQ(shell_->wait_quit(std::chrono::seconds(30)), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Failed to setup app: " + (data_ / "control.json").string() + ": "))
      << err;
  EXPECT_FALSE(state_of(*shell_));
}

}  // namespace
}  // namespace desktop::testing
