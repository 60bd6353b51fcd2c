#include "velmo_core/json/value.hpp"

#include <charconv>
#include <cmath>

namespace velmo_core::json {

std::string plain_decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  (void)ec;
  // Shortest round-trip digits in scientific form: [-]D[.DDD]e[+-]XX.
  std::string_view s(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = false;
  if (s.front() == '-') negative = true, s.remove_prefix(1);
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  // The value is 0.digits x 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  if (digits == "0") return negative ? "-0" : "0";
  return out;
}

std::string dump(const Value& v) {
  // Strings come from everywhere (SQLite, files, a caller's bytes quoted in
  // a message): an ill-formed one is written with U+FFFD, never refused.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string pointer_token(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  append_pointer_token(out, name);
  return out;
}

void append_pointer_token(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

}  // namespace velmo_core::json
