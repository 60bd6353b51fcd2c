/*
 * Adds the security headers once the inner handler has answered, because the markers that decide
 * the policy are only set on the finished response.
 */
#include "api/sandboxed.hpp"

#include "api/error.hpp"

namespace api {

http::Layer sandboxed() {
  return [](http::Request& req, const http::Handler& next) -> http::Task<http::Response> {
    auto res = co_await next(req);
    if (!res.markers.has<OwnPolicy>()) {
      res.headers.set("content-security-policy",
                      res.markers.has<Renderer>() ? renderer_policy : sandbox_policy);
    }
    res.headers.set("x-content-type-options", "nosniff");
    co_return res;
  };
}

}  // namespace api
