// The account's settings, token answers and ID-token keeper, and its two
// readers, against fakes of Firebase and the console on 127.0.0.1.
#include "desktop/account/tokens.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "desktop/account/signin.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop_account_test {

namespace da = desktop::account;
namespace vc = velmo_core;
using AccountFake = velmo_testing::FakeServer;
using AccountReply = velmo_testing::Reply;
using AccountRecorded = velmo_testing::Recorded;
using da::json::Value;

// A keychain entry in memory, which can be told to fail.
class MemoryEntry : public desktop::keychain::Secrets {
 public:
  vc::Result<std::optional<std::string>, std::string> get() override {
    std::lock_guard g(m);
    return value;
  }
  vc::Result<void, std::string> set(std::string_view v) override {
    std::lock_guard g(m);
    if (refuse) return vc::err(std::string("the keychain: refused"));
    value = std::string(v);
    return {};
  }
  vc::Result<void, std::string> remove() override {
    std::lock_guard g(m);
    if (refuse) return vc::err(std::string("the keychain: refused"));
    value.reset();
    return {};
  }
  // Needed where a sign-out or sign-in on the test's thread meets a renewal on another.
  std::mutex m;
  std::optional<std::string> value;
  // Makes set and remove fail and leave `value` as it was. get still succeeds, which gives the
  // tests an entry that can be read but not changed.
  bool refuse = false;
};

// Only the claims vary; the parts around them are fixed text. With this, a test decides whom a
// token names.
std::string id_token_for(const std::string& claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + vc::base64::encode_url(claims) + ".c2ln";
}

// Headers stay unset, so what is made of the answer depends on its status and body alone.
vc::http::Response answer_of(int status, std::string body) {
  vc::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(AccountTokens, AnswersAreReadOrRefused) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "ok {id} {refresh} {seconds}" or "fail[ refused] {message}"
  };
  // The lifetime has to be a string: "301" is taken, "abc" falls back to 3600 s, and the number
  // 3600 counts as missing. With both tokens unusable, the message names id_token. 400 and 403 are
  // refusals; 408, 429 and the 5xx answers are failures that may pass, and the difference decides
  // whether a user is signed out. An error message that isn't a string counts as none.
  const Case cases[] = {
      {200, R"({"id_token":"i","refresh_token":"r","expires_in":"3600"})", "ok i r 3600"},
      {200, R"({"id_token":"i","refresh_token":"r","expires_in":"abc"})", "ok i r 3600"},
      {200, R"({"id_token":"i","refresh_token":"r","expires_in":"301"})", "ok i r 301"},
      {200, R"({"id_token":"i","refresh_token":"r","expires_in":3600})",
       "fail Firebase's answer has no expires_in"},
      {200, R"({"refresh_token":5,"expires_in":"1"})", "fail Firebase's answer has no id_token"},
      {200, R"({"id_token":"i","expires_in":"1"})", "fail Firebase's answer has no refresh_token"},
      {400, R"({"error":{"message":"TOKEN_EXPIRED"}})",
       "fail refused Firebase refused the sign-in: TOKEN_EXPIRED"},
      {403, R"({})", "fail refused Firebase refused the sign-in: no message"},
      {408, R"({"error":{"message":"slow"}})", "fail Firebase failed: slow (408 Request Timeout)"},
      {429, R"({"error":{"message":"busy"}})",
       "fail Firebase failed: busy (429 Too Many Requests)"},
      {503, R"({})", "fail Firebase failed: no message (503 Service Unavailable)"},
      {599, R"({"error":{"message":7}})", "fail Firebase failed: no message (599 <unknown status code>)"},
  };
  for (const auto& k : cases) {
    // The field names are arguments because Firebase's two answers spell them differently: the
    // custom-token exchange says "idToken", the renewal "id_token".
    auto got = da::tokens(answer_of(k.status, k.body), "id_token", "refresh_token", "expires_in");
    // Either outcome is flattened into one string, so a case that succeeds where it should fail
    // shows what was read.
    std::string seen = got ? "ok " + got->id_token + " " + got->refresh_token + " " +
                                 std::to_string(got->lifetime.count())
                           : std::string("fail ") + (got.error().refused ? "refused " : "") +
                                 got.error().message;
    EXPECT_EQ(seen, k.want) << k.status << " " << k.body;
  }
  // Not JSON, whatever the status: nobody is signed out over it.
  for (int status : {200, 400, 502}) {
    for (std::string body : {"", "<html>nope</html>"}) {
      auto got = da::tokens(answer_of(status, body), "a", "b", "c");
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().refused);
      // The rest of the message is the parser's own text, so only the prefix is compared.
      EXPECT_EQ(got.error().message.rfind("Firebase's answer: ", 0), 0u) << got.error().message;
    }
  }
}

TEST(AccountTokens, TheUserOfAnIdToken) {
  struct Case {
    std::string token;
    std::string want;
  };
  // "user_id" goes before "sub", and one that isn't a string is passed over: 3 gives way to "s2".
  // An email that isn't a string is null, and a token without its third part can still be read. In
  // the "=" case the claims are 12 bytes, which encode to 16 characters with no padding due, so
  // the added "=" alone makes it unreadable.
  const Case cases[] = {
      {id_token_for(R"({"user_id":"u1","sub":"s1","email":"Ann@Example.TEST","name":"Ann"})"),
       R"({"id":"u1","email":"ann@example.test","name":"Ann"})"},
      {id_token_for(R"({"sub":"s1","email":5})"), R"({"id":"s1","email":null,"name":null})"},
      {id_token_for(R"({"user_id":3,"sub":"s2"})"), R"({"id":"s2","email":null,"name":null})"},
      {"x." + vc::base64::encode_url(R"({"sub":"nosig"})"), R"({"id":"nosig","email":null,"name":null})"},
      {id_token_for(R"({"email":"a@b"})"), "Firebase's ID token names no one"},
      {"no-dots-at-all", "Firebase's ID token can't be read"},
      {"a." + vc::base64::encode_url(R"({"sub":"s"} )") + "=.sig", "Firebase's ID token can't be read"},
      {"a.!!!.b", "Firebase's ID token can't be read"},
      {"a." + vc::base64::encode_url("not json") + ".b", "Firebase's ID token can't be read"},
  };
  for (const auto& k : cases) {
    auto user = da::user_of(k.token);
    EXPECT_EQ(user ? da::to_json(*user).dump() : user.error(), k.want) << k.token;
  }
}

TEST(AccountSettings, VarAndConsolePages) {
  ::setenv("VELMO_TEST_ACCOUNT_VAR", "  key  ", 1);
  // The value keeps its blanks: they matter only for deciding whether it is set at all.
  EXPECT_EQ(da::var("VELMO_TEST_ACCOUNT_VAR"), "  key  ");
  // Blank goes beyond ASCII: the third value is the em space U+2003. The last isn't valid UTF-8
  // and counts as unset too.
  for (const char* blank : {"", " \t", "\xe2\x80\x83", "bad\xff"}) {
    ::setenv("VELMO_TEST_ACCOUNT_VAR", blank, 1);
    EXPECT_FALSE(da::var("VELMO_TEST_ACCOUNT_VAR")) << blank;
  }
  ::unsetenv("VELMO_TEST_ACCOUNT_VAR");
  EXPECT_FALSE(da::var("VELMO_TEST_ACCOUNT_VAR"));

  vc::runtime::Runtime rt;
  // The built-in and alternative addresses stay fixed while the setting varies, which shows when
  // the alternative one counts.
  auto velmo_at = [&](std::string console) {
    da::Places p;
    p.console = std::move(console);
    p.functions = "https://fns.test";
    p.builtin_console = "https://console.test";
    p.alternative_console = "https://alt.test";
    return da::Velmo(p, rt);
  };
  struct Case {
    std::string console, url;
    bool page;
  };
  const Case cases[] = {
      {"https://console.test//", "https://console.test/admin", true},
      {"https://console.test", "https://console.test", false},
      {"https://console.test", "https://console.test/", true},
      {"https://console.test", "https://console.testing/x", false},
      {"https://console.test", "https://Console.test/x", false},
      {"https://console.test", "https://alt.test/x", true},
      {"https://console.test", "https://alt.test", false},
      {"https://mine.test", "https://alt.test/x", false},
      {"https://mine.test", "https://mine.test/developer", true},
      // A setting of slashes alone names no site: nothing is its page.
      {"///", "/anything", false},
      {"///", "//evil.test/x", false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(velmo_at(k.console).is_page(k.url), k.page) << k.console << " " << k.url;
}

TEST(AccountSettings, PathSegmentsCarryNoSeparators) {
  EXPECT_EQ(da::path_segment("abc-_.~XYZ09"), "abc-_.~XYZ09");
  // A slash, question mark or hash left as it is would end the segment and change which document
  // the address names.
  EXPECT_EQ(da::path_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  // A segment of ".." would be taken as the parent folder, so its dots are escaped, while the dot
  // in "abc-_.~XYZ09" stays.
  EXPECT_EQ(da::path_segment(".."), "%2E%2E");
  // One letter, two bytes in UTF-8: each byte is escaped on its own.
  EXPECT_EQ(da::path_segment("\xc3\xa9"), "%C3%A9");
}

// Firebase's token service, the console's site, functions and documents,
// all on one fake; every test starts with no kept token.
class AccountFlow : public testing::Test {
 protected:
  void SetUp() override {
    // The kept token is shared by the whole process and read by renewals on other threads, hence
    // its own lock.
    std::lock_guard g(da::ID_TOKEN().lock);
    da::ID_TOKEN().kept.reset();
  }
  void TearDown() override { SetUp(); }

  // Passing no key makes the account fetch it from the console's site, which adds a request before
  // each exchange.
  da::Velmo velmo(std::optional<std::string> key = "K") {
    da::Places p;
    std::string base = fake_.url("", false);
    p.console = base + "/console";
    p.functions = base + "/fns";
    p.secure_token = base + "/st";
    p.identity = base + "/id";
    p.documents = base + "/docs";
    p.api_key = std::move(key);
    da::Velmo v(p, rt_);
    // The clock is read through the fixture, so moving `now_` ages tokens for a Velmo that already
    // exists. That Velmo must not outlive the fixture.
    v.now = [this] { return now_; };
    return v;
  }
  // Takes off only the runtime's outcome. The task's own result, success or error, goes back to
  // the test.
  template <class T>
  T run(vc::http::Task<T> task) {
    auto done = vc::runtime::block_on(rt_, std::move(task));
    EXPECT_TRUE(done.ok());
    return std::move(*done);
  }
  // Starts from a 200 and then replaces the status and the whole list of headers.
  static AccountReply json_reply(int status, std::string body) {
    AccountReply r = AccountReply::ok(std::move(body));
    r.status = status;
    r.headers = {{"content-type", "application/json"}};
    return r;
  }

  vc::runtime::Runtime rt_;
  AccountFake fake_{{"127.0.0.1"}};
  // Stands still unless a test moves it, so lifetimes are exact to the second.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  MemoryEntry entry_;
};

TEST_F(AccountFlow, TheKeptTokenIsReusedUntilItsLastFiveMinutes) {
  auto v = velmo();
  auto none = run(da::id_token(v, entry_));
  // An empty keychain means nobody is signed in: a success without a value, and no request.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fake_.requests().empty());

  const std::string first = id_token_for(R"({"user_id":"u1","email":"A@X.TEST"})");
  // Puts the refresh token in the keychain and the ID token in memory. 301 s is one second more
  // than the five minutes (300 s) at which a token is renewed.
  auto kept = v.keep(entry_, {first, "r/1+2=", std::chrono::seconds(301)});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(entry_.value, "r/1+2=");
  auto reused = run(da::id_token(v, entry_));
  ASSERT_TRUE(reused && *reused);
  EXPECT_EQ((*reused)->first, first);
  EXPECT_EQ((*reused)->second.email, "a@x.test");
  EXPECT_TRUE(fake_.requests().empty()) << "301 s left: reused";

  const std::string second = id_token_for(R"({"user_id":"u1"})");
  fake_.on([&](const AccountRecorded&) {
    return json_reply(200, R"({"id_token":")" + second +
                               R"(","refresh_token":"r2","expires_in":"3600"})");
  });
  now_ += std::chrono::seconds(1);  // exactly 300 s left: renewed
  auto renewed = run(da::id_token(v, entry_));
  ASSERT_TRUE(renewed && *renewed) << (renewed ? "" : renewed.error());
  EXPECT_EQ((*renewed)->first, second);
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/st/v1/token?key=K");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  // The refresh token is escaped for the form; a bare "+" in it would be read as a space.
  EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=r%2F1%2B2%3D");
  // The answer brings a new refresh token, which has to replace the one just used in the keychain.
  EXPECT_EQ(entry_.value, "r2");

  // A sign-in elsewhere put another refresh token in the keychain: the
  // unexpired token kept for the old one is not reused.
  entry_.value = "r3";
  (void)run(da::id_token(v, entry_));
  // The token kept for "r2" had its full 3600 s left, so this second request shows that it is
  // matched with the keychain's refresh token as well as with the clock.
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(fake_.requests()[1].body, "grant_type=refresh_token&refresh_token=r3");
}

TEST_F(AccountFlow, OnlyARealRefusalSignsTheUserOut) {
  auto v = velmo();
  struct Case {
    int status;
    std::string body;
    bool signed_out;
    std::string error;  // when not signed out
  };
  // The <html> case has a refusal's status but no readable body, so the user stays signed in. Its
  // empty `error` means that the text isn't compared.
  const Case cases[] = {
      {408, R"({"error":{"message":"slow"}})", false, "Firebase failed: slow (408 Request Timeout)"},
      {429, R"({"error":{"message":"busy"}})", false, "Firebase failed: busy (429 Too Many Requests)"},
      {503, "{}", false, "Firebase failed: no message (503 Service Unavailable)"},
      {400, "<html>oops</html>", false, ""},
      {400, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})", true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.body);
    entry_.value = "refresh";
    {
      std::lock_guard g(da::ID_TOKEN().lock);
      // With its time at `now_` the token has no life left, so each case has to ask Firebase.
      da::ID_TOKEN().kept = da::KeptToken{"refresh", "old", now_};
    }
    fake_.on([&](const AccountRecorded&) { return json_reply(k.status, k.body); });
    auto got = run(da::id_token(v, entry_));
    if (k.signed_out) {
      ASSERT_TRUE(got) << got.error();
      // Being signed out is reported as nobody signed in, not as an error.
      EXPECT_FALSE(*got);
      EXPECT_FALSE(entry_.value);
      EXPECT_FALSE(da::ID_TOKEN().kept);
    } else {
      ASSERT_FALSE(got);
      if (!k.error.empty()) {
        EXPECT_EQ(got.error(), k.error);
      }
      // After a failure that may pass, both copies stay, so a later call can try again with the
      // same refresh token.
      EXPECT_EQ(entry_.value, "refresh");
      EXPECT_TRUE(da::ID_TOKEN().kept);
    }
  }
  // A refusal whose keychain deletion fails says so.
  entry_.value = "refresh";
  entry_.refuse = true;
  // The fake still answers as in the last case, with a real refusal, so the deletion is tried and
  // its failure becomes the result.
  auto kept_copy = run(da::id_token(v, entry_));
  ASSERT_FALSE(kept_copy);
  EXPECT_EQ(kept_copy.error(), "the keychain: refused");
}

// Firebase holds its answer to the exchange until the account has changed
// under it: signed out, or signed in as somebody else. The renewal that
// ends afterwards keeps nothing of its answer; what the keychain holds now
// decides.
TEST_F(AccountFlow, ARenewalOvertakenByASignOutOrSignInKeepsNothing) {
  auto v = velmo();
  const std::string renewed = id_token_for(R"({"user_id":"old"})");
  const std::string other = id_token_for(R"({"user_id":"new"})");
  struct Case {
    std::string change;  // "sign-out" or "sign-in"
    int status;          // Firebase's answer to the held exchange
    std::optional<std::string> keychain;
    std::optional<std::string> answer;  // the ID token given, none for nobody
  };
  // Firebase's late answer must not matter either way: a 200 must not bring the old account back,
  // and a 400 about "r-old" must not delete "r-new" or sign the new user out.
  const Case cases[] = {
      {"sign-out", 200, std::nullopt, std::nullopt},
      {"sign-out", 400, std::nullopt, std::nullopt},
      {"sign-in", 200, "r-new", other},
      {"sign-in", 400, "r-new", other},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change + " " + std::to_string(k.status));
    {
      std::lock_guard g(da::ID_TOKEN().lock);
      da::ID_TOKEN().kept.reset();
    }
    entry_.value = "r-old";
    // `asked` tells the test that the exchange has reached Firebase; `changed` lets the fake
    // answer it.
    std::promise<void> asked, changed;
    std::once_flag first;
    std::shared_future<void> released = changed.get_future().share();
    fake_.on([&, released](const AccountRecorded&) {
      // A second request would set the promise again and throw, so only the first one sets it.
      std::call_once(first, [&] { asked.set_value(); });
      released.wait();
      return k.status == 200
                 ? json_reply(200, R"({"id_token":")" + renewed +
                                       R"(","refresh_token":"r-renewed","expires_in":"3600"})")
                 : json_reply(400, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})");
    });
    // The fake's list grows over the cases, so each counts from its own start.
    const std::size_t before = fake_.requests().size();
    // Runs on its own thread because the exchange blocks until `changed` is set. It must be
    // declared before `release`: when an assertion leaves the case early, `release` is destroyed
    // first and frees the fake, and only then does this future's destructor wait for the thread.
    // The other way round, the two would wait for each other.
    auto pending = std::async(std::launch::async, [&] { return run(da::id_token(v, entry_)); });
    // Let go at the latest when the case ends, so that the fake's thread
    // never stays held, whatever fails.
    std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> release(
        &changed, [](std::promise<void>* p) { p->set_value(); });
    // Once Firebase has the request, the renewal has already read "r-old". A change made sooner
    // could be seen from the start, and nothing would be overtaken.
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    if (k.change == "sign-out") {
      ASSERT_TRUE(da::sign_out(entry_));
    } else {
      ASSERT_TRUE(v.keep(entry_, {other, "r-new", std::chrono::seconds(3600)}));
    }
    // Runs the deleter now, which lets Firebase answer. The pointer is empty afterwards, so the
    // promise isn't set a second time at the end of the case.
    release.reset();
    auto got = pending.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got ? std::optional<std::string>((*got)->first) : std::nullopt, k.answer);
    EXPECT_EQ(entry_.value, k.keychain);
    // The copy in memory must agree with the keychain: the new account's token, or none after a
    // sign-out.
    EXPECT_EQ(da::ID_TOKEN().kept ? std::optional<std::string>(da::ID_TOKEN().kept->id_token)
                                  : std::nullopt,
              k.answer);
    EXPECT_EQ(fake_.requests().size(), before + 1) << "the token kept since is the one given";
  }
}

TEST_F(AccountFlow, TheApiKeyComesFromTheSiteEachTime) {
  // Without a key in the settings, each renewal first reads the site's init.json.
  auto v = velmo(std::nullopt);
  int inits = 0;
  fake_.on([&](const AccountRecorded& r) {
    if (r.target == "/console/__/firebase/init.json") {
      ++inits;
      return json_reply(200, R"({"apiKey":"FETCHED"})");
    }
    return json_reply(503, "{}");
  });
  entry_.value = "refresh";
  // The 503 fails the renewal after the key was fetched. The next call fetches it again, so the
  // count of 2 shows that the key isn't kept between calls.
  EXPECT_FALSE(run(da::id_token(v, entry_)));
  EXPECT_FALSE(run(da::id_token(v, entry_)));
  EXPECT_EQ(inits, 2);
  // The requests alternate between init.json and the exchange, so index 1 is the first exchange,
  // made with the fetched key.
  EXPECT_EQ(fake_.requests()[1].target, "/st/v1/token?key=FETCHED");

  fake_.on([&](const AccountRecorded&) { return json_reply(200, R"({"other":1})"); });
  auto none = run(v.api_key());
  ASSERT_FALSE(none);
  // Both failures name the full address, so a wrong console setting can be seen in the message.
  EXPECT_EQ(none.error(), fake_.url("/console/__/firebase/init.json", false) + " has no apiKey");
  fake_.on([&](const AccountRecorded&) { return json_reply(404, "{}"); });
  EXPECT_EQ(run(v.api_key()).error(),
            fake_.url("/console/__/firebase/init.json", false) + ": 404 Not Found");
  // The account's clients follow a redirect to the file.
  fake_.on([&](const AccountRecorded& r) {
    if (r.target == "/console/__/firebase/init.json")
      return AccountReply::redirect(fake_.url("/moved/init.json", false));
    // Reached by the request for the moved file, whose target isn't the first address.
    return json_reply(200, R"({"apiKey":"MOVED"})");
  });
  EXPECT_EQ(*run(v.api_key()), "MOVED");
}

TEST_F(AccountFlow, TheRenewalWakesBeforeTheTokenLapses) {
  auto v = velmo();
  EXPECT_EQ(da::renewal_wait(v), std::chrono::seconds(1800)) << "nothing kept";
  struct Case {
    long lifetime;
    long wait;
  };
  // The wait is the lifetime less 300 s, held between 30 and 1800 s: 2099 gives 1799, 900 gives
  // 600 and 330 gives 30. 3600 would give 3300 and is cut to 1800; 301 would give 1 and is raised
  // to 30, so a short-lived token doesn't make the renewal run without pause.
  const Case cases[] = {{3600, 1800}, {2100, 1800}, {2099, 1799}, {900, 600}, {330, 30},
                        {301, 30},    {10, 30}};
  for (const auto& k : cases) {
    // Each keep replaces the token before it, and the lifetime counts from `now_`, which doesn't
    // move here.
    ASSERT_TRUE(v.keep(entry_, {id_token_for(R"({"sub":"s"})"), "r", std::chrono::seconds(k.lifetime)}));
    EXPECT_EQ(da::renewal_wait(v), std::chrono::seconds(k.wait)) << k.lifetime;
  }
}

TEST_F(AccountFlow, KeepStoresNothingForAnUnreadableToken) {
  auto v = velmo();
  entry_.value = "before";
  // The token is read before anything is stored; otherwise the keychain would now hold "new" for a
  // user nobody can name.
  auto bad = v.keep(entry_, {"unreadable", "new", std::chrono::seconds(3600)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(entry_.value, "before");
  EXPECT_FALSE(da::ID_TOKEN().kept);
  // This time the token is readable and the keychain refuses. No copy may stay in memory either,
  // or the account would seem signed in with no refresh token stored for it.
  entry_.refuse = true;
  auto refused = v.keep(entry_, {id_token_for(R"({"sub":"s"})"), "new", std::chrono::seconds(3600)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the keychain: refused");
  EXPECT_FALSE(da::ID_TOKEN().kept);
}

TEST_F(AccountFlow, OwnOrganizationReadsTwoDocuments) {
  auto v = velmo();
  EXPECT_EQ(run(da::own_organization(v, entry_)).error(), "Sign in to Velmo Console first.");
  // The slash and question mark in the ID would split the path or start a query if they weren't
  // escaped in the document's address.
  const std::string token = id_token_for(R"({"user_id":"we/ird?id"})");
  ASSERT_TRUE(v.keep(entry_, {token, "refresh", std::chrono::seconds(3600)}));

  std::map<std::string, AccountReply> docs;
  // `docs` is captured by reference, so entries added later change the answers without a new
  // handler. A target that isn't in it gets a 404.
  fake_.on([&](const AccountRecorded& r) {
    auto it = docs.find(r.target);
    return it == docs.end() ? json_reply(404, "{}") : it->second;
  });
  EXPECT_EQ(run(da::own_organization(v, entry_)).error(), "Velmo Console: 404 Not Found");
  EXPECT_EQ(fake_.requests().back().target, "/docs/users/we%2Fird%3Fid");
  EXPECT_EQ(fake_.requests().back().header("authorization"), "Bearer " + token);

  // The user's document exists but names no organization yet. That gets a sentence of its own,
  // apart from the 404 above.
  docs["/docs/users/we%2Fird%3Fid"] = json_reply(200, R"({"fields":{}})");
  EXPECT_EQ(run(da::own_organization(v, entry_)).error(),
            "Velmo Console hasn't made your organization yet: try again in a moment.");

  docs["/docs/users/we%2Fird%3Fid"] =
      json_reply(200, R"({"fields":{"personalOrganizationId":{"stringValue":"org/1"}}})");
  // The organization's ID is already known from the first document, so failing to read the second
  // costs only the name: a general one takes its place.
  docs["/docs/organizations/org%2F1"] = json_reply(403, R"({"error":{}})");
  auto unnamed = run(da::own_organization(v, entry_));
  ASSERT_TRUE(unnamed) << unnamed.error();
  EXPECT_EQ(*unnamed, (std::pair<std::string, std::string>{"org/1", "Your organization"}));

  docs["/docs/organizations/org%2F1"] =
      json_reply(200, R"({"fields":{"name":{"stringValue":"Ann's shop"}}})");
  EXPECT_EQ(run(da::own_organization(v, entry_))->second, "Ann's shop");

  // An unreadable answer for the user's document is an error, unlike one for the organization's,
  // because without it there is no ID.
  docs["/docs/users/we%2Fird%3Fid"] = json_reply(200, "not json");
  EXPECT_EQ(run(da::own_organization(v, entry_)).error().rfind("Velmo Console: ", 0), 0u);
}

TEST_F(AccountFlow, ThePlanCarriesTheRemainingCredits) {
  auto v = velmo();
  da::User user{"u1", std::nullopt, std::nullopt};
  // A user is passed, but with no token kept there is no plan and no request: the keychain
  // decides, not the argument.
  auto out = run(da::plan(v, entry_, user));
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_TRUE(fake_.requests().empty());

  ASSERT_TRUE(v.keep(entry_, {id_token_for(R"({"sub":"u1"})"), "refresh", std::chrono::seconds(3600)}));
  struct Case {
    std::string result;
    long long credits;
  };
  // Only whole numbers that fit a signed 64-bit value count, negative ones included. A fraction, a
  // string, a missing field, a result that isn't an object and 18446744073709551615, which is too
  // large, give 0 credits rather than an error.
  const Case cases[] = {
      {R"({"remaining":1500})", 1500}, {R"({"remaining":-20})", -20},
      {R"({"remaining":2.5})", 0},     {R"({"remaining":"12"})", 0},
      {R"({})", 0},                    {R"([1])", 0},
      {R"({"remaining":18446744073709551615})", 0},
  };
  for (const auto& k : cases) {
    fake_.on([&](const AccountRecorded&) { return json_reply(200, R"({"result":)" + k.result + "}"); });
    auto got = run(da::plan(v, entry_, user));
    ASSERT_TRUE(got && *got) << k.result;
    // Compares the whole text, so the order of the keys counts too. The team takes its ID from the
    // user, and its page is the console's address with "/developer" added.
    EXPECT_EQ((*got)->dump(), R"({"teams":[{"id":"u1","name":"Velmo Studio","credits":)" +
                                  std::to_string(k.credits) + R"(,"page":")" +
                                  fake_.url("/console", false) + R"(/developer"}]})")
        << k.result;
  }
  EXPECT_EQ(fake_.requests().back().target, "/fns/creditsUsage");
  EXPECT_EQ(fake_.requests().back().body, R"({"data":{}})");
  // The status is 200, so the failure has to be found in the body's "error" member.
  fake_.on([&](const AccountRecorded&) {
    return json_reply(200, R"({"error":{"status":"x","message":"No credits here."}})");
  });
  EXPECT_EQ(run(da::plan(v, entry_, user)).error(), "Velmo Console: No credits here.");
}

}  // namespace desktop_account_test
