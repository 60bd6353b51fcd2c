#pragma once
// What of an app's data may reach its run log. Four pure functions: they
// take their input over, give back the cleaned value and hold no state, so
// any thread may call them.
//
// Every entry's details pass through `redact` when they are set (secret-
// looking keys, over-long strings), and through `mask` when the log queues
// them (the app's sensitive fields). Messages are cut by `truncate`. Object
// keys are never changed, dropped or reordered.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"

namespace velmo_core::logs {

// The longest string kept whole in details, and the longest message: bytes
// of UTF-8.
inline constexpr std::size_t string_limit = 4096;

// The value that replaces a secret-looking key's value.
inline constexpr std::string_view redacted = "[redacted]";
// The value that replaces a sensitive field's value.
inline constexpr std::string_view sensitive = "[sensitive]";

// The text unchanged when it has at most `limit` bytes; otherwise its
// longest whole-character prefix of at most `limit` bytes followed by
// "… (truncated, {n} bytes)", n being the full length in bytes.
std::string truncate(std::string text, std::size_t limit);

// Whether an object key looks secret: with every "-" and "_" removed and
// lower-cased (full Unicode mapping), it contains authorization,
// proxyauthorization, cookie, setcookie, password, secret, token, apikey or
// privatekey. "X-Api-Key" and "refresh_token" do; "api key" and "auth" don't.
bool secret(std::string_view key);

// The value with every secret-looking key's value (whatever it is) replaced
// by "[redacted]" and every string over 4,096 bytes truncated, at any depth.
json::Value redact(json::Value value);

// The value with the non-null value of every key equal (exactly, case
// included) to one of `names` replaced by "[sensitive]", at any depth. A
// string on its own is never masked, only as a key's value.
json::Value mask(json::Value value, const std::vector<std::string>& names);

}  // namespace velmo_core::logs
