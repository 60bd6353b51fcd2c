#pragma once
// The JSON body of a request read onto a type: the content type checked, the
// body read within the route's limit, then the strict typed reader, whose
// failures name the JSON path of the value at fault. A refusal is a value the
// handler answers as it sees fit; its status is the one a plain JSON route
// would give.

#include <string>
#include <utility>

#include "api/http/request.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/result.hpp"

namespace api::http {

struct Rejection {
  enum class Kind {
    content_type,  // 415: not a JSON media type
    too_large,     // 413: past the route's limit
    unreadable,    // 400: the body could not be had
    syntax,        // 400: not one JSON value, or cut off ("EOF")
    data,          // 422: a value that doesn't fit the type
  };
  Kind kind;
  unsigned status;
  std::string text;

  // The text the handlers turn into their own answers.
  const std::string& body_text() const { return text; }
};

// Whether the request's Content-Type is application/json or an application
// type with the "+json" suffix (parameters allowed).
bool json_content_type(const Headers& headers);

namespace detail {
// The rejections around reading; the typed reading itself is the caller's.
velmo_core::Result<void, Rejection> json_precheck(const Request& request);
Rejection body_rejection(const BodyError& error);
Rejection read_rejection(const velmo_core::json::Error& error);
}  // namespace detail

template <class T>
Task<velmo_core::Result<T, Rejection>> json(Request& request) {
  if (auto checked = detail::json_precheck(request); !checked) {
    co_return velmo_core::err(std::move(checked.error()));
  }
  auto body = co_await request.body();
  if (!body) co_return velmo_core::err(detail::body_rejection(body.error()));
  auto read = velmo_core::json::from_body<T>(*body);
  if (!read) co_return velmo_core::err(detail::read_rejection(read.error()));
  co_return std::move(*read);
}

}  // namespace api::http
