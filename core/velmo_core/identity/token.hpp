#pragma once
// Identity tokens: JSON Web Tokens in the compact form, signed with Ed25519
// (JWS "EdDSA"). The Signer makes them, the Verifier checks them for one
// audience. Nothing here reads the clock: "now" always comes from the caller,
// in whole seconds since 1970. Failures are short sentences for whoever
// presented the token.
//
// Signers and verifiers are immutable once made and hold no locks; any number
// of threads may use one at the same time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::identity {

// Who a verified token says the user is; also what `Signer::sign` takes.
struct Identity {
  std::string subject;
  std::vector<std::string> roles;
  // Trimmed and in Unicode lower case when read from a token.
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::int64_t expiry = 0;
  bool email_verified = false;

  bool operator==(const Identity&) const = default;
};

// The `aud` claim: one text or a list of texts.
struct Audience {
  std::variant<std::string, std::vector<std::string>> value;

  // Byte-equal to the one text, or to any element of the list.
  bool contains(std::string_view audience) const;
};

// The token's first part, as read.
struct Header {
  std::string alg;
  std::optional<std::string> typ;
};

// The token's second part, as read; keys in the order `sign` writes them.
// An optional claim may be absent or null: tokens signed before absent
// claims were left out carry `"nbf": null` and nulls for the others.
struct Claims {
  std::string sub;
  Audience aud;
  std::optional<std::string> iss;
  std::int64_t exp = 0;
  std::optional<std::int64_t> iat;
  std::optional<std::int64_t> nbf;
  std::optional<std::string> email;
  bool email_verified = false;
  std::optional<std::string> name;
  std::vector<std::string> roles;
};

class Signer {
 public:
  // A signer for the Ed25519 key pair of a 32-byte private seed; fails when
  // the seed has another length.
  static Result<Signer, std::string> from_seed(std::string_view seed,
                                               std::optional<std::string> issuer = std::nullopt);

  // A user's identity token: the claims in their fixed order, `iat` = now,
  // no `nbf`; `iss`, `email`, `name` and `roles` only when there is one.
  std::string sign(const Identity& identity, std::string_view audience, std::int64_t now) const;
  // A token for claims of the caller's choosing (a JSON object, or null for
  // none), extended by sub, aud, iss (when the signer has one), exp and iat:
  // a key already there keeps its place and takes the new value.
  std::string sign_claims(std::string_view subject, std::string_view audience, std::int64_t expiry,
                          json::Value claims, std::int64_t issued_at) const;

  const std::optional<std::string>& issuer() const { return issuer_; }
  // The 32 raw bytes of the public key.
  const std::string& public_key() const { return public_key_; }

 private:
  struct Key;
  Signer(std::optional<std::string> issuer, std::shared_ptr<const Key> key, std::string public_key);
  std::string finish(const json::Value& claims) const;

  std::optional<std::string> issuer_;
  std::shared_ptr<const Key> key_;
  std::string public_key_;
};

class Verifier {
 public:
  // Keys: comma-separated Ed25519 public keys, base64url or standard base64
  // (trailing equals signs allowed), 32 bytes each, tried in order. The
  // audience is stored as given but must not be blank.
  static Result<Verifier, std::string> create(std::string_view keys, std::string_view audience,
                                              std::optional<std::string> issuer = std::nullopt);

  // The same keys and issuer for the audience "velmo-dev:{audience}".
  Verifier for_developer() const;
  // The same keys and issuer for the audience "velmo-admin:{audience}".
  Verifier for_admin() const;

  // The whole check, times included.
  Result<Identity, std::string> verify(std::string_view token, std::int64_t now) const;
  // The whole check, then every claim of the token in its own key order.
  Result<json::Value, std::string> verify_claims(std::string_view token, std::int64_t now) const;
  // True only for a token that passes every test but the time tests and is
  // more than 30 seconds past its expiry.
  bool expired(std::string_view token, std::int64_t now) const;
  // The one routine behind the three above.
  Result<Identity, std::string> check(std::string_view token, bool test_times,
                                      std::int64_t now) const;

  const std::string& audience() const { return audience_; }
  const std::optional<std::string>& issuer() const { return issuer_; }
  std::size_t key_count() const { return keys_.size(); }

 private:
  struct Key;
  Verifier(std::vector<std::shared_ptr<const Key>> keys, std::string audience,
           std::optional<std::string> issuer);
  Result<Claims, std::string> checked_claims(std::string_view token, bool test_times,
                                             std::int64_t now) const;

  std::vector<std::shared_ptr<const Key>> keys_;
  std::string audience_;
  std::optional<std::string> issuer_;
};

// Equality of two byte strings whose time reveals only their lengths.
bool same(std::string_view a, std::string_view b);

// What is wrong with a text that strict base64url (no padding, zero leftover
// bits) refuses, or none when it decodes.
std::optional<std::string> base64url_fault(std::string_view text);

}  // namespace velmo_core::identity

namespace velmo_core::json {
template <>
struct Read<identity::Audience> {
  static void read(Reader& r, identity::Audience& out);
};
template <>
struct Read<identity::Header> {
  static void read(Reader& r, identity::Header& out);
};
template <>
struct Read<identity::Claims> {
  static void read(Reader& r, identity::Claims& out);
};
}  // namespace velmo_core::json
