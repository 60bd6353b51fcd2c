/*
 * Turns bytes into percent-encoded text by explicit ASCII ranges, so the result doesn't depend on
 * the locale.
 */
#include "desktop/encode.hpp"

namespace desktop {

std::string percent_encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case, three characters for each byte: the loop never has to reallocate.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace desktop
