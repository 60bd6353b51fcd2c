#pragma once
// The pieces of a webhook call that need no app: what the script sees of the
// request, the caller's proof, and the per-hook call window.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "api/http/headers.hpp"
#include "api/scripts/runs.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/scripts.hpp"

namespace api::scripts {

// The most calls of one hook a window admits, and the window's length.
inline constexpr std::uint32_t hook_calls = 60;
inline constexpr std::chrono::seconds hook_window{60};

// Counts one call (refused ones too, so a caller that keeps calling stays
// refused until the window ends): whether it is admitted. A window of 60 s
// or more ago opens again with this call.
bool count_call(Window& window, std::chrono::steady_clock::time_point now);

// Whether every byte is visible ASCII or a tab: other values never reach a
// script or a comparison.
bool visible_ascii(std::string_view value);

// Fills `into` (an object) with the request's headers but the one that
// carries the proof (`auth_header`, any case): a name keeps its first place
// and its last value; a value that is not visible ASCII is "".
void hook_headers(const http::Headers& headers, std::string_view auth_header,
                  velmo_core::json::Value& into);

// The body as the script sees it: the JSON value when the whole body is one,
// else the text with ill-formed UTF-8 replaced.
velmo_core::json::Value hook_body(std::string_view body);

// Whether the proof header's value (already "" when absent or not visible
// ASCII) proves the caller holds the secret: the secret itself, or the
// body's HMAC-SHA-256 under it in hex after an optional "sha256=". The
// comparison gives up early only on a length mismatch.
bool proof_holds(const velmo_core::model::WebhookAuth& auth, std::string_view secret,
                 std::string_view value, std::string_view body);

}  // namespace api::scripts
