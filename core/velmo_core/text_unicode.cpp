/*
 * Changes case and finds white space with ICU's character data. Case mapping goes from UTF-8 to
 * UTF-16 and back, in buffers sized beforehand for the largest result, and an ICU failure stops
 * through broken. The white-space functions step with next_code_point, so an ill-formed byte reads
 * as U+FFFD, which isn't white space, and is kept by trim.
 */
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include "velmo_core/broken.hpp"
#include "velmo_core/text.hpp"

// The helpers of text.hpp that need ICU's character data.
namespace velmo_core::text {

std::string lower(std::string_view s) {
  // Into UTF-16, lower-cased by ICU's full mapping, back into UTF-8.
  std::vector<UChar> wide(s.size() + 1);
  int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Ill-formed input is replaced by U+FFFD instead of failing the conversion. No UTF-8 byte yields
  // more than one UTF-16 unit, so the buffer of one unit per byte, plus a terminator, is enough.
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) broken("text converts to UTF-16");
  // Lower-casing can lengthen text: İ becomes i and a combining dot, two units from one.
  std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                        wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) broken("text lower-cases");
  // A UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair four for its two. No room
  // is kept for a terminator; ICU reports its absence as a warning, which U_FAILURE doesn't count.
  std::string out(static_cast<std::size_t>(lowered_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
              lowered_length, &status);
  if (U_FAILURE(status)) broken("text converts to UTF-8");
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  // No ASCII character has a mapping of more than itself.
  if (static_cast<unsigned char>(s[0]) < 0x80) {
    std::string out(s);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t end = 0;
  UChar32 c;
  U8_NEXT(p, end, n, c);
  if (c < 0) return std::string(s);
  UChar one[2];
  std::int32_t one_length = 0;
  // The macro checks no bounds, but c was decoded successfully and so takes at most two units.
  U16_APPEND_UNSAFE(one, one_length, c);
  // A full upper-case mapping is at most three code points (SpecialCasing).
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t upper_length = u_strToUpper(upper, 8, one, one_length, "", &status);
  if (U_FAILURE(status)) broken("a character upper-cases");
  std::string out;
  out.reserve(s.size() + 8);
  for (int32_t i = 0; i < upper_length;) {
    UChar32 u;
    U16_NEXT(upper, i, upper_length, u);
    append_utf8(out, static_cast<char32_t>(u));
  }
  // end is where the first character stopped, so "ßa" continues from byte 2 and gives "SSa".
  out.append(s.substr(static_cast<std::size_t>(end)));
  return out;
}

bool white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    // Looks ahead on a copy, so that start stays at the first character that isn't white space.
    std::size_t next = start;
    if (!white_space(next_code_point(s, next))) break;
    start = next;
  }
  // Decoding only runs forward, so the end is found by noting the position after each character
  // that isn't white space. For " a b " start is 1 and end goes to 2, then 4, which gives "a b".
  // For blank text end stays at start and the view is empty.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    if (!white_space(next_code_point(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (white_space(next_code_point(s, i))) return true;
  }
  return false;
}

}  // namespace velmo_core::text
