// The app's own issuer: its small functions, its flows, its sign-in page
// over loopback, and the tokens it signs as a standard JWT library reads
// them.

#include "api/issuer/issuer.hpp"

#include <gtest/gtest.h>

#include <set>

#include "api/error.hpp"
#include "api/issuer/oidc.hpp"
#include "api/issuer/pages.hpp"
#include "signin_fixture.hpp"
#include "testing/programs.hpp"
#include "velmo_core/base64.hpp"

namespace api::issuer {
namespace {

namespace vc = velmo_core;
using testing::request;

TEST(IssuerEmail, Normalises) {
  const std::string local(64, 'a');
  // 64 + 1 + 185 + 4 = 254 bytes, the longest address accepted. The last case puts one letter in
  // front and is refused at 255.
  const std::string domain_part(254 - 64 - 1 - 4, 'b');
  const std::string at_254 = local + "@" + domain_part + ".org";
  ASSERT_EQ(at_254.size(), 254u);
  // Spaces and tabs around the address are trimmed and letters lower-cased, É (C3 89) to é (C3 A9)
  // as well. Refused are a missing or second @, an empty side, a domain without a dot or with one
  // at either end, and inside the address any of the blanks and control characters tried: space,
  // tab, DEL, U+0085, U+2028 and NUL. A lone FF byte is refused because it isn't UTF-8. The NUL
  // case gives its length, 16, since the literal would otherwise end at the NUL.
  const struct {
    std::string given;
    std::optional<std::string> address;
  } cases[] = {
      {"  Ann@Example.COM \t", "ann@example.com"},
      {"\xc3\x89lise@example.org", "\xc3\xa9lise@example.org"},
      {"a,b@x.org", "a,b@x.org"},
      {"@example.com", std::nullopt},
      {"ann@", std::nullopt},
      {"ann@example", std::nullopt},
      {"ann@.example.com", std::nullopt},
      {"ann@ex@ample.com", std::nullopt},
      {"ann@example.com.", std::nullopt},
      {"an n@example.com", std::nullopt},
      {"an\tn@example.com", std::nullopt},
      {"ann\x7f@example.com", std::nullopt},
      {"ann\xc2\x85@example.com", std::nullopt},
      {"ann\xe2\x80\xa8@example.com", std::nullopt},
      {std::string("ann\0@example.com", 16), std::nullopt},
      {"ann\xff@example.com", std::nullopt},
      {"annexample.com", std::nullopt},
      {at_254, at_254},
      {"c" + at_254, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(email(c.given), c.address) << c.given;
}

TEST(IssuerSecrets, SecretsAndHashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto s = secret();
    // 32 random bytes are 256 bits, which take 43 base64url characters of 6 bits without padding.
    // The link tests cut secrets out of mails by this length.
    ASSERT_EQ(s.size(), 43u);
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(vc::base64::decode_url(s).value_or("").size(), 32u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
  // The known SHA-256 of "abc", in lower-case hex.
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IssuerForm, EncodesEveryByteButTheUnreserved) {
  // A space becomes %20, not the "+" that HTML forms send, and a literal "+" becomes %2B, so a
  // reader of either convention gets the same value back.
  EXPECT_EQ(oidc::form({{"a", "1 2"}, {"b", "x/y"}}), "a=1%202&b=x%2Fy");
  EXPECT_EQ(oidc::form({{"v", ":/?= \xc3\xa9-._~Az09+&"}}),
            "v=%3A%2F%3F%3D%20%C3%A9-._~Az09%2B%26");
  EXPECT_EQ(oidc::form({}), "");
  // An empty name or value keeps its "=", so no pair is lost.
  EXPECT_EQ(oidc::form({{"", ""}, {"k", ""}}), "=&k=");
}

class IssuerFlows : public ::testing::Test {
 protected:
  // The fixed seed gives the same key on every run. Nothing in the flow tests depends on the key;
  // the issuer just needs one to be built.
  static vc::identity::Signer signer() {
    auto s = vc::identity::Signer::from_seed(std::string(32, 'k'));
    return std::move(*s);
  }
  // The expiry is a point in time on the test's clock, not a duration, so callers pass now_ plus
  // the seconds they want.
  Flow flow(std::int64_t expires, std::string provider = "google") {
    return Flow{std::move(provider), "n", "v", "/", expires};
  }
  // Declared before issuer_ and so destroyed after it, since the issuer's clock reads this value.
  std::atomic<std::int64_t> now_{1'000'000};
  Issuer issuer_{"http://127.0.0.1:1", signer()};
  void SetUp() override {
    // Puts the test in charge of the issuer's time: moving now_ ages the stored flows without
    // waiting.
    issuer_.clock = [this] { return now_.load(); };
  }
};

TEST_F(IssuerFlows, TakenOnceAndNeverExpired) {
  issuer_.put_flow("s1", flow(now_ + 600));
  // Expires at the current second, which already counts as expired.
  issuer_.put_flow("old", flow(now_));
  auto taken = issuer_.take_flow("s1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->provider, "google");
  EXPECT_EQ(taken->expires, now_ + 600);
  EXPECT_FALSE(issuer_.take_flow("s1"));
  EXPECT_FALSE(issuer_.take_flow("old"));
  EXPECT_FALSE(issuer_.take_flow("never"));

  issuer_.put_flow("s2", flow(now_ + 600));
  // One second before its expiry s2 can still be taken. s3 below is tried at exactly its expiry
  // and is gone.
  now_ += 599;
  EXPECT_TRUE(issuer_.take_flow("s2"));
  issuer_.put_flow("s3", flow(now_ + 1));
  now_ += 1;
  EXPECT_FALSE(issuer_.take_flow("s3"));
  // Neither taken nor expired flows stay behind in the table.
  EXPECT_TRUE(issuer_.flows.lock()->empty());
}

TEST_F(IssuerFlows, AFullTableDropsTheFlowThatExpiresFirst) {
  // The test needs flow_cap to be above 5000; otherwise s5000 would not be stored and its absence
  // below would prove nothing.
  for (std::size_t i = 0; i < flow_cap; ++i) {
    // The flow expiring first sits in the middle of the table.
    const std::int64_t at = i == 5000 ? now_ + 10 : now_ + 600 + static_cast<std::int64_t>(i);
    issuer_.put_flow("s" + std::to_string(i), flow(at));
  }
  ASSERT_EQ(issuer_.flows.lock()->size(), flow_cap);
  // Storing again under a state it holds drops nothing.
  issuer_.put_flow("s1", flow(now_ + 700));
  EXPECT_EQ(issuer_.flows.lock()->size(), flow_cap);
  // The table is full, so one flow has to make room. s5000 has 10 seconds left and every other
  // flow at least 600, so it goes, although it is neither the oldest nor the first in the table.
  issuer_.put_flow("new", flow(now_ + 600));
  EXPECT_EQ(issuer_.flows.lock()->size(), flow_cap);
  // The clock hasn't moved, so s5000 is missing because it was dropped, not because it expired.
  EXPECT_FALSE(issuer_.take_flow("s5000"));
  EXPECT_TRUE(issuer_.take_flow("new"));
  // s0, the first one stored, is still there: age in the table doesn't decide which flow goes.
  EXPECT_TRUE(issuer_.take_flow("s0"));
  EXPECT_TRUE(issuer_.take_flow("s1"));
}

TEST(IssuerPrune, AnAskAnHourOldGoes) {
  const std::int64_t t = 10'000;
  std::vector<Links::Ask> recent{
      {"a", "", t - 3601}, {"b", "", t - 3600}, {"c", "", t - 3599}, {"d", "", t}};
  // An ask exactly 3600 seconds old is removed and one of 3599 is kept. Those left stay in their
  // order.
  links::prune(recent, t);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].email, "c");
  EXPECT_EQ(recent[1].email, "d");
}

TEST(IssuerPages, EscapeAndMessage) {
  EXPECT_EQ(pages::escape("<a href=\"x\">O'N & co</a>"),
            "&lt;a href=&quot;x&quot;&gt;O&#39;N &amp; co&lt;/a&gt;");
  // The arguments are the status, the app's name, the heading and the text. The title joins
  // heading and app name, and each of the three texts carries a character that must come out
  // escaped.
  auto res = pages::message(410, "Sh<op", "He'ad", "a & b");
  EXPECT_EQ(res.status, 410u);
  const auto& body = res.bytes();
  EXPECT_NE(body.find("<title>He&#39;ad · Sh&lt;op</title>"), std::string::npos) << body;
  EXPECT_NE(body.find("<body><h1>He&#39;ad</h1><p>a &amp; b</p></body></html>"), std::string::npos);
  EXPECT_NE(body.find(std::string("<style>") + std::string(pages::style) + "</style>"),
            std::string::npos);
  // With same-origin the browser leaves the page's address out of requests to other sites, which
  // matters for a sign-in link, whose path holds its secret. With no-store the answer isn't kept
  // in caches.
  EXPECT_EQ(res.headers.first("referrer-policy"), "same-origin");
  EXPECT_EQ(res.headers.first("cache-control"), "no-store");
  EXPECT_TRUE(res.markers.has<OwnPolicy>());
}

class IssuerRoutes : public testing::SignInFixture {
 protected:
  // The second name holds markup characters and a quote, so the page test also shows that provider
  // names are escaped.
  static std::vector<testing::ProviderSettings> two() {
    return {
        {"google", "Google", "https://accounts.google.test", "id", "secret", oidc::Kind::Google},
        {"corp", "Corp <O'Hara>", "https://corp.test", "id2", "secret2", oidc::Kind::Other}};
  }
};

TEST_F(IssuerRoutes, SignInPageWithProvidersAndMailer) {
  serve({.own = true, .providers = two()});
  // The return path is decoded once, to "/a b", and then written for each place it goes:
  // percent-encoded again in the provider links, plain in the hidden field.
  auto a = ask(request("GET", "/__velmo/auth?return=%2Fa%20b"));
  ASSERT_EQ(a.status, 200u) << a.body;
  const std::string expected =
      "<body><h1>Sign in to Shop</h1>"
      "<a class=\"button\" href=\"/__velmo/auth/oidc/google?return=%2Fa%20b\">Continue with "
      "Google</a>"
      "<a class=\"button\" href=\"/__velmo/auth/oidc/corp?return=%2Fa%20b\">Continue with Corp "
      "&lt;O&#39;Hara&gt;</a>"
      "<form method=\"post\" action=\"/__velmo/auth/link\"><input type=\"email\" name=\"email\" "
      "placeholder=\"you@example.com\" required autocomplete=\"email\"><input type=\"hidden\" "
      "name=\"return\" value=\"/a b\"><button>E-mail me a link to sign in</button></form></body>";
  EXPECT_NE(a.body.find(expected), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<title>Sign in · Shop</title>"), std::string::npos);
  EXPECT_EQ(a.headers.first("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(a.headers.first("referrer-policy"), "same-origin");
  // A path of another site goes home.
  a = ask(request("GET", "/__velmo/auth?return=%2F%2Fevil.example"));
  EXPECT_NE(a.body.find("?return=%2F\""), std::string::npos) << a.body;
  // Two values for return are refused rather than one of them being picked.
  EXPECT_EQ(ask(request("GET", "/__velmo/auth?return=a&return=b")).status, 400u);
}

TEST_F(IssuerRoutes, SignInPageWithoutMailerOrProviders) {
  serve({.own = true, .mailer = false});
  auto a = ask(request("GET", "/__velmo/auth"));
  ASSERT_EQ(a.status, 200u);
  // The heading is followed directly by the end of the body: no provider buttons, and no e-mail
  // form when there is no mailer.
  EXPECT_NE(a.body.find("<body><h1>Sign in to Shop</h1></body>"), std::string::npos) << a.body;
}

TEST_F(IssuerRoutes, WithoutAnIssuerEveryRouteRefuses) {
  serve({});
  // Covers both methods and both the asking and the confirming of a link. The answer is plain text
  // with one fixed sentence, not one of the sign-in pages.
  for (const auto& r :
       {request("GET", "/__velmo/auth"), testing::form_post("/__velmo/auth/link", "email=a%40b.c"),
        testing::form_post("/__velmo/auth/link/confirm", "secret=x"),
        request("GET", "/__velmo/auth/link/abc")}) {
    auto a = ask(r);
    EXPECT_EQ(a.status, 404u) << r;
    EXPECT_EQ(a.body, "this app's server doesn't sign users in itself");
    EXPECT_EQ(a.headers.first("content-type"), "text/plain; charset=utf-8");
  }
}

// The token of an answer's identity cookie.
std::string cookie_token(const http::test::Answer& a) {
  std::string cookie(a.headers.first("set-cookie").value_or(""));
  const std::string head = "velmo_identity=";
  // An answer without the cookie gives an empty token, which the callers' checks then report.
  if (!cookie.starts_with(head)) return {};
  cookie = cookie.substr(head.size());
  // Cuts off the cookie's attributes. Without a ';' find gives npos and the whole rest is the
  // token.
  return cookie.substr(0, cookie.find(';'));
}

TEST_F(IssuerRoutes, SignedInTokensReadByAStandardLibrary) {
  // The check needs Python to run the JWT script, so a machine without it skips the test instead
  // of failing.
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  serve({.own = true});
  // Calls signed_in directly, as if a provider had already vouched for the user, so no provider
  // has to be reached. Status and headers are copied into an Answer because cookie_token reads
  // one. If the sign-in fails the Answer is empty, and the checks after it stop the test.
  auto signed_in_as = [&](std::optional<std::string> address, std::string subject) {
    auto done = vc::runtime::block_on(
        runtime_, signed_in(app_->state(), issuer_, http::Headers{}, "google", std::move(subject),
                            std::move(address), "Ann", "/after"));
    EXPECT_TRUE(done);
    http::test::Answer a;
    if (!done) return a;
    a.status = done->status;
    a.headers = done->headers;
    return a;
  };
  const std::string script = std::string(VELMO_SOURCE_DIR) + "/core/tests/identity/jwt_interop.py";
  // The public half of the fixture's key. The issuer's tokens must verify with it, because the
  // app's own verifier is built from the same key.
  const std::string key = vc::base64::encode_url(sign_in_.signer().public_key());
  // Signs in once with an address and once without, as two different logins. email_verified must
  // be true just for the one with an address.
  for (bool with_address : {true, false}) {
    auto a = signed_in_as(
        with_address ? std::optional<std::string>("ann@example.com") : std::optional<std::string>(),
        with_address ? "g1" : "g2");
    ASSERT_EQ(a.status, 303u);
    EXPECT_EQ(a.headers.first("location"), "/after");
    const auto token = cookie_token(a);
    ASSERT_FALSE(token.empty());
    auto ran =
        velmo_testing::run_program({"/usr/bin/python3", script, "verify", key, "app1", token});
    ASSERT_TRUE(ran.ok) << ran.out;
    auto seen = vc::json::Value::parse(ran.out);
    EXPECT_EQ(seen["header"]["alg"], "EdDSA");
    EXPECT_EQ(seen["claims"]["aud"], "app1");
    EXPECT_EQ(seen["claims"]["email_verified"], with_address);
    // A token lives an hour, measured inside the token itself, so the time the test takes doesn't
    // matter.
    EXPECT_EQ(seen["claims"]["exp"].get<std::int64_t>() - seen["claims"]["iat"].get<std::int64_t>(),
              3600);
    EXPECT_FALSE(seen["claims"].contains("roles")) << ran.out;
  }
  // Another provider's login with the same address is the same user.
  auto first =
      sign_in_.identities().verifier.verify(cookie_token(signed_in_as("ann@example.com", "g1")),
                                            static_cast<std::int64_t>(vc::time::now_seconds()));
  // The address is given with capitals here, so matching it to the user must not depend on letter
  // case.
  auto again = vc::runtime::block_on(
      runtime_, signed_in(app_->state(), issuer_, http::Headers{}, "email", "ann@example.com",
                          std::string("Ann@Example.com"), std::nullopt, "/"));
  ASSERT_TRUE(first && again);
  http::test::Answer b;
  b.headers = again->headers;
  auto second = sign_in_.identities().verifier.verify(
      cookie_token(b), static_cast<std::int64_t>(vc::time::now_seconds()));
  ASSERT_TRUE(second);
  // The subject names the user, not the login: "google" with g1 and "email" with the address lead
  // to the same one.
  EXPECT_EQ(first->subject, second->subject);
  EXPECT_EQ(first->subject.size(), 20u);
}

}  // namespace
}  // namespace api::issuer
