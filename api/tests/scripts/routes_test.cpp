// Buttons and webhooks over loopback on a real app file.

#include "api/scripts/routes.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "fixture.hpp"
#include "signature.hpp"
#include "velmo_core/store/memory_vault.hpp"

namespace api::testing {
namespace {

// Drives the script routes end to end: a test writes script definitions into the app, starts a
// loopback server on that app's router and checks the status and text of the raw HTTP answers.
// Button scripts are reached under /api/scripts and webhooks under /hooks, where a call must also
// prove its secret. One plain test calls the function that builds a failed run's answer directly,
// with no server. Scripts, secrets and policy have to be in place before the server starts, and
// requests can only be sent after that.
class ScriptRoutes : public RunsFixture {
 protected:
  void serve() { served_ = std::make_unique<Served>(runtime, app().router()); }

  // The extra text is pasted between the host and content-length lines, so it must be whole header
  // lines, each ending in CRLF. Passing an empty string sends no content type at all, which the
  // button cases use to get a 400.
  http::test::Answer post(const std::string& path, const std::string& body,
                          std::string extra = "content-type: application/json\r\n") {
    return served_->ask("POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + extra +
                        "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Null until serve() has run, and post() uses it without a check.
  std::unique_ptr<Served> served_;
};

TEST_F(ScriptRoutes, ButtonBodiesAndFailures) {
  // The divisor in "bad" is a size minus itself, so the script loads as valid but fails when run.
  scripts(R"js({
    "go": {"trigger": {"type": "button"}, "steps": [{"return": "=input"}]},
    "rec": {"trigger": {"type": "button"}, "steps": [{"return": "=record == null"}]},
    "bad": {"trigger": {"type": "button"}, "steps": [{"return": "=1 / (size(input) - size(input))"}]},
    "on_deal": {"trigger": {"type": "record", "table": "deals", "events": ["afterCreate"]},
               "runAs": "robot", "steps": [{"return": 1}]}
  })js");
  serve();
  struct Case {
    std::string path, body, extra;
    unsigned status;
    std::string has;
  };
  const std::string json = "content-type: application/json\r\n";
  // An empty or blank body runs the script with no record, so "=record == null" gives true, just
  // as an explicit null does. A record that is named but not found is a 404 instead, and an
  // unknown key beside "input" is refused.
  const Case cases[] = {
      {"/api/scripts/go", R"({"input": {"n": 5}})", json, 200, R"("output":{"n":5})"},
      {"/api/scripts/rec", "", json, 200, R"("output":true)"},
      {"/api/scripts/rec", " \r\n", json, 200, R"("output":true)"},
      // Cut off inside a value: refused, not run on no record.
      {"/api/scripts/rec", R"({"record": {"table": "deals", "id": "x")", json, 400, "EOF"},
      {"/api/scripts/go", "", "", 400, "invalid-argument"},
      {"/api/scripts/go", R"({"input": 1, "other": 2})", json, 400, "invalid-argument"},
      {"/api/scripts/rec", R"({"record": null})", json, 200, R"("output":true)"},
      {"/api/scripts/rec", R"({"record": {"table": "deals", "id": "none"}})", json, 404,
       "not-found"},
      {"/api/scripts/nope", "{}", json, 404, "no script `nope`"},
      {"/api/scripts/on_deal", "{}", json, 400, "the script `on_deal` is not run by buttons"},
      {"/api/scripts/bad", "{}", json, 500, R"("code":"internal")"},
  };
  for (const auto& c : cases) {
    auto a = post(c.path, c.body, c.extra);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << ": " << a.body;
    EXPECT_NE(a.body.find(c.has), std::string::npos) << c.path << " " << c.body << ": " << a.body;
  }
  // The developer (the unrestricted policy) sees the failure itself.
  auto failed = post("/api/scripts/bad", "{}");
  EXPECT_NE(failed.body.find("\"runId\""), std::string::npos) << failed.body;
}

// A failed run's answer: the developer reads the failure itself, anyone
// else only the run's id.
TEST(FailedRunAnswer, TheDeveloperReadsTheFailureOthersTheRunId) {
  // The run is built by hand with an error as its result, so both forms of the answer can be
  // compared from the same failure.
  scripts::Run run{"r1", {}, vc::err(std::string("no such key: amount"))};
  struct Case {
    bool developer;
    std::string body;
  };
  // The bodies are compared as whole text, so the order of the keys counts too.
  const Case cases[] = {
      {true, R"j({"error":"no such key: amount","code":"internal","runId":"r1"})j"},
      {false, R"j({"error":"the script failed (run r1)","code":"internal","runId":"r1"})j"},
  };
  for (const auto& c : cases) {
    auto answer = scripts::failed(c.developer, run);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.headers.first("content-type").value_or(""), "application/json");
    const auto* body = std::get_if<std::string>(&answer.content);
    // The content can hold something other than a string, and then the pointer is null; stopping
    // here keeps the next line from reading through it.
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(*body, c.body) << c.developer;
  }
}

// A server's own policy that is not the developer's: what a hook's caller
// meets on an app served with roles enforced.
class NotDeveloper final : public vc::store::Policy {
 public:
  vc::store::Outcome<vc::store::Access> access(const vc::model::Model& model,
                                               const vc::store::Caller& caller,
                                               std::string_view table,
                                               vc::model::Op op) const override {
    return all_.access(model, caller, table, op);
  }
  // The one answer that differs from the unrestricted policy. Access and read filters are passed
  // on unchanged, so a difference in the reply comes from this flag and not from a denied read.
  bool developer() const override { return false; }
  vc::Result<std::optional<vc::store::SqlFilter>, vc::expr::ExprError> read_filter(
      const vc::model::Model& model, const vc::store::Caller& caller, std::string_view table,
      std::string_view alias, unsigned depth) const override {
    return all_.read_filter(model, caller, table, alias, depth);
  }

 private:
  vc::store::Unrestricted all_;
};

// Through the routes: the button's failure reaches its developer whole; a
// hook's failure on a server that is not the developer's names its run only,
// whose log entry keeps the failure.
TEST_F(ScriptRoutes, AFailedRunIsMaskedForAnyoneButTheDeveloper) {
  scripts(R"({
    "bad": {"trigger": {"type": "button"}, "steps": [{"set": {"x": "=input.no.key"}}]},
    "hook": {"trigger": {"type": "webhook",
                         "auth": {"type": "header", "header": "X-Token", "secret": "TOKEN"}},
             "runAs": "robot", "steps": [{"set": {"x": "=request.no.key"}}]}
  })");
  ASSERT_TRUE(store->set_vault(std::make_shared<vc::store::assignments::MemoryVault>()).ok());
  ASSERT_TRUE(store->set_secret("TOKEN", "t0ken").ok());
  // Follows the run id in an answer to its log entry and returns the error kept there. With no
  // entry it returns null, which the string check in the loop then reports.
  auto failure_of = [&](const http::test::Answer& a) {
    auto body = json_of(a.body);
    auto logged = entries(body.value("runId", ""));
    EXPECT_EQ(logged.size(), 1u) << a.body;
    return logged.empty() ? Value() : logged[0].details()["error"];
  };
  struct Case {
    bool developer;
    std::string path, extra;
  };
  // The enforcing case must stay last: the loop sets app_policy for it and never puts it back.
  const Case cases[] = {
      {true, "/api/scripts/bad", "content-type: application/json\r\n"},
      {true, "/hooks/hook", "x-token: t0ken\r\n"},
      {false, "/hooks/hook", "x-token: t0ken\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.developer ? " as the developer" : " on an enforcing server"));
    // The server goes first because it was built on the app's router. With app_ gone too, serve()
    // gets a new app that takes the policy set just below.
    served_.reset();
    app_.reset();
    if (!c.developer) app_policy = std::make_shared<NotDeveloper>();
    serve();
    auto a = post(c.path, "{}", c.extra);
    EXPECT_EQ(a.status, 500u) << a.body;
    auto body = json_of(a.body);
    const std::string run = body.value("runId", "");
    EXPECT_EQ(run.size(), 20u) << a.body;
    EXPECT_EQ(body["code"], "internal");
    const Value failure = failure_of(a);
    ASSERT_TRUE(failure.is_string()) << failure.dump();
    EXPECT_FALSE(failure.get<std::string>().empty());
    // The developer's text must equal the logged error exactly; the other caller gets a fixed
    // sentence that carries only the run id.
    EXPECT_EQ(body["error"], c.developer ? failure : Value("the script failed (run " + run + ")"));
  }
}

TEST_F(ScriptRoutes, HooksProveTheirSecretAndAreCounted) {
  // "paid" is called at /hooks/stripe, by its trigger's name, while the hooks without a name are
  // called by their script's key. No secret is ever stored for "NONE".
  scripts(R"({
    "paid": {"trigger": {"type": "webhook", "name": "stripe",
                         "auth": {"type": "hmac", "header": "X-Sig", "secret": "HOOK_KEY"}},
             "runAs": "robot", "steps": [{"return": "=request"}]},
    "nul": {"trigger": {"type": "webhook",
                        "auth": {"type": "header", "header": "X-Token", "secret": "TOKEN"}},
            "runAs": "robot", "steps": [{"return": null}]},
    "unset": {"trigger": {"type": "webhook",
                          "auth": {"type": "header", "header": "X-Token", "secret": "NONE"}},
              "runAs": "robot", "steps": [{"return": 1}]}
  })");
  ASSERT_TRUE(store->set_vault(std::make_shared<vc::store::assignments::MemoryVault>()).ok());
  ASSERT_TRUE(store->set_secret("HOOK_KEY", "k3y").ok());
  ASSERT_TRUE(store->set_secret("TOKEN", "t0ken").ok());
  serve();
  const std::string body = R"({"amount": 5})";
  const std::string sig = openssl_hex("k3y", body);
  auto ok = post("/hooks/stripe", body, "x-sig: sha256=" + sig + "\r\nx-extra: 1\r\n");
  EXPECT_EQ(ok.status, 200u) << ok.body;
  // The script sees the other headers but not x-sig. The length of 13 is that of the body as sent,
  // with its space, though the body is handed on parsed.
  EXPECT_EQ(ok.body, R"({"headers":{"host":"127.0.0.1","x-extra":"1","content-length":"13"},)"
                     R"("body":{"amount":5}})");
  std::string changed = body;
  // Turns "amount" into "aAount": still valid JSON of the same length, so only the signature can
  // fail.
  changed[3] = 'A';
  EXPECT_EQ(post("/hooks/stripe", changed, "x-sig: " + sig + "\r\n").status, 401u);
  // The signature is right, but the prefix must be in lower case.
  EXPECT_EQ(post("/hooks/stripe", body, "x-sig: SHA256=" + sig + "\r\n").status, 401u);
  // A header's name matches in either case, a body that is not JSON is accepted, and a null result
  // is answered as an empty object. The next call shows that the token's own case does count.
  EXPECT_EQ(post("/hooks/nul", "words", "X-TOKEN: t0ken\r\n").body, "{}");
  EXPECT_EQ(post("/hooks/nul", "", "x-token: T0KEN\r\n").status, 401u);
  // An empty token does not match a secret that was never set; the answer is 412, not 401.
  auto unset = post("/hooks/unset", "", "x-token: \r\n");
  EXPECT_EQ(unset.status, 412u) << unset.body;
  EXPECT_EQ(post("/hooks/other", "").status, 404u);
  EXPECT_EQ(post("/hooks/stripe", std::string(scripts::hook_limit + 1, 'a'), "").status, 413u);
  // The token is right, so the refusal comes from the cross-site header alone.
  auto cross = post("/hooks/nul", "", "x-token: t0ken\r\nsec-fetch-site: cross-site\r\n");
  EXPECT_EQ(cross.status, 403u) << cross.body;
  // Three calls were counted for "stripe" so far, refused ones included (a
  // body over the limit is refused before its hook is looked up).
  for (int i = 3; i < 60; ++i) (void)post("/hooks/stripe", "", "x-sig: 00\r\n");
  // The loop adds 57 calls to the three before it, which makes 60. This is the 61st, refused
  // although its signature matches the body.
  auto over = post("/hooks/stripe", body, "x-sig: " + sig + "\r\n");
  EXPECT_EQ(over.status, 429u) << over.body;
  EXPECT_EQ(over.body, R"({"error":"at most 60 calls a minute","code":"unavailable"})");
  // Another hook keeps its own window.
  EXPECT_EQ(post("/hooks/nul", "", "x-token: t0ken\r\n").status, 200u);
}

}  // namespace
}  // namespace api::testing
