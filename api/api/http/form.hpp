#pragma once
// A URL-encoded form body read onto named text fields: the content type
// checked, the body read within the route's limit, the pairs decoded as the
// query string's are ("+" as a space), then each field taken once. A
// refusal is the same value the JSON reader gives, with its status.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/json.hpp"
#include "api/http/request.hpp"
#include "velmo_core/result.hpp"

namespace api::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One text field of a form or query; other keys are ignored.
struct Field {
  std::string_view name;
  std::optional<std::string>& target;
  bool required = false;
};

// Whether the request's Content-Type is application/x-www-form-urlencoded
// (parameters allowed).
bool form_content_type(const Headers& headers);

// The pairs of a URL-encoded text, decoded, in order; the decoder's
// refusal text for a bad escape.
velmo_core::Result<Pairs, std::string> form_pairs(std::string_view text);

// The pairs onto the fields: "missing field `{}`", "duplicate field `{}`" or
// "field `{}` is not UTF-8 text" naming the first field at fault.
velmo_core::Result<void, std::string> fields(const Pairs& pairs, std::span<const Field> wanted);

// The form body onto the fields: 415 for another content type, 413 past the
// route's limit, 400 for a body that can't be had or decoded, 422 for a
// field missing, repeated or not UTF-8.
Task<velmo_core::Result<void, Rejection>> form(Request& request, std::span<const Field> wanted);

}  // namespace api::http
