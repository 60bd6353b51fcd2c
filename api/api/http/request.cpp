/*
 * Splits the raw target at its first "?" into views that hold only while `target` is unchanged,
 * and gives out the body once.
 */
#include "api/http/request.hpp"

namespace api::http {

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto at = t.find('?');
  if (at == std::string_view::npos) return std::nullopt;
  return t.substr(at + 1);
}

Task<velmo_core::Result<std::string, BodyError>> Request::body() {
  if (read_) co_return velmo_core::err(BodyError{false, "the body was read already"});
  // Set before the read starts, so a read that fails also uses up the one call.
  read_ = true;
  if (!source) co_return std::string();
  co_return co_await source->read(limit);
}

}  // namespace api::http
