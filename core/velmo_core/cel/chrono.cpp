// Timestamps and durations. A timestamp is whole seconds since 1970 plus
// nanoseconds, from year 1 to year 9999; a duration is held the same way and
// spans what 64-bit nanoseconds hold (about 292 years either way), the range
// CEL implementations commonly accept. Arithmetic runs in 128-bit
// nanoseconds, so it cannot overflow before the range check.

#include <date/tz.h>

#include <fmt/format.h>
#include <chrono>

#include "velmo_core/cel/eval.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::cel::detail {

namespace {

// Both bounds are inclusive and count whole seconds. A timestamp's nanoseconds are never negative,
// so testing the seconds is enough: 23:59:59.999999999 on the last day still passes.
constexpr std::int64_t min_seconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t max_seconds = 253402300799;  // 9999-12-31T23:59:59Z
constexpr __int128 billion = 1'000'000'000;

// Widening comes before the multiplication because max_seconds times a billion does not fit in 64
// bits. The plain sum suits both layouts, timestamps with nanos of 0 or more and durations whose
// nanos share the sign.
__int128 nanos_of(Instant i) {
  return static_cast<__int128>(i.seconds) * billion + i.nanos;
}

// Splits with the remainder forced to 0..999999999, borrowing a second when it is negative: -1 ns
// becomes {-1, 999999999}, not {0, -1}.
Instant timestamp_of(__int128 n) {
  __int128 s = n / billion, r = n % billion;
  if (r < 0) r += billion, s -= 1;
  return {static_cast<std::int64_t>(s), static_cast<std::int32_t>(r)};
}

// Truncates toward zero, so both fields carry the sign: -1.5 s is {-1, -500000000}. duration_part
// divides these fields directly and relies on that form.
Instant duration_of(__int128 n) {
  return {static_cast<std::int64_t>(n / billion), static_cast<std::int32_t>(n % billion)};
}

// Reads exactly `n` digits and fails if the text ends first, so callers may pass a position past
// the end. On failure `out` may hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `m` must already be 1 to 12, since it indexes the table. 2000 is a leap year, 1900 is not.
int days_in_month(std::int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// A zone's offset in seconds east of UTC at an instant: "+05:30", "-02:30",
// "02:00" or an IANA name.
Result<std::int64_t, std::string> zone_offset(std::string_view zone, std::int64_t at) {
  // A leading sign or digit commits the text to the offset form; it is never looked up as a zone
  // name afterwards.
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-' || (zone[0] >= '0' && zone[0] <= '9'))) {
    int sign = 1;
    std::string_view z = zone;
    if (z[0] == '+' || z[0] == '-') {
      sign = z[0] == '-' ? -1 : 1;
      z.remove_prefix(1);
    }
    int h = 0, m = 0;
    // The length test leaves no room for trailing text. "-02:30" gives -(2 * 3600 + 30 * 60) =
    // -9000.
    if (z.size() == 5 && digits(z, 0, 2, h) && z[2] == ':' && digits(z, 3, 2, m) && h <= 23 &&
        m <= 59)
      return sign * (h * 3600 + m * 60);
    return err(fmt::format("`{}` is not a time zone offset such as +01:00", zone));
  }
  // locate_zone throws for an unknown name; the catch turns that into an ordinary error result.
  try {
    const date::time_zone* tz = date::locate_zone(zone);
    // The offset is the one in force at `at`, so daylight saving counts: Europe/Paris gives 3600
    // in January 2024 and 7200 in July.
    auto info = tz->get_info(date::sys_seconds(std::chrono::seconds(at)));
    return static_cast<std::int64_t>(info.offset.count());
  } catch (const std::exception&) {
    return err(fmt::format("`{}` is not a time zone", zone));
  }
}

// C++ division truncates toward zero, which would put the second before 1970 on day 0; this yields
// -1 for -1 / 86400.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

}  // namespace velmo_core::cel::detail

namespace velmo_core::cel {

using detail::days_in_month;
using detail::digits;
using detail::duration_of;
using detail::valid_timestamp;

Result<Instant, std::string> parse_timestamp(std::string_view s) {
  auto bad = [&] {
    return err(fmt::format("`{}` is not a timestamp such as 2024-01-31T12:00:00Z", s));
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The shortest valid text is 19 characters plus `Z`. Testing the length first lets the
  // separators below be read by fixed index.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  // The month is tested before days_in_month uses it as an index. A seconds field of 60 is
  // refused, so leap seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 59)
    return bad();
  std::size_t at = 19;
  std::int32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates to nanoseconds. The loop
      // below pads short fractions: ".5" is 5, then 500000000.
      if (at - start < 9) nanos = nanos * 10 + (s[at] - '0');
      ++at;
    }
    if (at == start) return bad();
    for (std::size_t k = at - start; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != s.size()) return bad();
  // Year 0 is well formed, so it gets the range message instead of the syntax one.
  if (y < 1) return err(fmt::format("`{}` is out of the range of timestamps", s));
  // Subtracting the offset turns local time into UTC: 12:00:00+02:00 is 10:00:00Z. The range is
  // tested afterwards, so 0001-01-01T00:00:00+01:00 fails, being an hour too early.
  std::int64_t seconds =
      time::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  if (!valid_timestamp(seconds))
    return err(fmt::format("`{}` is out of the range of timestamps", s));
  return Instant{seconds, nanos};
}

// The sign covers the whole sequence: "-1h30m" is minus 90 minutes. Units may come in any order
// and repeat, because the parts are simply added up.
Result<Instant, std::string> parse_duration(std::string_view s) {
  auto bad = [&] { return err(fmt::format("`{}` is not a duration such as 1h30m or 2.5s", s)); };
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (rest == "0") return Instant{};
  if (rest.empty()) return bad();
  __int128 total = 0;
  constexpr __int128 cap = static_cast<__int128>(1) << 100;
  while (!rest.empty()) {
    __int128 whole = 0, frac = 0, scale = 1;
    std::size_t i = 0;
    bool any = false;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      whole = whole * 10 + (rest[i] - '0');
      if (whole > cap) return bad();
      ++i, any = true;
    }
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        // Eighteen fraction digits count and later ones are skipped. For "2.5s", frac is 5 and
        // scale is 10, adding 5 * 10^9 / 10 = 500000000 ns to the two whole seconds.
        if (scale < static_cast<__int128>(1e18)) frac = frac * 10 + (rest[i] - '0'), scale *= 10;
        ++i, any = true;
      }
    }
    // One digit on either side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!any) return bad();
    rest.remove_prefix(i);
    __int128 unit = 0;
    static constexpr std::pair<std::string_view, std::int64_t> units[] = {
        {"ns", 1},         {"us", 1000},         {"\xC2\xB5s", 1000},   {"\xCE\xBCs", 1000},
        {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
    for (auto [name, n] : units) {
      // The first matching prefix wins. The extra test keeps "ms" from being taken as minutes,
      // whatever the table's order.
      if (rest.starts_with(name) && !(name == "m" && rest.starts_with("ms"))) {
        unit = n;
        rest.remove_prefix(name.size());
        break;
      }
    }
    if (unit == 0) return bad();
    total += whole * unit + frac * unit / scale;
    if (total > cap) return bad();
  }
  if (negative) total = -total;
  // Tested after the sign is applied, because the negative side reaches one nanosecond further
  // than the positive.
  if (total < INT64_MIN || total > INT64_MAX)
    return err(fmt::format("`{}` is out of the range of durations", s));
  return duration_of(total);
}

}  // namespace velmo_core::cel

namespace velmo_core::cel::detail {

bool valid_timestamp(std::int64_t seconds) {
  return seconds >= min_seconds && seconds <= max_seconds;
}

// Seconds alone cannot decide this: 9223372036 s with 854775807 ns is the last value accepted, and
// one more nanosecond fails.
bool valid_duration(Instant d) {
  __int128 n = nanos_of(d);
  return n >= INT64_MIN && n <= INT64_MAX;
}

// `result` picks both the layout and the range check. Subtracting a year 1 timestamp from a year
// 9999 one is a range error, since the gap exceeds a duration.
Value add_instants(Kind result, Instant a, Instant b, bool subtract) {
  __int128 n = subtract ? nanos_of(a) - nanos_of(b) : nanos_of(a) + nanos_of(b);
  if (result == Kind::timestamp) {
    // The split must round down before the check. One nanosecond before year 1 becomes min_seconds
    // - 1 and fails; truncation would leave min_seconds and let it through.
    Instant t = timestamp_of(n);
    if (!valid_timestamp(t.seconds)) return range_error("the timestamp");
    return Value::timestamp(t);
  }
  if (n < INT64_MIN || n > INT64_MAX) return range_error("the duration");
  return Value::duration(duration_of(n));
}

// Shifts the seconds by the zone's offset and then reads the calendar as if in UTC. Offsets are
// whole seconds, so the milliseconds need no shift. A null `zone` means UTC; otherwise it must be
// a string, which time_part checks.
Value timestamp_part(std::string_view fn, Instant t, const Value* zone) {
  std::int64_t seconds = t.seconds;
  if (zone) {
    auto offset = zone_offset(zone->as_string(), t.seconds);
    if (!offset.ok()) return Value::error(offset.error());
    seconds += *offset;
  }
  // Rounding down keeps in_day within 0..86399 before 1970 too: second -1 is day -1 at 86399, or
  // 23:59:59.
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t in_day = seconds - days * 86400;
  auto civil = time::civil_from_days(days);
  if (fn == "getFullYear") return Value::int_(civil.year);
  // Months count from 0, and so does getDayOfMonth, while getDate counts from 1: 31 January gives
  // 0, 30 and 31.
  if (fn == "getMonth") return Value::int_(civil.month - 1);
  if (fn == "getDate") return Value::int_(civil.day);
  if (fn == "getDayOfMonth") return Value::int_(civil.day - 1);
  // Day 0 was a Thursday, 4 when Sunday is 0. Adding 7 corrects the negative remainder before
  // 1970: day -5 gives 6, a Saturday.
  if (fn == "getDayOfWeek") return Value::int_(((days + 4) % 7 + 7) % 7);
  if (fn == "getDayOfYear") return Value::int_(days - time::days_from_civil(civil.year, 1, 1));
  if (fn == "getHours") return Value::int_(in_day / 3600);
  if (fn == "getMinutes") return Value::int_(in_day / 60 % 60);
  if (fn == "getSeconds") return Value::int_(in_day % 60);
  if (fn == "getMilliseconds") return Value::int_(t.nanos / 1'000'000);
  return Value::error(fmt::format("no such overload: {}", fn));
}

// Each part is the whole duration in that unit, not a clock field: "1h30m" has 90 minutes here,
// while a timestamp's minutes stay below 60.
Value duration_part(std::string_view fn, Instant d) {
  if (fn == "getHours") return Value::int_(d.seconds / 3600);
  if (fn == "getMinutes") return Value::int_(d.seconds / 60);
  if (fn == "getSeconds") return Value::int_(d.seconds);
  if (fn == "getMilliseconds") return Value::int_(d.seconds * 1000 + d.nanos / 1'000'000);
  return Value::error(fmt::format("no such overload: {}(google.protobuf.Duration)", fn));
}

}  // namespace velmo_core::cel::detail
