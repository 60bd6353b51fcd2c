/*
 * Decides from the headers whether a request counts as JSON, and turns read failures into a status
 * and message. The precheck never touches the body, so a wrong type can be refused before reading
 * it. `body_rejection` also serves the form reader, so its wording names no format.
 */
#include "api/http/json.hpp"

#include "velmo_core/text.hpp"

namespace api::http {

bool json_content_type(const Headers& headers) {
  const auto value = headers.first("content-type");
  if (!value) return false;
  std::string_view media = *value;
  if (const auto semi = media.find(';'); semi != std::string_view::npos)
    media = media.substr(0, semi);
  media = velmo_core::text::trim(media);
  // The two parts take 12 and 5 characters, so a match needs at least 18:
  // `application/problem+json` has 24. That length test also keeps both `substr` calls in range.
  constexpr std::string_view family = "application/";
  constexpr std::string_view suffix = "+json";
  if (velmo_core::text::ascii_iequal(media, "application/json")) return true;
  // A bare "application/+json" names no subtype.
  return media.size() > family.size() + suffix.size() &&
         velmo_core::text::ascii_iequal(media.substr(0, family.size()), family) &&
         velmo_core::text::ascii_iequal(media.substr(media.size() - suffix.size()), suffix);
}

namespace detail {

velmo_core::Result<void, Rejection> json_precheck(const Request& request) {
  if (json_content_type(request.headers)) return {};
  return velmo_core::err(Rejection{Rejection::Kind::content_type, 415,
                                   "Expected request with `Content-Type: application/json`"});
}

Rejection body_rejection(const BodyError& error) {
  if (error.too_large) {
    return {Rejection::Kind::too_large, 413,
            "Failed to buffer the request body: length limit exceeded"};
  }
  return {Rejection::Kind::unreadable, 400, "Failed to buffer the request body: " + error.cause};
}

Rejection read_rejection(const velmo_core::json::Error& error) {
  // Malformed text gives 400; well-formed JSON that doesn't fit the target type gives 422.
  if (error.syntax) {
    return {Rejection::Kind::syntax, 400,
            "Failed to parse the request body as JSON: " + error.text()};
  }
  return {Rejection::Kind::data, 422,
          "Failed to deserialize the JSON body into the target type: " + error.text()};
}

}  // namespace detail

}  // namespace api::http
