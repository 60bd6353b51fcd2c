// The desktop's side of the account over the fake shell and real local
// apps, with Firebase faked on 127.0.0.1 and the refresh token in memory:
// the session set at start from a kept token and cleared by sign-out, the
// browser sign-in, the flag that reading the account corrects, the account
// hook, the events the windows get, and the renewal waking before the
// session's token lapses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/account/agent_token.hpp"
#include "desktop/account/signed_in.hpp"
#include "desktop/console/console.hpp"
#include "desktop/windows.hpp"
#include "desktop_fixture.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/store/store.hpp"

namespace desktop_account_desktop_test {

namespace da = desktop::account;
namespace vc = velmo_core;
using desktop::testing::eventually;
namespace fs = std::filesystem;
using Json = vc::json::Value;

// Keeps one secret in memory behind a mutex, because the desktop's code reaches it from runtime
// threads while a test looks at it. With fail set, get and remove return an error but set still
// stores, so a test can put a value in first and lock the entry afterwards.
class HeldEntry : public desktop::keychain::Secrets {
 public:
  vc::Result<std::optional<std::string>, std::string> get() override {
    std::lock_guard g(m);
    if (fail) return vc::err(std::string("the keychain: it is locked"));
    return value;
  }
  vc::Result<void, std::string> set(std::string_view v) override {
    std::lock_guard g(m);
    value = std::string(v);
    return {};
  }
  vc::Result<void, std::string> remove() override {
    std::lock_guard g(m);
    if (fail) return vc::err(std::string("the keychain: it is locked"));
    value.reset();
    return {};
  }
  // Ignores fail, so a test can see what is kept even while get would refuse.
  std::optional<std::string> held() {
    std::lock_guard g(m);
    return value;
  }
  std::mutex m;
  std::optional<std::string> value;
  bool fail = false;
};

// Only the middle part varies: the claims, encoded for URLs, between a fixed first and last part.
// Tests that need two distinguishable tokens for one person add a claim such as n, as the renewal
// test does.
std::string held_id_token(const std::string& claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + vc::base64::encode_url(claims) + ".c2ln";
}

// What the browser would post back, sent from a thread of its own.
void come_back(const std::string& url, const std::string& token) {
  // Takes exactly the 64 characters after "state=", so the sign-in URL must carry a state of that
  // length. For the port, stoi stops at the first non-digit, so parameters that follow it do no
  // harm.
  const std::string state = url.substr(url.find("state=") + 6, 64);
  const int port = std::stoi(url.substr(url.find("port=") + 5));
  // The captures are copies, since the thread is detached and may still run after come_back has
  // returned and its arguments are gone. Posting from here lets the open callback return before
  // its caller has to answer the POST.
  std::thread([state, port, token] {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string body = "state=" + state + "&customToken=" + token;
      const std::string req = "POST /callback HTTP/1.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[512];
      // Reads until the other side closes or fails, so the socket isn't closed under a reply still
      // being sent.
      while (::recv(s, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(s);
  }).detach();
}

class AccountDesktop : public desktop::testing::DesktopTest {
 protected:
  // The ID token is kept process-wide, so one left by an earlier test would count as this test's
  // account. It is cleared here and again in the destructor, each time under its lock.
  AccountDesktop() {
    {
      std::lock_guard g(da::ID_TOKEN().lock);
      da::ID_TOKEN().kept.reset();
    }
    entry_ = std::make_shared<HeldEntry>();
    da::Places p;
    // Each service gets its own path under the one fake server, so a handler can tell by the
    // prefix which of them was called. firebase_gives relies on "/st/" for this.
    const std::string base = fake_.url("", false);
    p.console = base + "/console";
    p.functions = base + "/fns";
    p.identity = base + "/id";
    p.secure_token = base + "/st";
    p.documents = base + "/docs";
    p.api_key = "KEY";
    // The fixture shares this object with the desktop, so that a test can keep tokens in it or
    // replace its clock and the commands see the change.
    velmo_ = std::make_shared<da::Velmo>(p, vc::runtime::shared());
    auto place = std::make_shared<desktop::AccountPlace>();
    place->velmo = velmo_;
    place->refresh_token = entry_;
    // Plays the browser: rather than showing the URL, it posts the callback at once.
    // browser_token_ is read at the time of the call, so a test may change it before signing in.
    place->open = [this](const std::string& url) -> vc::Result<void, std::string> {
      come_back(url, browser_token_);
      return {};
    };
    desktop::use_account_place(place);
  }
  // The place goes first, as its open callback points at this fixture.
  ~AccountDesktop() override {
    desktop::use_account_place(nullptr);
    std::lock_guard g(da::ID_TOKEN().lock);
    da::ID_TOKEN().kept.reset();
  }

  // Firebase's answers: the exchange of a refresh token, and of a custom
  // token, each with the given ID token.
  void firebase_gives(const std::string& id_token) {
    // The ID token is captured by value because the handler outlives this call. The two answers
    // spell their keys differently, and their refresh tokens differ on purpose: "refresh-2" kept
    // afterwards means a refresh was exchanged, "refresh-3" a custom token.
    fake_.on([id_token](const velmo_testing::Recorded& r) {
      std::string body = r.target.starts_with("/st/")
                             ? R"({"id_token":")" + id_token +
                                   R"(","refresh_token":"refresh-2","expires_in":"3600"})"
                             : R"({"idToken":")" + id_token +
                                   R"(","refreshToken":"refresh-3","expiresIn":"3600"})";
      auto reply = velmo_testing::Reply::ok(body);
      reply.headers = {{"content-type", "application/json"}};
      return reply;
    });
  }
  // Gives nothing when there is no session. Each session it sees is also checked to point at the
  // gateway, so every test that reads the token covers the URL too.
  std::optional<std::string> session_token() {
    auto s = desktop().apps->agent_session();
    if (!s) return std::nullopt;
    EXPECT_EQ(s->url, desktop::console::gateway_url());
    return s->token;
  }
  static bool has(const std::vector<Json>& all, const Json& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
  }
  // The start screen is told of an account change with this event, while app windows get the agent
  // status below; the sign-out test holds the two apart.
  static Json account_event() { return Json::parse(R"({"event":"account","payload":null})"); }
  static Json agent_status() { return Json::parse(R"({"agent":"status"})"); }

  // Declared first, so the server outlives the other members of this fixture when they are
  // destroyed.
  velmo_testing::FakeServer fake_{{"127.0.0.1"}};
  std::shared_ptr<HeldEntry> entry_;
  std::shared_ptr<da::Velmo> velmo_;
  std::string browser_token_ = "custom-token";
};

// First of its suite: no test before it in this process started the loop.
TEST_F(AccountDesktop, SignedOutAtStartTheStartScreenIsToldAndNoSessionIsSet) {
  start();
  // Waiting for the event gives the checks of absence below their meaning: before it, no session
  // and no request could just mean that the start had not got that far.
  ASSERT_TRUE(eventually([&] { return has(shell_->emitted("main"), account_event()); }));
  EXPECT_FALSE(desktop().apps->agent_session());
  EXPECT_TRUE(fake_.requests().empty()) << "nothing kept: nothing asked";
  EXPECT_FALSE(desktop::renewal::STARTED.load()) << "no session: no renewal";
  // A sign-in later starts it.
  const std::string token = held_id_token(R"({"user_id":"u5"})");
  firebase_gives(token);
  // Runs the whole path: open posts the custom token back, the fake exchanges it for the ID token,
  // and that token becomes the session's.
  ASSERT_TRUE(run(desktop::sign_in(shell_)));
  EXPECT_EQ(session_token(), token);
  EXPECT_TRUE(desktop::renewal::STARTED.load());
}

TEST_F(AccountDesktop, AnExchangeThatFailsAtStartIsSaidAndSetsNoSession) {
  entry_->value = "refresh-1";
  // A 503 with an empty object has no message for the error to quote, hence "no message" in the
  // line expected below.
  fake_.on([](const velmo_testing::Recorded&) {
    auto reply = velmo_testing::Reply::ok("{}");
    reply.status = 503;
    return reply;
  });
  // Capturing begins before the start, so the line can't be missed, and ends before the first
  // assertion, so a failed one doesn't leave stderr captured.
  testing::internal::CaptureStderr();
  start();
  const bool told = eventually([&] { return has(shell_->emitted("main"), account_event()); });
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(told);
  EXPECT_NE(said.find("the ID token: Firebase failed: no message (503 Service Unavailable)\n"),
            std::string::npos)
      << said;
  // The refresh token itself must never reach the log.
  EXPECT_EQ(said.find("refresh-1"), std::string::npos);
  EXPECT_FALSE(desktop().apps->agent_session());
  EXPECT_EQ(entry_->held(), "refresh-1") << "not a refusal: the account stays";
}

TEST_F(AccountDesktop, AKeptTokenSetsTheSessionAtStartAndSignOutClearsIt) {
  entry_->value = "refresh-1";
  const std::string first = held_id_token(R"({"user_id":"u1"})");
  firebase_gives(first);
  start();
  ASSERT_TRUE(eventually([&] { return session_token() == first; }));
  EXPECT_TRUE(desktop::renewal::STARTED.load());
  // The body is form-encoded and the hyphen is escaped as well: "refresh-1" is sent as
  // "refresh%2D1".
  EXPECT_EQ(fake_.requests().at(0).body, "grant_type=refresh_token&refresh_token=refresh%2D1");

  // An app window and the Settings window beside the start screen.
  const std::string id = listed_app("a.velmodb", "Alpha");
  auto opened = run(desktop::open_window(shell_, id, "Alpha", "http://127.0.0.1:9/"));
  ASSERT_TRUE(opened) << opened.error();
  shell_->on_main_wait([&] { ASSERT_TRUE(desktop::settings(*shell_, std::nullopt)); });
  shell_->settle();
  // The start may have sent the screen an account event already, so only a growing count shows
  // that the sign-out sent one of its own.
  const std::size_t main_before = shell_->emitted("main").size();

  auto out = run(desktop::sign_out(shell_));
  ASSERT_TRUE(out) << out.error();
  shell_->settle();
  EXPECT_FALSE(entry_->held());
  EXPECT_FALSE(desktop().apps->agent_session());
  EXPECT_FALSE(desktop().signed_in.load());
  const auto app_events = shell_->events("app-" + id);
  EXPECT_TRUE(has(app_events, agent_status()));
  EXPECT_FALSE(has(app_events, Json::object())) << "app windows learn through the agent's status";
  EXPECT_TRUE(shell_->events("settings").empty());
  EXPECT_TRUE(shell_->emitted("settings").empty());
  EXPECT_TRUE(shell_->emitted("app-" + id).empty());
  EXPECT_GT(shell_->emitted("main").size(), main_before);

  // A keychain that can't forget: the sign-out says so and changes nothing.
  entry_->value = "refresh-9";
  // The entry is removed before anything else changes, so this error ends the sign-out early. The
  // flag is set by hand next, as the sign-out above cleared it and an unchanged flag would
  // otherwise prove nothing.
  entry_->fail = true;
  desktop().signed_in.store(true);
  auto refused = run(desktop::sign_out(shell_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the keychain: it is locked");
  EXPECT_TRUE(desktop().signed_in.load());
}

// A refresh of the session whose exchange Firebase holds until the person
// has signed out: its late answer neither signs them in again nor brings
// the session back.
TEST_F(AccountDesktop, ARefreshThatEndsAfterASignOutDropsItsAnswer) {
  make_state();
  entry_->value = "refresh-1";
  desktop().signed_in.store(true);
  // The first promise tells the test that the exchange has reached the fake, the second lets the
  // fake answer.
  std::promise<void> asked, signed_out;
  // A promise can be set only once and a second call would throw, so a repeated request must not
  // set it again.
  std::once_flag first;
  std::shared_future<void> released = signed_out.get_future().share();
  const std::string late = held_id_token(R"({"user_id":"u1"})");
  fake_.on([&, released](const velmo_testing::Recorded&) {
    std::call_once(first, [&] { asked.set_value(); });
    released.wait();
    auto reply = velmo_testing::Reply::ok(R"({"id_token":")" + late +
                                          R"(","refresh_token":"refresh-2","expires_in":"3600"})");
    reply.headers = {{"content-type", "application/json"}};
    return reply;
  });
  // Runs on a thread of its own because run blocks until the held answer comes. pending is
  // declared before release, so when an assertion returns early, release is destroyed first and
  // frees the answer; the other way round, pending's destructor would wait for it forever.
  auto pending = std::async(std::launch::async, [&] { run(desktop::refresh_agent(shell_)); });
  // Let go at the latest when the case ends, so that the fake's thread
  // never stays held, whatever fails.
  std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> release(
      &signed_out, [](std::promise<void>* p) { p->set_value(); });
  // Signing out before the request is under way would leave no late answer to drop, and the test
  // would pass without testing anything.
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto out = run(desktop::sign_out(shell_));
  ASSERT_TRUE(out) << out.error();
  // Runs the deleter, which sets the promise, and leaves the pointer empty so that the end of the
  // scope doesn't set it again.
  release.reset();
  pending.get();
  shell_->settle();
  EXPECT_FALSE(entry_->held());
  EXPECT_FALSE(da::ID_TOKEN().kept);
  EXPECT_FALSE(desktop().apps->agent_session());
  EXPECT_FALSE(desktop().signed_in.load());
  auto nobody = run(desktop::current_account(shell_));
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_FALSE(*nobody);
  // Still the one held exchange: reading the account after the sign-out found nothing kept and
  // asked nothing.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(AccountDesktop, SigningInThroughTheBrowserSetsTheFlagAndTheSession) {
  make_state();
  const std::string token = held_id_token(R"({"user_id":"u7","email":"Bo@X.TEST"})");
  firebase_gives(token);
  auto user = run(desktop::sign_in(shell_));
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id, "u7");
  EXPECT_TRUE(desktop().signed_in.load());
  EXPECT_EQ(session_token(), token);
  // The token from the custom-token exchange, so the sign-in kept what that answer gave.
  EXPECT_EQ(entry_->held(), "refresh-3");
  EXPECT_EQ(fake_.requests().back().body,
            R"({"token":"custom-token","returnSecureToken":true})");

  // A sign-in that fails changes nothing.
  fake_.on([](const velmo_testing::Recorded&) { return velmo_testing::Reply::ok("<html>"); });
  // Lowered by hand, so that a failed sign-in which raised the flag would show.
  desktop().signed_in.store(false);
  auto failed = run(desktop::sign_in(shell_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Firebase's answer: ", 0), 0u) << failed.error();
  EXPECT_FALSE(desktop().signed_in.load());
  EXPECT_EQ(session_token(), token);
  EXPECT_EQ(entry_->held(), "refresh-3");
}

TEST_F(AccountDesktop, ReadingTheAccountCorrectsTheFlagAndAnswersTheHook) {
  make_state();
  // A stale flag: it says signed in while the entry is empty. Reading the account has to lower it.
  desktop().signed_in.store(true);
  auto none = run(desktop::current_account(shell_));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(desktop().signed_in.load());

  // keep stores the refresh token in the entry and the ID token in memory. With an hour left on
  // it, the account is read from its claims, and no Firebase answer needs to be scripted.
  ASSERT_TRUE(velmo_->keep(*entry_, {held_id_token(R"({"sub":"s1","name":"Sam"})"), "refresh-1",
                                     std::chrono::seconds(3600)}));
  auto user = run(desktop::current_account(shell_));
  ASSERT_TRUE(user && *user);
  EXPECT_TRUE(desktop().signed_in.load());
  auto answer = run(desktop::account_provider(shell_));
  ASSERT_TRUE(answer) << answer.error();
  // The id comes from "sub" here and from "user_id" in the sign-in test. A claim that is absent
  // stays in the answer as null.
  EXPECT_EQ(answer->dump(), R"({"id":"s1","email":null,"name":"Sam"})");

  // A keychain that can't be read is not the same as nobody being signed in: only the second
  // lowers the flag.
  entry_->fail = true;
  auto failed = run(desktop::current_account(shell_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the keychain: it is locked");
  EXPECT_TRUE(desktop().signed_in.load()) << "an error leaves the flag";
  entry_->fail = false;
  ASSERT_TRUE(run(desktop::sign_out(shell_)));
  auto nobody = run(desktop::account_provider(shell_));
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->is_null());
}

TEST_F(AccountDesktop, TheSetUpGivesTheLocalAppsTheAccountHook) {
  start();
  // The control port is the sign that the set-up has run; the hook has to be in place by then.
  ASSERT_TRUE(eventually([&] { return desktop().control_port.get() != nullptr; }));
  auto hook = desktop().apps->account();
  ASSERT_TRUE(hook);
  ASSERT_TRUE(velmo_->keep(*entry_, {held_id_token(R"({"sub":"s2"})"), "refresh-1",
                                     std::chrono::seconds(3600)}));
  auto answer = run((*hook)());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"id":"s2","email":null,"name":null})");
}

TEST_F(AccountDesktop, TheRenewalWakesBeforeTheSessionTokenLapses) {
  // A thousand times faster, the account's clock too.
  vc::runtime::Runtime rt({.clock = vc::runtime::faster_clock(1000)});
  const auto t0 = std::chrono::steady_clock::now();
  const auto base = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // One real millisecond counts as a second. The 900-second token below thus lapses after about
  // 0.9 real seconds, and its last five minutes begin at about 0.6.
  auto now = [t0, base] { return base + (std::chrono::steady_clock::now() - t0) * 1000; };
  // Set before keep, which works out the expiry from this clock.
  velmo_->now = now;
  make_state();
  const std::string first = held_id_token(R"({"sub":"s1","n":1})");
  ASSERT_TRUE(velmo_->keep(*entry_, {first, "refresh-1", std::chrono::seconds(900)}));
  // Copied now, because the renewal replaces the kept token and its expiry.
  const auto expiry = da::ID_TOKEN().kept->expiry;
  desktop().apps->set_agent_session(
      vc::builtins::StudioSession{desktop::console::gateway_url(), first});
  const std::string second = held_id_token(R"({"sub":"s1","n":2})");
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> asked_at;
  fake_.on([&](const velmo_testing::Recorded&) {
    {
      std::lock_guard g(m);
      // Only the first request counts; a later renewal would move the time past the expiry being
      // compared.
      if (!asked_at) asked_at = now();
    }
    auto reply = velmo_testing::Reply::ok(R"({"id_token":")" + second +
                                          R"(","refresh_token":"refresh-2","expires_in":"3600"})");
    reply.headers = {{"content-type", "application/json"}};
    return reply;
  });
  // Spawned on the fast runtime, so its waits shrink by the same factor as the account's clock.
  auto loop = vc::runtime::spawn(rt, desktop::renew_agent_token(shell_), "renewal");
  const bool renewed = eventually([&] { return session_token() == second; });
  // Stopped before an assertion can leave the test, since the fake's handler writes to locals of
  // this function.
  loop.abort();
  ASSERT_TRUE(renewed);
  std::lock_guard g(m);
  ASSERT_TRUE(asked_at);
  EXPECT_LT(*asked_at, expiry) << "renewed before the token lapsed";
  EXPECT_GE(*asked_at, expiry - std::chrono::seconds(300)) << "not before its last five minutes";
  EXPECT_EQ(entry_->held(), "refresh-2");
}

// Derives straight from DesktopTest, without AccountDesktop's in-memory entry, so that the
// desktop's own keychain code runs.
class KeychainSetup : public desktop::testing::DesktopTest {};

TEST_F(KeychainSetup, AppSecretsGoThroughTheVaultAndTheFormerKeyIsForgottenOnce) {
  // No message bus, whatever the session around the test has: the
  // keychain is absent.
  if (std::getenv("VELMO_TEST_KEYRING")) GTEST_SKIP() << "runs without a keyring";
  const char* had = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string, because the setenv below may invalidate the pointer getenv gave.
  const std::optional<std::string> bus = had ? std::optional<std::string>(had) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp_->path() / "no-bus").string()).c_str(), 1);
  // Restores the variable when the test ends, also after a failed assertion. One that was unset
  // before is unset again, not left empty.
  struct PutBack {
    std::optional<std::string> bus;
    ~PutBack() {
      if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
      else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  } put_back{bus};
  testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(eventually([&] { return desktop().control_port.get() != nullptr; }));
  EXPECT_TRUE(fs::exists(data_ / "claude-key-forgotten"));
  const std::string id = listed_app("a.velmodb", "Alpha");
  auto app = desktop().apps->get(id);
  ASSERT_TRUE(app);
  auto store = run(desktop().apps->open_store(*app));
  ASSERT_TRUE(store) << store.error();
  // A blocking store operation, on this thread (not the runtime's).
  auto set = (*store)->set_secret("API_KEY", "v-123");
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(set) << set.error().message;
  const fs::path file = data_ / "apps" / id / "secrets.json";
  // Without a keychain the secret lands in a file in the app's data folder, and the log names the
  // secret, the app and the file.
  EXPECT_EQ(desktop::testing::text_of(file), R"({"API_KEY":"v-123"})");
  EXPECT_NE(said.find(": secret API_KEY of app " + id + " kept in " + file.string() + "\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("v-123"), std::string::npos) << "never the value";
  // An absent keychain is no reason to complain about the former key.
  EXPECT_EQ(said.find("Velmo's former key"), std::string::npos) << said;
}

}  // namespace desktop_account_desktop_test
