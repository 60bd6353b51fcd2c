/*
 * Binds each administration path and method to its handler and returns the finished router. The
 * handlers take the app state besides the request, while the router calls with the request alone,
 * so a small wrapper supplies the state.
 */
#include "api/admin/routes.hpp"

namespace api::admin {

namespace {
// Gives the plain function `admin_page` the coroutine shape that the other handlers have.
http::Task<http::Response> redirect_to_admin(std::shared_ptr<AppState> state, http::Request&) {
  co_return admin_page(*state);
}
}  // namespace

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  // `r` and `state` are borrowed only while the table is filled; the inner lambda copies the
  // shared pointer, so a stored handler keeps the state alive after `routes` has returned.
  auto route = [&r, &state](std::string_view method, std::string_view path, auto handler) {
    r.add(method, path,
          [state, handler](http::Request& request) { return handler(state, request); });
  };
  route("GET", "/api/me", me);
  route("GET", "/api/people", people);
  route("GET", "/_admin", redirect_to_admin);
  route("GET", "/api/admin/roles", roles);
  route("GET", "/api/admin/assignments", assignments);
  route("POST", "/api/admin/assignments", assign);
  route("DELETE", "/api/admin/assignments/{user}/{role}", unassign);
  route("POST", "/api/admin/invitations", invite);
  route("DELETE", "/api/admin/invitations/{email}/{role}", cancel);
  route("GET", "/api/admin/hosts", hosts);
  route("PUT", "/api/admin/hosts", set_hosts);
  route("GET", "/api/admin/secrets", secrets);
  route("PUT", "/api/admin/secrets/{name}", set_secret);
  route("DELETE", "/api/admin/secrets/{name}", remove_secret);
  route("GET", "/api/admin/services", services);
  route("PUT", "/api/admin/services/{name}", set_service);
  return r;
}

}  // namespace api::admin
