#pragma once
// Counting characters as the assistant counts them: Unicode scalar values,
// an ill-formed byte counting as one.

#include <cstddef>
#include <string_view>

#include "velmo_core/text.hpp"

namespace api::agent {

// The longest prefix of at most `characters` characters.
inline std::string_view first_characters(std::string_view s, std::size_t characters) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < characters && at < s.size(); ++n) {
    velmo_core::text::next_code_point(s, at);
  }
  return s.substr(0, at);
}

}  // namespace api::agent
