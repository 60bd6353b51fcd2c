/*
 * Guards the developer and console routes by path prefix, and hides internal failures on the way
 * out. One layer decides before the handler runs whether the caller may reach the route, and adds
 * CORS headers when the request comes from the managing console's origin. The other lets the
 * handler run first and then judges its answer by the failure marker left on it.
 */
#include "api/guard/sides.hpp"

#include "api/data/failure.hpp"
#include "api/error.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/time.hpp"

namespace api::guard {

namespace {

constexpr std::string_view bearer = "Bearer ";

// The token of the first authorization header, none unless it is
// "Bearer " (this case, one space) and visible ASCII.
std::optional<std::string_view> token(const http::Headers& headers) {
  auto value = headers.first("authorization");
  if (!value || !http::visible(*value) || value->size() < bearer.size() ||
      value->substr(0, bearer.size()) != bearer) {
    return std::nullopt;
  }
  // A bare "Bearer " gives an empty token, not none, so it is judged as a token that was given.
  return value->substr(bearer.size());
}

}  // namespace

bool allowed(const AppState& state, const http::Headers& headers, bool developer) {
  auto t = token(headers);
  auto now = static_cast<std::int64_t>(velmo_core::time::now_seconds());
  const auto& ids = state.identities;
  if (developer) {
    // The policy settles developer routes before any token is looked at; console routes don't
    // consult it.
    if (state.policy && state.policy->developer()) return true;
    return ids && t && ids->verifier.for_developer().verify(*t, now).ok();
  }
  // A console route without a token passes only when no identities are set up or they aren't
  // marked managed.
  if (!t) return !ids || !ids->managed;
  // A token that fails is refused even where none would have passed.
  return ids && ids->verifier.for_admin().verify(*t, now).ok();
}

std::optional<std::string> console_origin(const std::optional<signin::Identities>& identities,
                                          const http::Headers& headers) {
  auto origin = headers.first("origin");
  if (!origin || !http::visible(*origin)) return std::nullopt;
  if (!identities || !identities->managed || !identities->console) return std::nullopt;
  auto console = signin::origin_of(*identities->console);
  if (!console || *console != *origin) return std::nullopt;
  return std::string(*origin);
}

http::Response with_cors(http::Response response, std::string_view origin, bool preflight) {
  if (http::visible(origin)) response.headers.set("access-control-allow-origin", origin);
  // The headers depend on the asking origin, so a cache must not serve one origin's answer to
  // another.
  response.headers.set("vary", "Origin");
  if (preflight) {
    response.headers.set("access-control-allow-methods", "GET, POST, PUT, DELETE");
    response.headers.set("access-control-allow-headers", "Authorization, Content-Type");
    response.headers.set("access-control-max-age", "600");
  }
  return response;
}

http::Layer sides(std::shared_ptr<const AppState> state) {
  return [state](http::Request& req, const http::Handler& next) -> http::Task<http::Response> {
    std::string path(req.path());
    if (path.empty()) path = "/";
    bool developer = path.starts_with("/api/dev/");
    bool console = !developer && path.starts_with("/api/admin/");
    if (!developer && !console) co_return co_await next(req);
    std::optional<std::string> origin;
    if (console) origin = console_origin(state->identities, req.headers);
    // Answered before the access check because browsers send a preflight without the Authorization
    // header; checked like the rest, it would get a 404 on a managed app and the real request
    // would never follow.
    if (origin && req.method == "OPTIONS") co_return with_cors(http::Response(204), *origin, true);
    http::Response res;
    if (allowed(*state, req.headers, developer)) {
      res = co_await next(req);
    } else {
      // The same answer as a path without a route: a refused route stays hidden.
      res = error(404, "no route " + path);
    }
    // Put on refusals as well, since without these headers the browser would keep even the 404
    // from the console's page.
    if (origin) co_return with_cors(std::move(res), *origin, false);
    co_return res;
  };
}

http::Layer masked(std::shared_ptr<const AppState> state) {
  return [state](http::Request& req, const http::Handler& next) -> http::Task<http::Response> {
    auto res = co_await next(req);
    // Null when the handler left no marker; a 500 without one goes out unchanged.
    auto* failed = res.markers.get<Failed>();
    if (failed && failed->code == velmo_core::store::Code::internal &&
        !(state->policy && state->policy->developer())) {
      // A new response rather than an edited one, so neither the text nor the headers of the
      // failed answer get out.
      co_return http::Response::json(
          500,
          R"({"error":"something went wrong on the server: it is in the app's logs","code":"internal"})");
    }
    co_return res;
  };
}

}  // namespace api::guard
