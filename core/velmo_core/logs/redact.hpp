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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/logs/chars.hpp"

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

// The text forms the log stores. Details are kept as compact JSON from the
// moment they are set, so that neither a copy of the value nor its dump is
// made later; the text is exactly what `dump` with bad UTF-8 replaced gives.
struct DetailsText {
  std::string text;  // empty for null
  // Whether the text reads back as the value, key for key and leaf for leaf,
  // so that masking can work on the text. Not so after a key of bad UTF-8
  // (its text is the replaced key), a number that isn't finite (written as
  // null) or a binary value (written as an object).
  bool faithful = true;
};

// The compact JSON text of `redact(value)`, written in one pass over the
// value without building the redacted one, and without recursion.
DetailsText redacted_text(const json::Value& value);
// The compact JSON text of the value as it is.
DetailsText compact_text(const json::Value& value);
// The same texts appended to `out` (nothing for null); true when faithful.
bool append_text(const json::Value& value, bool redacting, std::string& out);
bool append_text(const json::Value& value, bool redacting, Chars& out);

// `mask` over a faithful text: when some non-null value of a key named in
// `names` is there, `out` gets the text with each such value replaced by
// "[sensitive]" (masked); unchanged when there is none; unreadable (and `out`
// not to be used) for a text that isn't the compact JSON written above.
enum class Masked { unchanged, masked, unreadable };
Masked mask_text(std::string_view text, const std::vector<std::string>& names, std::string& out);

}  // namespace velmo_core::logs
