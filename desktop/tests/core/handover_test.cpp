// A second desktop's hand-over to the first over its real control server on
// loopback: names that JSON and URLs would mangle arrive exactly, a file the
// first can't open is named and the next one still goes, and a first that
// doesn't answer is said once.

#include "desktop/startup/handover.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/control/desktop.hpp"
#include "desktop_fixture.hpp"
#include "testing/stranger.hpp"

namespace desktop::testing {
namespace {

// The windows of the first desktop, as its tools ask for them.
class Recording final : public api::control::Desktop {
 public:
  // Success is returned whatever the app, so failures seen in these tests come from elsewhere.
  // Nothing is awaited while the lock is held, so the coroutine can't be suspended with it.
  vc::runtime::Task<vc::Result<void, std::string>> open_window(api::local::registry::LocalApp app,
                                                               std::string address) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(app.path, address);
    co_return vc::Result<void, std::string>{};
  }
  // Succeeds without a record: an app that went this way would be missing from `opened` and fail
  // the size check.
  vc::runtime::Task<vc::Result<void, std::string>> hand_over(api::local::registry::LocalApp,
                                                             std::string, std::string) override {
    co_return vc::Result<void, std::string>{};
  }
  std::optional<fs::path> apps_folder() override { return std::nullopt; }
  vc::runtime::Task<vc::Result<void, std::string>> close_window(
      api::local::registry::LocalApp) override {
    co_return vc::Result<void, std::string>{};
  }
  // Guards `opened`, which the server's calls fill; a test takes it too before reading.
  std::mutex mutex;
  std::vector<std::pair<fs::path, std::string>> opened;
};

// The two desktops meet only in `data_`: `first()` serves from that folder, and `hand()` is told
// the folder and the files but no port or token. A test calls `first()` when it wants a first
// desktop, and leaves it out to have none.
class HandOverTest : public DesktopTest {
 protected:
  // The first desktop: its local apps and control server on the data folder.
  void first() {
    auto apps = api::local::LocalApps::make(data_);
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(apps) << apps.error();
    apps_ = *apps;
    auto control = api::control::Control::load(data_);
    ASSERT_TRUE(control) << control.error();
    control_ = *control;
    auto served = run(api::control::Control::serve(control_, apps_, windows_));
    ASSERT_TRUE(served) << served.error();
  }
  ~HandOverTest() override {
    // `apps_` stays null in a test that never called `first()`.
    if (apps_) (void)run(apps_->close_all());
  }
  // The short default lets the tests that expect no answer end quickly; a test in which the first
  // desktop starts late passes a longer wait.
  handover::Outcome hand(std::vector<fs::path> files,
                         std::chrono::milliseconds starting = std::chrono::milliseconds(100)) {
    auto client = vc::http::Client::make(vc::runtime::shared());
    // Not an `ASSERT`, which can't be used in a function that returns a value.
    EXPECT_TRUE(client);
    handover::Patience patience;
    patience.starting = starting;
    patience.every = std::chrono::milliseconds(10);
    return run(handover::hand_over(*client, data_, std::move(files), patience));
  }
  std::shared_ptr<api::local::LocalApps> apps_;
  std::shared_ptr<api::control::Control> control_;
  std::shared_ptr<Recording> windows_ = std::make_shared<Recording>();
};

TEST_F(HandOverTest, NamesArriveExactlyAndEachIsOpened) {
  first();
  // Quotes and the backslash need escaping in JSON; `&`, `=`, `#` and `?` would split a URL. The
  // `%20` is part of the name itself and must not arrive as a space.
  const std::vector<std::string> names = {
      "plain.velmodb",   "with space.velmodb",      "\"quoted\" 'too'.velmodb", "a&b=c.velmodb",
      "#hash?q.velmodb", "caf\xc3\xa9 %20.velmodb", "back\\slash.velmodb",
  };
  std::vector<fs::path> files;
  for (const auto& n : names) files.push_back(app_file(n, "App"));
  auto outcome = hand(files);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.lines.empty()) << ::testing::PrintToString(outcome.lines);
  auto views = apps_->views();
  ASSERT_EQ(views.size(), files.size());
  std::lock_guard lock(windows_->mutex);
  ASSERT_EQ(windows_->opened.size(), files.size());
  // Both lists are compared by index, so the files must also be opened in the order they were
  // handed over. Only the start of the address is checked, as the port differs from run to run.
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(views[i].path, files[i].string());
    EXPECT_EQ(windows_->opened[i].first, files[i]);
    EXPECT_TRUE(windows_->opened[i].second.starts_with("http://127.0.0.1:"));
  }
}

// One failed file is enough for status 1, even though the last one is opened. The lines name just
// the failures, in the order of the files.
TEST_F(HandOverTest, AFileTheFirstCantOpenIsNamedAndTheNextStillGoes) {
  first();
  const fs::path missing = temp_->path() / "files" / "gone.velmodb";
  const fs::path text = temp_->path() / "notes.txt";
  write_text(text, "notes");
  const fs::path good = app_file("good.velmodb", "Good");
  auto outcome = hand({missing, text, good});
  EXPECT_EQ(outcome.status, 1);
  ASSERT_EQ(outcome.lines.size(), 2u) << ::testing::PrintToString(outcome.lines);
  // The path stands twice: once as the file that failed, once at the start of the reason the first
  // desktop gave. What follows for a missing file is left open.
  EXPECT_TRUE(outcome.lines[0].starts_with(missing.string() +
                                           " can't be opened: " + missing.string() + ": "))
      << outcome.lines[0];
  EXPECT_EQ(outcome.lines[1],
            text.string() + " can't be opened: " + text.string() + ": an app is a .velmodb file");
  ASSERT_EQ(apps_->views().size(), 1u);
  EXPECT_EQ(apps_->views()[0].path, good.string());
}

TEST_F(HandOverTest, AFirstThatDoesntAnswerIsSaidOnce) {
  const std::string said = "Velmo Studio already runs on " + data_.string();
  // Handed over twice below, to show that the line is said once for the run and not once for each
  // file.
  const fs::path file = app_file("a.velmodb", "A");
  // No control file at all: the first never got as far.
  auto outcome = hand({file, file});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.lines, std::vector<std::string>{said});
  // A control file whose port nobody listens on.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port is left at 0, so the system picks a free one and `getsockname` tells which. The
  // socket never listens and is closed, which leaves a real port number where a connection is
  // refused.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  // `sin_port` is in network byte order, hence `ntohs` before it is written as a number.
  write_text(data_ / "control.json", "{\"port\":" + std::to_string(ntohs(addr.sin_port)) +
                                         ",\"token\":\"t\",\"mcp\":false,\"version\":\"0.1.0\"}");
  outcome = hand({file});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.lines, std::vector<std::string>{said});
  // Nothing to hand over: the same.
  outcome = hand({});
  EXPECT_EQ(outcome.lines, std::vector<std::string>{said});
}

// A killed desktop leaves its port in control.json, where another user may
// listen by now: that listener hears nothing, and the hand-over waits for
// the desktop starting beside it, which writes its own port.
TEST_F(HandOverTest, AnotherUsersListenerOnTheKeptPortHearsNothing) {
  if (!velmo_testing::Stranger::possible()) GTEST_SKIP() << velmo_testing::Stranger::impossible;
  auto stranger = velmo_testing::Stranger::listening();
  ASSERT_NE(stranger.port(), 0);
  const std::string kept = "{\"port\":" + std::to_string(stranger.port()) +
                           ",\"token\":\"the-real-token\",\"mcp\":false,\"version\":\"0.1.0\"}";
  write_text(data_ / "control.json", kept);
  const fs::path file = app_file("a.velmodb", "A");
  auto outcome = hand({file});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.lines,
            std::vector<std::string>{"Velmo Studio already runs on " + data_.string()});

  // Puts the stranger's port back, so that the second half begins from the same leftover file.
  write_text(data_ / "control.json", kept);
  std::optional<handover::Outcome> later;
  // On a thread of its own because `first()` has to run while the hand-over is still waiting.
  // `later` needs no lock: it is read only after the join.
  std::thread second([&] { later = hand({file}, std::chrono::milliseconds(60'000)); });
  first();
  second.join();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 0) << ::testing::PrintToString(later->lines);
  EXPECT_EQ(apps_->views().size(), 1u);
  // Checked at the end, so it covers both halves: the attempt that gave up and the one that
  // waited.
  EXPECT_EQ(stranger.heard(), "");
}

TEST_F(HandOverTest, AWrongTokenIsTheFirstsRefusal) {
  first();
  const fs::path file = app_file("a.velmodb", "A");
  // A copy with the right port and only the token changed: the request reaches the first desktop,
  // which still holds its own token and refuses. That reason is passed on with the file's name,
  // instead of the line for a first that doesn't answer.
  auto settings = control_->settings();
  settings.token = std::string(64, '0');
  write_text(data_ / "control.json", settings.to_json().dump());
  auto outcome = hand({file});
  EXPECT_EQ(outcome.status, 1);
  ASSERT_EQ(outcome.lines.size(), 1u);
  EXPECT_EQ(outcome.lines[0], file.string() +
                                  " can't be opened: a valid token is required: connect again "
                                  "from Velmo Studio (Settings\u2026 \u203a Connect Claude Code)");
  EXPECT_TRUE(apps_->views().empty());
}

}  // namespace
}  // namespace desktop::testing
