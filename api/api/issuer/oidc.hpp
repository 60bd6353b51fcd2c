#pragma once
// The outside OpenID Connect providers of an app's own issuer, as the issuer
// holds and offers them, and the form encoding of what is sent to them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api::issuer::oidc {

// Which provider's rules apply; the values are fixed.
enum class Kind : std::uint8_t { Google = 0, Microsoft = 1, Other = 2 };

struct Provider {
  std::string name;    // the routes' `{provider}` segment, the login's provider
  std::string label;   // what the pages show
  std::string issuer;  // configured without a trailing slash
  std::string client_id;
  std::string client_secret;  // sent only in the token request
  Kind kind = Kind::Other;
};

// Each pair as "{name}={value}", both percent-encoded over their UTF-8 bytes
// with every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (a space is "%20"),
// joined with "&" in order.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);

// The text percent-encoded as `form` encodes a name or a value.
std::string encoded(std::string_view text);

}  // namespace api::issuer::oidc
