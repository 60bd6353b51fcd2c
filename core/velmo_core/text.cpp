/*
 * Quotes, checks, repairs, measures and cuts text, using plain byte loops and ICU's header-only
 * UTF-8 macros. The decoding loops pass an index by reference and let the decoder advance it.
 * There are two ways to count ill-formed input: next_code_point, and so code_points, takes it byte
 * by byte, while valid_or_replaced takes a whole broken sequence at once.
 */
#include "velmo_core/text.hpp"

// The UTF-8 macros only: ICU's library serves text_unicode.cpp alone, so that
// small programs reading JSON link without it.
#include <unicode/utf8.h>

#include <cstdio>

namespace velmo_core::text {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative and
  // fall under the control-character test, and UTF-8 text would be escaped instead of passed
  // through.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  out.reserve(name.size() + 2);
  for (char c : name) {
    // Adds the extra quote, and the next line adds the character itself: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  UChar32 c;
  // The macro moves a copy, since it may skip several bytes of a broken sequence where i must
  // advance by one. For E2 82 41 the calls give U+FFFD, U+FFFD and A. The caller keeps i below the
  // size: the macro reads the first byte unchecked.
  int32_t at = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  if (c < 0) {
    i = i + 1;
    return 0xFFFD;
  }
  i = static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  char buffer[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, static_cast<UChar32>(c), error);
  // Set for surrogates and values past 0x10FFFF, which have no UTF-8 form; U+FFFD is written in
  // their place.
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buffer, static_cast<std::size_t>(n));
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
    if (c < 0) return false;
    i = static_cast<std::size_t>(at);
  }
  return true;
}

std::string valid_or_replaced(std::string_view s) {
  // Most text is ASCII, and most of the rest well-formed: no copy to build.
  std::size_t first = 0;
  while (first < s.size() && static_cast<unsigned char>(s[first]) < 0x80) ++first;
  // ASCII bytes are whole characters, so first lies on a character boundary and checking can start
  // there.
  if (first == s.size() || valid_utf8(s.substr(first))) return std::string(s);
  std::string out(s.substr(0, first));
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (auto i = static_cast<std::int32_t>(first); i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    // Here i itself moves past the whole broken sequence, so E2 82 41 gives one U+FFFD and then A.
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
  }
  return out;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

std::string_view cut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out, and exists because the text is longer than max_bytes.
  // Cutting "é" (C3 A9) at 1 finds the continuation byte A9, steps back to 0 and returns an empty
  // view.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in 1234567, before
    // the 2 (six left) and the 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string thousands(std::int64_t n) {
  if (n >= 0) return thousands(static_cast<std::uint64_t>(n));
  // Negated as unsigned, because the lowest int64_t has no positive counterpart and negating it
  // signed would overflow.
  return "-" + thousands(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace velmo_core::text
