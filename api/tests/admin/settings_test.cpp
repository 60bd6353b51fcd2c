// The hosts scripts may reach, the secrets they send and the services'
// settings, over loopback on a real app file with a memory vault: what is
// stored, what is answered and logged, and that no answer, log entry or
// standard-error line ever holds a secret's value.

#include <gtest/gtest.h>

#include "admin_fixture.hpp"

namespace api::admin {
namespace {

namespace vc = velmo_core;
using testing::AdminFixture;
using vc::json::Value;

// The tests change hosts, secrets and service settings through the admin routes and compare the
// answer, what was stored and what was logged. A secret is kept in two parts: its value goes to
// the vault, its use (the hosts and header it may be sent with) to the store under `secret_use.`
// and its name. Many tests therefore check that the two parts change together or not at all.
// Requests that are refused must leave both the stored state and the log as they were.
class AdminSettings : public AdminFixture {
 protected:
  // A store that fails is noted as a test failure and then reads as an absent setting, so a check
  // that something is absent can't pass unnoticed on a broken store.
  std::optional<std::string> setting(std::string_view key) {
    auto s = store_->setting(key);
    EXPECT_TRUE(s);
    return s ? *s : std::nullopt;
  }
};

TEST_F(AdminSettings, Hosts) {
  auto& dev = serve();
  auto a = dev.ask(testing::request("GET", "/api/admin/hosts"));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body,
            R"({"hosts":[],"called":[{"host":"api.example.com","flows":["fetch","mailer"],)"
            R"("allowed":false},{"host":"hooks.example.org","flows":["mailer"],"allowed":false}],)"
            R"("computed":["fetch"]})");

  // 249 letters and ".com" make 253 characters, the longest name allowed, and "*." in front isn't
  // counted. The single label of 249 letters passes, so labels have no limit of their own here.
  // The last row puts an "a" before the star and is refused.
  const std::string longest = "*." + std::string(249, 'a') + ".com";  // 253 after "*."
  ASSERT_EQ(longest.size(), 255u);
  const struct {
    std::string entry;
    unsigned status;
  } cases[] = {
      {"*.example.com", 204},   {"HOOKS.Example.org", 204},
      {longest, 204},           {"*.", 400},
      {"localhost", 400},       {"*.com", 400},
      {"a_b.example.com", 400}, {"a b.example.com", 400},
      {"a" + longest, 400},
  };
  for (const auto& c : cases) {
    // Every entry travels with a good one, so a 400 shows that one bad entry refuses the whole
    // list. The message quotes the bad entry and not the good one.
    Value body = {{"hosts", {"ok.example.net", c.entry}}};
    a = dev.ask(sending("PUT", "/api/admin/hosts", body.dump()));
    EXPECT_EQ(a.status, c.status) << c.entry << ": " << a.body;
    if (c.status == 400) {
      EXPECT_EQ(error_of(a), Value(c.entry).dump() +
                                 " is not a host name: `api.example.com`, or `*.example.com`")
          << c.entry;
    }
  }
  a = dev.ask(
      sending("PUT", "/api/admin/hosts", R"({"hosts": ["*.example.com", "HOOKS.example.org"]})"));
  ASSERT_EQ(a.status, 204u) << a.body;
  EXPECT_TRUE(a.body.empty());
  a = dev.ask(testing::request("GET", "/api/admin/hosts"));
  auto got = parsed(a);
  // The list keeps the spelling it was given, but matching ignores case: HOOKS.example.org allows
  // the called hooks.example.org, and `*.example.com` allows api.example.com.
  EXPECT_EQ(got["hosts"], Value({"*.example.com", "HOOKS.example.org"}));
  EXPECT_EQ(got["called"][0]["allowed"], true);
  EXPECT_EQ(got["called"][1]["allowed"], true);
  // A refused list leaves the stored one.
  a = dev.ask(sending("PUT", "/api/admin/hosts", R"({"hosts": ["bad host"]})"));
  EXPECT_EQ(a.status, 400u);
  a = dev.ask(sending("PUT", "/api/admin/hosts", R"({"hosts": []})"));
  EXPECT_EQ(a.status, 204u);
  // An unknown field is refused even beside a valid list. The last log entry checked below is
  // still that of the empty list, so this request left none.
  a = dev.ask(sending("PUT", "/api/admin/hosts", R"({"hosts": [], "more": 1})"));
  EXPECT_EQ(a.status, 400u);
  auto entries = logged();
  // The accepted rows of the table are logged too, so the two entries wanted are counted from the
  // end. With fewer than two entries, `size() - 2` would wrap around.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2],
            "info allowed the scripts to reach: *.example.com, HOOKS.example.org -");
  // With no hosts nothing stands between the colon and the `-` for the caller, hence the two
  // spaces.
  EXPECT_EQ(entries.back(), "info allowed the scripts to reach:  -");
}

TEST_F(AdminSettings, Secrets) {
  auto& dev = serve();
  const std::string value = "s3cr3t-VALUE-42";
  std::vector<std::string> answers;
  ::testing::internal::CaptureStderr();
  // `put` and `listing` keep every body they receive in `answers`, which is searched for the
  // secret's value at the end.
  auto put = [&](std::string_view name, std::string body) {
    auto a = dev.ask(sending("PUT", "/api/admin/secrets/" + std::string(name), body));
    answers.push_back(a.body);
    return a;
  };
  auto listing = [&] {
    auto a = dev.ask(testing::request("GET", "/api/admin/secrets"));
    answers.push_back(a.body);
    return parsed(a);
  };
  EXPECT_EQ(listing(), Value::parse(R"({"secrets": []})"));

  const struct {
    std::string name;
    std::string body;
    unsigned status;
    std::string error;
  } steps[] = {
      {"API_KEY", "{}", 400, "no secret API_KEY yet: give its `value`"},
      {"API_KEY", R"({"value": null})", 400, "no secret API_KEY yet: give its `value`"},
      {"API_KEY", R"({"use": {"hosts": ["api.example.com"]}})", 400,
       "no secret API_KEY yet: give its `value`"},
      {"api_key", R"({"value": "x"})", 400,
       "a secret's name is upper-case letters, digits and `_`"},
      {"api_key", R"({"value": "x", "use": {"hosts": ["api.example.com"]}})", 400,
       "a secret's name is upper-case letters, digits and `_`"},
      {"api_key", "{}", 400, "no secret api_key yet: give its `value`"},
      {"API_KEY", R"({"value": ")" + value + R"(", "extra": 1})", 400, ""},
      {"API_KEY", R"({"value": ")" + value + R"("})", 204, ""},
      {"API_KEY", "{}", 204, ""},
      {"API_KEY", R"({"use": {"hosts": ["api.example.com", "*.example.org"]}})", 204, ""},
      {"API_KEY", R"({"use": {"hosts": []}})", 400,
       "a secret scripts send names its hosts: it is sent to them only"},
      {"API_KEY", R"({"use": {"hosts": ["a.example.com"], "header": "X Key"}})", 400,
       "\"X Key\" is not a header's name: `Authorization`, `X-Api-Key`"},
      {"API_KEY", R"({"use": null})", 204, ""},
      {"A1", R"({"value": ")" + value + R"("})", 204, ""},
      {"B",
       R"({"value": ")" + value +
           R"(", "use": {"hosts": ["b.example.com"], "header": "X-Key", "prefix": ""}})",
       204, ""},
      {"_Z", R"({"value": ")" + value + R"("})", 204, ""},
  };
  // The steps build on each other. `{}` is refused while API_KEY has no value and passes once it
  // has one. A lower-case name without a value is told of the missing value first, and of its
  // spelling only when a value is given. The step with `extra` sends the real value in a body that
  // is refused, so that an error message repeating its input would be caught below.
  for (const auto& s : steps) {
    auto a = put(s.name, s.body);
    EXPECT_EQ(a.status, s.status) << s.name << " " << s.body << ": " << a.body;
    if (!s.error.empty()) {
      EXPECT_EQ(error_of(a), s.error) << s.body;
    }
  }
  // The refused steps with a lower-case name, one of which also gave a use, left nothing in the
  // store.
  EXPECT_FALSE(setting("secret.api_key"));
  EXPECT_FALSE(setting("secret_use.api_key"));
  auto listed = listing();
  // The list is sorted by character code, not by insertion: "A1" comes before "API_KEY" because
  // digits precede letters, and "_Z" comes last because `_` follows the capitals. The empty
  // `prefix` of B is kept as given. Only `set` tells that a value exists.
  EXPECT_EQ(listed, Value::parse(R"({"secrets": [
    {"name": "A1", "use": null, "set": true},
    {"name": "API_KEY", "use": null, "set": true},
    {"name": "B", "use": {"hosts": ["b.example.com"], "header": "X-Key", "prefix": ""}, "set": true},
    {"name": "_Z", "use": null, "set": true}]})"))
      << listed.dump();
  // The later steps changed only the use of API_KEY, so the value must still be the one first
  // stored.
  EXPECT_EQ(vault_->stored().at("API_KEY"), value);

  auto a = dev.ask(testing::request("DELETE", "/api/admin/secrets/B"));
  EXPECT_EQ(a.status, 204u);
  // Removing a secret that was never set succeeds and is logged like any removal, so the call can
  // be repeated. A name that breaks the spelling rule gets 400 and no entry.
  a = dev.ask(testing::request("DELETE", "/api/admin/secrets/NEVER_SET"));
  EXPECT_EQ(a.status, 204u);
  a = dev.ask(testing::request("DELETE", "/api/admin/secrets/b"));
  EXPECT_EQ(a.status, 400u);
  // The removal must clear both parts, the use in the store and the value in the vault.
  EXPECT_FALSE(setting("secret_use.B"));
  EXPECT_FALSE(vault_->stored().contains("B"));

  // Nine entries for seven accepted steps and two removals. Even the step with `{}` is logged,
  // with the same words as one that sets a value. A use without a header is logged as
  // `Authorization`.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "info set the secret API_KEY -",
                          "info set the secret API_KEY -",
                          "info set the secret API_KEY, sent to api.example.com, *.example.org "
                          "in `Authorization` -",
                          "info set the secret API_KEY, never sent by scripts -",
                          "info set the secret A1 -",
                          "info set the secret B, sent to b.example.com in `X-Key` -",
                          "info set the secret _Z -",
                          "info removed the secret B -",
                          "info removed the secret NEVER_SET -",
                      }));
  // Nothing that leaves the server holds the value.
  logs_->flush();
  vc::logs::Search every;
  // The search has no filter, and the limit is far above the number of requests in this test, so
  // entries of every kind are looked at and not only those `logged` returns.
  every.limit = 500;
  auto everything = logs_->search(every);
  ASSERT_TRUE(everything);
  for (const auto& e : *everything) {
    EXPECT_EQ(e.message().find(value), std::string::npos) << e.message();
    EXPECT_EQ(e.details_text().find(value), std::string::npos);
  }
  for (const auto& body : answers) EXPECT_EQ(body.find(value), std::string::npos) << body;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(value), std::string::npos) << err;
}

TEST_F(AdminSettings, AReadOnlyVaultChangesNothing) {
  // The text given to the vault is the reason it can't be written. It comes back as the error of a
  // refused change and as `readOnly` in the list.
  auto locked = std::make_shared<vc::store::assignments::MemoryVault>(
      "the values come from the server's environment");
  locked->provide("TOKEN", "from-env", "the environment");
  ASSERT_TRUE(store_->set_vault(locked).ok());
  ASSERT_TRUE(
      store_->set_secret_use("TOKEN", vc::store::assignments::SecretUse{{"a.example.com"}}).ok());
  const auto before = setting("secret_use.TOKEN");
  auto& dev = serve();
  // The request changes value and use together. The value can't be written, so the use must stay
  // as well; otherwise the secret from the environment could be sent to the new host.
  auto a = dev.ask(sending("PUT", "/api/admin/secrets/TOKEN",
                           R"({"value": "new", "use": {"hosts": ["evil.example.net"]}})"));
  EXPECT_EQ(a.status, 412u) << a.body;
  EXPECT_EQ(error_of(a), "the values come from the server's environment");
  EXPECT_EQ(setting("secret_use.TOKEN"), before);
  // The use alone may still change: the value is the environment's.
  a = dev.ask(sending("PUT", "/api/admin/secrets/TOKEN", R"({"use": null})"));
  EXPECT_EQ(a.status, 204u) << a.body;
  a = dev.ask(testing::request("GET", "/api/admin/secrets"));
  EXPECT_EQ(parsed(a), Value::parse(R"({"secrets": [
    {"name": "TOKEN", "use": null, "set": true, "source": "the environment"}],
    "readOnly": "the values come from the server's environment"})"))
      << a.body;
  // Unlike in a writable vault, a removal is refused here, and the message says where the value
  // comes from.
  a = dev.ask(testing::request("DELETE", "/api/admin/secrets/TOKEN"));
  EXPECT_EQ(a.status, 412u);
  EXPECT_EQ(error_of(a),
            "the value of TOKEN is given by the server's environment: remove it there");
  // Of the changes asked for, only the one to the use went through, so it alone is logged.
  EXPECT_EQ(logged(),
            std::vector<std::string>{"info set the secret TOKEN, never sent by scripts -"});
}

TEST_F(AdminSettings, AVaultFailingAfterTheUseGetsTheOldUseBack) {
  auto& dev = serve();
  auto a = dev.ask(sending("PUT", "/api/admin/secrets/API_KEY",
                           R"({"value": "v1", "use": {"hosts": ["a.example.com"]}})"));
  ASSERT_EQ(a.status, 204u) << a.body;
  const auto before = setting("secret_use.API_KEY");
  // Without this check, two absent settings would compare as equal further down and the test would
  // prove nothing.
  ASSERT_TRUE(before);
  // From here on the vault refuses to write this one name. The failure shows only during the
  // write, which is why the answer is 500 and not the 412 of a read-only vault.
  vault_->fail("API_KEY", "the keychain is locked");
  a = dev.ask(sending("PUT", "/api/admin/secrets/API_KEY",
                      R"({"value": "v2", "use": {"hosts": ["evil.example.net"]}})"));
  EXPECT_EQ(a.status, 500u) << a.body;
  EXPECT_EQ(error_of(a), "the secret API_KEY: the keychain is locked");
  // The vault still holds v1. If the new use had stayed, the old value would be sent to a host
  // that was meant for the new one.
  EXPECT_EQ(setting("secret_use.API_KEY"), before);
  // A secret that had no use before has none again.
  vault_->fail("NEW_KEY", "the keychain is locked");
  a = dev.ask(sending("PUT", "/api/admin/secrets/NEW_KEY",
                      R"({"value": "v", "use": {"hosts": ["a.example.com"]}})"));
  EXPECT_EQ(a.status, 500u);
  EXPECT_FALSE(setting("secret_use.NEW_KEY"));
  EXPECT_EQ(logged(),
            std::vector<std::string>{
                "info set the secret API_KEY, sent to a.example.com in `Authorization` -"});
}

TEST_F(AdminSettings, Services) {
  auto& plain = serve();
  auto a = plain.ask(testing::request("GET", "/api/admin/services"));
  ASSERT_EQ(a.status, 200u) << a.body;
  // The raw string needs the delimiter `j` because its text contains `)"`, as in "(web.scrape)",
  // which would end a plain one.
  EXPECT_EQ(parsed(a), Value::parse(R"j({"services": [
    {"name": "web", "what": "reads web pages, through Firecrawl (web.scrape)", "scripts": ["fetch"],
     "secrets": [{"name": "FIRECRAWL_API_KEY", "set": false}], "unused": [], "settings": {}},
    {"name": "llm", "what": "asks Claude, on Velmo Cloud's credits or the app's own key (llm.ask)",
     "scripts": ["fetch"], "secrets": [{"name": "ANTHROPIC_API_KEY", "set": false}],
     "unused": [], "settings": {}},
    {"name": "mail", "what": "sends e-mails (mail.send)", "scripts": ["mailer"],
     "secrets": [{"name": "AWS_ACCESS_KEY_ID", "set": false},
                 {"name": "AWS_SECRET_ACCESS_KEY", "set": false}],
     "unused": [], "settings": {}}]})j"))
      << a.body;

  ASSERT_TRUE(store_->set_secret("ANTHROPIC_API_KEY", "own-key").ok());
  a = plain.ask(testing::request("GET", "/api/admin/services"));
  EXPECT_EQ(parsed(a)["services"][1]["secrets"],
            Value::parse(R"([{"name": "ANTHROPIC_API_KEY", "set": true}])"));
  EXPECT_EQ(parsed(a)["services"][1]["unused"], Value::array());

  // This server shares the store, so the app's own key is still set. With the platform's credits
  // it isn't needed and moves from `secrets` to `unused`; the platform's mail likewise leaves no
  // keys to ask for.
  auto& platform = serve({.credits = true, .platform_mail = true});
  a = platform.ask(testing::request("GET", "/api/admin/services"));
  auto services = parsed(a)["services"];
  EXPECT_EQ(services[1]["secrets"], Value::array()) << a.body;
  EXPECT_EQ(services[1]["unused"], Value({"ANTHROPIC_API_KEY"}));
  EXPECT_EQ(services[2]["secrets"], Value::array());

  const struct {
    std::string name;
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"Web", "{}", 404, "no service `Web`"},
      {"sms", "{}", 404, "no service `sms`"},
      {"mail", "[1]", 400, "a service's settings are an object"},
      {"mail", "null", 204, ""},
      {"web", R"({"baseUrl": "https://scrape.example.com"})", 204, ""},
      {"whatsapp", "{}", 204, ""},
      {"mail", "{", 400, ""},
  };
  // Service names are exact, so `Web` is unknown. `whatsapp` is accepted although the list above
  // doesn't show it, so settings may be stored for a service that isn't listed.
  for (const auto& c : cases) {
    a = plain.ask(sending("PUT", "/api/admin/services/" + c.name, c.body));
    EXPECT_EQ(a.status, c.status) << c.name << " " << c.body << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(a), c.error);
    }
  }
  // The body `null` was stored as an empty object, and the refused `[1]` and `{` didn't replace
  // it.
  EXPECT_EQ(setting("service.mail"), "{}");
  a = plain.ask(testing::request("GET", "/api/admin/services"));
  EXPECT_EQ(parsed(a)["services"][0]["settings"],
            Value::parse(R"({"baseUrl": "https://scrape.example.com"})"))
      << a.body;
  // Written straight to the store, since the route would refuse it. The list must still answer and
  // show the unreadable settings as an empty object.
  ASSERT_TRUE(store_->set_setting("service.mail", "[not an object").ok());
  a = plain.ask(testing::request("GET", "/api/admin/services"));
  EXPECT_EQ(parsed(a)["services"][2]["settings"], Value::object());
  auto entries = logged();
  // One entry for each of the three accepted changes: mail, web and whatsapp. Refused requests and
  // the direct write to the store add none.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "info set the settings of the service mail: {} -");
  EXPECT_TRUE(entries[1].starts_with("info set the settings of the service web: {\"baseUrl\":"))
      << entries[1];
}

TEST_F(AdminSettings, BodiesPastTheLimit) {
  auto& dev = serve();
  // `3 << 20` is 3,145,728 characters, which puts the body past the limit by its value alone.
  const std::string big = "{\"value\": \"" + std::string(3 << 20, 'v') + "\"}";
  const std::pair<std::string, std::string> routes[] = {{"PUT", "/api/admin/secrets/BIG"},
                                                        {"PUT", "/api/admin/services/mail"},
                                                        {"PUT", "/api/admin/hosts"},
                                                        {"POST", "/api/admin/assignments"}};
  for (const auto& [method, target] : routes) {
    auto a = dev.ask(sending(method, target, big));
    EXPECT_EQ(a.status, 400u) << target;
    // The body has the wrong fields for most of these routes and would get a 400 from them anyway.
    // The start of the message shows that it was refused for its size, before its fields were
    // looked at.
    EXPECT_TRUE(error_of(a).starts_with("Failed to buffer the request body")) << a.body;
    EXPECT_EQ(parsed(a)["code"], "invalid-argument");
  }
  EXPECT_FALSE(setting("secret.BIG"));
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace api::admin
