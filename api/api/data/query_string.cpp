/*
 * Reads decoded query pairs onto typed targets. The template read_keys in the header hands its key
 * names and an assign callback to detail::read_keys, which finds each pair's key by name and calls
 * back to the Parse of that key's type. A Parse returns only the reason for a refusal; the walk
 * puts the key's name before it.
 */
#include "api/data/query_string.hpp"

#include <charconv>
#include <limits>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/text.hpp"

namespace api::data {

namespace {

// Digits only, then the whole text as one number of the type's range.
template <class N>
bool whole(std::string_view value, N& out) {
  std::string_view digits = value;
  // Only a signed type may drop the minus, so "-5" is refused for an unsigned one; a lone "-"
  // leaves no digits and is refused too.
  if (std::is_signed_v<N> && digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // Digits alone can still be too large: 4294967296 for a 32-bit unsigned target sets `ec` and is
  // refused, not wrapped.
  return ec == std::errc() && end == value.data() + value.size();
}

template <class N>
std::string range() {
  return "must be a whole number from " + std::to_string(std::numeric_limits<N>::min()) + " to " +
         std::to_string(std::numeric_limits<N>::max());
}

}  // namespace

std::optional<std::string> Parse<std::string>::parse(std::string_view value, std::string& out) {
  // Checked before `out` is touched, so a refused text leaves the target as it was.
  if (!velmo_core::text::valid_utf8(value)) return "is not UTF-8 text";
  out.assign(value);
  return std::nullopt;
}

std::optional<std::string> Parse<std::uint64_t>::parse(std::string_view value, std::uint64_t& out) {
  if (!whole(value, out)) return range<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> Parse<std::uint32_t>::parse(std::string_view value, std::uint32_t& out) {
  if (!whole(value, out)) return range<std::uint32_t>();
  return std::nullopt;
}

std::optional<std::string> Parse<std::int64_t>::parse(std::string_view value, std::int64_t& out) {
  if (!whole(value, out)) return range<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> Parse<bool>::parse(std::string_view value, bool& out) {
  if (value == "true") {
    out = true;
  } else if (value == "false") {
    out = false;
  } else {
    return "must be true or false";
  }
  return std::nullopt;
}

namespace detail {

velmo_core::Result<void, std::string> read_keys(
    const Pairs& pairs, Unknown unknown, std::span<const std::string_view> names,
    const std::function<std::optional<std::string>(std::size_t, std::string_view)>& assign) {
  // One bit for each name. The template's limit of 64 keys keeps the shift below within the width
  // of this word.
  std::uint64_t seen = 0;
  for (const auto& [key, value] : pairs) {
    std::size_t index = 0;
    while (index < names.size() && names[index] != key) ++index;
    if (index == names.size()) {
      // Skipped before a bit is set, so an ignored key may repeat.
      if (unknown == Unknown::ignore) continue;
      return velmo_core::err("the query string: unknown key `" + key + "`, expected " +
                             velmo_core::json::names_list(names));
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return velmo_core::err("the query string: `" + key + "` is given twice");
    seen |= bit;
    // Targets filled before a fault keep their new values; from_query then returns the error and
    // not the half-filled object.
    if (auto fault = assign(index, value)) {
      return velmo_core::err("the query string: `" + key + "` " + *fault);
    }
  }
  return {};
}

}  // namespace detail

}  // namespace api::data
