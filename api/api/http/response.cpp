/*
 * Builds the common answers by pairing each kind of content with its header fields, and hands the
 * bytes content back by reference.
 */
#include "api/http/response.hpp"

namespace api::http {

Response Response::text(unsigned status, std::string body) {
  Response r(status, std::move(body));
  r.headers.set("content-type", "text/plain; charset=utf-8");
  return r;
}

Response Response::json(unsigned status, std::string body) {
  Response r(status, std::move(body));
  r.headers.set("content-type", "application/json");
  return r;
}

Response Response::events(std::shared_ptr<Events> events) {
  Response r;
  r.content = std::move(events);
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  return r;
}

const std::string& Response::bytes() const {
  // Outlives the call, so the reference returned for a file or events stays valid.
  static const std::string none;
  if (auto* s = std::get_if<std::string>(&content)) return *s;
  return none;
}

}  // namespace api::http
