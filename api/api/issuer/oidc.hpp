#pragma once
// The outside OpenID Connect providers of an app's own issuer: their
// discovery documents and key sets (cached per provider), the verification
// of their ID tokens, and the two routes of a sign-in with one of them
// (authorization code flow with PKCE).
//
// A provider's caches are plain named locks held only to read or replace
// the cached value, never across a request to the provider; two requests
// that find a cache empty both fetch, and the later store wins. Every
// failure is a short lower-case text; the routes write it to standard error
// with the provider's name and show the person a page of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/app.hpp"
#include "api/http/headers.hpp"
#include "api/http/response.hpp"
#include "api/http/router.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/sync.hpp"

namespace api::issuer::oidc {

// Which provider's rules apply; the values are fixed.
enum class Kind : std::uint8_t { Google = 0, Microsoft = 1, Other = 2 };

// The provider's discovery document, the four members used of it.
struct Discovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
};

// One JSON Web Key, as much as an RSA key needs.
struct Jwk {
  std::optional<std::string> kid;
  std::string kty;
  std::optional<std::string> n;  // base64url modulus
  std::optional<std::string> e;  // base64url exponent
};

// The key set document.
struct Set {
  std::vector<Jwk> keys;
};

using Instant = std::chrono::steady_clock::time_point;

// A provider's key set as last fetched.
struct Keys {
  std::vector<Jwk> keys;
  std::optional<Instant> fetched;  // none before the first fetch
};

// What a verified ID token says of the person.
struct Verified {
  std::string subject;  // never empty
  // Normalised, and only when the provider vouches for it.
  std::optional<std::string> email;
  std::optional<std::string> name;
};

using Failed = std::string;

// Kept in place by the issuer: its locks can be neither copied nor moved.
struct Provider {
  std::string name;    // the routes' `{provider}` segment, the login's provider
  std::string label;   // what the pages show
  std::string issuer;  // configured without a trailing slash
  std::string client_id;
  std::string client_secret;  // sent only in the token request
  Kind kind = Kind::Other;
  // The discovery document once read; kept for the provider's life.
  velmo_core::sync::Mutex<std::optional<Discovery>> discovered{"discovery"};
  velmo_core::sync::Mutex<Keys> keys{"keys"};
  // The monotonic clock the key set's age is read on; none: the steady clock.
  std::function<Instant()> monotonic;

  // A copy of the discovery document, read once.
  http::Task<velmo_core::Result<Discovery, Failed>> discovery(
      const velmo_core::http::Client& client);
  // The first RSA key (of that id, when one is given) of the key set, read
  // again when it is an hour old, or a minute old and without the key; the
  // old list's key when the new read fails.
  http::Task<velmo_core::Result<Jwk, Failed>> key(const velmo_core::http::Client& client,
                                                  const Discovery& discovery,
                                                  std::optional<std::string> kid);
  // An RS256 compact token signed by one of the provider's keys, then
  // `check` of its claims.
  http::Task<velmo_core::Result<Verified, Failed>> verify(const velmo_core::http::Client& client,
                                                          const Discovery& discovery,
                                                          std::string token, std::string nonce,
                                                          std::int64_t now);
  // The claims of a token already known to be the provider's.
  velmo_core::Result<Verified, Failed> check(std::string_view issuer,
                                             const velmo_core::json::Value& claims,
                                             std::string_view nonce, std::int64_t now) const;

  Instant instant() const;
};

// Each request to a provider: its connection within 10 s, all of it within
// 30 s, answers of up to 1 MiB.
velmo_core::http::Request provider_request(std::string method, std::string url);

// "404 Not Found": the code and its standard reason phrase.
std::string status_line(int status);

// A JSON document of the type read with a GET of the https URL; each failure
// text begins with the URL.
template <class T>
http::Task<velmo_core::Result<T, Failed>> get_json(const velmo_core::http::Client& client,
                                                   std::string url);

// Each pair as "{name}={value}", both percent-encoded over their UTF-8 bytes
// with every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (a space is "%20"),
// joined with "&" in order.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);

// The text percent-encoded as `form` encodes a name or a value.
std::string encoded(std::string_view text);

// The cookie tying a sign-in's two requests to one browser.
inline constexpr std::string_view flow_cookie = "velmo_oidc";

// The query of the start route.
struct Start {
  std::optional<std::string> return_to;  // the key "return"
};

// The query of the callback route.
struct Callback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// GET /__velmo/auth/oidc/{provider}: 303 to the provider's authorization
// endpoint with a new pending sign-in.
http::Task<http::Response> start(std::shared_ptr<AppState> state, std::string provider,
                                 http::Headers headers, Start query);
// GET /__velmo/auth/oidc/{provider}/callback: the code exchanged, the ID
// token verified, the person signed in.
http::Task<http::Response> callback(std::shared_ptr<AppState> state, std::string provider,
                                    http::Headers headers, Callback query);

// 502: the provider can't be reached; an e-mail link offered when there is
// a mailer.
http::Response unreachable(std::string_view title, std::string_view label, bool email_link);

// Both routes.
http::Router routes(std::shared_ptr<AppState> state);

}  // namespace api::issuer::oidc

namespace velmo_core::json {
template <>
struct Read<api::issuer::oidc::Discovery> {
  static void read(Reader& r, api::issuer::oidc::Discovery& out);
};
template <>
struct Read<api::issuer::oidc::Jwk> {
  static void read(Reader& r, api::issuer::oidc::Jwk& out);
};
template <>
struct Read<api::issuer::oidc::Set> {
  static void read(Reader& r, api::issuer::oidc::Set& out);
};
}  // namespace velmo_core::json
