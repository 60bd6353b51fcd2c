#include <unicode/uchar.h>
#include <unicode/ustring.h>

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
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) broken("text converts to UTF-16");
  std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                        wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) broken("text lower-cases");
  std::string out(static_cast<std::size_t>(lowered_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
              lowered_length, &status);
  if (U_FAILURE(status)) broken("text converts to UTF-8");
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

bool white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!white_space(next_code_point(s, next))) break;
    start = next;
  }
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
