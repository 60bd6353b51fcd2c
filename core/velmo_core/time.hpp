#pragma once
// Dates and date-times in the one text form the system stores and exchanges:
// ISO 8601 in UTC, to the second, with a trailing "Z". Integer calendar
// arithmetic only (proleptic Gregorian); no time-zone database. Stateless.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo_core::time {

struct Civil {
  std::int64_t year;
  std::int64_t month;  // 1-12
  std::int64_t day;    // 1-31
  bool operator==(const Civil&) const = default;
};

// Whole seconds since 1970; 0 when the clock reads a moment before 1970.
std::uint64_t now_seconds();
// The UTC text of now_seconds().
std::string utc_now();
// Today's UTC date, YYYY-MM-DD.
std::string today();
// YYYY-MM-DDTHH:MM:SSZ for seconds since 1970 (negative allowed).
std::string format_utc(std::int64_t seconds);

Civil civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// The day number of a YYYY-MM-DD text that names a real date, else none.
std::optional<std::int64_t> parse_days(std::string_view text);
// The UTC text of a date-time with a zone ("Z" or +HH:MM/-HH:MM), else none.
std::optional<std::string> normalize_datetime(std::string_view text);
// The value of a text of ASCII digits only, none when empty or over 2^63-1.
std::optional<std::int64_t> number(std::string_view text);

}  // namespace velmo_core::time
