// The browser sign-in end to end: a browser on the PATH (browser.sh as
// "xdg-open") or the test itself coming back to the real listener, the
// token exchange against a fake of Firebase on 127.0.0.1, the wait running
// out on a faster clock; and the readers of the browser's request.
#include "desktop/account/signin.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "desktop/account/browser.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop_signin_test {

namespace da = desktop::account;
namespace fs = std::filesystem;
namespace vc = velmo_core;
using SigninReply = velmo_testing::Reply;
using SigninRecorded = velmo_testing::Recorded;

// A keychain entry held in memory, whose operations always succeed, so a failed sign-in in these
// tests never comes from storage. Tests also read and write `value` directly, without the lock;
// they must do that only while no sign-in is running on another thread.
class SigninEntry : public desktop::keychain::Secrets {
 public:
  vc::Result<std::optional<std::string>, std::string> get() override {
    std::lock_guard g(m);
    return value;
  }
  vc::Result<void, std::string> set(std::string_view v) override {
    std::lock_guard g(m);
    value = std::string(v);
    return {};
  }
  vc::Result<void, std::string> remove() override {
    std::lock_guard g(m);
    value.reset();
    return {};
  }
  std::mutex m;
  std::optional<std::string> value;
};

// A file that can't be opened reads as an empty string, so a missing file shows up at the caller
// as a failed comparison or a number that can't be parsed.
std::string signin_text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Three parts joined by dots, of which only the middle one, the claims in URL-safe base64, varies.
// The users these tests expect come from those claims alone.
std::string signin_id_token(const std::string& claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + vc::base64::encode_url(claims) + ".c2ln";
}

// One connection to the listener: the bytes sent (in pieces, a moment
// apart), then everything it answers until it closes.
std::string callback_exchange(std::uint16_t port, const std::vector<std::string>& pieces) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    // Callers compare with this text to see that a port has stopped listening. A listener that
    // accepted and closed without answering would give an empty string instead.
    return "no connection";
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause makes it likely that the listener gets the pieces in separate reads and has to
    // join them itself.
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)::send(s, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string answer;
  char buf[4096];
  // Ends when the listener closes or the connection fails. No receive timeout is set, so a
  // listener that kept the connection open would hang the test here.
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, std::size_t(n));
  }
  ::close(s);
  return answer;
}

// Without `length_header` the declared length is the body's true size. A given one replaces the
// whole header line, name included, so a case can declare a length that doesn't fit its body.
std::string callback_post(const std::string& target, const std::string& body,
                 const std::string& length_header = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (length_header.empty() ? "Content-Length: " + std::to_string(body.size())
                                : length_header) +
         "\r\n\r\n" + body;
}

// Compared by equality, so one more header or a single byte of body in a refusal fails the tests.
const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(SigninReaders, FormFieldsAndDeclaredLengths) {
  struct Field {
    std::string body, name;
    std::optional<std::string> want;
  };
  // "a+b%2Bc" reads "a b+c": a plus is a space, and a plus that comes out of an escape stays one.
  // The first field of a name wins, names are compared undecoded ("st%61te" isn't "state"), and
  // only the first "=" splits. "state" alone counts as absent, "state=" as empty. Broken escapes
  // stay as written, and a byte that isn't UTF-8 becomes U+FFFD.
  const Field fields[] = {
      {"state=abc&customToken=a+b%2Bc", "customToken", "a b+c"},
      {"state=abc&customToken=a+b%2Bc", "state", "abc"},
      {"x&state=1&state=2", "state", "1"},
      {"state", "state", std::nullopt},
      {"st%61te=1", "state", std::nullopt},
      {"state=", "state", ""},
      {"state=%zz%4", "state", "%zz%4"},
      {"state=%ff", "state", "\xef\xbf\xbd"},
      {"a=b=c", "a", "b=c"},
      {"", "state", std::nullopt},
  };
  for (const auto& f : fields) EXPECT_EQ(da::form_field(f.body, f.name), f.want) << f.body;

  struct Length {
    std::string head;
    std::optional<std::uint64_t> want;
  };
  // The name matches in any letter case, and a plus sign and blanks around the number are
  // accepted. An unreadable length doesn't end the search: "x" is passed over for the 3 after it.
  // 18446744073709551615 is the largest 64-bit value; one more overflows and gives nothing. A
  // blank before the colon makes it another header.
  const Length lengths[] = {
      {"POST /callback HTTP/1.1\r\nContent-Length: 12", 12},
      {"POST /callback HTTP/1.1\r\ncOnTeNt-LeNgTh:+7 ", 7},
      {"POST /callback HTTP/1.1\ncontent-length: -5", std::nullopt},
      {"POST /callback HTTP/1.1\r\ncontent-length: x\r\ncontent-length: 3", 3},
      {"POST /callback HTTP/1.1\r\ncontent-length: 18446744073709551615", 18446744073709551615ull},
      {"POST /callback HTTP/1.1\r\ncontent-length: 18446744073709551616", std::nullopt},
      {"POST /callback HTTP/1.1\r\ncontent-length : 3", std::nullopt},
      {"POST /callback HTTP/1.1", std::nullopt},
  };
  for (const auto& l : lengths) EXPECT_EQ(da::declared_length(l.head), l.want) << l.head;
  // The expected answers in this file spell out "Content-Length: 225". This ties the number to the
  // page, so a changed page fails here with its new size.
  EXPECT_EQ(da::SIGNED_IN_PAGE.size(), 225u);
}

// The kept ID token is shared by the whole process, so it is cleared around each test; the fake
// server and the keychain entry are members and start new with each test.
class SigninFlow : public testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard g(da::ID_TOKEN().lock);
    da::ID_TOKEN().kept.reset();
  }
  void TearDown() override { SetUp(); }

  // Each service gets its own path on the one fake, so a recorded target tells which was called.
  // Because the API key is set, a sign-in makes no request for it, and the tests can count on the
  // token exchange being the only one.
  da::Velmo velmo(vc::runtime::Runtime& rt) {
    da::Places p;
    const std::string base = fake_.url("", false);
    p.console = base + "/console";
    p.functions = base + "/fns";
    p.identity = base + "/id";
    p.secure_token = base + "/st";
    p.documents = base + "/docs";
    p.api_key = "KEY";
    return da::Velmo(p, rt);
  }
  // Firebase's answer to the custom token.
  void firebase_signs_in(const std::string& id_token) {
    // The token is captured by copy because the fake calls this after the function has returned.
    // It goes into the JSON unescaped, which works because it holds only URL-safe base64 and dots.
    fake_.on([id_token](const SigninRecorded&) {
      auto r = SigninReply::ok(R"({"idToken":")" + id_token +
                               R"(","refreshToken":"refresh-1","expiresIn":"3600"})");
      r.headers = {{"content-type", "application/json"}};
      return r;
    });
  }

  velmo_testing::FakeServer fake_{{"127.0.0.1"}};
  SigninEntry entry_;
};

TEST_F(SigninFlow, ABrowserOnThePathComesBackAfterThreeBadTries) {
  // The silent connection gets its 10 s on this clock in half a second.
  vc::runtime::Runtime rt({.clock = vc::runtime::faster_clock(20)});
  auto temp = vc::files::TempFolder::make("velmo-signin-");
  ASSERT_TRUE(temp);
  const fs::path bin = temp->path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(fs::path(VELMO_SOURCE_DIR) / "desktop/tests/account/browser.sh", bin / "xdg-open");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // PATH belongs to the whole process. Its value is copied, since setenv may invalidate the
  // pointer, and put back right after the sign-in, before a failed assertion can leave the test.
  const char* path = std::getenv("PATH");
  const std::string before = path ? path : "";
  ::setenv("PATH", (bin.string() + ":" + before).c_str(), 1);
  ::setenv("VELMO_TEST_BROWSER_DIR", temp->path().c_str(), 1);
  const std::string id_token = signin_id_token(R"({"user_id":"u1","email":"Ann@Shop.TEST"})");
  firebase_signs_in(id_token);
  auto v = velmo(rt);
  auto done = vc::runtime::block_on(rt, da::sign_in(v, entry_, da::open_browser));
  ::setenv("PATH", before.c_str(), 1);
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error();
  EXPECT_EQ((*done)->id, "u1");
  EXPECT_EQ((*done)->email, "ann@shop.test");

  const std::string url = signin_text_of(temp->path() / "url");
  std::smatch m;
  // The second group, the listener's port, is used again at the end of the test to see that it is
  // closed.
  ASSERT_TRUE(std::regex_match(url, m,
                               std::regex(fake_.url("/console", false) +
                                          "/desktop/signin\\?state=([0-9a-f]{64})&port=([0-9]+)")))
      << url;
  // The sign-in can end before the browser's process has finished writing its files. This waits up
  // to 500 × 10 ms = 5 s for "done", so that "answers" is complete when it is compared.
  EXPECT_TRUE(fs::exists(temp->path() / "done") ||
              [&] {
                for (int i = 0; i < 500 && !fs::exists(temp->path() / "done"); ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return fs::exists(temp->path() / "done");
              }());
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                         "Content-Length: 225\r\nConnection: close\r\n\r\n" +
                         std::string(da::SIGNED_IN_PAGE);
  // Two refusals and then the page, in that order: neither bad request ended the wait.
  EXPECT_EQ(signin_text_of(temp->path() / "answers"),
            bad_request + "\n--\n" + bad_request + "\n--\n" + ok + "\n--\n");

  auto seen = fake_.requests();
  // One request in all, so nothing from the refused tries was passed on to Firebase.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/id/v1/accounts:signInWithCustomToken?key=KEY");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"token":"a b+c","returnSecureToken":true})");
  // The two tokens part here: the refresh token goes to the keychain, the ID token into the
  // process's memory.
  EXPECT_EQ(entry_.value, "refresh-1");
  ASSERT_TRUE(da::ID_TOKEN().kept);
  EXPECT_EQ(da::ID_TOKEN().kept->id_token, id_token);

  // The browser, still running, was handed no copy of the listener: the
  // port is gone with the sign-in.
  const pid_t lives_on = static_cast<pid_t>(std::stol(signin_text_of(temp->path() / "lives-on")));
  // kill takes zero and negative numbers for process groups, so the number has to be positive
  // before any signal goes out.
  ASSERT_GT(lives_on, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. Were it gone, the closed
  // port below would say nothing about inherited sockets.
  ASSERT_EQ(::kill(lives_on, 0), 0) << "the browser's process still runs";
  EXPECT_EQ(callback_exchange(static_cast<std::uint16_t>(std::stoi(m[2].str())), {"x"}),
            "no connection");
  ::kill(lives_on, SIGTERM);
}

// The sign-in runs on its own thread; the test is the browser.
class SigninBrowser {
 public:
  // Returns once the sign-in has asked for its browser, so `url`, `state` and `port` are filled
  // and the listener can be reached. The three arguments are used by reference on the other thread
  // and must outlive this object, whose destructor waits for that thread.
  SigninBrowser(const da::Velmo& velmo, desktop::keychain::Secrets& entry,
                vc::runtime::Runtime& rt) {
    auto opened = std::make_shared<std::promise<std::string>>();
    url_ = opened->get_future();
    result_ = std::async(std::launch::async, [&velmo, &entry, &rt, opened] {
      auto open = [opened](const std::string& url) -> vc::Result<void, std::string> {
        // A promise takes one value: an opener called twice in one sign-in would throw here.
        opened->set_value(url);
        return {};
      };
      auto r = vc::runtime::block_on(rt, da::sign_in(velmo, entry, open));
      // A failure of the runtime and one of the sign-in are folded into one error text, so a test
      // checks a single result.
      return r ? std::move(*r) : vc::Result<da::User, std::string>(vc::err(r.error().text));
    });
    url = url_.get();
    // "state=" is 6 characters and its value 64; "port=" is 5 characters.
    state = url.substr(url.find("state=") + 6, 64);
    port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find("port=") + 5)));
  }
  // Blocks until the sign-in ends. Call it once: get() leaves the future empty.
  vc::Result<da::User, std::string> result() { return result_.get(); }

  std::string url, state;
  std::uint16_t port = 0;

 private:
  std::future<std::string> url_;
  std::future<vc::Result<da::User, std::string>> result_;
};

TEST_F(SigninFlow, RequestsThatAreNotTheCallbackAreRefusedAndTheWaitGoesOn) {
  vc::runtime::Runtime rt;
  firebase_signs_in(signin_id_token(R"({"sub":"s1"})"));
  auto v = velmo(rt);
  SigninBrowser browser(v, entry_, rt);
  const std::string good = "state=" + browser.state + "&customToken=tok";
  struct Case {
    std::string what;
    std::vector<std::string> pieces;
  };
  // All of these go to one listener, one connection each; if any ended the wait, the next would
  // read "no connection". The last head never reaches its blank line, and its filler alone is
  // 65540 bytes, over 64 KiB (65536), so the refusal must come from its size.
  const Case cases[] = {
      {"a GET", {"GET /callback HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"a query after the path", {callback_post("/callback?x=1", good)}},
      {"another path", {callback_post("/callbacks", good)}},
      {"a negative length", {callback_post("/callback", good, "Content-Length: -5")}},
      {"a wrong state", {callback_post("/callback", "state=" + std::string(64, 'a') + "&customToken=tok")}},
      {"no state", {callback_post("/callback", "customToken=tok")}},
      {"an empty token", {callback_post("/callback", "state=" + browser.state + "&customToken=")}},
      {"a cut request", {"POST /callback HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"}},
      {"a head past the cap", {"POST /callback HTTP/1.1\r\nX: " + std::string(65540, 'x')}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces = c.pieces;
    // callback_exchange leaves its writing side open, and the listener would go on waiting for the
    // other 5 of the 10 declared bytes. Closing that side tells it that none will come.
    if (c.what == "a cut request") {
      // Sent, then the writing side closed: the request stays short.
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(browser.port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      (void)::send(s, pieces[0].data(), pieces[0].size(), MSG_NOSIGNAL);
      ::shutdown(s, SHUT_WR);
      std::string answer;
      char buf[512];
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
      ::close(s);
      EXPECT_EQ(answer, bad_request) << c.what;
      continue;
    }
    EXPECT_EQ(callback_exchange(browser.port, pieces), bad_request) << c.what;
  }
  // A body in pieces after a head declaring its length with a plus sign.
  const std::string head = "POST /callback HTTP/1.1\r\ncontent-length: +" +
                           std::to_string(good.size()) + "\r\n\r\n";
  // The first 20 bytes of the body travel with the head, so the listener must keep what it read
  // past the blank line and wait for the rest by the declared length.
  const std::string answer =
      callback_exchange(browser.port, {head + good.substr(0, 20), good.substr(20)});
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Length: 225\r\n"), std::string::npos);
  auto user = browser.result();
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id, "s1");
  // The first request Firebase sees carries the good token: none of the refused ones led to an
  // exchange.
  EXPECT_EQ(fake_.requests().at(0).body, R"({"token":"tok","returnSecureToken":true})");
  // The listener is gone with the sign-in.
  EXPECT_EQ(callback_exchange(browser.port, {"x"}), "no connection");
}

TEST_F(SigninFlow, FirebaseRefusingTheTokenKeepsTheEarlierAccount) {
  vc::runtime::Runtime rt;
  fake_.on([](const SigninRecorded&) {
    auto r = SigninReply::ok(R"({"error":{"message":"INVALID_CUSTOM_TOKEN"}})");
    r.status = 400;
    return r;
  });
  // The refresh token of an account signed in before, which a failed exchange must leave in place.
  entry_.value = "earlier";
  auto v = velmo(rt);
  SigninBrowser browser(v, entry_, rt);
  // The browser gets its page although the exchange fails: the 200 answers the callback, not the
  // sign-in's outcome.
  EXPECT_EQ(callback_exchange(browser.port, {callback_post("/callback", "state=" + browser.state + "&customToken=t")})
                .rfind("HTTP/1.1 200 OK", 0),
            0u);
  auto user = browser.result();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), "Firebase refused the sign-in: INVALID_CUSTOM_TOKEN");
  EXPECT_EQ(entry_.value, "earlier");
}

TEST_F(SigninFlow, NoBrowserWithinTheWaitEndsTheSignIn) {
  // At 1000 times the speed, a minute of waiting passes in 60 ms.
  vc::runtime::Runtime rt({.clock = vc::runtime::faster_clock(1000)});
  auto v = velmo(rt);
  std::string opened;
  auto open = [&](const std::string& url) -> vc::Result<void, std::string> {
    opened = url;
    return {};
  };
  auto done = vc::runtime::block_on(rt, da::sign_in(v, entry_, open));
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error(), "the browser didn't come back: sign in again");
  // The listener must close after a wait that ran out just as it does after a success.
  const auto port = static_cast<std::uint16_t>(std::stoi(opened.substr(opened.find("port=") + 5)));
  EXPECT_EQ(callback_exchange(port, {"x"}), "no connection");
  EXPECT_TRUE(fake_.requests().empty());

  // A browser that can't be started is the sign-in's failure.
  auto refuse = [](const std::string&) -> vc::Result<void, std::string> {
    return vc::err(std::string("the browser: No such file or directory"));
  };
  auto failed = vc::runtime::block_on(rt, da::sign_in(v, entry_, refuse));
  ASSERT_TRUE(failed);
  // The opener's error comes back word for word, with no prefix.
  EXPECT_EQ(failed->error(), "the browser: No such file or directory");
}

TEST_F(SigninFlow, SignOutForgetsBothCopiesAndAccountReadsTheUser) {
  vc::runtime::Runtime rt;
  auto v = velmo(rt);
  auto none = vc::runtime::block_on(rt, da::account(v, entry_));
  // Three layers: the runtime's outcome, the reader's result and the optional user. Nobody signed
  // in is a success without a user, not an error.
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);
  // With an hour left, the user can be read from the kept token, without an exchange.
  ASSERT_TRUE(v.keep(entry_, {signin_id_token(R"({"sub":"s9","name":"Sam"})"), "r",
                              std::chrono::seconds(3600)}));
  auto user = vc::runtime::block_on(rt, da::account(v, entry_));
  ASSERT_TRUE(user && *user && **user);
  // A claim the token lacks becomes null in the JSON; its key stays.
  EXPECT_EQ(da::to_json(***user).dump(), R"({"id":"s9","email":null,"name":"Sam"})");
  ASSERT_TRUE(da::sign_out(entry_));
  EXPECT_FALSE(entry_.value);
  EXPECT_FALSE(da::ID_TOKEN().kept);
  EXPECT_TRUE(da::sign_out(entry_)) << "nothing kept: still signed out";
  // Signing out, like both readings of the account, works on the local copies alone and calls no
  // service.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace desktop_signin_test
