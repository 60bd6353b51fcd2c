/*
 * Sends calls to the console's functions over HTTP and sorts each reply into a result or a
 * Refused. The calls go through exchange, which builds the request, sends it and looks at the
 * answer's body before its status; call hands on the parsed result, while the typed calls read the
 * raw body again into a record. The rest settles base addresses from the environment and words
 * HTTP statuses for messages.
 */
#include "desktop/console/console.hpp"

#include <cstdlib>

#include "velmo_core/broken.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/text.hpp"

#ifndef VELMO_BUILTIN_FUNCTIONS_URL
#error "VELMO_BUILTIN_FUNCTIONS_URL comes from the build's settings"
#endif

namespace desktop::console {

namespace {

// Cuts every slash at the end, so that exchange can join base and function with a single one:
// "base//" becomes "base", and text made only of slashes becomes empty.
std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The answer's bytes may be anything; a value that isn't UTF-8 is kept in
// the parsed value but must never stop a later serialization.
std::string console_dump(const json::Value& v) {
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// 8 shifted left by 20 is 8,388,608 bytes, the limit exchange sets on each request.
constexpr std::size_t CONSOLE_ANSWER_CAP = std::size_t{8} << 20;

}  // namespace

std::string status_line(int status) {
  // The standard reason phrases, for every message that names a status.
  static const std::pair<int, std::string_view> reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(status);
  for (const auto& [code, reason] : reasons) {
    if (code == status) {
      out += ' ';
      out += reason;
      break;
    }
  }
  return out;
}

json::Value to_json(const AppUser& user) {
  json::Value out = json::Value::object();
  out["email"] = user.email;
  // Both arms are wrapped in a json::Value because the conditional needs one common type; the key
  // stays, as null, for a user without a name.
  out["name"] = user.name ? json::Value(*user.name) : json::Value(nullptr);
  out["roles"] = user.roles;
  out["signedIn"] = user.signed_in;
  return out;
}

std::string setting(std::string_view name, std::string_view fallback) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw) {
    std::string_view value(raw);
    // Trimming serves only to spot a blank value; spaces around a real one are kept, so "base/ "
    // keeps its slash too, as its last character is a space.
    if (velmo_core::text::valid_utf8(value) && !velmo_core::text::trim(value).empty())
      return without_trailing_slashes(value);
  }
  return without_trailing_slashes(fallback);
}

std::string functions_url() { return setting("VELMO_FUNCTIONS_URL", VELMO_BUILTIN_FUNCTIONS_URL); }

std::string gateway_url() {
  // Setting only VELMO_FUNCTIONS_URL moves the gateway too, as this fallback is built from it.
  return setting("VELMO_GATEWAY_URL", functions_url() + "/claudeGateway");
}

Console Console::make(std::string_view base) {
  return make(base, velmo_core::runtime::shared(), {});
}

Console Console::make(std::string_view base, velmo_core::runtime::Runtime& rt,
                      velmo_core::http::Options options) {
  auto client = velmo_core::http::Client::make(rt, std::move(options));
  // The dereference on the next line relies on broken() not returning.
  if (!client) velmo_core::broken("an HTTP client");
  return Console(without_trailing_slashes(base), std::move(*client));
}

// Tries the outcomes in a fixed order: no reply, an error in the body, a 404, a result under a 2xx
// status, then anything else. `function` is a reference read again after the wait, so the caller
// must keep it alive until the task ends; call and typed do so by awaiting at once with their own
// parameter.
Task<Answer<Console::Exchanged>> Console::exchange(std::string id_token,
                                                   const std::string& function,
                                                   json::Value data) const {
  velmo_core::http::Request request;
  request.method = "POST";
  request.url = base_ + "/" + function;
  request.headers = {{"authorization", "Bearer " + id_token},
                     {"content-type", "application/json"}};
  json::Value body = json::Value::object();
  body["data"] = std::move(data);
  request.body = console_dump(body);
  request.timeout = std::chrono::seconds(30);
  request.limit = CONSOLE_ANSWER_CAP;
  auto sent = co_await client_.send(std::move(request));
  if (!sent)
    co_return velmo_core::err(Refused{
        "unavailable", "Velmo Console can't be reached: " + sent.error().message, nullptr});
  auto& answer = *sent;
  json::Value parsed = json::Value::parse(answer.body, nullptr, false);
  // A body that isn't JSON becomes null, fails both object tests below and is judged by status
  // alone: an HTML page under 502 ends as "Velmo Console answered 502 Bad Gateway".
  if (parsed.is_discarded()) parsed = nullptr;

  // Looked at before the status, so an error object keeps its own status and message even under a
  // 404 or a 200.
  if (parsed.is_object() && parsed.contains("error")) {
    const json::Value& error = parsed["error"];
    // Status and message keep these defaults when absent or not strings, while details are taken
    // in any type: {"error": "busy"} gives "internal" and "Velmo Console refused".
    Refused refused{"internal", "Velmo Console refused", nullptr};
    if (error.is_object()) {
      if (auto it = error.find("status"); it != error.end() && it->is_string())
        refused.status = it->get<std::string>();
      if (auto it = error.find("message"); it != error.end() && it->is_string())
        refused.message = it->get<std::string>();
      if (auto it = error.find("details"); it != error.end()) refused.details = *it;
    }
    co_return velmo_core::err(std::move(refused));
  }
  if (answer.status == 404)
    co_return velmo_core::err(
        Refused{"unimplemented", "Velmo Console has no " + function + " yet", nullptr});
  // contains tests the key, not its value, so {"result": null} is a success holding null.
  if (answer.status >= 200 && answer.status <= 299 && parsed.is_object() &&
      parsed.contains("result")) {
    json::Value result = std::move(parsed["result"]);
    // The body goes along whole because typed reads "result" from the text, not from the parsed
    // value.
    co_return Exchanged{std::move(result), std::move(answer.body)};
  }
  co_return velmo_core::err(
      Refused{"internal", "Velmo Console answered " + status_line(answer.status), nullptr});
}

Task<Answer<json::Value>> Console::call(std::string id_token, std::string function,
                                        json::Value data) const {
  auto answer = co_await exchange(std::move(id_token), function, std::move(data));
  if (!answer) co_return velmo_core::err(std::move(answer).error());
  co_return std::move(answer->result);
}

Task<Answer<AppToken>> Console::issue_app_token(std::string id_token, std::string app_id) const {
  json::Value data = json::Value::object();
  data["appId"] = std::move(app_id);
  data["audience"] = "developer";
  // An answer lacking "token" or "expiresAt" comes back from typed as a Refused with status
  // "internal".
  co_return co_await typed<AppToken>(std::move(id_token), "issueAppToken", std::move(data));
}

Task<Answer<NewApp>> Console::create_app(std::string id_token, std::string organization_id,
                                         std::string name,
                                         std::optional<std::string> subdomain) const {
  json::Value data = json::Value::object();
  data["organizationId"] = std::move(organization_id);
  data["name"] = std::move(name);
  if (subdomain) data["subdomain"] = std::move(*subdomain);
  co_return co_await typed<NewApp>(std::move(id_token), "createApp", std::move(data));
}

}  // namespace desktop::console
