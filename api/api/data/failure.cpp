/*
 * Builds the answer so that its status and code name both derive from one error code and can't
 * disagree.
 */
#include "api/data/failure.hpp"

#include "velmo_core/json/value.hpp"

namespace api::data {

http::Response failure(velmo_core::store::Error error) {
  velmo_core::json::Value body = velmo_core::json::Value::object();
  body["error"] = std::move(error.message);
  body["code"] = std::string(velmo_core::store::code_name(error.code));
  // Invalid UTF-8 in the message is replaced, where a strict dump would throw.
  auto res = http::Response::json(
      static_cast<unsigned>(velmo_core::store::http_status(error.code)),
      body.dump(-1, ' ', false, velmo_core::json::Value::error_handler_t::replace));
  res.markers.put(guard::Failed{error.code});
  return res;
}

}  // namespace api::data
