#pragma once
// How an app's assistant reaches its model endpoint (the maker's model
// gateway, which speaks the Anthropic Messages API): where, with which
// credential, which model and effort, the token ceiling of a conversation
// and the headers that tell the gateway who asks. A plain value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo_core::http {
struct Request;
}

namespace api::agent {

struct Settings {
  std::string model;   // the model of every request
  std::string effort;  // `VELMO_AGENT_EFFORT` when set and not blank, else "high"
  // The tokens one conversation may use; none is no ceiling.
  std::optional<std::uint64_t> token_limit;
  std::string base;                   // the endpoint's address, no trailing "/"
  std::string api_key;                // sent as "x-api-key" when there is no bearer
  std::optional<std::string> bearer;  // sent as "Authorization: Bearer {}"
  // The app's id at the maker's cloud ("x-velmo-app").
  std::optional<std::string> app;
  std::optional<std::string> user;       // who asks ("x-velmo-user")
  std::optional<std::string> operation;  // one answer's id ("x-velmo-operation")

  // The settings for the studio's console session: its gateway and token.
  // Reads `VELMO_AGENT_EFFORT` and `VELMO_AGENT_TOKEN_LIMIT` at each call;
  // a value that is unset, not UTF-8, blank or (for the limit) not a whole
  // number of 64 bits, digits after at most one "+", gives the default.
  static Settings from_session(std::string_view base, std::string_view token);

  // Adds the credential, then "x-velmo-app", "x-velmo-user" and
  // "x-velmo-operation" when present. Never fails; a value the HTTP client
  // refuses fails the request when it is sent.
  void authorize(velmo_core::http::Request& request) const;

  bool operator==(const Settings&) const = default;
};

}  // namespace api::agent
