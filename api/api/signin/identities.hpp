#pragma once
// An app server's sign-in set-up and the two readers of a request that the
// guards and the data routes share: the identity cookie and a URL's origin.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/headers.hpp"
#include "velmo_core/identity/token.hpp"

namespace api::issuer {
class Issuer;
}

namespace api::signin {

struct Identities {
  // Checks identity tokens; its audience is the app's id.
  velmo_core::identity::Verifier verifier;
  // The URL of the maker's console that manages the app, if any.
  std::optional<std::string> console;
  // The app's own identity issuer, when the server signs its users in itself.
  std::shared_ptr<issuer::Issuer> issuer;
  // The app's people and roles are managed in the console.
  bool managed = false;
};

// The name of the identity cookie.
inline constexpr std::string_view cookie_name = "velmo_identity";

// The value of the first `velmo_identity` cookie among the Cookie headers,
// exactly as written; a header with bytes other than visible ASCII and tabs
// is passed over.
std::optional<std::string> cookie(const http::Headers& headers);
// The same for the cookie of that name.
std::optional<std::string> cookie(const http::Headers& headers, std::string_view name);

// The URL's scheme and authority: the text up to the first "/", "?" or "#"
// after "://", unchanged; none without "://".
std::optional<std::string_view> origin_of(std::string_view url);

}  // namespace api::signin
