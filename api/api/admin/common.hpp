#pragma once
// What the administration handlers share: their answers, the reading of a
// JSON body, and the guarded store job that most of them run.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "api/admin/guards.hpp"
#include "api/data/failure.hpp"
#include "api/data/request.hpp"
#include "api/http/json.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/store/error.hpp"

namespace api::admin::common {

inline http::Response answer(unsigned status, const velmo_core::json::Value& body) {
  return http::Response::json(status, velmo_core::json::dump(body));
}

inline http::Response no_content() {
  return http::Response(204);
}

// The body onto `T`; every refusal of the extractor is invalid-argument with
// its text, whatever status it would have had alone.
template <class T>
http::Task<velmo_core::store::Outcome<T>> body(http::Request& request) {
  auto reading = http::json<T>(request);
  auto read = co_await std::move(reading);
  if (!read) co_return velmo_core::err(velmo_core::store::Error::invalid(read.error().body_text()));
  co_return std::move(*read);
}

inline std::optional<std::string> user_id(const velmo_core::store::Caller& caller) {
  if (caller.user) return caller.user->id;
  return std::nullopt;
}

}  // namespace api::admin::common
