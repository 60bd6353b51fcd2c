#pragma once
// The app server's own JSON error answer, {"error": message}, and the
// markers handlers leave on responses for the layers around them.

#include <string_view>

#include "api/http/response.hpp"

namespace api {

// The status with the JSON body {"error": message}.
http::Response error(unsigned status, std::string_view message);

// On a page or built file of the app renderer: it gets the renderer's
// content security policy.
struct Renderer {};
// On an answer whose handler set its own content security policy.
struct OwnPolicy {};

}  // namespace api
