#include "api/error.hpp"

#include "velmo_core/json/value.hpp"

namespace api {

http::Response error(unsigned status, std::string_view message) {
  velmo_core::json::Value body = velmo_core::json::Value::object();
  body["error"] = std::string(message);
  // Replacing bad bytes keeps a hostile path in the message from failing.
  return http::Response::json(
      status, body.dump(-1, ' ', false, velmo_core::json::Value::error_handler_t::replace));
}

}  // namespace api
