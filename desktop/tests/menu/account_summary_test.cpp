// The account summary, the panel's account and console-page requests and
// the studio pages' account commands, over the fake shell and real local
// apps, with the console's services faked on 127.0.0.1 and the refresh
// token held in memory.

#include "desktop/panel/account_requests.hpp"

#include <mutex>

#include "core/desktop_fixture.hpp"
#include "desktop/account/signed_in.hpp"
#include "desktop/account/tokens.hpp"
#include "desktop/panel/ask.hpp"
#include "desktop/windows.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/base64.hpp"

namespace desktop::testing {
namespace {

namespace da = desktop::account;
using Json = vc::json::Value;

// Keeps the refresh token in memory in place of the keychain. The value is public, so a test signs
// in by assigning it before its first request, and an empty value means signed out. The methods
// lock because the account code may call them from other threads.
class MenuHeldEntry : public keychain::Secrets {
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

// Builds a token of three parts joined by dots. Just the middle one, the claims in URL-safe
// base64, differs between calls; the first and last are fixed text.
std::string summary_id_token(const std::string& claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + vc::base64::encode_url(claims) + ".c2ln";
}

// Puts a fake console and an in-memory token entry under the real account code. The account place
// and the ID token are shared by the whole process, so both are reset when a test ends.
class AccountSummaryTest : public DesktopTest {
 protected:
  AccountSummaryTest() {
    {
      // An ID token kept by an earlier test would make this one start signed in. The inner block
      // releases the lock before the set-up goes on.
      std::lock_guard g(da::ID_TOKEN().lock);
      da::ID_TOKEN().kept.reset();
    }
    entry_ = std::make_shared<MenuHeldEntry>();
    da::Places p;
    // The services share one fake server and are told apart by the first part of the path, such as
    // /st for the token exchange.
    const std::string base = fake_.url("", false);
    p.console = base + "/console";
    p.functions = base + "/fns";
    p.identity = base + "/id";
    p.secure_token = base + "/st";
    p.documents = base + "/docs";
    p.api_key = "KEY";
    velmo_ = std::make_shared<da::Velmo>(p, vc::runtime::shared());
    auto place = std::make_shared<AccountPlace>();
    place->velmo = velmo_;
    place->refresh_token = entry_;
    // Opening a page reports success and does nothing, so no browser starts during the tests.
    place->open = [](const std::string&) -> vc::Result<void, std::string> { return {}; };
    // Installed before the state is made and the shell started, so that what these read of the
    // account comes from the fake place.
    use_account_place(place);
    make_state();
    wire(shell_);
    shell_->start();
  }
  ~AccountSummaryTest() override {
    // Taken out before this fixture's server goes away, so later code in the process isn't left
    // with addresses that no longer answer.
    use_account_place(nullptr);
    std::lock_guard g(da::ID_TOKEN().lock);
    da::ID_TOKEN().kept.reset();
  }
  // The console's answers: the token exchange, and the credits of the plan
  // (`credits_status` other than 200 fails it).
  void console_gives(int token_status, int credits_status = 200) {
    // The expiry is many decades ahead, so the token doesn't run out during a test.
    const std::string token =
        summary_id_token(R"({"user_id":"u1","email":"Ann@Example.com","exp":4102444800})");
    // The handler runs after this method has returned, so it captures the token and the statuses
    // by value.
    fake_.on([=](const velmo_testing::Recorded& r) {
      velmo_testing::Reply reply;
      reply.headers = {{"content-type", "application/json"}};
      // The path decides: /st/ is the token exchange, and any other address gets the credits
      // answer. The bodies are the same whatever the status, so a failure must be recognised by
      // its status.
      if (r.target.starts_with("/st/")) {
        reply.status = token_status;
        reply.body = R"({"id_token":")" + token +
                     R"(","refresh_token":"refresh-2","expires_in":"3600"})";
      } else {
        reply.status = credits_status;
        reply.body = R"({"result":{"remaining":12}})";
      }
      return reply;
    });
  }
  Json summary() { return run(panel::account(shell_)); }
  panel::Answer ask(const std::string& id, Json request) {
    return run(panel::ask(shell_, id, std::move(request)));
  }

  velmo_testing::FakeServer fake_{{"127.0.0.1"}};
  std::shared_ptr<MenuHeldEntry> entry_;
  std::shared_ptr<da::Velmo> velmo_;
};

TEST_F(AccountSummaryTest, SignedOutTheSummaryAsksTheConsoleNothing) {
  console_gives(200);
  EXPECT_EQ(summary().dump(),
            R"({"user":null,"unreachable":null,"plan":null,"update":null,"claudeCode":false})");
  // The console would have answered, yet with no refresh token there is nothing to ask it. A start
  // while signed out makes no network request.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(AccountSummaryTest, SignedInTheSummaryCarriesTheUserAndThePlansFirstTeam) {
  entry_->value = "refresh-1";
  console_gives(200);
  *desktop().update.lock() = Update{"0.9.1"};
  const Json s = summary();
  // The keys are compared as a sequence, so their order counts as well as their names.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "unreachable", "plan", "update", "claudeCode"}));
  EXPECT_EQ(s["user"]["id"], "u1");
  EXPECT_TRUE(s["unreachable"].is_null());
  ASSERT_TRUE(s["plan"].is_object()) << s.dump();
  EXPECT_EQ(s["plan"]["credits"], 12);
  EXPECT_EQ(s["update"], "0.9.1");
  // Asking for the summary also updates the state's own flag, which was not set by the test.
  EXPECT_TRUE(desktop().signed_in.load());
}

TEST_F(AccountSummaryTest, AConsoleOutOfReachIsSaidAndTheRestStays) {
  entry_->value = "refresh-1";
  // The token exchange itself fails here, so the user can't be known: user is null and unreachable
  // holds a sentence. The update and claudeCode don't depend on the console and must still be
  // filled in.
  console_gives(503);
  *desktop().update.lock() = Update{"0.9.1"};
  const Json s = summary();
  EXPECT_TRUE(s["user"].is_null());
  ASSERT_TRUE(s["unreachable"].is_string()) << s.dump();
  EXPECT_FALSE(s["unreachable"].get<std::string>().empty());
  EXPECT_TRUE(s["plan"].is_null());
  EXPECT_EQ(s["update"], "0.9.1");
  EXPECT_TRUE(s["claudeCode"].is_boolean());
}

TEST_F(AccountSummaryTest, APlanThatCantBeReadIsNull) {
  entry_->value = "refresh-1";
  // The exchange succeeds and the credits fail with 500. That costs the plan alone; the user
  // stays, and the console isn't called unreachable.
  console_gives(200, 500);
  const Json s = summary();
  EXPECT_EQ(s["user"]["id"], "u1");
  EXPECT_TRUE(s["unreachable"].is_null());
  EXPECT_TRUE(s["plan"].is_null());
}

TEST_F(AccountSummaryTest, ClaudeCodeCountsWhenConnected) {
  ASSERT_TRUE(desktop().control->set_mcp(true));
  EXPECT_EQ(summary()["claudeCode"], true);
  // Claude Code is still switched on, but the control port now holds an error. Both are needed for
  // it to count as connected, so the answer turns false.
  desktop().control_port.set(std::make_shared<const ControlPort>(vc::err(std::string("no port"))));
  EXPECT_EQ(summary()["claudeCode"], false);
}

TEST_F(AccountSummaryTest, TheAccountRequestsArgumentsAndAnswers) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  struct Case {
    const char* request;
    std::optional<std::string> fails;  // none: answers null
  };
  // A missing address and one outside the console get the same refusal, before anything is opened.
  // Signing out while signed out is no error.
  const Case cases[] = {
      {R"({"command":"open"})", "not a page of Velmo Console"},
      {R"({"command":"open","url":"https://example.com/"})", "not a page of Velmo Console"},
      {R"({"command":"signOut"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = ask(a, Json::parse(c.request));
    if (c.fails) {
      ASSERT_FALSE(answer) << c.request;
      EXPECT_EQ(answer.error(), *c.fails) << c.request;
    } else {
      ASSERT_TRUE(answer) << c.request << ": " << answer.error();
      EXPECT_TRUE(answer->is_null()) << c.request;
    }
  }
  auto account = ask(a, Json::parse(R"({"command":"account"})"));
  ASSERT_TRUE(account);
  // The panel's request gives the five fields of the summary even for a person who is signed out.
  EXPECT_EQ(account->size(), 5u);
}



TEST_F(AccountSummaryTest, TheStudioPagesAccountCommands) {
  console_gives(200);
  // Nobody is signed in yet, so the answer is null and not an error, even though the console is
  // ready to answer.
  auto account = shell_->invoke("main", "account").get();
  ASSERT_TRUE(account) << account.error();
  EXPECT_TRUE(account->is_null());
  auto out = shell_->invoke("main", "sign_out").get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->is_null());
  auto s = shell_->invoke("main", "account_summary").get();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->size(), 5u);
  // The stored token is all it takes: the next account command exchanges it and finds the user.
  entry_->value = "refresh-1";
  account = shell_->invoke("main", "account").get();
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ((*account)["id"], "u1");
  // The claims carry no name, and the field is then null instead of being left out.
  EXPECT_TRUE((*account)["name"].is_null());
}

}  // namespace
}  // namespace desktop::testing
