/*
 * Decides from a number format whether a workbook number is a date, a duration or a plain number,
 * and builds the cell to match. A format id or a format code yields the kind; a date's serial is
 * then moved to the 1900 system and written as ISO text, while the other kinds stay numbers.
 */
#include "velmo_core/sheets/formats.hpp"

#include <cmath>
#include <limits>

#include "velmo_core/time.hpp"

namespace velmo_core::sheets::detail {

bool builtin_kind(std::uint32_t id, Shown& kind) {
  if ((id >= 14 && id <= 22) || id == 45 || id == 47 || (id >= 27 && id <= 36) ||
      (id >= 50 && id <= 58)) {
    kind = Shown::date;
    return true;
  }
  if (id == 46) {
    kind = Shown::duration;
    return true;
  }
  // `kind` is left untouched here, so a caller may read it only after a true result.
  return false;
}

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// [h], [hh], [mm], [ss] and the like: elapsed time.
bool elapsed(std::string_view inside) {
  if (inside.empty()) return false;
  const char first = lower(inside.front());
  if (first != 'h' && first != 'm' && first != 's') return false;
  for (char c : inside) {
    if (lower(c) != first) return false;
  }
  return true;
}

}  // namespace

Shown code_kind(std::string_view code) {
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    switch (c) {
      case '"': {
        const std::size_t end = code.find('"', i + 1);
        // An unclosed quote or bracket hides the rest of the code, so the letters seen so far
        // decide.
        if (end == std::string_view::npos) return date ? Shown::date : Shown::number;
        i = end;
        break;
      }
      case '[': {
        const std::size_t end = code.find(']', i + 1);
        if (end == std::string_view::npos) return date ? Shown::date : Shown::number;
        // Elapsed time wins at once, even after date letters: [h]:mm is a duration. Other brackets
        // are skipped whole, so the "d" in [Red]0.00 doesn't make a date.
        if (elapsed(code.substr(i + 1, end - i - 1))) return Shown::duration;
        i = end;
        break;
      }
      case '\\':
      case '_':
      case '*':
        // The next character is shown (or fills, or spaces) as it is.
        ++i;
        break;
      default: {
        const char l = lower(c);
        if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') date = true;
      }
    }
  }
  return date ? Shown::date : Shown::number;
}

std::string serial_text(double serial) {
  std::int64_t seconds = 0;
  if (!std::isnan(serial)) {
    // 25569 is the serial of 1970-01-01. For 45292.5 that leaves 19723.5 days, which is noon on
    // 2024-01-01. Rounding to the second absorbs the small errors of a fraction of a day.
    const double s = std::round((serial - 25569.0) * 86400.0);
    // This literal rounds to 2^63 as a double. Casting a value outside the integer's range is
    // undefined, so such values are clamped first; NaN keeps the 0 set above.
    constexpr double top = 9223372036854775807.0;
    if (s >= top) {
      seconds = std::numeric_limits<std::int64_t>::max();
    } else if (s <= -top) {
      seconds = std::numeric_limits<std::int64_t>::min();
    } else {
      seconds = static_cast<std::int64_t>(s);
    }
  }
  std::string text = time::format_utc(seconds);
  // The remainder of a negative number is negative in C++, so a day is added: -1 gives 86399, the
  // last second of the day before.
  const std::int64_t in_day = ((seconds % 86400) + 86400) % 86400;
  // The date is everything before the time: past the year 9999 it is
  // longer than ten characters.
  if (in_day == 0) text.resize(text.find('T'));
  return text;
}

double serial_1900(double serial, Epoch epoch) {
  // 1904-01-01 is the 1900 system's day 1462.
  return epoch == Epoch::y1904 ? serial + 1462.0 : serial;
}

Cell shown_cell(double value, Shown kind, Epoch epoch) {
  if (!std::isfinite(value)) return Cell();
  switch (kind) {
    case Shown::date:
      return Cell::Text(serial_text(serial_1900(value, epoch)));
    case Shown::duration:
    case Shown::number:
      break;
  }
  // A duration stays a count of days: 1.5 stands for 36 hours.
  return Cell::Number(value);
}

}  // namespace velmo_core::sheets::detail
