#pragma once
// The app server's router, its health route and the app renderer's pages
// and built files, served from the UI folder (read from disk on every
// request, so a rebuilt renderer is served without a restart).

#include <filesystem>
#include <optional>
#include <string_view>

#include "api/app.hpp"

namespace api {

// `VELMO_UI_DIR` when set (whatever it holds); else this source tree's
// ui/dist when it holds a regular index.html; else none.
std::optional<std::filesystem::path> ui_dir();

// Whether a request is a page of the renderer: GET or HEAD of any path but
// those under "/api/", "/hooks/" and "/__", except the reserved pages
// "/__velmo/admin" and "/__velmo/settings" (and what lies under them).
bool is_page(std::string_view method, std::string_view path);

// The request with its path replaced ("/" for an empty one), its query kept;
// a target that would not parse leaves the request as it was.
http::Request rewrite(http::Request request, std::string_view path);

// GET /__velmo/health: 200 {"ok": true}, or 503 when the model is not valid
// or the applied migrations can't be read.
http::Task<http::Response> health(App app);

// The fallback: renderer files under "/__velmo/ui", pages, else 404
// "no route {path}".
http::Task<http::Response> serve_page(App app, http::Request& request);

}  // namespace api
