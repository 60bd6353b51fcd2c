#pragma once
// The app definition and the studio around it: the pages read `app.json`,
// the developer's editor replaces it, and the app's window in the studio
// hands its studio requests on. None of them builds a request context: each
// applies the cross-site rule with its own message.

#include <memory>

#include "api/app.hpp"
#include "api/http/router.hpp"

namespace api::data {

// GET "/api/model": the definition the current model was built from, or 412
// with its problems.
http::Task<http::Response> model(std::shared_ptr<AppState> state, http::Request& request);
// PUT "/api/dev/model": validates and stores a new `app.json`; 200
// {"saved": true, "database": [...]} with where the database disagrees.
http::Task<http::Response> save_model(std::shared_ptr<AppState> state, http::Request& request);
// POST "/api/dev/studio": the body, whole, to the studio's hook, once the
// header "x-velmo-studio" holds the studio key; its answer unchanged.
http::Task<http::Response> ask_studio(std::shared_ptr<AppState> state, http::Request& request);

}  // namespace api::data
