/*
 * Runs the helpers behind a webhook call on fixed inputs: the check of the caller's proof, the
 * headers and the body as JSON, and the limit on calls in a minute. The proof and body tests are
 * tables of cases run through one helper, and a failure prints the case's label or body. Expected
 * signatures come from openssl_hex, apart from the helper being tested. The window test passes its
 * own times, so nothing here waits on a real clock.
 */
#include "api/scripts/webhook.hpp"

#include <gtest/gtest.h>

#include "signature.hpp"

#include <cctype>
#include <cstdio>
#include <string>

namespace {

namespace vc = velmo_core;
using api::scripts::Window;
using Clock = std::chrono::steady_clock;
using api::testing::openssl_hex;

vc::model::WebhookAuth header_auth() {
  return {vc::model::WebhookAuth::Header{"X-Token", "s3cret"}};
}
vc::model::WebhookAuth hmac_auth() {
  return {vc::model::WebhookAuth::Hmac{"X-Sig", "key"}};
}

// The cast to unsigned char matters: toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(WebhookProof, HeaderAndHmac) {
  const std::string body = R"({"paid":true})";
  const std::string sig = openssl_hex("key", body);
  std::string changed = body;
  // Index 2 is the 'p' of "paid", so the changed body keeps its length and differs from the signed
  // one in a single byte.
  changed[2] = 'P';
  struct Case {
    const char* what;
    vc::model::WebhookAuth auth;
    std::string secret, value, body;
    bool holds;
  };
  // The secret argument decides, not the one inside auth: "another key" passes "kez" while auth
  // still holds "key", and must fail. Hex digits may be in either case, but the "sha256=" prefix
  // must be lower-case.
  const Case cases[] = {
      {"the secret itself", header_auth(), "s3cret", "s3cret", "", true},
      {"another case", header_auth(), "s3cret", "S3CRET", "", false},
      {"a space more", header_auth(), "s3cret", "s3cret ", "", false},
      {"empty against a secret", header_auth(), "s3cret", "", "", false},
      {"a longer value", header_auth(), "s3cret", "s3cretx", "", false},
      {"bare hex", hmac_auth(), "key", sig, body, true},
      {"prefixed", hmac_auth(), "key", "sha256=" + sig, body, true},
      {"upper-case hex", hmac_auth(), "key", "sha256=" + upper(sig), body, true},
      {"upper-case prefix", hmac_auth(), "key", "SHA256=" + sig, body, false},
      {"one changed byte", hmac_auth(), "key", sig, changed, false},
      {"another key", hmac_auth(), "kez", sig, body, false},
      {"the prefix alone", hmac_auth(), "key", "sha256=", body, false},
      {"cut by one", hmac_auth(), "key", sig.substr(1), body, false},
      {"empty body signed", hmac_auth(), "key", openssl_hex("key", ""), "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::scripts::proof_holds(c.auth, c.secret, c.value, c.body), c.holds) << c.what;
  }
  // A key longer than the hash's block is hashed first, as every peer does.
  const std::string long_key(200, 'k');
  EXPECT_TRUE(api::scripts::proof_holds({vc::model::WebhookAuth::Hmac{"X-Sig", long_key}}, long_key,
                                        openssl_hex(long_key, body), body));
}

TEST(WebhookHeaders, ProofLeftOutRepeatsAndBadBytes) {
  api::http::Headers h;
  h.add("Content-Type", "application/json");
  h.add("X-Token", "s3cret");
  h.add("x-token", "again");
  h.add("X-Seen", "one");
  h.add("X-Odd", "caf\xC3\xA9");
  h.add("X-Tab", "a\tb");
  h.add("X-Seen", "two");
  vc::json::Value out = vc::json::Value::object();
  // The proof's header is matched whatever its case, so "X-TOKEN" drops both token lines. Names
  // come out lower-case, a repeated name takes its last value but stays in its first place, and a
  // value with bytes outside ASCII becomes empty.
  api::scripts::hook_headers(h, "X-TOKEN", out);
  EXPECT_EQ(out.dump(),
            R"({"content-type":"application/json","x-seen":"two","x-odd":"","x-tab":"a\tb"})");
}

TEST(WebhookBody, JsonElseText) {
  struct Case {
    std::string body, json;
  };
  // A body that parses is kept as JSON; anything else, the empty body included, becomes a string.
  // The byte FF isn't UTF-8 and turns into U+FFFD. Its literal is split because "ab" would
  // otherwise be read as more hex digits.
  const Case cases[] = {
      {"[1,2]", "[1,2]"},
      {" {\"a\":1} ", R"({"a":1})"},
      {"5", "5"},
      {"plain words", R"("plain words")"},
      {"{\"a\":", R"("{\"a\":")"},
      {"", R"("")"},
      {"\xFF"
       "ab",
       "\"\xEF\xBF\xBD"
       "ab\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      // Deeper than the reader goes: text, never a deep recursion.
      {std::string(200, '[') + std::string(200, ']'),
       "\"" + std::string(200, '[') + std::string(200, ']') + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(api::scripts::hook_body(c.body).dump(), c.json) << c.body;
}

TEST(WebhookWindow, SixtyCallsAMinuteRefusedOnesCounted) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  Window w{t0, 0};
  for (int i = 1; i <= 60; ++i) EXPECT_TRUE(api::scripts::count_call(w, t0)) << i;
  EXPECT_FALSE(api::scripts::count_call(w, t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(api::scripts::count_call(w, t0 + std::chrono::milliseconds(59'999)));
  // 60 allowed calls and two refused ones make 62.
  EXPECT_EQ(w.calls, 62u);
  // A call exactly 60 seconds after the start opens a new window at its own time and is the first
  // one counted in it.
  EXPECT_TRUE(api::scripts::count_call(w, t0 + std::chrono::seconds(60)));
  EXPECT_EQ(w.calls, 1u);
  EXPECT_EQ(w.start, t0 + std::chrono::seconds(60));
}

}  // namespace
