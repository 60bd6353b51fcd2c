#pragma once
// How an app's assistant reaches its model endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api::agent {

struct Settings {
  std::string base;    // the gateway's address, no trailing "/"
  std::string bearer;  // the account's token
  std::string effort;  // `VELMO_AGENT_EFFORT` when set and not blank, else "high"
  std::optional<std::uint64_t> token_limit;  // `VELMO_AGENT_TOKEN_LIMIT`, a whole number
  // The app's id at the maker's cloud, sent to the gateway when present.
  std::optional<std::string> cloud_app;

  // The settings for the maker's model gateway; no cloud app id.
  static Settings from_session(std::string_view gateway, std::string_view token);
  bool operator==(const Settings&) const = default;
};

}  // namespace api::agent
