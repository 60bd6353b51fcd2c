/*
 * Signs and checks JWTs with Ed25519 keys through OpenSSL. Signing gathers the claims in a JSON
 * object, and `finish` encodes header and claims, signs that text and appends the signature.
 * Checking runs through `checked_claims`, which tests form, algorithm and signature before it
 * reads the claims with the readers at the end, then tests audience, issuer, times and subject. A
 * bad token or key text comes back as an error text, while an OpenSSL call that must succeed is
 * held to it by `expect`. Keys are shared and const once a signer or verifier has them.
 */
#include "velmo_core/identity/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <set>

#include "velmo_core/base64.hpp"
#include "velmo_core/broken.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::identity {
namespace {

// Every token signed here starts with these bytes, encoded; `checked_claims` refuses a header
// whose `alg` is anything else.
constexpr std::string_view header_json = R"({"alg":"EdDSA","typ":"JWT"})";
// Seconds of leeway for clocks that disagree. A token with `exp` 1000 still passes at 1030 and is
// refused from 1031 on.
constexpr std::int64_t skew = 30;

// Time arithmetic on claims a stranger wrote: an `exp` of 2^63-1 must not
// wrap around into the past.
std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // An overflow can only run the way of b's sign, so the sum stops at that end: 2^63-1 plus 30
  // stays 2^63-1, and the lowest value minus 30 stays the lowest.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// OpenSSL's objects must go back through its own free functions, not `delete`; with these deleters
// the early error returns release them too.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL wants unsigned bytes. The pointer borrows the view's memory and carries no length, so
// each caller passes the size beside it.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// "a.b.c" split at every dot, empty parts included.
std::vector<std::string_view> split_dots(std::string_view s) {
  // The parts are views into the text of `s`, which must outlive them. Their count is the number
  // of dots plus one: "a..b" gives "a", "" and "b", and an empty text gives one empty part.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

// ---- Audience ----

bool Audience::contains(std::string_view audience) const {
  // The claim holds either one text or a list. The match is exact, case included, and an empty
  // list contains no audience.
  if (const auto* one = std::get_if<std::string>(&value)) return *one == audience;
  for (const std::string& a : std::get<std::vector<std::string>>(value)) {
    if (a == audience) return true;
  }
  return false;
}

// ---- keys ----

struct Signer::Key {
  Pkey pkey;
};

// Holds the public half alone: enough to check a signature, not to make one.
struct Verifier::Key {
  Pkey pkey;
};

Signer::Signer(std::optional<std::string> issuer, std::shared_ptr<const Key> key,
               std::string public_key)
    : issuer_(std::move(issuer)), key_(std::move(key)), public_key_(std::move(public_key)) {}

Result<Signer, std::string> Signer::from_seed(std::string_view seed,
                                              std::optional<std::string> issuer) {
  // The length is tested first, as a wrong one is the caller's mistake and gets an error text. A
  // null key after that can only mean that OpenSSL itself failed, which `expect` handles.
  if (seed.size() != 32) {
    return err("an Ed25519 private key is a 32-byte seed: not " + std::to_string(seed.size()));
  }
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  expect(pkey != nullptr, "OpenSSL makes an Ed25519 key of 32 bytes");
  std::string public_key(32, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written, which is why it is
  // compared with 32 afterwards.
  std::size_t length = public_key.size();
  expect(EVP_PKEY_get_raw_public_key(
             pkey.get(), reinterpret_cast<unsigned char*>(public_key.data()), &length) == 1 &&
             length == 32,
         "an Ed25519 key has a public key of 32 bytes");
  auto key = std::make_shared<Key>();
  key->pkey = std::move(pkey);
  return Signer(std::move(issuer), std::move(key), std::move(public_key));
}

// The signature covers the encoded text "header.claims", its dot included, rather than the JSON.
// Nothing may be added to `token` between the encoding of the claims and EVP_DigestSign.
std::string Signer::finish(const json::Value& claims) const {
  std::string token = base64::encode_url(header_json);
  token += '.';
  token += base64::encode_url(json::dump(claims));
  MdCtx ctx(EVP_MD_CTX_new());
  expect(ctx != nullptr, "OpenSSL has memory for a signing context");
  // The digest is null because Ed25519 hashes by itself. OpenSSL refuses a digest named here, and
  // signs with such a key only in one call, not piece by piece.
  expect(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) == 1,
         "an Ed25519 key signs");
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  expect(EVP_DigestSign(ctx.get(), signature, &length, bytes(token), token.size()) == 1 &&
             length == 64,
         "an Ed25519 key signs");
  token += '.';
  token += base64::encode_url(
      std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));
  return token;
}

std::string Signer::sign(const Identity& identity, std::string_view audience,
                         std::int64_t now) const {
  json::Value claims = json::Value::object();
  claims["sub"] = identity.subject;
  claims["aud"] = std::string(audience);
  // A claim the identity lacks is left out, never null: standard libraries
  // take a registered claim that is there as one of its type (a null `nbf`
  // fails their time test), and OpenID Connect omits what it doesn't know.
  if (issuer_) claims["iss"] = *issuer_;
  // The expiry comes from the identity and isn't worked out from `now`, so signing again doesn't
  // make a login last longer.
  claims["exp"] = identity.expiry;
  claims["iat"] = now;
  if (identity.email) claims["email"] = *identity.email;
  claims["email_verified"] = identity.email_verified;
  if (identity.name) claims["name"] = *identity.name;
  // An empty list is left out, just like a claim the identity lacks.
  if (!identity.roles.empty()) claims["roles"] = identity.roles;
  return finish(claims);
}

std::string Signer::sign_claims(std::string_view subject, std::string_view audience,
                                std::int64_t expiry, json::Value claims,
                                std::int64_t issued_at) const {
  // Null stands for no extra claims; any other value that isn't an object stops at `expect`.
  if (claims.is_null()) claims = json::Value::object();
  expect(claims.is_object(), "a token's claims are a JSON object");
  // Written after the caller's claims, so these win: a `sub`, `aud`, `exp` or `iat` already in
  // `claims` is replaced, and so is `iss` when the signer has an issuer.
  claims["sub"] = std::string(subject);
  claims["aud"] = std::string(audience);
  if (issuer_) claims["iss"] = *issuer_;
  claims["exp"] = expiry;
  claims["iat"] = issued_at;
  return finish(claims);
}

// ---- Verifier ----

Verifier::Verifier(std::vector<std::shared_ptr<const Key>> keys, std::string audience,
                   std::optional<std::string> issuer)
    : keys_(std::move(keys)), audience_(std::move(audience)), issuer_(std::move(issuer)) {}

// Takes one public key or several, separated by commas. A token may be signed by whichever of
// them, so an old and a new key can serve side by side.
Result<Verifier, std::string> Verifier::create(std::string_view keys_text,
                                               std::string_view audience,
                                               std::optional<std::string> issuer) {
  std::vector<std::shared_ptr<const Key>> keys;
  std::size_t start = 0;
  // The last piece has no comma, so `comma` becomes the size and `start` one more, which ends the
  // loop. For "a,b" `start` goes 0, 2, 4, and 4 is past the size of 3.
  while (start <= keys_text.size()) {
    std::size_t comma = keys_text.find(',', start);
    if (comma == std::string_view::npos) comma = keys_text.size();
    std::string_view piece = text::trim(keys_text.substr(start, comma - start));
    start = comma + 1;
    // Blank pieces are passed over, so a comma at the end does no harm; a text of nothing but
    // commas is caught by the test for no keys below.
    if (piece.empty()) continue;
    // Standard base64 with its padding and base64url both serve: the
    // alphabets differ in two characters only.
    while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
    std::string url(piece);
    for (char& c : url) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    auto raw = base64::decode_url(url);
    if (!raw) {
      // The offset in the fault counts from the start of this piece, trimmed and without padding,
      // not from the start of the whole list.
      return err("the identity key isn't base64: " +
                 base64url_fault(url).value_or("not base64url"));
    }
    if (raw->size() != 32) {
      return err("the identity key is an Ed25519 public key, 32 bytes: not " +
                 std::to_string(raw->size()));
    }
    auto key = std::make_shared<Key>();
    key->pkey.reset(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(*raw), raw->size()));
    expect(key->pkey != nullptr, "OpenSSL takes a 32-byte Ed25519 public key");
    keys.push_back(std::move(key));
  }
  if (keys.empty())
    return err(std::string("the identity key is an Ed25519 public key, 32 bytes: none"));
  if (text::trim(audience).empty()) {
    return err(std::string("the app's id is needed: the tokens' audience"));
  }
  return Verifier(std::move(keys), std::string(audience), std::move(issuer));
}

// Same keys and issuer, another audience: for the app "abc" a token must name "velmo-dev:abc". A
// token made out to "abc" alone fails here, and a developer's token fails the plain verifier.
Verifier Verifier::for_developer() const {
  return Verifier(keys_, "velmo-dev:" + audience_, issuer_);
}

// To be called on the plain verifier: the prefix goes before whatever audience is held, so on a
// developer's verifier the two would pile up.
Verifier Verifier::for_admin() const {
  return Verifier(keys_, "velmo-admin:" + audience_, issuer_);
}

// With `test_times` false all the other tests still run; `expired` uses this to tell a token that
// is merely old from one that is wrong.
Result<Claims, std::string> Verifier::checked_claims(std::string_view token_text, bool test_times,
                                                     std::int64_t now) const {
  const std::string_view token = text::trim(token_text);
  const std::vector<std::string_view> parts = split_dots(token);
  const std::string not_token = "not a token";
  if (parts.size() != 3) return err(not_token);

  auto header_bytes = base64::decode_url(parts[0]);
  if (!header_bytes) return err(not_token);
  auto header = json::from_text<Header>(*header_bytes);
  if (!header.ok()) return err(not_token);
  // The algorithm is fixed, not chosen by the token: "none" or "HS256" ends here, before a key is
  // touched.
  if (header->alg != "EdDSA") return err("a token signed with " + header->alg + ", not EdDSA");

  // The signed text is taken as it came, up to the last dot. Encoding the parsed JSON again could
  // give other bytes and fail a good signature.
  const std::string_view signing_input = token.substr(0, token.rfind('.'));
  auto signature = base64::decode_url(parts[2]);
  if (!signature) return err(not_token);
  bool signed_by_key = false;
  // The keys are tried in turn until one fits. Only a result of 1 is a match: OpenSSL gives 0 for
  // a wrong signature and may give a negative number for other failures, such as a malformed one.
  for (const auto& key : keys_) {
    MdCtx ctx(EVP_MD_CTX_new());
    expect(ctx != nullptr, "OpenSSL has memory for a verifying context");
    expect(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->pkey.get()) == 1,
           "an Ed25519 public key verifies");
    if (EVP_DigestVerify(ctx.get(), bytes(*signature), signature->size(), bytes(signing_input),
                         signing_input.size()) == 1) {
      signed_by_key = true;
      break;
    }
  }
  if (!signed_by_key) return err(std::string("a token that isn't the issuer's"));

  // Decoded only now that the signature holds, so the errors below speak of claims that a holder
  // of the key did sign.
  auto claims_bytes = base64::decode_url(parts[1]);
  if (!claims_bytes) return err(not_token);
  auto claims = json::from_text<Claims>(*claims_bytes);
  if (!claims.ok()) return err("a token's claims: " + claims.error().text());
  if (!claims->aud.contains(audience_)) return err(std::string("a token for another app"));
  if (issuer_ && claims->iss != issuer_) return err(std::string("a token of another issuer"));
  if (test_times) {
    if (plus(claims->exp, skew) < now) return err(std::string("an expired token: sign in again"));
    // `nbf` decides when it is there, else `iat` does; with neither, no start is tested. A start
    // of 1000 passes from 970 on.
    const std::optional<std::int64_t> start = claims->nbf ? claims->nbf : claims->iat;
    if (start && plus(*start, -skew) > now) return err(std::string("a token of the future"));
  }
  if (text::trim(claims->sub).empty()) return err(std::string("a token without its user"));
  return std::move(claims).value();
}

Result<Identity, std::string> Verifier::check(std::string_view token, bool test_times,
                                              std::int64_t now) const {
  VELMO_TRY(Claims claims, checked_claims(token, test_times, now));
  Identity identity;
  identity.subject = std::move(claims.sub);
  identity.roles = std::move(claims.roles);
  // Trimmed and lowercased, so that one address written in two ways compares equal; the subject
  // stays exactly as signed.
  if (claims.email) identity.email = text::lower(text::trim(*claims.email));
  identity.name = std::move(claims.name);
  identity.expiry = claims.exp;
  identity.email_verified = claims.email_verified;
  return identity;
}

Result<Identity, std::string> Verifier::verify(std::string_view token, std::int64_t now) const {
  return check(token, true, now);
}

// Returns the claims as plain JSON, so that those `Claims` has no field for, such as extras given
// to `sign_claims`, reach the caller. `check` runs first for its tests alone, and its identity is
// dropped.
Result<json::Value, std::string> Verifier::verify_claims(std::string_view token,
                                                         std::int64_t now) const {
  VELMO_CHECK(check(token, true, now));
  const std::vector<std::string_view> parts = split_dots(text::trim(token));
  // The second part is there, since `check` lets through only tokens of three parts, split from
  // the same trimmed text.
  auto claims_bytes = base64::decode_url(parts[1]);
  if (!claims_bytes) return err(std::string("not a token"));
  auto claims = json::parse(*claims_bytes);
  if (!claims.ok()) return err("a token's claims: " + claims.error().text());
  if (!claims->is_object()) {
    return err("a token's claims: invalid type: " + json::describe(*claims) + ", expected a map");
  }
  return std::move(claims).value();
}

// True only for a token that passes every other test. A forged token or one for another app gives
// false, so false doesn't mean that the token is good.
bool Verifier::expired(std::string_view token, std::int64_t now) const {
  auto checked = checked_claims(token, false, now);
  return checked.ok() && plus(checked->exp, skew) < now;
}

// ---- helpers ----

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before its data is passed on.
  if (a.empty()) return true;
  // Takes as long wherever the first difference lies, so the time doesn't tell how much of a
  // secret was guessed right; `==` could stop early.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Explains why `decode_url` refuses a text; none when it takes it. The causes are tried in order:
// a foreign character, an impossible length, then leftover bits.
std::optional<std::string> base64url_fault(std::string_view text) {
  if (base64::decode_url(text)) return std::nullopt;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (alphabet.find(text[i]) == std::string_view::npos) {
      // Control characters and bytes outside ASCII are shown as numbers, so a line feed reads
      // "byte 10" and doesn't break the message.
      std::string shown = (static_cast<unsigned char>(text[i]) < 0x20 ||
                           static_cast<unsigned char>(text[i]) >= 0x7f)
                              ? "byte " + std::to_string(static_cast<unsigned char>(text[i]))
                              : "`" + std::string(1, text[i]) + "`";
      return "the character " + shown + " at offset " + std::to_string(i) +
             " is not one of base64url's";
    }
  }
  // Four characters carry three bytes, and a rest of two or three carries one or two. A single one
  // left over has 6 bits, too few for a byte, so a length of 5 or 9 can't occur.
  if (text.size() % 4 == 1)
    return "a length of " + std::to_string(text.size()) + " can't be base64url";
  // "QQ" is the byte 0x41 with four zero bits over; "QR" is the same byte with one of those bits
  // set, and is refused so that a byte string has a single spelling.
  return "the last character, at offset " + std::to_string(text.size() - 1) +
         ", leaves bits that are not zero";
}

}  // namespace velmo_core::identity

namespace velmo_core::json {

void Read<identity::Audience>::read(Reader& r, identity::Audience& out) {
  constexpr std::string_view expected = "a text or a list of texts";
  if (r.peek() == Token::string) {
    out.value = r.string();
    return;
  }
  if (r.peek() != Token::begin_array) r.invalid_type(expected);
  // Gathered apart, so `out` is set only once the whole list has been read.
  std::vector<std::string> list;
  r.sequence([&](Reader& r, std::size_t) {
    if (r.peek() != Token::string) r.invalid_type(expected);
    list.push_back(r.string());
  });
  out.value = std::move(list);
}

// Only `alg` is required; other header fields, such as `kid`, are skipped and have no say in which
// key is tried.
void Read<identity::Header>::read(Reader& r, identity::Header& out) {
  r.record("Header", Unknown::skip, required("alg", out.alg), optional("typ", out.typ));
}

// Claims come from strangers: a key given twice, known or not, makes them
// unreadable, since two readers of one token could otherwise see two users.
void Read<identity::Claims>::read(Reader& r, identity::Claims& out) {
  if (r.peek() != Token::begin_object) r.invalid_type("struct Claims");
  std::set<std::string, std::less<>> seen;
  r.map([&](Reader& r, const std::string& key) {
    if (!seen.insert(key).second) r.fail("duplicate field `" + key + "`");
    if (key == "sub") {
      json::read(r, out.sub);
    } else if (key == "aud") {
      json::read(r, out.aud);
    } else if (key == "iss") {
      json::read(r, out.iss);
    } else if (key == "exp") {
      out.exp = r.i64();
    } else if (key == "iat") {
      json::read(r, out.iat);
    } else if (key == "nbf") {
      json::read(r, out.nbf);
    } else if (key == "email") {
      json::read(r, out.email);
    } else if (key == "email_verified") {
      out.email_verified = r.boolean();
    } else if (key == "name") {
      json::read(r, out.name);
    } else if (key == "roles") {
      json::read(r, out.roles);
    } else {
      // The value must still be read past, or the reader would not stand at the next key.
      r.skip();
    }
  });
  // Asked of `seen`, not of the fields: an `exp` of 0 that was given and one that was left out
  // could look alike in `out`.
  for (std::string_view name : {"sub", "aud", "exp"}) {
    if (!seen.contains(name)) r.fail("missing field `" + std::string(name) + "`");
  }
}

}  // namespace velmo_core::json
