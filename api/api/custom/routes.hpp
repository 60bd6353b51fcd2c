#pragma once
// Custom blocks served to their sandboxed frames, and their pages' failure
// reports written to the run log.

#include <memory>
#include <string>

#include "api/app.hpp"
#include "api/http/router.hpp"

namespace api::custom {

// GET "/__velmo/custom/{block}" and POST "/api/logs/component".
http::Router routes(std::shared_ptr<AppState> state);

// The block's page with its own policy; an empty 404 alike for an invalid
// model, an unknown id and a block of another type.
http::Task<http::Response> page(std::shared_ptr<AppState> state, std::string block);

// The failure report of a block's page as an error entry of the run log: 204.
http::Task<http::Response> log(std::shared_ptr<AppState> state, http::Request& request);

}  // namespace api::custom
