/*
 * Decides from its arguments alone whether a webhook call is admitted and proven, and turns its
 * headers and body into JSON. The caller owns the window, which count_call updates in place
 * without locking. The proof check expects a header value already filtered by visible_ascii, the
 * same test that blanks odd values in hook_headers.
 */
#include "api/scripts/webhook.hpp"

#include <openssl/crypto.h>

#include <string>

#include "velmo_core/aws/sign.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/text.hpp"

namespace api::scripts {

namespace vc = velmo_core;

bool count_call(Window& window, std::chrono::steady_clock::time_point now) {
  // A clock that went back (a steady one cannot, an injected one may) keeps
  // the window: the elapsed time counts as none.
  if (now >= window.start && now - window.start >= hook_window) {
    window.start = now;
    window.calls = 1;
    return true;
  }
  // Counting stops at the top of the range, since wrapping to 0 would admit a refused caller
  // again. With a limit of 60, the 60th call passes and the 61st does not.
  if (window.calls < UINT32_MAX) ++window.calls;
  return window.calls <= hook_calls;
}

bool visible_ascii(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

void hook_headers(const http::Headers& headers, std::string_view auth_header,
                  vc::json::Value& into) {
  if (!into.is_object()) into = vc::json::Value::object();
  for (const auto& [name, value] : headers) {
    if (vc::text::ascii_iequal(name, auth_header)) continue;
    // An ordered object keeps a name at its first place when it is set again.
    into[name] = visible_ascii(value) ? value : std::string();
  }
}

vc::json::Value hook_body(std::string_view body) {
  if (!body.empty()) {
    // A body of 12 becomes a number; a=1 doesn't parse and stays a string, as does an empty body.
    if (auto parsed = vc::json::parse(body, vc::json::Input::value)) return std::move(*parsed);
  }
  return vc::text::valid_or_replaced(body);
}

namespace {

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(const vc::aws::Mac& mac) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(mac.size() * 2);
  for (const auto b : mac) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

}  // namespace

bool proof_holds(const vc::model::WebhookAuth& auth, std::string_view secret,
                 std::string_view value, std::string_view body) {
  if (std::holds_alternative<vc::model::WebhookAuth::Header>(auth.value)) {
    return same_bytes(value, secret);
  }
  if (value.size() >= 7 && value.substr(0, 7) == "sha256=") value.remove_prefix(7);
  std::string given(value);
  // hex() writes lower-case digits, so upper-case ones are folded before the exact comparison. The
  // prefix must already be lower case.
  for (char& c : given) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return same_bytes(given, hex(vc::aws::hmac(secret, body)));
}

}  // namespace api::scripts
