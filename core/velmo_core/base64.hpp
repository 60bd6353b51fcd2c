#pragma once
// Strict base64 (RFC 4648 section 4, padded) and base64url (section 5,
// unpadded) codecs. Decoding refuses anything but the canonical form: other
// characters, white space, wrong padding, and leftover bits that are not zero.

#include <optional>
#include <string>
#include <string_view>

namespace velmo_core::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

std::string encode_url(std::string_view bytes);
std::optional<std::string> decode_url(std::string_view text);

}  // namespace velmo_core::base64
