/*
 * Turns a failed answer's status and body into a sentence for the person and a retry flag. Type
 * and message come from the JSON body when it parses; the sentence and the flag are then chosen
 * separately, each from status and type.
 */
#include "api/agent/failure.hpp"

#include <fmt/format.h>

#include "velmo_core/json/reader.hpp"

namespace api::agent {

namespace vc = velmo_core;

namespace {

std::string error_text(const vc::json::Value& body, const char* key) {
  if (!body.is_object()) return {};
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return {};
  auto at = error->find(key);
  return at != error->end() && at->is_string() ? at->get<std::string>() : std::string();
}

// Tells a missing message from an empty one, which error_text returns alike: only a missing one
// makes explain quote the whole body.
bool has_error_message(const vc::json::Value& body) {
  if (!body.is_object()) return false;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return false;
  auto at = error->find("message");
  return at != error->end() && at->is_string();
}

}  // namespace

ModelFailure explain(std::uint16_t status, std::string_view body) {
  auto parsed = vc::json::parse(body);
  const vc::json::Value read = parsed ? std::move(parsed).value() : vc::json::Value();
  const std::string kind = error_text(read, "type");
  const std::string text =
      has_error_message(read) ? error_text(read, "message") : std::string(body);
  ModelFailure out;
  // Tested before the status, so a gateway limit sent with 429 keeps its own sentence.
  if (kind == "velmo_limit") {
    out.message = text;
  } else if (status == 401 || kind == "authentication_error") {
    out.message =
        "Velmo Console doesn't know this sign-in any more: sign in again with the account button, "
        "at the top of the panel";
  } else if (status == 404) {
    out.message = "Velmo Console: " + text;
  } else if (status == 429) {
    out.message = "the agent is asked too much at once: it tries again";
  } else if (status == 529 || kind == "overloaded_error") {
    out.message = "Claude is overloaded: it tries again";
  } else {
    out.message = fmt::format("the agent's request failed ({}): {}", status, text);
  }
  switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      out.retry = true;
      break;
    default:
      // For the other statuses the type decides: a 400 with overloaded_error may be sent again, a
      // 400 with invalid_request_error may not.
      out.retry = kind == "api_error" || kind == "overloaded_error";
  }
  return out;
}

}  // namespace api::agent
