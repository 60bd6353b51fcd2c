/*
 * Tests for the signing and checking of Ed25519-signed JSON web tokens. Small helpers turn one
 * letter into a fixed seed, so a signer, the verifier built from its public key and hand-forged
 * tokens share a key pair without stored key files. Most tests build or damage a token, pass it to
 * a verifier with an explicit time and compare the exact error text, because that text shows which
 * test refused it. The last test runs a Python script as a child process to exchange tokens with
 * another implementation, and there the real clock is used.
 */
#include "velmo_core/identity/token.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include "velmo_core/base64.hpp"
#include "velmo_core/json/value.hpp"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces, or it
// would name a different variable that nothing defines.
extern char** environ;

namespace velmo_core::identity {
namespace {

// The clock is a plain argument of sign and verify, so this fixed second keeps the results the
// same on each run.
constexpr std::int64_t now = 1'800'000'000;
// Together with min64, the extremes for the time tests. With a tolerance of 30 seconds, a plain
// exp + 30 would overflow at the top, and now - 30 or nbf - 30 at the bottom.
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();

// An Ed25519 private key is a seed of 32 bytes. The same letter gives the same key pair each time,
// which is how forge can sign as a Signer made elsewhere in a test.
std::string seed_of(char fill) {
  return std::string(32, fill);
}

Signer signer(char fill, std::optional<std::string> issuer = std::nullopt) {
  auto s = Signer::from_seed(seed_of(fill), std::move(issuer));
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

std::string key_text(const Signer& s) {
  return base64::encode_url(s.public_key());
}

// Goes through the textual form of the key, so the key parsing in Verifier::create is part of each
// test that uses this helper.
Verifier verifier(const Signer& s, std::string audience = "app1",
                  std::optional<std::string> issuer = std::nullopt) {
  auto v = Verifier::create(key_text(s), audience, std::move(issuer));
  EXPECT_TRUE(v.ok()) << v.error();
  return std::move(v).value();
}

// A token of any header and claims text, signed with the seed's key, so that
// the tests can present what our own signer never writes.
std::string forge(std::string_view header, std::string_view claims, const std::string& seed) {
  // The signature covers the two encoded parts and the dot between them, not the raw JSON, so the
  // encoding must come before the signing.
  std::string input = base64::encode_url(header) + "." + base64::encode_url(claims);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t length = sizeof sig;
  // Ed25519 hashes internally, so OpenSSL wants a null digest here and the one-shot
  // EVP_DigestSign; the update and final calls don't work with this key type.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return input + "." + base64::encode_url(std::string_view(reinterpret_cast<char*>(sig), length));
}

// The same bytes that Signer writes: 27 characters of JSON, which become the 36 characters of
// base64url expected below.
constexpr std::string_view our_header = R"({"alg":"EdDSA","typ":"JWT"})";

TEST(IdentityToken, SignWritesTheFixedHeaderAndClaimOrder) {
  const Signer s = signer('a', "https://issuer.example");
  Identity who{"u1", {"staff", "boss"}, "ann@example.com", "Ann", now + 600, true};
  const std::string token = s.sign(who, "app1", now);
  // The base64url alphabet has no dot, so the first and the last dot are the two separators of a
  // well-formed token.
  const auto first = token.find('.'), last = token.rfind('.');
  EXPECT_EQ(token.substr(0, first), "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9");
  EXPECT_EQ(first, 36u);
  // A signature has 64 bytes: 63 of them give 84 characters and the one left over gives 2 more, 86
  // in all without padding.
  EXPECT_EQ(token.size() - last - 1, 86u);
  EXPECT_EQ(*base64::decode_url(token.substr(first + 1, last - first - 1)),
            R"({"sub":"u1","aud":"app1","iss":"https://issuer.example","exp":1800000600,)"
            R"("iat":1800000000,"email":"ann@example.com","email_verified":true,)"
            R"("name":"Ann","roles":["staff","boss"]})");

  // Without issuer, e-mail, name and roles: those claims left out, never
  // null, and no `nbf` ever.
  const std::string bare = signer('a').sign(Identity{"u2", {}, {}, {}, -5, false}, "app1", -7);
  // The negative times also show that sign writes exp and iat as given and doesn't compare them
  // with each other or with a clock.
  const auto f = bare.find('.'), l = bare.rfind('.');
  EXPECT_EQ(*base64::decode_url(bare.substr(f + 1, l - f - 1)),
            R"({"sub":"u2","aud":"app1","exp":-5,"iat":-7,"email_verified":false})");
}

// The two calls differ in what they tidy: verify trims the e-mail and puts it in lower case but
// leaves the spaces around the name, while verify_claims returns the signed values untouched,
// unknown keys and key order included.
TEST(IdentityToken, VerifyGivesTheIdentityAndVerifyClaimsEveryClaimUnchanged) {
  const Signer s = signer('b');
  const std::string token = forge(
      our_header,
      R"({"sub":"u1","aud":"app1","exp":1800000100,"extra":{"x":1},"email":"  Ann@Example.COM ",)"
      R"("email_verified":true,"name":" Ann ","roles":["a"]})",
      seed_of('b'));
  auto who = verifier(s).verify(token, now);
  ASSERT_TRUE(who.ok()) << who.error();
  EXPECT_EQ(*who, (Identity{"u1", {"a"}, "ann@example.com", " Ann ", 1800000100, true}));

  auto claims = verifier(s).verify_claims(token, now);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(json::dump(*claims),
            R"({"sub":"u1","aud":"app1","exp":1800000100,"extra":{"x":1},)"
            R"("email":"  Ann@Example.COM ","email_verified":true,"name":" Ann ","roles":["a"]})");

  // Our own identity without roles comes back with an empty list.
  auto plain = verifier(s).verify(s.sign(Identity{"u3", {}, {}, {}, now, false}, "app1", now), now);
  // This token expires at the very second it is checked, which still counts as valid.
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->roles.empty());
  EXPECT_FALSE(plain->email);
}

// One row of the table below: a token to forge, the verifier's issuer and clock, and the outcome.
struct CheckCase {
  const char* what;
  std::string header;
  std::string claims;
  std::int64_t at;
  std::optional<std::string> issuer;  // the verifier's
  std::string expected;               // "" = verifies
};

// Rows with two faults pin the order of the tests. A header without alg beside an exp of 1 gives
// "not a token", so the header comes before the times; an exp of 1 beside an nbf of 1900000000
// gives the expiry text, so expiry comes before the future test.
TEST(IdentityToken, ChecksEachTestInOrder) {
  const std::string h(our_header);
  // Both time tests allow 30 seconds. An exp of 1799999970 plus 30 is just now and passes,
  // 1799999969 is one second too old; an nbf of 1800000030 passes, 1800000031 doesn't. A null nbf
  // counts as absent, and iat is then held to the same limit. Columns in the claims errors count
  // from 1 and point at the last character read: for a missing sub that is the closing brace,
  // column 31, and for a repeated sub the closing quote of the second key, column 46.
  const std::vector<CheckCase> cases = {
      {"no typ, extra header keys",
       R"({"alg":"EdDSA","kid":"k1"})",
       R"({"sub":"u","aud":"app1","exp":1800000000})",
       now,
       {},
       ""},
      {"alg in lower case",
       R"({"alg":"eddsa","typ":"JWT"})",
       R"({"sub":"u","aud":"app1","exp":1800000000})",
       now,
       {},
       "a token signed with eddsa, not EdDSA"},
      {"alg none",
       R"({"alg":"none"})",
       R"({"sub":"u","aud":"app1","exp":1800000000})",
       now,
       {},
       "a token signed with none, not EdDSA"},
      {"header without alg",
       R"({"typ":"JWT"})",
       R"({"sub":"u","aud":"app1","exp":1})",
       now,
       {},
       "not a token"},
      {"header not JSON", "{alg", R"({"sub":"u","aud":"app1","exp":1})", now, {}, "not a token"},
      {"aud as a list ending in ours",
       h,
       R"({"sub":"u","aud":["app2","app1"],"exp":1800000000})",
       now,
       {},
       ""},
      {"aud an empty list",
       h,
       R"({"sub":"u","aud":[],"exp":1800000000})",
       now,
       {},
       "a token for another app"},
      {"aud another app",
       h,
       R"({"sub":"u","aud":"App1","exp":1800000000})",
       now,
       {},
       "a token for another app"},
      {"aud a number",
       h,
       R"({"sub":"u","aud":5,"exp":1800000000})",
       now,
       {},
       "a token's claims: invalid type: integer `5`, expected a text or a list of texts at line 1 "
       "column 18"},
      {"iss null, verifier with issuer", h,
       R"({"sub":"u","aud":"app1","iss":null,"exp":1800000000})", now, "iss1",
       "a token of another issuer"},
      {"iss absent, verifier with issuer", h, R"({"sub":"u","aud":"app1","exp":1800000000})", now,
       "iss1", "a token of another issuer"},
      {"iss null, verifier without",
       h,
       R"({"sub":"u","aud":"app1","iss":null,"exp":1800000000})",
       now,
       {},
       ""},
      {"iss other", h, R"({"sub":"u","aud":"app1","iss":"iss2","exp":1800000000})", now, "iss1",
       "a token of another issuer"},
      {"iss equal", h, R"({"sub":"u","aud":"app1","iss":"iss1","exp":1800000000})", now, "iss1",
       ""},
      {"now = exp + 30", h, R"({"sub":"u","aud":"app1","exp":1799999970})", now, {}, ""},
      {"now = exp + 31",
       h,
       R"({"sub":"u","aud":"app1","exp":1799999969})",
       now,
       {},
       "an expired token: sign in again"},
      {"exp at the top of 64 bits",
       h,
       R"({"sub":"u","aud":"app1","exp":9223372036854775807})",
       max64,
       {},
       ""},
      {"exp at the bottom of 64 bits",
       h,
       R"({"sub":"u","aud":"app1","exp":-9223372036854775808})",
       min64,
       {},
       ""},
      {"exp past 64 bits",
       h,
       R"({"sub":"u","aud":"app1","exp":9223372036854775808})",
       now,
       {},
       "a token's claims: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
       "column 49"},
      {"nbf now + 31, iat past",
       h,
       R"({"sub":"u","aud":"app1","exp":1800000600,"iat":1700000000,"nbf":1800000031})",
       now,
       {},
       "a token of the future"},
      {"nbf now + 30",
       h,
       R"({"sub":"u","aud":"app1","exp":1800000600,"nbf":1800000030})",
       now,
       {},
       ""},
      {"iat now + 30, no nbf",
       h,
       R"({"sub":"u","aud":"app1","exp":1800000600,"iat":1800000030})",
       now,
       {},
       ""},
      {"iat now + 31, nbf null",
       h,
       R"({"sub":"u","aud":"app1","exp":1800000600,"iat":1800000031,"nbf":null})",
       now,
       {},
       "a token of the future"},
      {"nbf at the bottom of 64 bits",
       h,
       R"({"sub":"u","aud":"app1","exp":1800000600,"nbf":-9223372036854775808})",
       min64,
       {},
       ""},
      {"expiry before the future test",
       h,
       R"({"sub":"u","aud":"app1","exp":1,"nbf":1900000000})",
       now,
       {},
       "an expired token: sign in again"},
      {"sub of two spaces",
       h,
       R"({"sub":"  ","aud":"app1","exp":1800000000})",
       now,
       {},
       "a token without its user"},
      {"sub missing",
       h,
       R"({"aud":"app1","exp":1800000000})",
       now,
       {},
       "a token's claims: missing field `sub` at line 1 column 31"},
      {"exp missing",
       h,
       R"({"sub":"u","aud":"app1"})",
       now,
       {},
       "a token's claims: missing field `exp` at line 1 column 24"},
      {"exp a text",
       h,
       R"({"sub":"u","aud":"app1","exp":"1"})",
       now,
       {},
       "a token's claims: invalid type: string \"1\", expected i64 at line 1 column 33"},
      {"roles null",
       h,
       R"({"sub":"u","aud":"app1","exp":1800000000,"roles":null})",
       now,
       {},
       "a token's claims: invalid type: null, expected a sequence at line 1 column 53"},
      {"a known key twice",
       h,
       R"({"sub":"u","aud":"app1","exp":1800000000,"sub":"v"})",
       now,
       {},
       "a token's claims: duplicate field `sub` at line 1 column 46"},
      {"an unknown key twice",
       h,
       R"({"sub":"u","aud":"app1","exp":1800000000,"x":1,"x":2})",
       now,
       {},
       "a token's claims: duplicate field `x` at line 1 column 50"},
      {"claims a list",
       h,
       R"(["u","app1",1800000000])",
       now,
       {},
       "a token's claims: invalid type: sequence, expected struct Claims at line 1 column 1"},
  };
  const Signer s = signer('c');
  for (const CheckCase& c : cases) {
    // A new verifier for each row, because the issuer it demands is fixed when it is created.
    const Verifier v = verifier(s, "app1", c.issuer);
    // The forged token is signed with the verifier's own key, so no row can fail at the signature
    // and hide the test it is meant for.
    auto who = v.verify(forge(c.header, c.claims, seed_of('c')), c.at);
    if (c.expected.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() isn't asked of
      // a result that holds a value.
      EXPECT_TRUE(who.ok()) << c.what << ": " << who.error();
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which a token that wrongly
      // verified doesn't have.
      ASSERT_FALSE(who.ok()) << c.what;
      EXPECT_EQ(who.error(), c.expected) << c.what;
    }
  }
}

// Separates two refusals: a text that can't be taken apart and decoded strictly is "not a token",
// while one that decodes but whose signature doesn't fit is "a token that isn't the issuer's".
TEST(IdentityToken, RefusesTextsThatAreNoTokens) {
  const Signer s = signer('d');
  const Verifier v = verifier(s);
  const std::string good = s.sign(Identity{"u", {}, {}, {}, now, false}, "app1", now);
  EXPECT_TRUE(v.verify("  " + good + "\n", now).ok());  // signing input from the trimmed text

  const auto first = good.find('.'), last = good.rfind('.');
  std::string bad_signature = good;
  // Swaps one character for another of the alphabet, away from the end, so the part still decodes
  // to 64 bytes and only the signature test can refuse it.
  bad_signature[last + 10] = bad_signature[last + 10] == 'A' ? 'B' : 'A';
  std::string other_claims = good;
  // Claims altered after signing. The expected error is the signature's, not one about the claims,
  // so the claims aren't interpreted before the signature holds.
  other_claims[first + 5] = other_claims[first + 5] == 'A' ? 'B' : 'A';
  const std::string padded_header = good.substr(0, first) + "=" + good.substr(first);
  const std::string padded_signature = good + "=";
  // 86 characters leave 4 bits over in the last one, so its index is a
  // multiple of 16; the next character of the alphabet sets one of them.
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string loose_bits = good;
  // The last character can only have index 0, 16, 32 or 48, so adding 1 stays within the alphabet:
  // A becomes B, for example. A lenient decoder would read the same 64 bytes from both, which
  // would give one token two spellings.
  loose_bits.back() = alphabet[alphabet.find(good.back()) + 1];

  // An empty part matters by its place: ".." fails at the header and is no token, while a good
  // header and claims with nothing after the last dot reach the signature test and fail there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not a token"},
      {"abc.def", "not a token"},
      {good + ".x", "not a token"},
      {"..", "not a token"},
      {padded_header, "not a token"},
      {padded_signature, "not a token"},
      {loose_bits, "not a token"},
      {bad_signature, "a token that isn't the issuer's"},
      {other_claims, "a token that isn't the issuer's"},
      {good.substr(0, last + 1), "a token that isn't the issuer's"},
      {signer('e').sign(Identity{"u", {}, {}, {}, now, false}, "app1", now),
       "a token that isn't the issuer's"},
  };
  for (const auto& [token, expected] : cases) {
    auto who = v.verify(token, now);
    ASSERT_FALSE(who.ok()) << token;
    EXPECT_EQ(who.error(), expected) << token;
  }
}

TEST(IdentityToken, VerifierTakesCommaSeparatedKeysInEitherAlphabet) {
  const Signer one = signer('f'), two = signer('g');
  const std::string standard = base64::encode(two.public_key());  // padded, + and /
  // Spaces around an entry are trimmed and empty entries are skipped, so the five pieces between
  // these commas give two keys. An unpadded base64url key and a padded standard one may stand in
  // the same list.
  auto v = Verifier::create(" " + key_text(one) + " ,, " + standard + ",", "app1");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->key_count(), 2u);
  // A token signed with either key passes, so a list can hold an old and a new key at once.
  for (const Signer* s : {&one, &two}) {
    EXPECT_TRUE(v->verify(s->sign(Identity{"u", {}, {}, {}, now, false}, "app1", now), now).ok());
  }
  EXPECT_FALSE(
      v->verify(signer('h').sign(Identity{"u", {}, {}, {}, now, false}, "app1", now), now).ok());

  // One bad entry refuses the whole list, even after a good key. The offset in the error counts
  // within its own entry: the ! is at 2 in "ab!d", not in the full text. A length of 5 can't be
  // decoded because the one character beyond a group of four carries 6 bits, less than a byte. An
  // audience of blanks alone counts as missing.
  const std::vector<std::tuple<std::string, std::string, std::string>> refusals = {
      {"", "app1", "the identity key is an Ed25519 public key, 32 bytes: none"},
      {" , ,", "app1", "the identity key is an Ed25519 public key, 32 bytes: none"},
      {base64::encode_url(std::string(31, 'k')), "app1",
       "the identity key is an Ed25519 public key, 32 bytes: not 31"},
      {key_text(one) + ",ab!d", "app1",
       "the identity key isn't base64: the character `!` at offset 2 is not one of base64url's"},
      {"abcde", "app1", "the identity key isn't base64: a length of 5 can't be base64url"},
      // The key tests come before the audience test.
      {"", " ", "the identity key is an Ed25519 public key, 32 bytes: none"},
      {key_text(one), " \t", "the app's id is needed: the tokens' audience"},
  };
  for (const auto& [keys, audience, expected] : refusals) {
    auto made = Verifier::create(keys, audience);
    ASSERT_FALSE(made.ok()) << keys;
    EXPECT_EQ(made.error(), expected) << keys;
  }
  // The audience is kept as given, not trimmed.
  EXPECT_EQ(Verifier::create(key_text(one), " app1 ")->audience(), " app1 ");
}

// expired answers true only when the signature and audience are good and the time is past; a false
// therefore doesn't mean that the token is valid.
TEST(IdentityToken, ExpiredOnlyForAGoodTokenPastItsTime) {
  const Signer s = signer('i');
  const Verifier v = verifier(s);
  const std::string old = s.sign(Identity{"u", {}, {}, {}, 1000, false}, "app1", 900);
  // An exp of 1000 plus the 30 seconds of tolerance reaches 1030, so 1031 is the first expired
  // second, the same limit as in verify.
  EXPECT_TRUE(v.expired(old, 1031));
  EXPECT_FALSE(v.expired(old, 1030));
  EXPECT_EQ(v.verify(old, 1031).error(), "an expired token: sign in again");
  // Of the future too, but expiry is the only time test `expired` makes.
  const std::string future = s.sign(Identity{"u", {}, {}, {}, 1000, false}, "app1", 5000);
  EXPECT_TRUE(v.expired(future, 2000));
  std::string bad = old;
  // Flipping the lowest bit may give another character of the alphabet or one outside it. The
  // answer is false either way, although the token's time is long past.
  bad[bad.rfind('.') + 3] ^= 1;
  EXPECT_FALSE(v.expired(bad, now));
  // A token for another app isn't reported as expired, however old it is.
  EXPECT_FALSE(v.expired(s.sign(Identity{"u", {}, {}, {}, 1000, false}, "app2", 900), now));
  // No overflow at the top: exp plus the tolerance must not wrap to a negative time and make this
  // token look expired.
  EXPECT_FALSE(v.expired(s.sign(Identity{"u", {}, {}, {}, max64, false}, "app1", 900), max64));
}

TEST(IdentityToken, DeveloperAndAdminVerifiersWantTheirPrefix) {
  const Signer s = signer('j', "iss");
  const Verifier v = verifier(s, "app1", "iss");
  const Identity who{"u", {}, {}, {}, now, false};
  // Both are derived from v: they keep its keys and issuer and put a prefix before its audience.
  // The token's maker has to sign for the prefixed audience.
  const Verifier admin = v.for_admin(), dev = v.for_developer();
  EXPECT_EQ(admin.audience(), "velmo-admin:app1");
  EXPECT_EQ(dev.audience(), "velmo-dev:app1");
  EXPECT_EQ(admin.issuer(), "iss");
  EXPECT_TRUE(admin.verify(s.sign(who, "velmo-admin:app1", now), now).ok());
  // The audience is compared whole, so an ordinary app token gives no admin access, a developer
  // token doesn't either, and an admin token isn't accepted as an ordinary one.
  EXPECT_EQ(admin.verify(s.sign(who, "app1", now), now).error(), "a token for another app");
  EXPECT_EQ(admin.verify(s.sign(who, "velmo-dev:app1", now), now).error(),
            "a token for another app");
  EXPECT_TRUE(dev.verify(s.sign(who, "velmo-dev:app1", now), now).ok());
  EXPECT_EQ(v.verify(s.sign(who, "velmo-admin:app1", now), now).error(), "a token for another app");
}

TEST(IdentityToken, SignClaimsKeepsTheCallersOrder) {
  const auto claims_of = [](const std::string& token) {
    const auto f = token.find('.'), l = token.rfind('.');
    return *base64::decode_url(token.substr(f + 1, l - f - 1));
  };
  // The exp and iss here collide on purpose with claims that sign_claims sets itself.
  json::Value mine = json::Value::parse(R"({"scope":"llm","exp":1,"iss":"mine"})");
  // A key the caller already has keeps its place and only its value is replaced: exp turns from 1
  // into 1800000300 between scope and iss. Keys the caller lacks follow at the end. This signer
  // has no issuer, so the caller's iss stays.
  EXPECT_EQ(claims_of(signer('k').sign_claims("maker", "gateway", now + 300, mine, now)),
            R"({"scope":"llm","exp":1800000300,"iss":"mine","sub":"maker","aud":"gateway",)"
            R"("iat":1800000000})");
  // With an issuer of its own, the signer overrides the caller's iss, in the same place.
  EXPECT_EQ(claims_of(signer('k', "velmo").sign_claims("maker", "gateway", now + 300, mine, now)),
            R"({"scope":"llm","exp":1800000300,"iss":"velmo","sub":"maker","aud":"gateway",)"
            R"("iat":1800000000})");
  // A null value in place of an object means no further claims.
  EXPECT_EQ(claims_of(signer('k').sign_claims("m", "g", 5, nullptr, 4)),
            R"({"sub":"m","aud":"g","exp":5,"iat":4})");
  const Signer s = signer('k');
  // The token carries the caller's iss "mine", which passes because this verifier was made without
  // an issuer to demand.
  auto all =
      verifier(s, "gateway").verify_claims(s.sign_claims("m", "gateway", now, mine, now), now);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ((*all)["scope"], "llm");
}

TEST(IdentityToken, SameComparesBytesWhole) {
  EXPECT_TRUE(same("", ""));
  // The explicit length 3 is needed: built from the literal alone, the string would end at the
  // zero byte.
  EXPECT_TRUE(same(std::string("a\0b", 3), std::string("a\0b", 3)));
  // The difference lies behind the zero byte, where a comparison of C strings would no longer
  // look.
  EXPECT_FALSE(same(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(same("abc", "abcd"));
  EXPECT_FALSE(same("xbc", "abc"));
}

// ---- a standard JWT library on the other side ----

struct Spawned {
  // Stays -1 when the child can't be started or is ended by a signal; an exit code lies between 0
  // and 255, so the two can't be confused.
  int status = -1;
  std::string out;
};

// Runs the interop script with the given arguments and returns its exit code and standard output,
// without trailing newlines so that a printed token can be used as it is. Standard error isn't
// captured and goes where the test's own goes.
Spawned run_python(std::vector<std::string> args) {
  const std::string script = std::string(VELMO_SOURCE_DIR) + "/core/tests/identity/jwt_interop.py";
  // posix_spawn doesn't search PATH, so the interpreter is named by its full path; it becomes
  // argv[0] below.
  args.insert(args.begin(), {"/usr/bin/python3", script});
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the write end of the pipe; the read end is of no use
  // there and is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid;
  Spawned result;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its copy of the write end before reading. Otherwise the pipe would
  // never report its end and the loop below would wait forever.
  close(pipe_fds[1]);
  EXPECT_EQ(spawned, 0);
  char buffer[4096];
  // Reads to the end before waiting for the child: a child whose output fills the pipe would block
  // on writing while the parent blocked in waitpid.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  // pid is set only after a successful spawn, so spawned is tested first. The wait also keeps the
  // child from staying behind as a zombie.
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

TEST(IdentityToken, AStandardLibraryVerifiesOursAndSignsForUs) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  // The script is passed no time, so these tokens are built around the real clock instead of the
  // fixed now.
  const std::int64_t wall = static_cast<std::int64_t>(::time(nullptr));
  const Signer s = signer('m', "velmo");
  // The library checks every registered claim a token has, `nbf` and the
  // issuer included: ours pass with every claim and with no optional one.
  const std::string ours =
      s.sign(Identity{"u1", {"staff"}, "ann@example.com", "Ann", wall + 600, true}, "app1", wall);
  // The arguments are the mode, the public key, the audience, the token and, if wanted, the
  // issuer. On success the script prints an object with the header and the claims.
  Spawned checked = run_python({"verify", key_text(s), "app1", ours, "velmo"});
  ASSERT_EQ(checked.status, 0) << checked.out;
  auto seen = json::Value::parse(checked.out);
  EXPECT_EQ(seen["header"], json::Value::parse(R"({"alg":"EdDSA","typ":"JWT"})"));
  EXPECT_EQ(seen["claims"]["sub"], "u1");
  EXPECT_EQ(seen["claims"]["roles"], json::Value::parse(R"(["staff"])"));
  EXPECT_FALSE(seen["claims"].contains("nbf"));
  const Signer plain = signer('p');
  const std::string bare = plain.sign(Identity{"u3", {}, {}, {}, wall + 600, false}, "app1", wall);
  Spawned bare_checked = run_python({"verify", key_text(plain), "app1", bare});
  ASSERT_EQ(bare_checked.status, 0) << bare_checked.out;
  EXPECT_EQ(
      json::Value::parse(bare_checked.out)["claims"],
      json::Value::parse(R"({"sub":"u3","aud":"app1","exp":)" + std::to_string(wall + 600) +
                         R"(,"iat":)" + std::to_string(wall) + R"(,"email_verified":false})"));
  // The library refuses it for another audience, under another key, and for
  // another issuer; and it refuses the null `nbf` that our tokens once
  // carried, which we still accept.
  EXPECT_EQ(run_python({"verify", key_text(s), "app2", ours}).status, 1);
  EXPECT_EQ(run_python({"verify", key_text(signer('n')), "app1", ours}).status, 1);
  EXPECT_EQ(run_python({"verify", key_text(s), "app1", ours, "other"}).status, 1);
  // The caller's null iss is replaced by the signer's "velmo", so the verifier's issuer test
  // passes below; nbf, email and name stay null in the token.
  const std::string once = s.sign_claims(
      "u1", "app1", wall + 600,
      json::Value::parse(R"({"iss":null,"nbf":null,"email":null,"name":null})"), wall);
  EXPECT_NE(run_python({"verify", key_text(s), "app1", once, "velmo"}).status, 0);
  EXPECT_TRUE(verifier(s, "app1", "velmo").verify(once, wall).ok());

  // Tokens the library signs, with absent claims and with null ones, both
  // verify here.
  const std::string times =
      R"("exp":)" + std::to_string(wall + 600) + R"(,"iat":)" + std::to_string(wall);
  struct Case {
    std::string claims;
    Identity want;
  };
  // Between them the rows cover an audience list, absent and null optional claims and a token with
  // all of them set but roles. An absent or null e-mail or name gives no value, absent roles an
  // empty list and an absent email_verified false.
  const Case cases[] = {
      {R"({"sub":"u2","aud":["other","app1"],)" + times +
           R"(,"email":"Bob@Example.com","iss":"velmo"})",
       Identity{"u2", {}, "bob@example.com", {}, wall + 600, false}},
      {R"({"sub":"u4","aud":"app1",)" + times +
           R"(,"iss":"velmo","nbf":null,"email":null,"name":null,"roles":["staff"]})",
       Identity{"u4", {"staff"}, {}, {}, wall + 600, false}},
      {R"({"sub":"u5","aud":"app1",)" + times + R"(,"iss":"velmo","nbf":)" + std::to_string(wall) +
           R"(,"name":"Eve","email_verified":true})",
       Identity{"u5", {}, {}, "Eve", wall + 600, true}},
  };
  for (const auto& c : cases) {
    // The script signs with the same seed as s, so a verifier made from s must accept the result.
    Spawned theirs = run_python({"sign", base64::encode_url(seed_of('m')), c.claims});
    ASSERT_EQ(theirs.status, 0) << c.claims;
    auto who = verifier(s, "app1", "velmo").verify(theirs.out, wall);
    ASSERT_TRUE(who.ok()) << who.error() << " " << theirs.out;
    EXPECT_EQ(*who, c.want) << c.claims;
    // This verifier differs in its key and demands no issuer, so the refusal can only come from
    // the signature.
    EXPECT_EQ(verifier(signer('n')).verify(theirs.out, wall).error(),
              "a token that isn't the issuer's");
  }
}

}  // namespace
}  // namespace velmo_core::identity
