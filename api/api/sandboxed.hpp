#pragma once
// The security headers of every answer: a content security policy (the
// sandbox one, the renderer's on `Renderer` answers, the handler's own on
// `OwnPolicy` answers) and "x-content-type-options: nosniff".

#include <string_view>

#include "api/http/router.hpp"

namespace api {

inline constexpr std::string_view sandbox_policy =
    "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-modals "
    "allow-downloads";
// The renderer's maps show tiles of the public OpenStreetMap tile server.
inline constexpr std::string_view renderer_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob: https://tile.openstreetmap.org; connect-src 'self'; font-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

// The layer; it keeps no state.
http::Layer sandboxed();

}  // namespace api
