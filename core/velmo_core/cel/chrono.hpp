#pragma once
// Text forms of CEL timestamps and durations, as `timestamp()` and
// `duration()` read them.

#include <string>
#include <string_view>

#include "velmo_core/cel/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::cel {

// RFC 3339 ("2024-01-31T12:00:00Z", "2024-01-31T12:00:00.5+02:00"), years 1 to 9999.
Result<Instant, std::string> parse_timestamp(std::string_view text);
// A sequence of numbers with units ("1h30m", "-2.5s", "100ms"; ns, us, ms, s, m, h)
// within what 64-bit nanoseconds hold.
Result<Instant, std::string> parse_duration(std::string_view text);

}  // namespace velmo_core::cel
