// Sign-in with an outside OpenID Connect provider, against a fake provider
// on the fake server's HTTPS listener: ID tokens, the provider's caches and
// the two routes of the code flow with PKCE.

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <map>

#include "api/issuer/pages.hpp"
#include "oidc_fake.hpp"
#include "signin_fixture.hpp"
#include "testing/programs.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api {
namespace {

namespace vc = velmo_core;
using issuer::oidc::Kind;
using vc::json::Value;

// Base64url with its padding, as strict readers refuse it.
std::string b64url_padded(std::string_view bytes) {
  // Builds on the unpadded form and adds '=' until the length is a multiple of four. The 26-byte
  // header used below encodes to 35 characters, so one '=' is added; a text whose byte length
  // divides by three would gain none, and the refusal case built on it would prove nothing.
  std::string out = testing::b64url(bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Fixture that points the running server at the fake provider. Tests call serve_idp() before using
// provider(), discovery() or verified(), since those reach into the issuer it configures. The
// fake, the signing key and the token time live here, so a test can change one side and leave the
// other valid.
class Oidc : public testing::SignInFixture {
 protected:
  // Publishes key_ under the id "k1" and then registers two providers that share one fake and one
  // client. "google" takes the given kind and comes first, which provider() relies on; "corp" is
  // Kind::Other whatever the argument.
  void serve_idp(Kind kind = Kind::Google, bool mailer = true) {
    {
      // The lock ends with this block. The fake's handler takes the same mutex, which isn't
      // recursive, so a test that held it while waiting for an answer would hang.
      std::lock_guard lock(idp_.mutex);
      idp_.keys = {key_.jwk("k1")};
    }
    // The fake's own certificate authority and its host name go in with the settings, because a
    // name under .test has no public address and its certificate no public root.
    serve(
        {.own = true,
         .mailer = mailer,
         .providers = {{"google", "Google", idp_.base(), idp_.client_id, idp_.client_secret, kind},
                       {"corp", "Corp", idp_.base(), idp_.client_id, idp_.client_secret,
                        Kind::Other}},
         .extra_ca = idp_.server.ca_pem(),
         .test_hosts = {"idp.test"}});
  }

  // A reference into the running issuer, not a copy: changing its URL or emptying its caches
  // through it affects the requests that follow.
  issuer::oidc::Provider& provider() { return issuer_->providers.front(); }

  // The result has two layers: the outer one is empty when the run was stopped, the inner one
  // holds the document or an error text. Either failure marks the test failed and yields an empty
  // document, so the caller goes on rather than reading a missing value.
  issuer::oidc::Discovery discovery() {
    auto d = vc::runtime::block_on(runtime_, provider().discovery(*issuer_->client));
    EXPECT_TRUE(d && *d) << (d && !*d ? d->error() : "");
    return d && *d ? **d : issuer::oidc::Discovery{};
  }

  // What verify gives the token: "ok" and the address, or the failure.
  std::string verified(const std::string& token, std::int64_t now) {
    // Asks for the discovery document again on each call, which costs a request only when nothing
    // is cached. The nonce "n-1" passed to verify is the one claims() writes, so a plain token
    // fails on neither.
    const auto d = discovery();
    auto v =
        vc::runtime::block_on(runtime_, provider().verify(*issuer_->client, d, token, "n-1", now));
    // "stopped" stands for an empty outer result, kept apart from the verifier's own error texts.
    // On success a missing address shows as "-".
    if (!v) return "stopped";
    if (!*v) return v->error();
    return "ok " + (*v)->email.value_or("-");
  }

  Value claims(std::int64_t now) const {
    return {{"iss", idp_.base()},     {"aud", idp_.client_id}, {"exp", now + 600},
            {"nonce", "n-1"},         {"sub", "user-1"},       {"email", "Ann@Example.com"},
            {"email_verified", true}, {"name", "Ann"}};
  }

  // Signs with key_ whatever the header says, so a test can leave out the key id and still have a
  // valid signature.
  std::string token(std::int64_t now, const Value& header = {{"alg", "RS256"}, {"kid", "k1"}}) {
    return testing::signed_token(key_, header, claims(now));
  }

  // Moves the clock by which the key cache ages. Token expiry is judged by the `now` given to
  // verified(), so jumping an hour ahead makes the cache stale without expiring the tokens.
  void move_on(std::int64_t seconds) { monotonic_ += seconds; }

  testing::FakeIdp idp_;
  testing::RsaKey key_;
  // A fixed time for direct calls of the verifier, which keeps the expiry results the same on any
  // day. The code-flow tests use the server's clock_ instead.
  std::int64_t now_ = 1'800'000'000;
};

// Starts from one good token and spoils one part at a time, so the expected text shows which step
// refuses it: splitting and decoding, the algorithm, or the signature.
TEST_F(Oidc, TokenShapesAndSignatures) {
  serve_idp();
  const std::string good = token(now_);
  // The first dot ends the header and the last one starts the signature. Cutting at them lets a
  // case replace the header or the payload and keep the rest byte for byte.
  const auto dot = good.find('.');
  struct Case {
    std::string name, token, expected;
  };
  // A second key pair that the provider never publishes. Its token names "k1", so the key lookup
  // succeeds and only the signature check can refuse it.
  const testing::RsaKey stranger;
  const Case cases[] = {
      {"signed by the key", good, "ok ann@example.com"},
      {"four parts", good + ".x", "not an ID token"},
      {"two parts", good.substr(0, good.rfind('.')), "not an ID token"},
      {"padded header", b64url_padded(R"({"alg":"RS256","kid":"k1"})") + good.substr(dot),
       "not an ID token"},
      {"header not JSON", testing::b64url("{alg") + good.substr(dot), "not an ID token"},
      {"HS256", testing::signed_token(key_, {{"alg", "HS256"}, {"kid", "k1"}}, claims(now_)),
       "an ID token signed with \"HS256\", not RS256"},
      {"no alg", testing::signed_token(key_, {{"kid", "k1"}}, claims(now_)),
       "an ID token signed with null, not RS256"},
      {"no kid takes the first RSA key", token(now_, {{"alg", "RS256"}}), "ok ann@example.com"},
      {"another key under the id",
       testing::signed_token(stranger, {{"alg", "RS256"}, {"kid", "k1"}}, claims(now_)),
       "an ID token that isn't the provider's"},
      {"a changed payload",
       good.substr(0, dot + 1) + testing::b64url(R"({"sub":"mallory"})") +
           good.substr(good.rfind('.')),
       "an ID token that isn't the provider's"},
      {"a padded signature", good + "=", "not an ID token"},
  };
  for (const auto& c : cases) EXPECT_EQ(verified(c.token, now_), c.expected) << c.name;
  // One read of the key set serves the whole table. A wrong signature under a known key id doesn't
  // cause another read, and neither does a token without an id.
  EXPECT_EQ(idp_.count("/jwks"), 1u);
}

TEST_F(Oidc, KeysTheVerifierRefuses) {
  serve_idp();
  // This key's case publishes its public half and signs with its private half, so the signature is
  // right and the size of the key is what gets it refused.
  const testing::RsaKey small(1024);
  // Still an RSA key under "k1", so it is found for the token and fails only when its numbers are
  // read. That gives a different error from the EC key, which isn't taken as a match at all.
  auto no_modulus = key_.jwk("k1");
  no_modulus.erase("n");
  // Carries the very id the token asks for, which shows that the lookup goes by key type as well
  // as by id.
  auto ec = Value{{"kty", "EC"}, {"kid", "k1"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}};
  struct Case {
    std::string name;
    std::vector<Value> keys;
    std::string token, expected;
  };
  const Case cases[] = {
      {"only an EC key", {ec}, token(now_), "a token signed with a key the provider doesn't have"},
      {"no modulus", {no_modulus}, token(now_), "the provider's key isn't an RSA key"},
      {"a 1024-bit key",
       {small.jwk("k1")},
       testing::signed_token(small, {{"alg", "RS256"}, {"kid", "k1"}}, claims(now_)),
       "an ID token that isn't the provider's"},
      {"a modulus that isn't base64url",
       {Value{{"kty", "RSA"}, {"kid", "k1"}, {"n", "a+b"}, {"e", "AQAB"}}},
       token(now_),
       "not an ID token"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(idp_.mutex);
      idp_.keys = c.keys;
    }
    // Past the hour: each case reads the set again.
    move_on(3'601);
    EXPECT_EQ(verified(c.token, now_), c.expected) << c.name;
  }
  // A set the reader refuses: a key without `kty` spoils the whole document.
  {
    std::lock_guard lock(idp_.mutex);
    // The first key is the one the token needs and is valid, yet the token is still refused,
    // because the set is accepted or rejected as a whole.
    idp_.keys = {key_.jwk("k1"), Value{{"kid", "k2"}}};
  }
  // When a read fails, cached keys go on serving. Without this the last case's "k1" would be tried
  // and its error would hide the message of the failed read.
  provider().keys.lock()->keys.clear();
  move_on(3'601);
  const auto refused = verified(token(now_), now_);
  EXPECT_TRUE(refused.starts_with(idp_.base() + "/jwks: missing field `kty` at line 1")) << refused;
}

// Follows the cache by the seconds since the last good read. An unknown key id causes a new read
// only after a minute, a known one only after an hour, and if that read fails the old key still
// serves.
TEST_F(Oidc, TheKeySetIsReadAgainOnlyWhenItMustBe) {
  serve_idp();
  ASSERT_EQ(verified(token(now_), now_), "ok ann@example.com");
  ASSERT_EQ(idp_.count("/jwks"), 1u);
  // The provider rotates to a new key.
  const testing::RsaKey next;
  {
    std::lock_guard lock(idp_.mutex);
    idp_.keys = {key_.jwk("k1"), next.jwk("k2")};
  }
  // Signed by the new key, whose id isn't in the set cached by the first verification. Accepting
  // it therefore needs a second read.
  const auto rotated = testing::signed_token(next, {{"alg", "RS256"}, {"kid", "k2"}}, claims(now_));
  move_on(30);
  EXPECT_EQ(verified(rotated, now_), "a token signed with a key the provider doesn't have");
  EXPECT_EQ(idp_.count("/jwks"), 1u) << "no request within the minute";
  // 30 + 31 makes 61 seconds since the first read, just past the minute in which an unknown id may
  // not cause another.
  move_on(31);
  EXPECT_EQ(verified(rotated, now_), "ok ann@example.com");
  EXPECT_EQ(idp_.count("/jwks"), 2u);
  // A cached key serves the hour without a request.
  move_on(3'000);
  EXPECT_EQ(verified(token(now_), now_), "ok ann@example.com");
  EXPECT_EQ(idp_.count("/jwks"), 2u);
  // Past the hour with the set down: the old key still serves.
  {
    std::lock_guard lock(idp_.mutex);
    idp_.jwks_status = 503;
  }
  // 3,000 + 700 makes 3,700 seconds since the last good read, past the 3,600 of the hour. The
  // third request is made and gets the 503, and the cached key is used all the same.
  move_on(700);
  EXPECT_EQ(verified(token(now_), now_), "ok ann@example.com");
  EXPECT_EQ(idp_.count("/jwks"), 3u);
  // A key never seen, with the set down: the read's failure.
  const auto unknown = testing::signed_token(next, {{"alg", "RS256"}, {"kid", "k9"}}, claims(now_));
  // Another 61 seconds, so the minute is over even when counted from the failed read. With no
  // cached key of this id to fall back on, the 503 itself is the result.
  move_on(61);
  EXPECT_EQ(verified(unknown, now_), idp_.base() + "/jwks: 503 Service Unavailable");
  // The discovery document was read once.
  EXPECT_EQ(idp_.count("/.well-known/openid-configuration"), 1u);
}

TEST_F(Oidc, PlainHttpIsRefused) {
  {
    serve_idp();
    auto& p = provider();
    // Turns the running provider's issuer URL into plain http on a port where the fake does
    // listen, so the refusal comes from the scheme and not from a failed connection.
    p.issuer = "http://idp.test:" + std::to_string(idp_.server.http_port());
    auto d = vc::runtime::block_on(runtime_, p.discovery(*issuer_->client));
    ASSERT_TRUE(d);
    ASSERT_FALSE(*d);
    EXPECT_EQ(d->error(), p.issuer + "/.well-known/openid-configuration: not https");
  }
  // Here the document itself comes over https and names one plain http URL, first the key set's
  // and then the token endpoint's. Clearing the other one leaves a single cause for each error.
  for (const bool keys : {true, false}) {
    const std::string plain = "http://idp.test:" + std::to_string(idp_.server.http_port()) + "/x";
    {
      std::lock_guard lock(idp_.mutex);
      (keys ? idp_.jwks_uri : idp_.token_endpoint) = plain;
      (keys ? idp_.token_endpoint : idp_.jwks_uri).clear();
    }
    auto& p = provider();
    // Puts back the https issuer that the first part replaced; otherwise the document would be
    // refused before its URLs were looked at.
    p.issuer = idp_.base();
    auto d = vc::runtime::block_on(runtime_, p.discovery(*issuer_->client));
    ASSERT_TRUE(d);
    ASSERT_FALSE(*d);
    EXPECT_EQ(d->error(), plain + ": not https");
    // A document cached despite the refusal would be handed out in the second pass without a read,
    // and its other bad URL would never be tested.
    EXPECT_FALSE(*p.discovered.lock()) << "nothing cached";
  }
  // The two requests are the https reads of the document in the two passes. The http issuer at the
  // start caused none.
  EXPECT_EQ(idp_.server.requests().size(), 2u) << "nothing went over plain http";
}

// A standard JWT library on the other side (PyJWT, through python3): it
// accepts the RS256 tokens the tests sign, and the verifier accepts its own.
TEST_F(Oidc, RS256TokensOfAStandardLibrary) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string script = std::string(VELMO_SOURCE_DIR) + "/api/tests/signin/rs256_interop.py";
  // Its clock is the real one.
  const auto now = static_cast<std::int64_t>(vc::time::now_seconds());
  auto python = [&](std::vector<std::string> args) {
    // The program and the script go in front, so callers pass only the command, "sign" or
    // "verify", and its arguments.
    args.insert(args.begin(), {"/usr/bin/python3", script});
    return velmo_testing::run_program(args);
  };
  // Two tokens signed by the library, each with a new key under one id.
  auto signed_by_it = [&](const Value& c) {
    auto ran = python({"sign", c.dump(), "py1"});
    EXPECT_TRUE(ran.ok) << ran.out;
    // On failure this returns an object of the same shape with an empty key and token, so the
    // lookups below find their fields instead of error output being parsed as JSON.
    return ran.ok ? Value::parse(ran.out) : Value{{"jwk", Value::object()}, {"token", ""}};
  };
  const auto mine = signed_by_it(claims(now));
  auto unverified = claims(now);
  unverified["email_verified"] = false;
  const auto another = signed_by_it(unverified);
  // Both tokens carry the id "py1". Were the keys equal too, the refusal of the second token below
  // would say nothing about signatures.
  ASSERT_NE(mine["jwk"]["n"], another["jwk"]["n"]);
  // Has to come before the keys are set below, because serve_idp() replaces the fake's key list
  // with key_ alone.
  serve_idp();
  {
    std::lock_guard lock(idp_.mutex);
    idp_.keys = {mine["jwk"], key_.jwk("k1")};
  }
  EXPECT_EQ(verified(mine["token"].get<std::string>(), now), "ok ann@example.com");
  // The lookup finds a key under "py1", but it is the first token's key, so the signature doesn't
  // match. The unverified address plays no part: the token is refused before that matters.
  EXPECT_EQ(verified(another["token"].get<std::string>(), now),
            "an ID token that isn't the provider's");
  // The library reads the tests' tokens, and refuses one changed.
  const std::string ours = token(now);
  auto read = python({"verify", key_.jwk("k1").dump(), idp_.client_id, idp_.base(), ours});
  ASSERT_TRUE(read.ok) << read.out;
  const auto seen = Value::parse(read.out);
  EXPECT_EQ(seen["header"]["alg"], "RS256");
  EXPECT_EQ(seen["header"]["kid"], "k1");
  // Compares the whole object, so a claim lost or changed in type on the way through the library
  // would show. Both sides use the same `now`, which keeps `exp` equal.
  EXPECT_EQ(seen["claims"], claims(now));
  const auto dot = ours.find('.');
  const std::string changed = ours.substr(0, dot + 1) + testing::b64url(R"({"sub":"mallory"})") +
                              ours.substr(ours.rfind('.'));
  EXPECT_FALSE(python({"verify", key_.jwk("k1").dump(), idp_.client_id, idp_.base(), changed}).ok);
  // Same token and key with another expected client, so the audience alone decides. It shows that
  // the library really checks the claims it is given.
  EXPECT_FALSE(python({"verify", key_.jwk("k1").dump(), "another-client", idp_.base(), ours}).ok);
}

// What a start gave the browser: the provider's query and the flow cookie.
struct Started {
  unsigned status = 0;
  std::string location;
  // A map sorts its keys, and a repeated one would keep its last value. The order sent is
  // therefore kept apart, in `names`.
  std::map<std::string, std::string> query;
  std::vector<std::string> names;  // the query's keys in order
  std::string cookie;              // "velmo_oidc=..." as the browser sends it back
  std::string set_cookie;
};

// Drives a sign-in as a browser would: start() reads the redirect, provider_answers() prepares the
// fake for that very start, and back() returns to the callback with the cookie. The order matters,
// because each start has its own state, nonce and challenge.
class OidcFlow : public Oidc {
 protected:
  // The host can be chosen because the flow cookie depends on it: a local one gets no Secure
  // attribute, "app.example" does.
  Started start(const std::string& target, std::string_view host = "127.0.0.1") {
    std::string r = "GET " + target + " HTTP/1.1\r\nhost: " + std::string(host) +
                    "\r\ncontent-length: 0\r\n\r\n";
    const auto a = ask(r);
    Started out;
    out.status = a.status;
    out.location = std::string(a.headers.first("location").value_or(""));
    out.set_cookie = std::string(a.headers.first("set-cookie").value_or(""));
    // Keeps only the name and value, as a browser does: "velmo_oidc=abc; HttpOnly" becomes
    // "velmo_oidc=abc". With no cookie in the answer this stays empty.
    out.cookie = out.set_cookie.substr(0, out.set_cookie.find(';'));
    const auto q = out.location.find('?');
    // Without a query the map stays empty, and a later query.at() throws. Tests that expect a
    // redirect therefore check the status first where the reason should be readable.
    if (q != std::string::npos) {
      auto pairs = http::form_pairs(std::string_view(out.location).substr(q + 1));
      EXPECT_TRUE(pairs);
      if (pairs) {
        for (auto& [k, v] : *pairs) {
          out.names.push_back(k);
          out.query[k] = v;
        }
      }
    }
    return out;
  }

  // Plays the provider: the form it will see, the token it will give.
  void provider_answers(const Started& s, const Value& token_claims) {
    // Takes the lock itself, so a caller must not already hold it.
    std::lock_guard lock(idp_.mutex);
    // The fake hashes the verifier in the token request and compares it with this value from the
    // redirect, so the PKCE check covers both halves of the flow.
    idp_.challenge = s.query.at("code_challenge");
    idp_.redirect_uri = s.query.at("redirect_uri");
    idp_.token_body =
        Value{{"access_token", "at-Secret"},
              {"id_token",
               testing::signed_token(key_, {{"alg", "RS256"}, {"kid", "k1"}}, token_claims)}}
            .dump();
  }

  Value claims_for(const Started& s, std::string sub = "user-1", bool verified_email = true) {
    // Uses the server's clock, since here the callback route and not the test decides what time
    // the token is checked at.
    auto c = claims(clock_.load());
    // The nonce must be the one this start sent, or the token counts as belonging to another
    // sign-in.
    c["nonce"] = s.query.at("nonce");
    c["sub"] = std::move(sub);
    c["email_verified"] = verified_email;
    return c;
  }

  http::test::Answer back(const std::string& provider, const std::string& query,
                          const std::string& cookie) {
    // The query is pasted in as given, so callers encode it themselves. An empty cookie sends no
    // cookie header at all, rather than an empty one.
    return ask(testing::request("GET", "/__velmo/auth/oidc/" + provider + "/callback?" + query,
                                cookie.empty() ? "" : "cookie: " + cookie + "\r\n"));
  }

  static std::vector<std::string> cookies(const http::test::Answer& a) {
    std::vector<std::string> out;
    // The header may come several times, one for each cookie, so reading only the first would miss
    // the clearing of the flow cookie after a sign-in.
    for (auto v : a.headers.all("set-cookie")) out.emplace_back(v);
    return out;
  }
};

TEST_F(OidcFlow, StartSendsTheBrowserToTheProvider) {
  serve_idp();
  auto s = start("/__velmo/auth/oidc/google?return=%2Forders%3Fid%3D7");
  ASSERT_EQ(s.status, 303u) << s.location;
  EXPECT_TRUE(s.location.starts_with(idp_.base() + "/authorize?response_type=code&client_id="))
      << s.location;
  const std::vector<std::string> order = {
      "response_type",         "client_id",    "scope", "state", "nonce", "code_challenge",
      "code_challenge_method", "redirect_uri", "prompt"};
  EXPECT_EQ(s.names, order);
  EXPECT_EQ(s.query["scope"], "openid email profile");
  EXPECT_NE(s.location.find("scope=openid%20email%20profile"), std::string::npos);
  const std::string redirect =
      "http://127.0.0.1:" + std::to_string(port()) + "/__velmo/auth/oidc/google/callback";
  EXPECT_EQ(s.query["redirect_uri"], redirect);
  EXPECT_NE(s.location.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_EQ(s.query["prompt"], "select_account");
  EXPECT_EQ(s.query["code_challenge_method"], "S256");
  // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 to a
  // character, rounded up. The challenge is such a text, being a SHA-256 digest.
  for (const auto* k : {"state", "nonce", "code_challenge"}) EXPECT_EQ(s.query[k].size(), 43u) << k;
  EXPECT_NE(s.query["state"], s.query["nonce"]);
  // The cookie holds a hash of the state, not the state itself. The callback can thus tie the
  // state in the URL to this browser.
  EXPECT_EQ(s.set_cookie, "velmo_oidc=" + issuer::hash(s.query["state"]) +
                              "; HttpOnly; SameSite=Lax; Path=/__velmo/auth/oidc/; Max-Age=600");
  // The flow keeps its return path; off-site ones go home.
  auto flow = issuer_->take_flow(s.query["state"]);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->return_to, "/orders?id=7");
  EXPECT_EQ(flow->provider, "google");
  EXPECT_EQ(flow->nonce, s.query["nonce"]);
  // No path, an empty one, one without a leading slash, "//host/x" and "/a\b". Browsers read a
  // double slash as the start of another host and a backslash as a slash, so a leading slash alone
  // isn't enough.
  for (const auto* bad :
       {"", "?return=", "?return=orders", "?return=%2F%2Fhost%2Fx", "?return=%2Fa%5Cb"}) {
    auto t = start(std::string("/__velmo/auth/oidc/google") + bad);
    auto f = issuer_->take_flow(t.query["state"]);
    ASSERT_TRUE(f) << bad;
    EXPECT_EQ(f->return_to, "/") << bad;
  }
  // Other gets no prompt; an endpoint with a query gets "&".
  auto other = start("/__velmo/auth/oidc/corp");
  EXPECT_EQ(other.names.back(), "redirect_uri");
  {
    std::lock_guard lock(idp_.mutex);
    idp_.authorization_endpoint = idp_.base() + "/authorize?tenant=t";
  }
  // Drops corp's cached document, or the new authorization endpoint would not be seen.
  issuer_->providers.back().discovered.lock()->reset();
  other = start("/__velmo/auth/oidc/corp");
  EXPECT_TRUE(other.location.starts_with(idp_.base() + "/authorize?tenant=t&response_type=code"))
      << other.location;
  // Secure away from a local host.
  EXPECT_TRUE(start("/__velmo/auth/oidc/google", "app.example").set_cookie.ends_with("; Secure"));
  // Once for google, twice for corp (its cache emptied between).
  EXPECT_EQ(idp_.count("/.well-known/openid-configuration"), 3u);
  // No such provider; no issuer.
  const auto missing = ask(testing::request("GET", "/__velmo/auth/oidc/nobody"));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_NE(missing.body.find("No such way to sign in."), std::string::npos);
}

TEST_F(OidcFlow, DiscoveryDownIsUnreachable) {
  // Runs with and without mail, because the page may suggest an e-mail link only where the server
  // can send one.
  for (const bool mailer : {true, false}) {
    {
      std::lock_guard lock(idp_.mutex);
      idp_.discovery_status = 500;
    }
    serve_idp(Kind::Google, mailer);
    ::testing::internal::CaptureStderr();
    const auto a = ask(testing::request("GET", "/__velmo/auth/oidc/google"));
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, 502u);
    // The expected text goes through the same escaping as the page, since the apostrophe in
    // "can't" may not appear there as typed.
    EXPECT_NE(a.body.find(issuer::pages::escape(
                  mailer ? "Google can't be reached right now. Try again in a moment, or "
                           "sign in with an e-mail link."
                         : "Google can't be reached right now. Try again in a moment.")),
              std::string::npos)
        << a.body;
    EXPECT_EQ(err, "google: " + idp_.base() +
                       "/.well-known/openid-configuration: 500 Internal Server Error\n");
  }
}

TEST_F(OidcFlow, DiscoveryDownAtTheCallbackIsUnreachable) {
  serve_idp();
  const auto s = start("/__velmo/auth/oidc/google");
  ASSERT_EQ(s.status, 303u) << s.location;
  // Everything the token step needs is made right, so the missing document is the only thing that
  // can stop this callback.
  provider_answers(s, claims_for(s));
  // The document read at the start is gone, and the provider is down.
  provider().discovered.lock()->reset();
  {
    std::lock_guard lock(idp_.mutex);
    idp_.discovery_status = 503;
  }
  ::testing::internal::CaptureStderr();
  const auto a = back("google", "code=the-Code&state=" + s.query.at("state"), s.cookie);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 502u) << a.body;
  EXPECT_NE(a.body.find(issuer::pages::escape("Google can't be reached right now. Try again in a "
                                              "moment, or sign in with an e-mail link.")),
            std::string::npos)
      << a.body;
  EXPECT_EQ(err, "google: " + idp_.base() +
                     "/.well-known/openid-configuration: 503 Service Unavailable\n");
  EXPECT_EQ(cookies(a), std::vector<std::string>{
                            "velmo_oidc=; HttpOnly; SameSite=Lax; Path=/__velmo/auth/oidc/; "
                            "Max-Age=0"});
  EXPECT_EQ(idp_.count("/token"), 0u) << "no code sent without the document";
  // The flow was used up: the provider back, the same callback is refused.
  {
    std::lock_guard lock(idp_.mutex);
    idp_.discovery_status = 200;
  }
  // The provider works again and the request is the same, so the refusal can only come from the
  // flow having been taken by the failed attempt.
  const auto again = back("google", "code=the-Code&state=" + s.query.at("state"), s.cookie);
  EXPECT_EQ(again.status, 400u);
  EXPECT_NE(again.body.find("This sign-in expired, or was already used. Sign in again."),
            std::string::npos);
  EXPECT_EQ(idp_.count("/token"), 0u);
}

TEST_F(OidcFlow, ASignInFromStartToCallback) {
  serve_idp();
  // Creates the user by e-mail first, so that the callback has someone to join by address.
  const auto joined = store_->login("email", "ann@example.com", std::string("ann@example.com"));
  ASSERT_TRUE(joined);
  auto s = start("/__velmo/auth/oidc/google?return=%2Forders");
  provider_answers(s, claims_for(s));
  ::testing::internal::CaptureStderr();
  auto a = back("google", "code=the-Code&state=" + s.query["state"], s.cookie);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(idp_.fault, "");
  ASSERT_EQ(a.status, 303u) << a.body;
  EXPECT_EQ(a.headers.first("location"), "/orders");
  const auto set = cookies(a);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_TRUE(set[0].starts_with("velmo_identity="));
  EXPECT_EQ(set[1], "velmo_oidc=; HttpOnly; SameSite=Lax; Path=/__velmo/auth/oidc/; Max-Age=0");
  // A verified address joins the user of its e-mail links.
  auto again = store_->login("google", "user-1", std::nullopt);
  // Looks the user up by the provider's subject alone, with no address given. Finding the same
  // user means the callback itself stored the link.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *joined);
  // An unverified one signs in on its own.
  s = start("/__velmo/auth/oidc/google");
  provider_answers(s, claims_for(s, "user-2", false));
  a = back("google", "code=c2&state=" + s.query["state"], s.cookie);
  EXPECT_EQ(a.status, 303u) << a.body;
  auto alone = store_->login("google", "user-2", std::nullopt);
  ASSERT_TRUE(alone);
  EXPECT_NE(*alone, *joined);
  // The state used again.
  a = back("google", "code=c2&state=" + s.query["state"], s.cookie);
  EXPECT_EQ(a.status, 400u);
  EXPECT_NE(a.body.find("This sign-in expired, or was already used. Sign in again."),
            std::string::npos);
  // One for each successful callback. The reused state was refused before its code was sent to the
  // provider.
  EXPECT_EQ(idp_.count("/token"), 2u);
  // Nothing secret reached standard error.
  for (const auto* secret : {"s3cret", "the-Code", "at-Secret", "eyJ"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(OidcFlow, CallbackRefusals) {
  serve_idp();
  const std::string expired = "This sign-in expired, or was already used. Sign in again.";
  struct Case {
    std::string name;
    std::function<http::test::Answer(const Started&)> call;
    std::string page;
    // Whether the refusal also spends the flow. Only the cases where no matching state arrives set
    // it to false; the others leave the default.
    bool used_up = true;
  };
  const std::vector<Case> cases = {
      {"no state", [&](const Started& s) { return back("google", "code=c", s.cookie); }, expired,
       false},
      {"an unknown state wins over error",
       [&](const Started& s) { return back("google", "error=access_denied&state=zzz", s.cookie); },
       expired, false},
      {"error with a valid state",
       [&](const Started& s) {
         return back("google", "error=access_denied&state=" + s.query.at("state"), s.cookie);
       },
       "Google didn't sign you in."},
      {"the other provider's callback",
       [&](const Started& s) {
         return back("corp", "code=c&state=" + s.query.at("state"), s.cookie);
       },
       "This sign-in was for another provider. Sign in again."},
      {"no code",
       [&](const Started& s) { return back("google", "state=" + s.query.at("state"), s.cookie); },
       "The provider's answer had no code."},
      {"no flow cookie",
       [&](const Started& s) { return back("google", "code=c&state=" + s.query.at("state"), ""); },
       expired},
      {"another flow's cookie",
       [&](const Started& s) {
         // A second start gives a genuine cookie, but for another state, so its hash doesn't match
         // the one in this callback.
         const auto other = start("/__velmo/auth/oidc/google");
         return back("google", "code=c&state=" + s.query.at("state"), other.cookie);
       },
       expired},
  };
  for (const auto& c : cases) {
    const auto s = start("/__velmo/auth/oidc/google");
    const auto a = c.call(s);
    EXPECT_EQ(a.status, 400u) << c.name;
    EXPECT_NE(a.body.find(issuer::pages::escape(c.page)), std::string::npos) << c.name << "\n"
                                                                             << a.body;
    EXPECT_NE(a.body.find("Not signed in"), std::string::npos) << c.name;
    const auto set = cookies(a);
    // A completed sign-in sets two cookies, the identity and the cleared flow cookie, so a single
    // one here fits a refusal without an identity.
    EXPECT_EQ(set.size(), 1u) << c.name;
    // Used up whatever failed after it was taken.
    EXPECT_EQ(issuer_->take_flow(s.query.at("state")).has_value(), !c.used_up) << c.name;
  }
  EXPECT_EQ(idp_.count("/token"), 0u);
}

TEST_F(OidcFlow, TokenAnswersThatDontSignIn) {
  serve_idp();
  struct Case {
    std::string name;
    std::function<void(const Started&)> provider;
    // The page shown to the user stays general, while `logged` is the line for the operator on
    // standard error; empty means nothing is logged.
    std::string page, logged;
  };
  const std::string unconfirmed = "Google didn't confirm who you are. Sign in again.";
  const std::vector<Case> cases = {
      {"400",
       [&](const Started& s) {
         provider_answers(s, claims_for(s));
         idp_.token_status = 400;
       },
       unconfirmed, "google: its token endpoint: 400 Bad Request\n"},
      {"200 without id_token",
       [&](const Started& s) {
         provider_answers(s, claims_for(s));
         idp_.token_body = R"({"access_token":"at-Secret"})";
       },
       unconfirmed, ""},
      {"not JSON",
       [&](const Started& s) {
         provider_answers(s, claims_for(s));
         idp_.token_body = "<html>";
       },
       unconfirmed, "google: syntax"},
      {"an expired token",
       [&](const Started& s) {
         auto c = claims_for(s);
         // One second beyond the 60 seconds of grace that the claims check allows.
         c["exp"] = clock_.load() - 61;
         provider_answers(s, c);
       },
       "Google's answer couldn't be checked. Sign in again.", "google: an expired ID token\n"},
      {"another sign-in's nonce",
       [&](const Started& s) {
         auto c = claims_for(s);
         c["nonce"] = "someone else's";
         provider_answers(s, c);
       },
       "Google's answer couldn't be checked. Sign in again.",
       "google: an ID token of another sign-in\n"},
  };
  for (const auto& c : cases) {
    const auto s = start("/__velmo/auth/oidc/google");
    {
      std::lock_guard lock(idp_.mutex);
      // Undoes the status left by the "400" case. The other answers need no reset, because each
      // case fills them in anew.
      idp_.token_status = 200;
    }
    {
      // provider() helpers take the lock themselves.
      c.provider(s);
    }
    ::testing::internal::CaptureStderr();
    const auto a = back("google", "code=the-Code&state=" + s.query.at("state"), s.cookie);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, 400u) << c.name;
    EXPECT_NE(a.body.find(issuer::pages::escape(c.page)), std::string::npos) << c.name << "\n"
                                                                             << a.body;
    // "google: syntax" is a marker, not the expected text: the parser's wording is left open. The
    // prefix and newline take 9 characters, so a size above 10 asks for a message of at least two.
    if (c.logged == "google: syntax") {
      EXPECT_TRUE(err.starts_with("google: ") && err.ends_with("\n") && err.size() > 10) << err;
    } else {
      EXPECT_EQ(err, c.logged) << c.name;
    }
    for (const auto* secret : {"s3cret", "the-Code", "at-Secret", "eyJ"}) {
      EXPECT_EQ(err.find(secret), std::string::npos) << c.name << ": " << secret;
    }
  }
}

// Calls the claims check directly, without server, signature or network, so each rule can be tried
// at its exact limit.
TEST(OidcCheck, Claims) {
  const std::string iss = "https://idp.example";
  const std::int64_t now = 1'800'000'000;
  // Returns a fresh valid set on each call, so one case's change can't leak into the next. `exp`
  // equals `now`, which still passes because of the grace period.
  auto base = [&] {
    return Value{{"iss", iss},
                 {"aud", "a"},
                 {"exp", now},
                 {"nonce", "n"},
                 {"sub", "s1"},
                 {"email", "ann@x.io"},
                 {"email_verified", true}};
  };
  struct Case {
    std::string name;
    Kind kind;
    std::string discovery_issuer;
    std::function<void(Value&)> change;
    std::string expected;  // "ok {email or -}" or the failure
  };
  // The largest signed 64-bit value must be accepted as an expiry, so the check can't simply add
  // the grace to it, which would overflow. One more no longer fits the type and counts as expired.
  const auto max = std::numeric_limits<std::int64_t>::max();
  // The issuer has a placeholder for the tenant. It is filled from the token's `tid`: with "t1"
  // the expected issuer ends in "/t1/v2.0", and without a `tid` nothing matches.
  const std::string ms = "https://login.microsoftonline.com/{tenantid}/v2.0";
  const std::string personal = "9188040d-6c67-4c5b-b112-36a304b66dad";
  const std::vector<Case> cases = {
      {"plain", Kind::Other, iss, [](Value&) {}, "ok ann@x.io"},
      {"exp now-60", Kind::Other, iss, [&](Value& c) { c["exp"] = now - 60; }, "ok ann@x.io"},
      {"exp now-61", Kind::Other, iss, [&](Value& c) { c["exp"] = now - 61; },
       "an expired ID token"},
      {"exp 1.0", Kind::Other, iss, [&](Value& c) { c["exp"] = 1.0 * (now + 100); },
       "an expired ID token"},
      {"exp as text", Kind::Other, iss, [&](Value& c) { c["exp"] = std::to_string(now); },
       "an expired ID token"},
      {"no exp", Kind::Other, iss, [](Value& c) { c.erase("exp"); }, "an expired ID token"},
      {"exp 2^63-1", Kind::Other, iss, [&](Value& c) { c["exp"] = max; }, "ok ann@x.io"},
      {"exp 2^63", Kind::Other, iss,
       [&](Value& c) { c["exp"] = static_cast<std::uint64_t>(max) + 1; }, "an expired ID token"},
      {"aud [a, b] without azp", Kind::Other, iss,
       [](Value& c) {
         // Being among several audiences isn't enough: `azp` must also name this client. A list of
         // one passes without it.
         c["aud"] = {"a", "b"};
       },
       "an ID token for another client"},
      {"aud [a, b] with azp", Kind::Other, iss,
       [](Value& c) {
         c["aud"] = {"a", "b"};
         c["azp"] = "a";
       },
       "ok ann@x.io"},
      {"aud [a]", Kind::Other, iss, [](Value& c) { c["aud"] = {"a"}; }, "ok ann@x.io"},
      {"aud b", Kind::Other, iss, [](Value& c) { c["aud"] = "b"; },
       "an ID token for another client"},
      {"another issuer", Kind::Other, iss, [](Value& c) { c["iss"] = "https://evil"; },
       "an ID token of another issuer"},
      {"Google's bare host for Google", Kind::Google, iss,
       [](Value& c) { c["iss"] = "accounts.google.com"; }, "ok ann@x.io"},
      {"Google's bare host for Other", Kind::Other, iss,
       [](Value& c) { c["iss"] = "accounts.google.com"; }, "an ID token of another issuer"},
      {"another nonce", Kind::Other, iss, [](Value& c) { c["nonce"] = "m"; },
       "an ID token of another sign-in"},
      {"empty sub", Kind::Other, iss, [](Value& c) { c["sub"] = ""; },
       "an ID token without its user"},
      {"email_verified True", Kind::Other, iss, [](Value& c) { c["email_verified"] = "True"; },
       "ok -"},
      {"email_verified true as text", Kind::Google, iss,
       [](Value& c) { c["email_verified"] = "true"; }, "ok ann@x.io"},
      {"an address issuer::email refuses", Kind::Other, iss,
       [](Value& c) { c["email"] = "not an address"; }, "ok -"},
      {"Microsoft without tid", Kind::Microsoft, ms,
       [&](Value& c) { c["iss"] = "https://login.microsoftonline.com/t1/v2.0"; },
       "an ID token of another issuer"},
      {"Microsoft work account", Kind::Microsoft, ms,
       [&](Value& c) {
         c["iss"] = "https://login.microsoftonline.com/t1/v2.0";
         // The issuer now matches and the user is accepted, but the address is dropped although
         // `email_verified` is true. For a work tenant it counts only with `xms_edov`, as the next
         // case shows.
         c["tid"] = "t1";
       },
       "ok -"},
      {"Microsoft work account vouched for", Kind::Microsoft, ms,
       [&](Value& c) {
         c["iss"] = "https://login.microsoftonline.com/t1/v2.0";
         c["tid"] = "t1";
         c["xms_edov"] = true;
       },
       "ok ann@x.io"},
      {"Microsoft personal account", Kind::Microsoft, ms,
       [&](Value& c) {
         c["iss"] = "https://login.microsoftonline.com/" + personal + "/v2.0";
         c["tid"] = personal;
         // With both e-mail claims gone, the address can only come from `preferred_username`,
         // which is accepted for this tenant and lowercased.
         c.erase("email");
         c.erase("email_verified");
         c["preferred_username"] = "Bob@Outlook.com";
       },
       "ok bob@outlook.com"},
  };
  for (const auto& c : cases) {
    issuer::oidc::Provider p;
    p.client_id = "a";
    p.kind = c.kind;
    auto claims = base();
    c.change(claims);
    const auto v = p.check(c.discovery_issuer, claims, "n", now);
    // Folds both outcomes into one text, so a case that should fail but passes shows the address
    // it got, and the reverse shows the error.
    EXPECT_EQ(v ? "ok " + v->email.value_or("-") : v.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace api
