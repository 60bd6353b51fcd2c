/*
 * Converts bytes to Base64 text and back, with one encoder and one decoder for both alphabets. The
 * public functions choose the alphabet and settle the padding: decode strips it before
 * decode_with, while decode_url passes its text on unchanged, so a '=' there is refused like any
 * foreign character. Refused text gives no value rather than a partial result.
 */
#include "velmo_core/base64.hpp"

#include <array>
#include <cstdint>

namespace velmo_core::base64 {
namespace {

constexpr char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet at compile time: 'A' maps to 0 and the last character to 63. Every other
// byte maps to -1, whose sign decode_with tests.
constexpr std::array<std::int8_t, 256> table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto standard_table = table(standard);
constexpr auto url_table = table(url);

std::string encode_with(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, read as four groups of 6: "Man" is 0x4D616E, giving 19, 22, 5, 46,
    // or "TWFu".
    std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                      (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  // One byte left fills two characters, the low 4 bits of the second being zero: "M" becomes
  // "TQ==". Two bytes fill three characters: "Ma" becomes "TWE=".
  if (rest == 1) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text; refuses a length of 4k+1 and non-zero leftover bits.
// Four characters make three bytes, written in place: a file's Base64 of
// many megabytes decodes at the speed of the table look-ups.
std::optional<std::string> decode_with(std::string_view in, const std::array<std::int8_t, 256>& t) {
  const std::size_t rest = in.size() % 4;
  // A lone character carries 6 bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  // The exact size, since the bytes are stored through a pointer: 7 characters give 3 + 2 = 5
  // bytes.
  std::string out(in.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t whole = in.size() - rest;
  for (std::size_t i = 0; i < whole; i += 4) {
    const int a = t[s[i]], b = t[s[i + 1]], c = t[s[i + 2]], d = t[s[i + 3]];
    // The OR is negative as soon as one of the four is -1, so one test serves them all.
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *o++ = static_cast<unsigned char>(n >> 16);
    *o++ = static_cast<unsigned char>(n >> 8);
    *o++ = static_cast<unsigned char>(n);
  }
  // Without leftover characters the output is full, and the final store below would land past its
  // end.
  if (rest == 0) return out;
  std::uint32_t acc = 0;
  for (std::size_t i = whole; i < in.size(); ++i) {
    const int v = t[s[i]];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
  }
  // Two characters carry one byte and 4 spare bits, three carry two bytes
  // and 2 spare bits; the spare bits must be zero.
  const int spare = rest == 2 ? 4 : 2;
  // "TQ" gives 19 * 64 + 16 = 1232, whose low 4 bits are zero; shifted by 4 it is 77, "M". "TR"
  // gives 1233 and is refused.
  if ((acc & ((1u << spare) - 1)) != 0) return std::nullopt;
  acc >>= spare;
  if (rest == 3) *o++ = static_cast<unsigned char>(acc >> 8);
  *o = static_cast<unsigned char>(acc);
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  return encode_with(bytes, standard, true);
}
std::string encode_url(std::string_view bytes) {
  return encode_with(bytes, url, false);
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Strips two '=' at most; a third stays in the text and fails the table look-up.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_with(text.substr(0, text.size() - pad), standard_table);
}

std::optional<std::string> decode_url(std::string_view text) {
  return decode_with(text, url_table);
}

}  // namespace velmo_core::base64
