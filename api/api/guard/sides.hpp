#pragma once
// The developer routes ("/api/dev/...") and the console routes
// ("/api/admin/...") answer as if they did not exist unless the caller may
// use them, with the CORS answers the console's pages need; and the masking
// of internal data-layer failures for anyone but the app's developer.
//
// Under a policy that acts for the developer (as the desktop serves every
// app) every developer and console route is open to whatever reaches the
// server: the desktop's app servers answer only this user's own
// connections, and the loopback Host check in front keeps other sites'
// pages out.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/http/router.hpp"

namespace api::guard {

// Whether the request may use a developer route (`developer`) or a console
// route: the developer's policy opens developer routes; else a bearer token
// accepted by the developer or admin verifier of the sign-in set-up.
bool allowed(const AppState& state, const http::Headers& headers, bool developer);

// The Origin value when it is, byte for byte, the origin of the console that
// manages the app; else none.
std::optional<std::string> console_origin(const std::optional<signin::Identities>& identities,
                                          const http::Headers& headers);

// The answer with the CORS headers for `origin` (and the preflight ones).
http::Response with_cors(http::Response response, std::string_view origin, bool preflight);

// The layers, over the shared state.
http::Layer sides(std::shared_ptr<const AppState> state);
http::Layer masked(std::shared_ptr<const AppState> state);

}  // namespace api::guard
