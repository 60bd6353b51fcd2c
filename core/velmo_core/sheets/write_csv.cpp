#include "velmo_core/sheets/write_csv.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "velmo_core/json/value.hpp"

namespace velmo_core::sheets {

namespace {

void field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// json::plain_decimal's text, appended without a string of its own: the
// shortest round-trip digits, the point put in place.
void decimal(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += json::plain_decimal(x);
    return;
  }
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific).ptr;
  // [-]D[.DDD]e[+-]XX
  std::string_view s(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const std::size_t e = s.find('e');
  char digits[32];
  std::size_t count = 0;
  for (const char c : s.substr(0, e)) {
    if (c != '.') digits[count++] = c;
  }
  if (count == 1 && digits[0] == '0') {
    out += negative ? "-0" : "0";
    return;
  }
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  const int point = exponent + 1;  // the value is 0.digits x 10^point
  const std::string_view all(digits, count);
  if (negative) out += '-';
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += all;
  } else if (static_cast<std::size_t>(point) >= count) {
    out += all;
    out.append(static_cast<std::size_t>(point) - count, '0');
  } else {
    out += all.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += all.substr(static_cast<std::size_t>(point));
  }
}

// The cell's text (Cell::text) written straight into the output: a number
// or a boolean never needs quotes.
void cell(std::string& out, const Cell& c) {
  if (const std::string* s = c.string()) {
    field(out, *s);
  } else if (const double* number = c.number()) {
    const double x = *number;
    if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
      char buffer[24];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x));
      out.append(buffer, end.ptr);
    } else {
      decimal(out, x);
    }
  } else if (const bool* b = c.boolean()) {
    out += *b ? "true" : "false";
  }
}

// A record of no fields or one empty field would be a blank line, which
// readers skip: it is written as an empty quoted field instead.
template <class Items, class Write>
void record(std::string& out, const Items& items, Write write) {
  const std::size_t start = out.size();
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(out, item);
  }
  if (out.size() == start) out += "\"\"";
  out += "\r\n";
}

}  // namespace

std::string write_csv(const std::vector<std::string>& headers,
                      const std::vector<std::vector<Cell>>& rows) {
  std::string out = "\xEF\xBB\xBF";
  record(out, headers, [](std::string& o, const std::string& h) { field(o, h); });
  for (const std::vector<Cell>& row : rows) record(out, row, cell);
  return out;
}

}  // namespace velmo_core::sheets
