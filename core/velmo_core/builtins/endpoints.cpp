/*
 * Builds an app's set of service addresses around one HTTP client, and reads the studio's current
 * session out of its lock.
 */
#include "velmo_core/builtins/endpoints.hpp"

#include "velmo_core/broken.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::builtins {

std::optional<StudioSession> Studio::current() const {
  if (!session) return std::nullopt;
  // Copied while the read guard still lives, so the caller holds no lock.
  return *session->read();
}

Endpoints Endpoints::with(http::Client client) {
  // Positional, in the order the members are declared: swapping two neighbours of the same type
  // would still compile.
  return Endpoints{std::string(firecrawl_base),
                   std::string(anthropic_base),
                   std::nullopt,
                   std::string(graph_base),
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::move(client)};
}

Endpoints Endpoints::defaults() {
  auto client = http::Client::make(runtime::shared());
  if (!client.ok()) broken("an HTTP client");
  return with(std::move(client).value());
}

}  // namespace velmo_core::builtins
