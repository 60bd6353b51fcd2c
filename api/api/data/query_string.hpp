#pragma once
// The query string read onto a type, for every route that takes parameters
// there. Each type names its keys and says what happens to the others
// (ignored or refused); a key it names may come once. Values are read
// strictly: a whole number is ASCII digits only (a leading "-" for a signed
// type), with no sign, space or fraction and within its type's range; a
// text is the decoded value, which must be UTF-8. Refusals are texts that
// begin "the query string: " and name the key at fault, like those of the
// pair reader (`http::query`) underneath.
//
// A type is made readable by specialising FromQuery<T>:
//   template <> struct data::FromQuery<Page> {
//     static velmo_core::Result<void, std::string> read(const data::Pairs& pairs, Page& out) {
//       return data::read_keys(pairs, data::Unknown::ignore, data::key("limit", out.limit));
//     }
//   };
// and read with data::from_query<Page>(request).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/router.hpp"
#include "velmo_core/result.hpp"

namespace api::data {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What a type does with a key it doesn't name.
enum class Unknown { ignore, refuse };

// One value read onto a type: none, or why the value can't be one
// ("must be ...", "is ...": the key is put before it).
template <class T, class = void>
struct Parse;

template <>
struct Parse<std::string> {
  static std::optional<std::string> parse(std::string_view value, std::string& out);
};
template <>
struct Parse<std::uint64_t> {
  static std::optional<std::string> parse(std::string_view value, std::uint64_t& out);
};
template <>
struct Parse<std::uint32_t> {
  static std::optional<std::string> parse(std::string_view value, std::uint32_t& out);
};
template <>
struct Parse<std::int64_t> {
  static std::optional<std::string> parse(std::string_view value, std::int64_t& out);
};
// "true" or "false", nothing else.
template <>
struct Parse<bool> {
  static std::optional<std::string> parse(std::string_view value, bool& out);
};
template <class T>
struct Parse<std::optional<T>> {
  static std::optional<std::string> parse(std::string_view value, std::optional<T>& out) {
    T v{};
    if (auto fault = Parse<T>::parse(value, v)) return fault;
    out = std::move(v);
    return std::nullopt;
  }
};

template <class T>
struct Key {
  std::string_view name;
  T& target;
};
template <class T>
Key<T> key(std::string_view name, T& target) {
  return {name, target};
}

namespace detail {
// Walks the pairs in order; `assign(index, value)` reads the value of the
// key `names[index]` and gives why it can't, or none.
velmo_core::Result<void, std::string> read_keys(
    const Pairs& pairs, Unknown unknown, std::span<const std::string_view> names,
    const std::function<std::optional<std::string>(std::size_t, std::string_view)>& assign);
}  // namespace detail

// Reads the pairs onto the keys; a key left out keeps its target's value.
template <class... T>
velmo_core::Result<void, std::string> read_keys(const Pairs& pairs, Unknown unknown,
                                                Key<T>... keys) {
  static_assert(sizeof...(T) <= 64, "a query type has at most 64 keys");
  const std::array<std::string_view, sizeof...(T)> names{keys.name...};
  auto assign = [&](std::size_t index, std::string_view value) {
    std::optional<std::string> fault;
    std::size_t k = 0;
    ((k++ == index ? (fault = Parse<T>::parse(value, keys.target), true) : false) || ...);
    return fault;
  };
  return detail::read_keys(pairs, unknown, names, assign);
}

// Specialise for each type read from a query string.
template <class T>
struct FromQuery;

// The request's query string onto `T` (its defaults for the keys left out):
// the pair reader's refusal or the keys'.
template <class T>
velmo_core::Result<T, std::string> from_query(const http::Request& request) {
  auto pairs = http::query(request);
  if (!pairs) return velmo_core::err(std::move(pairs.error()));
  T out{};
  auto read = FromQuery<T>::read(*pairs, out);
  if (!read) return velmo_core::err(std::move(read.error()));
  return out;
}

}  // namespace api::data
