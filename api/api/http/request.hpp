#pragma once
// One request as a handler sees it. The target is kept as it arrived (the
// router matches the raw path; only a route's `{name}` parts are decoded into
// `params`). The body is not read until a handler asks for it, so a guard
// that refuses a request never reads what the client sends.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/headers.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::http {

template <class T>
using Task = velmo_core::runtime::Task<T>;

// The body limit of a route that sets none: 2 MiB.
inline constexpr std::size_t default_limit = 2'097'152;

// Why a body could not be had: longer than the route allows, or the
// connection failed or sent a malformed body (`cause`).
struct BodyError {
  bool too_large = false;
  std::string cause;
};

// Where a request's body comes from; the connection implements it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, at most `limit` bytes; asked once.
  virtual Task<velmo_core::Result<std::string, BodyError>> read(std::size_t limit) = 0;
};

class Request {
 public:
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // origin form, raw: path and optional "?query"
  Headers headers;
  std::map<std::string, std::string, std::less<>> params;  // decoded `{name}` parts
  std::size_t limit = default_limit;                       // the matched route's
  std::shared_ptr<BodySource> source;                      // none: an empty body
  // The peer's address, when the server attaches it (the app servers of the
  // desktop don't, so their rate limits never key by address).
  std::optional<boost::asio::ip::address> peer;
  // The connection came from another user's socket, or from one whose
  // owner had closed it already, on a server that answers this user alone
  // (`Callers::this_user`).
  bool stranger = false;

  // The path part of the target, without the query, as it arrived.
  std::string_view path() const;
  // The text after the first "?", none without one.
  std::optional<std::string_view> query() const;
  // The body within `limit`. A second call gives a failure: a body is read once.
  Task<velmo_core::Result<std::string, BodyError>> body();

 private:
  bool read_ = false;
};

}  // namespace api::http
