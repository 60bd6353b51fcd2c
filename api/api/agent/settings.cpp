/*
 * Builds the assistant's settings from a session's gateway and token, with the effort and the
 * token ceiling read from the process environment at each call.
 */
#include "api/agent/settings.hpp"

#include <cstdlib>

#include "velmo_core/text.hpp"

namespace api::agent {

namespace {

std::optional<std::uint64_t> whole_number(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::uint64_t n = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(*c - '0');
    // Tested before multiplying, so that n * 10 + digit can't wrap: 18446744073709551615 passes,
    // 18446744073709551616 gives none.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

Settings Settings::from_session(std::string_view gateway, std::string_view token) {
  Settings s;
  while (gateway.ends_with('/')) gateway.remove_suffix(1);
  s.base = std::string(gateway);
  s.bearer = std::string(token);
  const char* effort = std::getenv("VELMO_AGENT_EFFORT");
  s.effort = effort && !velmo_core::text::trim(effort).empty() ? std::string(effort) : "high";
  s.token_limit = whole_number(std::getenv("VELMO_AGENT_TOKEN_LIMIT"));
  return s;
}

}  // namespace api::agent
