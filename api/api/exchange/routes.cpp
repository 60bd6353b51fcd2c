/*
 * Builds a router that binds the four exchange handlers to the app's shared state.
 */
#include "api/exchange/routes.hpp"

#include "api/exchange/app_file.hpp"
#include "api/exchange/export.hpp"
#include "api/exchange/import.hpp"

namespace api::exchange {

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  auto route = [&r, &state](std::string_view method, std::string_view path, auto handler) {
    // The route keeps its own copies of the shared pointer and the handler, since it is called
    // after this function has returned.
    r.add(method, path,
          [state, handler](http::Request& request) { return handler(state, request); });
  };
  route("GET", "/api/export/{table}", export_);
  route("POST", "/api/import/{table}/preview", preview);
  route("POST", "/api/import/{table}", import_);
  route("GET", "/__velmo/export", export_app);
  return r;
}

}  // namespace api::exchange
