#pragma once
// The two routes that start a script from outside the data routes: a page's
// button, run as the person who pressed it, and another service's webhook,
// run as the app once it proved it holds the hook's secret.

#include <memory>
#include <string>

#include "api/app.hpp"
#include "api/http/router.hpp"

namespace api::scripts {

struct Run;

// The most bytes a webhook's body may have.
inline constexpr std::size_t hook_limit = 1'048'576;

// POST "/api/scripts/{name}" and POST "/hooks/{name}".
http::Router routes(std::shared_ptr<AppState> state);

http::Task<http::Response> button(std::shared_ptr<AppState> state, http::Request& request);
http::Task<http::Response> webhook(std::shared_ptr<AppState> state, http::Request& request);

// A failed run's 500: the run's id, and its failure text for the developer
// only.
http::Response failed(bool developer, const Run& run);

}  // namespace api::scripts
