#pragma once
// An app server's own identity issuer: it confirms who a person is (an
// outside OpenID Connect provider, or a link sent by e-mail), records the
// login, signs an identity token with its own key and signs the person in
// through the ordinary sign-in step.
//
// One issuer per app server, shared by all its requests. Its pending
// provider sign-ins are kept under the lock "the flows", its e-mail links
// under "the links"; both live in memory only and end with the server.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/app.hpp"
#include "api/http/headers.hpp"
#include "api/http/response.hpp"
#include "api/http/router.hpp"
#include "api/issuer/links.hpp"
#include "api/issuer/mail.hpp"
#include "api/issuer/oidc.hpp"
#include "velmo_core/identity/token.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::http {
class Client;
}

namespace api::issuer {

// A pending provider sign-in, kept under its state until taken or expired.
struct Flow {
  std::string provider;  // the name it started with
  std::string nonce;
  std::string verifier;  // the PKCE code verifier
  std::string return_to;
  std::int64_t expires = 0;  // Unix seconds
};

// The most flows held at once: past it, storing one drops the flow that
// expires first, so anonymous starts can't grow the table without end.
inline constexpr std::size_t flow_cap = 10'000;

class Issuer {
 public:
  Issuer(std::string origin, velmo_core::identity::Signer signer);

  // The scheme, host and port browsers reach the app under, no trailing
  // slash: the base of every address the issuer hands out (never the Host).
  std::string origin;
  // Its key and issuer must be ones the server's verifier accepts.
  velmo_core::identity::Signer signer;
  // Offered in this order. A deque keeps each in place as more are added:
  // a provider's cache locks can't move.
  std::deque<oidc::Provider> providers;
  std::shared_ptr<mail::Mailer> mailer;  // none: no e-mail links
  std::shared_ptr<velmo_core::http::Client> client;
  // How long the tokens it signs are valid, in seconds.
  std::int64_t lifetime = 3600;
  // Unix seconds; none: the system clock.
  std::function<std::int64_t()> clock;

  velmo_core::sync::Mutex<std::unordered_map<std::string, Flow>> flows{"the flows"};
  velmo_core::sync::Mutex<Links> links{"the links"};

  // The issuer of the app server and the app's title ("this app" when the
  // model can't be read); none without one.
  struct Of {
    std::shared_ptr<Issuer> issuer;
    std::string title;
  };
  static http::Task<std::optional<Of>> of(std::shared_ptr<AppState> state);

  std::int64_t now() const;
  // Drops the expired flows, then stores this one under its state.
  void put_flow(std::string state, Flow flow);
  // The flow under the state, once; none when absent or expired (it goes
  // all the same).
  std::optional<Flow> take_flow(std::string_view state);
  // (name, label) of each provider, in order.
  std::vector<std::pair<std::string, std::string>> labels() const;
};

// A new secret: 32 random bytes as unpadded base64url, 43 characters.
std::string secret();
// The lower-case hexadecimal SHA-256 of the text.
std::string hash(std::string_view text);
// The address trimmed and in lower case, none when it does not look like
// one (at most 254 bytes, one "@" not first, a dotted domain, no white
// space or control character).
std::optional<std::string> email(std::string_view text);

// Records the login (provider, subject, address) on the blocking pool,
// signs a token for its user id, no roles, the e-mail verified exactly when
// an address is given, then answers the sign-in step's answer.
http::Task<http::Response> signed_in(std::shared_ptr<AppState> state,
                                     std::shared_ptr<Issuer> issuer, http::Headers headers,
                                     std::string provider, std::string subject,
                                     std::optional<std::string> email,
                                     std::optional<std::string> name, std::string return_to);

// The query of GET /__velmo/auth.
struct Asked {
  std::optional<std::string> return_to;  // the key "return"
};

// GET /__velmo/auth: the sign-in page.
http::Task<http::Response> page(std::shared_ptr<AppState> state, http::Request& request);

// GET /__velmo/auth and the e-mail link routes.
http::Router routes(std::shared_ptr<AppState> state);

// The plain-text refusal of every issuer route on a server without one.
http::Response no_issuer();

}  // namespace api::issuer
