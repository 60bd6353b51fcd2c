#pragma once
// The exchange routes: a table to a spreadsheet and back, and the whole
// app as one app file.

#include <memory>

#include "api/app.hpp"
#include "api/http/router.hpp"

namespace api::exchange {

// GET "/api/export/{table}", POST "/api/import/{table}/preview", POST
// "/api/import/{table}", GET "/__velmo/export", to be merged into the app's
// router.
http::Router routes(std::shared_ptr<AppState> state);

}  // namespace api::exchange
