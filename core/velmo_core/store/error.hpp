#pragma once
// The data layer's one error: a code and a finished sentence for the person
// who has to act. Every operation of the store returns its result or exactly
// one Error; a lower failure becomes a message when the Error is made, so an
// Error carries no source chain.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::store {

namespace sqlite {
struct Failure;
}

// Nine kinds of failure, in this order; the HTTP layer maps each to one status.
enum class Code : std::uint8_t {
  invalid_argument,
  not_found,
  permission_denied,
  conflict,
  failed_precondition,
  unavailable,
  resource_exhausted,
  unauthenticated,
  internal,
};

// "invalid-argument", "not-found", ... as JSON and the answers write it.
std::string_view code_name(Code code);
// 400, 404, 403, 409, 412, 503, 429, 401, 500.
int http_status(Code code);
void to_json(json::Value& out, Code code);

struct Error {
  Code code = Code::internal;
  std::string message;

  Error() = default;
  // The text as its message, each ill-formed UTF-8 sequence (SQLite's texts
  // and a caller's names quoted in one may hold any bytes) as U+FFFD, so an
  // error can always be shown and written as JSON.
  Error(Code c, std::string text);

  static Error invalid(std::string text) { return {Code::invalid_argument, std::move(text)}; }
  static Error denied(std::string text) { return {Code::permission_denied, std::move(text)}; }
  static Error not_found(std::string text) { return {Code::not_found, std::move(text)}; }
  static Error internal(std::string text) { return {Code::internal, std::move(text)}; }

  // A failure of the SQLite layer, by its extended code first, then its
  // primary code: constraint kinds become invalid-argument or conflict, busy
  // and locked "the database is busy: try again", a full file
  // resource-exhausted, anything else (and the layer's own failures) internal.
  static Error from(const sqlite::Failure& failure);

  bool operator==(const Error&) const = default;
};

// Displaying an Error shows its message alone.
std::ostream& operator<<(std::ostream& out, const Error& e);

template <class T>
using Outcome = Result<T, Error>;

}  // namespace velmo_core::store
