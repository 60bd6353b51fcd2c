/*
 * Turns a five-field cron text into one set of bits per field, then walks local minutes to find
 * the next one whose bits are set. Parsing goes from fields to items to single values, and the
 * first thing it can't read ends it with a message. The searches with and without a zone share one
 * walk over minutes; the zoned one maps each candidate back to an instant and goes on while that
 * isn't later than the start. Minutes and days count from 1970 and may be negative, so they are
 * split by floor division. A small cache on top reuses the last answer while its span holds.
 */
#include "velmo_core/cron.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::cron {
namespace {

constexpr std::int64_t minutes_per_day = 1440;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t earliest = -62135596800;
constexpr std::int64_t latest = 253402300799;

// The inclusive range that numbers must lie in and, where `names` is not null, the names that
// stand for them. Names count up from `low`, so `jan` is 1 + 0 and `sun` is 0 + 0.
struct Field {
  std::string_view name;
  int low, high;
  const std::array<std::string_view, 12>* names;  // value `low + i` for names[i]
  std::string_view example;                       // a name, for messages
};

constexpr std::array<std::string_view, 12> month_names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// Twelve places, so that both name tables have the one type `Field::names` points to. The last
// five are empty views, which the three-letter test in `value` keeps from matching.
constexpr std::array<std::string_view, 12> day_names = {"sun", "mon", "tue", "wed",
                                                        "thu", "fri", "sat"};

// The order is that of the expression, as `parse` pairs row f with part f. A high end of 7 also
// marks the day of week in `field_bits`, so no other row may end at 7.
const std::array<Field, 5> fields = {{
    {"minute", 0, 59, nullptr, {}},
    {"hour", 0, 23, nullptr, {}},
    {"day of month", 1, 31, nullptr, {}},
    {"month", 1, 12, &month_names, "jan"},
    {"day of week", 0, 7, &day_names, "mon"},
}};

// Division rounded down, where C++ rounds toward zero: minute -1 over 1440 gives day -1, not 0,
// which leaves minute 1439 of that day. The divisor must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// An item quoted in a message, cut so that a long one stays readable.
std::string quote(std::string_view item) {
  constexpr std::size_t most = 40;
  std::string out = "`";
  if (item.size() <= most) {
    out += item;
  } else {
    out += text::cut(item, most);
    out += "\u2026";
  }
  out += '`';
  return out;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The number a text of digits writes, 1000 for anything larger (more than
// any field or step needs).
int number(std::string_view s) {
  int n = 0;
  for (char c : s) {
    n = n * 10 + (c - '0');
    // Stopping here keeps n from overflowing on a long run of digits. As a step, 1000 leaves just
    // the first value of a range, since no field is that wide.
    if (n >= 1000) return 1000;
  }
  return n;
}

// A value of the field, by number or name.
Result<int, std::string> value(const Field& f, std::string_view v) {
  if (digits(v)) {
    const int n = number(v);
    if (n < f.low || n > f.high) {
      return err(std::string("the ").append(f.name) + " " + quote(v) + " is out of its range, " +
                 std::to_string(f.low) + " to " + std::to_string(f.high));
    }
    return n;
  }
  // The length is tested first because the next line reads v[0] to v[2].
  if (f.names != nullptr && v.size() == 3) {
    const std::string l{lower(v[0]), lower(v[1]), lower(v[2])};
    for (std::size_t i = 0; i < f.names->size(); ++i) {
      if ((*f.names)[i] == l) return f.low + static_cast<int>(i);
    }
  }
  std::string message = quote(v) + std::string(" is not a ").append(f.name) + ": a number from " +
                        std::to_string(f.low) + " to " + std::to_string(f.high);
  if (f.names != nullptr) message += std::string(", or a name such as `").append(f.example) + "`";
  return err(std::move(message));
}

// The values of one field as bits (value v at bit v).
Result<std::uint64_t, std::string> field_bits(const Field& f, std::string_view text) {
  std::uint64_t bits = 0;
  std::size_t start = 0;
  // Each turn takes the text up to the next comma. A trailing comma, as in `1,`, leads to one more
  // turn with an empty item, which is refused like the one in `1,,2`.
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) {
      return err(std::string("the ").append(f.name) +
                 " has an empty item: its items are separated by single commas");
    }
    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    // The item is split at its first slash, so `1/2/3` has the step `2/3`, which is not all digits
    // and is refused.
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::string_view s = item.substr(slash + 1);
      if (!digits(s) || number(s) == 0) {
        return err(quote(s) + std::string(" is not a step of the ").append(f.name) +
                   ": a whole number from 1");
      }
      step = number(s);
      stepped = true;
    }
    // The range `*` stands for. In the day of week it stops at 6, as 7 is Sunday a second time.
    int low = f.low, high = f.high == 7 ? 6 : f.high;
    if (base == "*") {
      // every value
    } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
      auto a = value(f, base.substr(0, dash));
      if (!a.ok()) return err(std::move(a).error());
      auto b = value(f, base.substr(dash + 1));
      if (!b.ok()) return err(std::move(b).error());
      low = *a;
      high = *b;
      // Sunday closes a week that starts later: `fri-sun` is 5-7.
      if (f.high == 7 && high == 0 && low > 0) high = 7;
      if (low > high) {
        return err("the range " + quote(base) + std::string(" of the ").append(f.name) +
                   " runs backwards: its low end comes first");
      }
    } else {
      auto a = value(f, base);
      if (!a.ok()) return err(std::move(a).error());
      low = *a;
      // A lone value means itself, but with a step it opens a range to the field's end: `5/15` in
      // the minute gives 5, 20, 35 and 50.
      high = stepped ? f.high : *a;
    }
    // `fri-sun` arrives here as 5 to 7 and sets bits 5, 6 and 0. v is at most 59 inside the loop,
    // so the shift fits in 64 bits.
    for (int v = low; v <= high; v += step) {
      // 7 is Sunday again.
      bits |= std::uint64_t{1} << (f.high == 7 && v == 7 ? 0 : v);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

// The local time's weekday, Sunday 0, of a day number since 1970-01-01 (a
// Thursday).
int weekday(std::int64_t days) {
  // The first remainder lies between -6 and 6, so adding 11 (Thursday's 4 plus a week) makes it
  // positive for the second: day 0 gives 4 and day -1 gives 3, a Wednesday.
  return static_cast<int>(((days % 7) + 11) % 7);
}

// The first bit at or above `from` in `bits`, or -1.
int first_bit(std::uint64_t bits, int from) {
  // Shifting a 64-bit value by 64 or more is undefined, hence this test. After hour 23 the search
  // asks from 24, where no hour bit is set, and gets -1.
  if (from >= 64) return -1;
  const std::uint64_t rest = bits & (~std::uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

}  // namespace

Result<Schedule, std::string> Schedule::parse(std::string_view text) {
  if (text.size() > max_length) {
    return err("it is longer than " + std::to_string(max_length) +
               " characters: a cron expression is five short fields");
  }
  // Blanks at either end or several in a row make no field, as an empty stretch is not kept.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  if (parts.size() != 5) {
    return err("it has " + std::to_string(parts.size()) +
               (parts.size() == 1 ? " field" : " fields") +
               ", where a cron expression has five: minute, hour, day of month, month and day "
               "of week");
  }
  std::array<std::uint64_t, 5> bits{};
  for (std::size_t f = 0; f < 5; ++f) {
    auto b = field_bits(fields[f], parts[f]);
    if (!b.ok()) return err(std::move(b).error());
    bits[f] = *b;
  }
  Schedule s;
  s.minutes_ = bits[0];
  // These casts lose nothing: `field_bits` sets no bit above the field's high end, and a Sunday
  // written as 7 is already at bit 0.
  s.hours_ = static_cast<std::uint32_t>(bits[1]);
  s.days_ = static_cast<std::uint32_t>(bits[2]);
  s.months_ = static_cast<std::uint16_t>(bits[3]);
  s.weekdays_ = static_cast<std::uint8_t>(bits[4]);
  s.every_day_ = s.days_ == 0xFFFFFFFEu;
  s.every_weekday_ = s.weekdays_ == 0x7F;
  return s;
}

// With both fields restricted, either is enough: `0 0 13 * fri` names the 13th and each Friday. A
// field that covers everything must be left out of the `or`, or it would let each day through.
bool Schedule::day(std::int64_t days) const {
  if (every_day_ && every_weekday_) return true;
  const time::Civil c = time::civil_from_days(days);
  const bool by_day = (days_ >> c.day) & 1u;
  const bool by_weekday = (weekdays_ >> weekday(days)) & 1u;
  if (every_day_) return by_weekday;
  if (every_weekday_) return by_day;
  return by_day || by_weekday;
}

// Minute -1 splits into day -1 and minute 1439, which is 23:59 on 31 December 1969.
bool Schedule::matches(std::int64_t local_minute) const {
  const std::int64_t days = floor_div(local_minute, minutes_per_day);
  const std::int64_t of_day = local_minute - days * minutes_per_day;
  const time::Civil c = time::civil_from_days(days);
  return ((months_ >> c.month) & 1u) && day(days) && ((hours_ >> (of_day / 60)) & 1u) &&
         ((minutes_ >> (of_day % 60)) & 1u);
}

// Jumps rather than trying each minute: a wrong month moves m to the next month's first midnight,
// a wrong day to the next midnight, a wrong hour to the next one set. Each jump goes forward and
// starts the tests again, as it may land in another day or month. For `30 9 * * 1` from 0, a
// Thursday, m moves by days to 5760 (Monday), then to 6300 (9:00), and 6330 is returned.
std::optional<std::int64_t> Schedule::first_local(std::int64_t from, std::int64_t limit) const {
  std::int64_t m = from;
  while (m <= limit) {
    const std::int64_t days = floor_div(m, minutes_per_day);
    const std::int64_t of_day = m - days * minutes_per_day;
    const time::Civil c = time::civil_from_days(days);
    if (!((months_ >> c.month) & 1u)) {
      // The first day of the next month.
      const std::int64_t year = c.month == 12 ? c.year + 1 : c.year;
      const std::int64_t month = c.month == 12 ? 1 : c.month + 1;
      m = time::days_from_civil(year, month, 1) * minutes_per_day;
      continue;
    }
    if (!day(days)) {
      m = (days + 1) * minutes_per_day;
      continue;
    }
    const int hour = static_cast<int>(of_day / 60);
    const int minute = static_cast<int>(of_day % 60);
    if (!((hours_ >> hour) & 1u)) {
      const int h = first_bit(hours_, hour + 1);
      m = h < 0 ? (days + 1) * minutes_per_day : days * minutes_per_day + h * 60;
      continue;
    }
    const int mi = first_bit(minutes_, minute);
    if (mi < 0) {
      // From hour 23 this is the next midnight, so month and day have to be tested again.
      m = days * minutes_per_day + (hour + 1) * 60;
      continue;
    }
    return days * minutes_per_day + hour * 60 + mi;
  }
  return std::nullopt;
}

// Candidates are found in local minutes but compared as instants, because local time can jump or
// repeat. The minute `after` lies in is tried too, and the comparison at the end of the loop sorts
// it out.
std::optional<std::int64_t> Schedule::next(std::int64_t after, const date::time_zone& zone) const {
  using std::chrono::seconds;
  if (after < earliest || after > latest) return std::nullopt;
  const auto local = zone.to_local(date::sys_seconds(seconds(after)));
  const std::int64_t start = floor_div(local.time_since_epoch().count(), 60);
  const std::int64_t limit = start + std::int64_t{search_years} * 366 * minutes_per_day;
  std::int64_t from = start;
  while (true) {
    const std::optional<std::int64_t> found = first_local(from, limit);
    if (!found) return std::nullopt;
    const date::local_seconds at{seconds(*found * 60)};
    const date::local_info info = zone.get_info(at);
    std::int64_t instant = 0;
    if (info.result == date::local_info::nonexistent) {
      // The gap's end, then up to a whole local minute.
      instant = info.first.end.time_since_epoch().count();
      const std::int64_t local_end = instant + info.second.offset.count();
      const std::int64_t past = local_end - floor_div(local_end, 60) * 60;
      // A gap that ends 20 seconds past a local minute adds 40 here.
      if (past != 0) instant += 60 - past;
    } else {
      // Unique, or the first of the two passes of a repeated time.
      instant = at.time_since_epoch().count() - info.first.offset.count();
    }
    // During the second pass of a repeated hour, its local times still resolve to the first pass,
    // which lies before `after`. They are refused here, so the schedule doesn't run twice.
    if (instant > after) return instant;
    from = *found + 1;
  }
}

std::optional<std::int64_t> Schedule::next(std::int64_t after) const {
  if (after < earliest || after > latest) return std::nullopt;
  // UTC has no gaps or repeats, so starting at the next whole minute is enough to be strictly
  // later: 120 and 150 both start at minute 3, which is second 180.
  const std::int64_t start = floor_div(after, 60) + 1;
  const std::optional<std::int64_t> found =
      first_local(start, start + std::int64_t{search_years} * 366 * minutes_per_day);
  if (!found) return std::nullopt;
  return *found * 60;
}

std::optional<std::int64_t> Kept::next(std::int64_t after) {
  // With both bounds at 0 no instant passes this test, so a new or cleared object goes on to
  // search.
  if (from_ <= after && after < at_) return at_;
  auto found = zone_ ? schedule_.next(after, *zone_) : schedule_.next(after);
  // A later start reaches further by as much as it starts later, less what
  // the zone's offsets may differ by (a day at most, kept well clear of):
  // within this span its search still reaches the time found.
  constexpr std::int64_t reach = (std::int64_t{search_years} * 366 - 3) * minutes_per_day * 60;
  // The test against `latest` keeps the answers equal to a plain search: a later kept time would
  // also be given for instants that `Schedule::next` refuses.
  if (found && *found - after <= reach && *found <= latest) {
    from_ = after;
    at_ = *found;
  } else {
    from_ = 0;
    at_ = 0;
  }
  return found;
}

// The zone belongs to the library's own database, so callers must not free it.
const date::time_zone* zone(std::string_view name) {
  if (name.empty() || name.size() > 64) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    // The library's way of saying there is no such zone.
    return nullptr;
  }
}

}  // namespace velmo_core::cron
