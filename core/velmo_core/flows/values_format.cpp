// formatNumber and formatDate: numbers in fixed notation with the
// separators of a language, and instants through a strftime layout.

#include <date/tz.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "velmo_core/cel/chrono.hpp"
#include "velmo_core/flows/values.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::flows::values {

namespace {

using cel::Kind;

// Caps how much of a rejected argument an error message repeats, since that argument may be a
// list, a map or a long text.
constexpr std::size_t shown_bytes = 1024;

std::string shown(const cel::Value& v) {
  return cel::debug(v, shown_bytes);
}

// Both are texts rather than single characters because the narrow space takes three bytes in
// UTF-8. They point at string literals, so a copy outlives the lookup.
struct Separators {
  std::string_view group, decimal;
};

constexpr std::string_view narrow_space = "\xE2\x80\xAF";  // U+202F

// Gives the separators of a bare lowercase language code, or nothing when the table lacks it. The
// match is exact, so the caller must first cut off the region and lower the case: `pt_BR` is found
// only as `pt`.
std::optional<Separators> separators(std::string_view language) {
  struct Entry {
    std::string_view language;
    Separators separators;
  };
  static constexpr Entry table[] = {
      {"en", {",", "."}},          {"ja", {",", "."}},          {"zh", {",", "."}},
      {"ko", {",", "."}},          {"he", {",", "."}},          {"fr", {narrow_space, ","}},
      {"nb", {narrow_space, ","}}, {"no", {narrow_space, ","}}, {"sv", {narrow_space, ","}},
      {"fi", {narrow_space, ","}}, {"cs", {narrow_space, ","}}, {"pl", {narrow_space, ","}},
      {"ru", {narrow_space, ","}}, {"uk", {narrow_space, ","}}, {"de", {".", ","}},
      {"es", {".", ","}},          {"it", {".", ","}},          {"nl", {".", ","}},
      {"pt", {".", ","}},          {"da", {".", ","}},          {"tr", {".", ","}},
      {"id", {".", ","}},
  };
  for (const auto& e : table)
    if (e.language == language) return e.separators;
  return std::nullopt;
}

// ---- dates

constexpr std::string_view month_names[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
// Indexed by `Local::weekday`, so Sunday has to stay first.
constexpr std::string_view day_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// An instant as a zone shows it.
struct Local {
  // The first four fields are inputs, set before `fill` runs; their defaults describe UTC, which
  // is what a call without a time zone shows. The fields after them are derived.
  std::int64_t utc_seconds = 0;
  std::int32_t nanos = 0;
  std::int64_t offset = 0;  // seconds east of UTC
  std::string abbreviation = "UTC";
  // Computed from the local seconds:
  std::int64_t days = 0;  // since 1970-01-01
  time::Civil civil{};
  std::int64_t hour = 0, minute = 0, second = 0;
  int weekday = 0;        // 0 is Sunday
  std::int64_t yday = 0;  // 0 is the first of January
};

// Division rounding down instead of toward zero, so that instants before 1970 land on the right
// day: -1 / 86400 is 0 in C++, but second -1 belongs to day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Derives the calendar fields from `utc_seconds` and `offset`, so both must be final before the
// call. With -1 and offset 0, `days` is -1 and `rest` is 86399, which reads 23:59:59 on
// 1969-12-31.
void fill(Local& l) {
  std::int64_t local = l.utc_seconds + l.offset;
  l.days = floor_div(local, 86400);
  std::int64_t rest = local - l.days * 86400;
  l.hour = rest / 3600, l.minute = rest / 60 % 60, l.second = rest % 60;
  l.civil = time::civil_from_days(l.days);
  // The inner `+ 7` keeps the remainder from going negative for days before 1970: day -1 gives (-1
  // + 7 + 4) % 7 = 3, a Wednesday.
  l.weekday = static_cast<int>(((l.days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  l.yday = l.days - time::days_from_civil(l.civil.year, 1, 1);
}

// The ISO 8601 week-based year and week of a day.
std::pair<std::int64_t, std::int64_t> iso_week(const Local& l) {
  int iso_day = (l.weekday + 6) % 7 + 1;  // Monday 1 .. Sunday 7
  // An ISO week belongs to the year that holds its Thursday, so the year and the week number are
  // both taken from that day. Friday 2021-01-01 has `iso_day` 5, its Thursday is 2020-12-31, day
  // 365 of 2020 counted from 0, and 365 / 7 + 1 gives week 53 of 2020.
  std::int64_t thursday = l.days - (iso_day - 4);
  std::int64_t year = time::civil_from_days(thursday).year;
  return {year, (thursday - time::days_from_civil(year, 1, 1)) / 7 + 1};
}

enum class Pad { zero, space, none };

// Appends `n` with at least `width` digits. The sign goes out before the padding and does not
// count toward the width: -5 at width 4 with zeros is `-0005`. A longer number is never cut.
void number(std::string& out, std::int64_t n, int width, Pad pad) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n < 0 ? -n : n);
  int len = static_cast<int>(r.ptr - digits);
  if (n < 0) out.push_back('-');
  if (pad != Pad::none)
    for (int i = len; i < width; ++i) out.push_back(pad == Pad::zero ? '0' : ' ');
  out.append(digits, r.ptr);
}

// Writes an offset as `+0530` or `+05:30`. The sign is taken off first so that hours and minutes
// both divide a positive number: -12600 gives `-03:30`. Seconds of an offset are dropped.
void offset_text(std::string& out, std::int64_t offset, bool colon) {
  out.push_back(offset < 0 ? '-' : '+');
  std::int64_t a = offset < 0 ? -offset : offset;
  number(out, a / 3600, 2, Pad::zero);
  if (colon) out.push_back(':');
  number(out, a / 60 % 60, 2, Pad::zero);
}

// Appends the first `digits` of the nine-digit fraction, so `digits` must not exceed 9. The
// leading zeros matter: 5000000 ns is `005000000`, and three digits of it are `005`. The rest is
// cut off, not rounded, so 999999999 ns never carries into the seconds.
void fraction(std::string& out, std::int32_t nanos, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%09d", nanos);
  out.append(buffer, static_cast<std::size_t>(digits));
}

// Writes `layout` for `l`; false at a specifier the table lacks.
bool write_layout(std::string& out, std::string_view layout, const Local& l, std::size_t max) {
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // Checked once per layout item, so `out` may pass `max` by the last item written. Stopping
    // here also leaves the rest of the layout unread: an unknown specifier beyond this point is
    // not reported, and the length decides the result.
    if (out.size() > max) return true;  // the caller refuses the length
    char c = layout[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= layout.size()) return false;
    Pad pad_override = Pad::zero;
    bool padded = false;
    // An optional flag replaces the usual padding of a number: on the 7th, `%d` gives `07`, `%-d`
    // gives `7` and `%_d` gives a space and `7`. Only specifiers written through `num` heed it;
    // names, fractions, offsets and the composite layouts ignore it.
    if (layout[i] == '-' || layout[i] == '_' || layout[i] == '0') {
      pad_override = layout[i] == '-' ? Pad::none : layout[i] == '_' ? Pad::space : Pad::zero;
      padded = true;
      if (++i >= layout.size()) return false;
    }
    auto num = [&](std::int64_t n, int width, Pad usual) {
      number(out, n, width, padded ? pad_override : usual);
    };
    // Midnight and noon both read 12 on a twelve-hour clock, and 13 reads 1.
    std::int64_t hour12 = l.hour % 12 == 0 ? 12 : l.hour % 12;
    switch (layout[i]) {
      case 'Y':
        num(l.civil.year, 4, Pad::zero);
        break;
      case 'C':
        // Rounds down to match `%y`, whose remainder is never negative, so that century * 100 +
        // `%y` is the year again: year -1 gives -1 and 99.
        num(floor_div(l.civil.year, 100), 2, Pad::zero);
        break;
      case 'y':
        num(((l.civil.year % 100) + 100) % 100, 2, Pad::zero);
        break;
      case 'm':
        num(l.civil.month, 2, Pad::zero);
        break;
      case 'b':
      case 'h':
        out += month_names[l.civil.month - 1].substr(0, 3);
        break;
      case 'B':
        out += month_names[l.civil.month - 1];
        break;
      case 'd':
        num(l.civil.day, 2, Pad::zero);
        break;
      case 'e':
        num(l.civil.day, 2, Pad::space);
        break;
      case 'a':
        out += day_names[l.weekday].substr(0, 3);
        break;
      case 'A':
        out += day_names[l.weekday];
        break;
      case 'w':
        num(l.weekday, 1, Pad::zero);
        break;
      case 'u':
        num(l.weekday == 0 ? 7 : l.weekday, 1, Pad::zero);
        break;
      case 'U':
        // Weeks start on Sunday, and days before the year's first Sunday are week 0. When 1
        // January is a Sunday the sum is 7 and the week 1; when it is a Monday the sum is 6 and
        // the week 0.
        num((l.yday + 7 - l.weekday) / 7, 2, Pad::zero);
        break;
      case 'W':
        // The same count with weeks starting on Monday: `(weekday + 6) % 7` renumbers the days so
        // that Monday is 0 and Sunday 6.
        num((l.yday + 7 - (l.weekday + 6) % 7) / 7, 2, Pad::zero);
        break;
      case 'G':
        num(iso_week(l).first, 4, Pad::zero);
        break;
      case 'g':
        num(((iso_week(l).first % 100) + 100) % 100, 2, Pad::zero);
        break;
      case 'V':
        num(iso_week(l).second, 2, Pad::zero);
        break;
      case 'j':
        num(l.yday + 1, 3, Pad::zero);
        break;
      case 'D':
      case 'x':
        // The composite specifiers write into the same `out` under the same `max`. Their layouts
        // contain no composite themselves, so the recursion goes one level deep.
        if (!write_layout(out, "%m/%d/%y", l, max)) return false;
        break;
      case 'F':
        if (!write_layout(out, "%Y-%m-%d", l, max)) return false;
        break;
      case 'v':
        if (!write_layout(out, "%e-%b-%Y", l, max)) return false;
        break;
      case 'H':
        num(l.hour, 2, Pad::zero);
        break;
      case 'k':
        num(l.hour, 2, Pad::space);
        break;
      case 'I':
        num(hour12, 2, Pad::zero);
        break;
      case 'l':
        num(hour12, 2, Pad::space);
        break;
      case 'P':
        out += l.hour < 12 ? "am" : "pm";
        break;
      case 'p':
        out += l.hour < 12 ? "AM" : "PM";
        break;
      case 'M':
        num(l.minute, 2, Pad::zero);
        break;
      case 'S':
        num(l.second, 2, Pad::zero);
        break;
      case 'f':
        fraction(out, l.nanos, 9);
        break;
      case '3':
      case '6':
      case '9':
        // `%3f`, `%6f` and `%9f` write the digits without a point. The loop's own step passes the
        // digit, and the extra `++i` passes the `f`.
        if (i + 1 >= layout.size() || layout[i + 1] != 'f') return false;
        fraction(out, l.nanos, layout[i] - '0');
        ++i;
        break;
      case '.':
        // %.f: the fraction as it needs 3, 6 or 9 digits, none when whole;
        // %.3f, %.6f, %.9f: that many.
        if (i + 1 < layout.size() && layout[i + 1] == 'f') {
          ++i;
          if (l.nanos == 0) break;
          out.push_back('.');
          // Picks the shortest of the three widths that loses nothing: 120000000 ns gives `.120`,
          // 120500 ns gives `.000120500`, and 1500000 ns gives `.001500`.
          fraction(out, l.nanos, l.nanos % 1'000'000 == 0 ? 3 : l.nanos % 1000 == 0 ? 6 : 9);
          break;
        }
        if (i + 2 < layout.size() && layout[i + 2] == 'f' &&
            (layout[i + 1] == '3' || layout[i + 1] == '6' || layout[i + 1] == '9')) {
          out.push_back('.');
          fraction(out, l.nanos, layout[i + 1] - '0');
          i += 2;
          break;
        }
        return false;
      case 'R':
        if (!write_layout(out, "%H:%M", l, max)) return false;
        break;
      case 'T':
      case 'X':
        if (!write_layout(out, "%H:%M:%S", l, max)) return false;
        break;
      case 'r':
        if (!write_layout(out, "%I:%M:%S %p", l, max)) return false;
        break;
      case 'c':
        if (!write_layout(out, "%a %b %e %H:%M:%S %Y", l, max)) return false;
        break;
      case '+':
        if (!write_layout(out, "%Y-%m-%dT%H:%M:%S%.f", l, max)) return false;
        offset_text(out, l.offset, true);
        break;
      case 'Z':
        out += l.abbreviation;
        break;
      case 'z':
        offset_text(out, l.offset, false);
        break;
      case ':':
        if (i + 1 >= layout.size() || layout[i + 1] != 'z') return false;
        offset_text(out, l.offset, true);
        ++i;
        break;
      case 's':
        // Taken from the UTC seconds, so the time zone does not change it.
        num(l.utc_seconds, 1, Pad::zero);
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        return false;
    }
  }
  return true;
}

// Accepts a timestamp, a text holding only a day, or a text holding a full timestamp. The day form
// is tried first and means midnight UTC, whatever zone the call names: `2026-11-07` shown in
// `America/New_York` is 19:00 the evening before.
Result<cel::Instant, std::string> time_of(const cel::Value& v) {
  if (v.is(Kind::timestamp)) return v.as_instant();
  if (!v.is(Kind::string)) return err(fmt::format("a time is needed, not {}", shown(v)));
  std::string_view s = v.as_string();
  if (auto days = time::parse_days(s)) return cel::Instant{*days * 86400, 0};
  auto t = cel::parse_timestamp(s);
  if (!t.ok())
    return err(fmt::format("{} is not a time: 2026-11-07T14:30:00Z, or a day",
                           text::quoted(text::cut(s, 200))));
  return *t;
}

}  // namespace

Result<cel::Value, std::string> format_number(std::span<const cel::Value> args) {
  if (args.size() != 2 && args.size() != 3)
    return err(std::string("it takes a number, its decimals, and a locale or not"));
  std::optional<std::string_view> locale;
  if (args.size() == 3) {
    VELMO_TRY(auto l, text(args[2], "the locale"));
    locale = l;
  }
  // The upper limit of 20 also bounds the length of the digits written into the fixed buffer
  // below.
  const cel::Value& decimals = args[1];
  if (!decimals.is(Kind::int_) || decimals.as_int() < 0 || decimals.as_int() > 20)
    return err(fmt::format("the decimals are a whole number, 0 to 20, not {}", shown(decimals)));
  const int places = static_cast<int>(decimals.as_int());
  const cel::Value& n = args[0];
  double d = 0;
  switch (n.kind()) {
    case Kind::int_:
      // A double holds integers exactly only up to 2^53, so larger ones may be rounded to a
      // neighbour before they are written.
      d = static_cast<double>(n.as_int());
      break;
    case Kind::uint:
      d = static_cast<double>(n.as_uint());
      break;
    case Kind::double_:
      d = n.as_double();
      break;
    // Null leaves `d` at 0 and is written as zero, so two decimals give `0.00`.
    case Kind::null:
      break;
    default:
      return err(fmt::format("a number is needed, not {}", shown(n)));
  }
  std::string fixed;
  if (std::isnan(d)) {
    fixed = "NaN";
  } else if (std::isinf(d)) {
    fixed = d > 0 ? "inf" : "-inf";
  } else {
    // The exact binary value rounded once, ties to even: what to_chars does
    // with a precision (never through an intermediate shortest form).
    char buffer[400];
    // The buffer fits the longest case: the largest double has 309 digits before the point, and a
    // sign, the point and 20 decimals bring it to 331. The result's error code therefore needs no
    // check.
    auto r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, places);
    fixed.assign(buffer, r.ptr);
  }
  if (!locale) return cel::Value::string(fixed);
  // Keeps what precedes the first `_` or `-`, or the whole text when there is neither, so `EN-us`
  // and `en` choose the same separators. The region has no influence.
  std::string language(locale->substr(0, locale->find_first_of("_-")));
  for (char& c : language)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto seps = separators(language);
  if (!seps)
    return err(fmt::format(
        "`{}` is not a locale formatNumber knows: `en`, `fr`, `de`, `es`, `it`, `nl`, `pt`...",
        text::cut(*locale, 200)));
  // Comes after the lookup, so an unknown locale is refused even when the number is NaN or
  // infinite.
  if (!std::isfinite(d)) return cel::Value::string(fixed);
  std::string_view rest = fixed;
  std::string out;
  // The sign is set aside so that only digits are counted for grouping.
  if (!rest.empty() && rest.front() == '-') out.push_back('-'), rest.remove_prefix(1);
  std::size_t point = rest.find('.');
  std::string_view whole = rest.substr(0, point);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A separator goes before each digit that has a multiple of three digits from itself to the
    // end, except the first. For `1234567` that is at `i` 1 and 4, giving `1,234,567` in `en` and
    // `1.234.567` in `de`.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += seps->group;
    out.push_back(whole[i]);
  }
  // With 0 decimals there is no point: `whole` is then all the digits, and no decimal separator is
  // written.
  if (point != std::string_view::npos) {
    out += seps->decimal;
    out += rest.substr(point + 1);
  }
  return cel::Value::string(out);
}

Result<cel::Value, std::string> format_date(std::span<const cel::Value> args,
                                            const cel::Limits& limits) {
  if (args.size() != 2 && args.size() != 3)
    return err(std::string("it takes a time, a layout, and a time zone or not"));
  std::optional<std::string_view> zone;
  if (args.size() == 3) {
    VELMO_TRY(auto z, text(args[2], "the time zone"));
    zone = z;
  }
  VELMO_TRY(cel::Instant at, time_of(args[0]));
  VELMO_TRY(std::string_view layout, text(args[1], "the layout"));
  Local l;
  l.utc_seconds = at.seconds;
  l.nanos = at.nanos;
  if (zone) {
    try {
      const date::time_zone* tz = date::locate_zone(std::string(*zone));
      // The offset is looked up for this very instant because it changes with daylight saving:
      // `Europe/Paris` gives 3600 and `CET` in January, 7200 and `CEST` in July.
      auto info = tz->get_info(date::sys_seconds(std::chrono::seconds(at.seconds)));
      l.offset = info.offset.count();
      l.abbreviation = info.abbrev;
    } catch (const std::exception&) {
      return err(fmt::format("`{}` is not a time zone: an IANA name, such as `Europe/Paris`",
                             text::cut(*zone, 200)));
    }
  }
  // Has to follow the zone lookup, since the local date and hour depend on the offset.
  fill(l);
  std::string out;
  if (!write_layout(out, layout, l, limits.max_string))
    return err(fmt::format("`{}` is not a layout: `%d/%m/%Y %H:%M`, as strftime's",
                           text::cut(layout, 200)));
  // Catches both a layout abandoned midway for its length and one whose last item went past the
  // limit. The outcome is a stop value, not an error message, so a text cut short is never
  // returned.
  if (out.size() > limits.max_string)
    return cel::Value::stopped(
        cel::Stop::string, fmt::format("a text would be longer than {} bytes", limits.max_string));
  return cel::Value::string(out);
}

}  // namespace velmo_core::flows::values
