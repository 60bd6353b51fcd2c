#include "velmo_core/sheets/write_csv.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "velmo_core/json/value.hpp"

namespace velmo_core::sheets {

namespace {

// The output written through a cursor into a string grown ahead of it, so a
// cell costs one room check instead of one per byte.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), at_(s.size()) {}

  // Room for n more bytes at the cursor.
  char* room(std::size_t n) {
    if (s_.size() - at_ < n) s_.resize(std::max(s_.size() * 2, at_ + n + 4096));
    return s_.data() + at_;
  }
  void advance(std::size_t n) { at_ += n; }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  std::size_t size() const { return at_; }
  // Makes room for what `rows_left` rows like those so far would take.
  void expect(std::size_t rows_done, std::size_t rows_left) {
    if (rows_done == 0) return;
    const std::size_t per_row = at_ / rows_done + 1;
    room(per_row * rows_left + per_row * rows_left / 8);
  }
  void finish() { s_.resize(at_); }

 private:
  std::string& s_;
  std::size_t at_;
};

// The bytes that make a field need quotes.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>(',')] = true;
  t[static_cast<unsigned char>('"')] = true;
  t['\r'] = true;
  t['\n'] = true;
  return t;
}();

void field(Out& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size() && !kSpecial[bytes[i]]) ++i;
  if (i == text.size()) {
    out.put(text);
    return;
  }
  // At most every byte doubled, and the two quotes.
  char* p = out.room(2 * text.size() + 2);
  char* const start = p;
  *p++ = '"';
  std::memcpy(p, text.data(), i);
  p += i;
  for (; i < text.size(); ++i) {
    if (text[i] == '"') *p++ = '"';
    *p++ = text[i];
  }
  *p++ = '"';
  out.advance(static_cast<std::size_t>(p - start));
}

// json::plain_decimal's text, appended without a string of its own: the
// shortest round-trip digits, the point put in place.
void decimal(Out& out, double x) {
  if (!std::isfinite(x)) {
    out.put(json::plain_decimal(x));
    return;
  }
  char buffer[64];
  // The shortest form has the same digits; when it comes in fixed notation
  // with a fraction, it is already the text wanted. A whole number in fixed
  // notation may carry the exact digits instead of the shortest ones, so it
  // takes the long way.
  const auto shortest = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
  const auto length = static_cast<std::size_t>(shortest - buffer);
  if (std::memchr(buffer, 'e', length) == nullptr && std::memchr(buffer, '.', length) != nullptr) {
    out.put(std::string_view(buffer, length));
    return;
  }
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
    out.put(negative ? "-0" : "0");
    return;
  }
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  const int point = exponent + 1;  // the value is 0.digits x 10^point
  const std::string_view all(digits, count);
  // Digits, zeros as far as the point (at most 324) and the sign.
  char* p = out.room(count + 340);
  char* const start = p;
  if (negative) *p++ = '-';
  if (point <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -point, '0');
    p = std::copy(all.begin(), all.end(), p);
  } else if (static_cast<std::size_t>(point) >= count) {
    p = std::copy(all.begin(), all.end(), p);
    p = std::fill_n(p, static_cast<std::size_t>(point) - count, '0');
  } else {
    p = std::copy_n(all.begin(), point, p);
    *p++ = '.';
    p = std::copy(all.begin() + point, all.end(), p);
  }
  out.advance(static_cast<std::size_t>(p - start));
}

// The cell's text (Cell::text) written straight into the output: a number
// or a boolean never needs quotes.
void cell(Out& out, const Cell& c) {
  switch (c.value().index()) {
    case 1:
      out.put(*c.boolean() ? std::string_view("true") : std::string_view("false"));
      break;
    case 2: {
      const double x = *c.number();
      if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
        char* p = out.room(24);
        out.advance(static_cast<std::size_t>(
            std::to_chars(p, p + 24, static_cast<std::int64_t>(x)).ptr - p));
      } else {
        decimal(out, x);
      }
      break;
    }
    case 3:
      field(out, *c.string());
      break;
    default:
      break;
  }
}

// A record of no fields or one empty field would be a blank line, which
// readers skip: it is written as an empty quoted field instead.
template <class Items, class Write>
void record(Out& out, const Items& items, Write write) {
  const std::size_t start = out.size();
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.put(',');
    first = false;
    write(out, item);
  }
  if (out.size() == start) out.put("\"\"");
  out.put("\r\n");
}

// Whether the text, past its leading apostrophes, begins as a formula does.
bool formula_start(std::string_view text) {
  const std::size_t i = text.find_first_not_of('\'');
  if (i == std::string_view::npos) return false;
  switch (text[i]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string guarded(std::string text) {
  if (formula_start(text)) text.insert(text.begin(), '\'');
  return text;
}

std::string unguarded(std::string text) {
  if (text.starts_with('\'') && formula_start(text)) text.erase(text.begin());
  return text;
}

std::string write_csv(const std::vector<std::string>& headers,
                      const std::vector<std::vector<Cell>>& rows) {
  std::string bytes = "\xEF\xBB\xBF";
  Out out(bytes);
  record(out, headers, [](Out& o, const std::string& h) { field(o, h); });
  // The first rows tell how much room the rest will take, so the output is
  // grown once rather than doubled a dozen times over.
  constexpr std::size_t kSample = 256;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r == kSample) out.expect(r, rows.size() - r);
    record(out, rows[r], cell);
  }
  out.finish();
  return bytes;
}

}  // namespace velmo_core::sheets
