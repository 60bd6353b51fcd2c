/*
 * Converts between seconds, day numbers and UTC text in integer arithmetic. civil_from_days and
 * days_from_civil are inverses that count days from 1970-01-01, and parse_days uses the round trip
 * to refuse dates that don't exist. normalize_datetime adds the time and zone to such a day number
 * and lets format_utc write the result. Text that doesn't fit gives nullopt.
 */
#include "velmo_core/time.hpp"

#include <chrono>
#include <cstdio>

namespace velmo_core::time {
namespace {

// C++ division rounds toward zero, but times before 1970 must fall on the earlier day: -1 / 86400
// is 0 with a remainder, so the result is lowered to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Two ASCII digits at `p` as a number, or -1.
int two_digits(std::string_view s, std::size_t p) {
  // The length is tested first, so a short text is never read past its end.
  if (p + 2 > s.size() || !digit(s[p]) || !digit(s[p + 1])) return -1;
  return (s[p] - '0') * 10 + (s[p + 1] - '0');
}

}  // namespace

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string utc_now() {
  std::uint64_t s = now_seconds();
  // Far beyond any real clock; keeps the signed conversion defined.
  if (s > static_cast<std::uint64_t>(INT64_MAX)) s = INT64_MAX;
  return format_utc(static_cast<std::int64_t>(s));
}

std::string today() {
  return utc_now().substr(0, 10);
}

// Counts in years that start on 1 March, which puts the leap day last, and in eras of 400 years,
// or 146097 days. 719468 is the distance from 0000-03-01 to 1970-01-01. For z = 0, era is 4, doe
// 135080, yoe 369, doy 306 and mp 10, which gives 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. Day 1460, the 29 February that ends the fourth
  // year, gives 1459 / 365 = 3 and so stays in that year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began in the calendar year before.
  const std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Doesn't check its input: a day past the month's end runs on into the next month, so 2023-02-30
// gives the number of 2023-03-02.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m <= 2) --y;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - 400 * era;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

std::string format_utc(std::int64_t t) {
  // Both parts round down: t = -1 gives day -1 and second 86399, which is 1969-12-31T23:59:59Z.
  const std::int64_t days = floor_div(t, 86400);
  // From the remainder, not t - days * 86400: at the low end of the range
  // that product is past the signed 64 bits.
  const std::int64_t second = (t % 86400 + 86400) % 86400;
  const Civil c = civil_from_days(days);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                        static_cast<long long>(c.year), static_cast<long long>(c.month),
                        static_cast<long long>(c.day), static_cast<long long>(second / 3600),
                        static_cast<long long>(second % 3600 / 60),
                        static_cast<long long>(second % 60));
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Checked before each step, so the value never leaves the signed range:
  // a check after the multiplication would miss the 20-digit texts whose
  // product wraps round to a small number.
  std::int64_t value = 0;
  for (char c : text) {
    if (!digit(c)) return std::nullopt;
    const int d = c - '0';
    // The limit depends on the digit: after 922337203685477580 a 7 still fits and gives INT64_MAX,
    // while an 8 is refused.
    if (value > (INT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::int64_t> parse_days(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Checked here so that the year and month can be dereferenced below without a test; number
  // checks the day's digits itself.
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (!digit(s[i])) return std::nullopt;
  }
  auto day = number(s.substr(8, 2));
  if (!day) return std::nullopt;
  const std::int64_t year = *number(s.substr(0, 4));
  const std::int64_t month = *number(s.substr(5, 2));
  const std::int64_t n = days_from_civil(year, month, *day);
  // An impossible date comes back as another one: 2023-02-30 returns as 2 March and is refused.
  // This covers month lengths, leap years and months such as 00 or 13.
  if (civil_from_days(n) != Civil{year, month, *day}) return std::nullopt;
  return n;
}

std::optional<std::string> normalize_datetime(std::string_view text) {
  const std::size_t sep = text.find_first_of(" Tt");
  if (sep == std::string_view::npos) return std::nullopt;
  auto days = parse_days(text.substr(0, sep));
  if (!days) return std::nullopt;
  std::string_view rest = text.substr(sep + 1);

  std::string_view time;
  std::int64_t offset = 0;  // seconds to subtract from the local time
  if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) {
    time = rest.substr(0, rest.size() - 1);
  } else {
    const std::size_t sign = rest.find_last_of("+-");
    // A time with neither Z nor an offset is refused, since its moment in UTC can't be known.
    if (sign == std::string_view::npos) return std::nullopt;
    time = rest.substr(0, sign);
    std::string_view zone = rest.substr(sign + 1);
    if (zone.size() != 5 || zone[2] != ':') return std::nullopt;
    const int hh = two_digits(zone, 0), mm = two_digits(zone, 3);
    if (hh < 0 || mm < 0 || hh > 23 || mm > 59) return std::nullopt;
    offset = hh * 3600 + mm * 60;
    // A zone ahead of UTC is subtracted: 12:00:00+02:00 becomes 10:00:00Z, while with -05:00 the
    // offset is -18000 and 12:00:00 becomes 17:00:00Z.
    if (rest[sign] == '-') offset = -offset;
  }

  // The fraction must be digits but is dropped, not rounded: 12:00:00.999 gives 12:00:00.
  if (const std::size_t dot = time.find('.'); dot != std::string_view::npos) {
    if (!number(time.substr(dot + 1))) return std::nullopt;
    time = time.substr(0, dot);
  }
  if (time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  const int h = two_digits(time, 0), m = two_digits(time, 3);
  int s = two_digits(time, 6);
  if (h < 0 || m < 0 || s < 0 || h > 23 || m > 59 || s > 60) return std::nullopt;
  // A leap second is folded into the one before; left at 60, it would roll over into the next
  // minute.
  if (s == 60) s = 59;
  // The offset may move the date too: 2024-01-01T00:30:00+02:00 becomes 2023-12-31T22:30:00Z.
  return format_utc(*days * 86400 + h * 3600 + m * 60 + s - offset);
}

}  // namespace velmo_core::time
