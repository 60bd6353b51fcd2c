#pragma once
// The JSON value type of the whole system: object keys keep their order.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmo_core::json {

using Value = nlohmann::ordered_json;

// The shortest decimal text that reads back as `d`, always in plain
// positional notation (never an exponent): 1e21 is "1000000000000000000000",
// 1e-7 is "0.0000001". Non-finite values give "NaN", "inf" and "-inf".
std::string plain_decimal(double d);

// Compact JSON text of a value (UTF-8 kept as it is). Each ill-formed UTF-8
// sequence in a string or key is written as U+FFFD; it never fails.
std::string dump(const Value& v);

// One member name as a JSON pointer token (RFC 6901): "~" as "~0", "/" as "~1".
std::string pointer_token(std::string_view name);
// The same, appended to `out` (no string of its own).
void append_pointer_token(std::string& out, std::string_view name);

}  // namespace velmo_core::json
