/*
 * Converts one sheet cell into the JSON value of a field of a given type. value_for trims the
 * cell's text and switches on the field's kind, calling number, date, moment or boolean to parse
 * it; when the reader gives none, value_for words the refusal. A boolean or number cell skips text
 * parsing where the field can take it directly. The readers keep no state and share
 * detail::trimmed, so they can also be called alone.
 */
#include "velmo_core/sheets/values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::sheets {

namespace {

constexpr std::string_view currencies[] = {"$", "\xC2\xA3", "\xE2\x82\xAC", "\xC2\xA5"};

// Removes one sign per call and reports whether it did, so the caller loops until it returns
// false.
bool strip_prefix_any(std::string_view& s) {
  for (std::string_view c : currencies) {
    if (s.starts_with(c)) {
      s.remove_prefix(c.size());
      return true;
    }
  }
  return false;
}

bool strip_suffix_any(std::string_view& s) {
  for (std::string_view c : currencies) {
    if (s.ends_with(c)) {
      s.remove_suffix(c.size());
      return true;
    }
  }
  // The percent sign is dropped without scaling: "12%" reads as 12, not 0.12.
  if (s.ends_with('%')) {
    s.remove_suffix(1);
    return true;
  }
  return false;
}

bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// [+-] digits [. digits] [(e|E) [+-] digits], with a digit somewhere before
// the exponent; read without the locale.
std::optional<double> decimal(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no leading "+"; it is put back on the
  // result at the end.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t mantissa = i;
  std::size_t int_digits = 0, frac_digits = 0, leading_zeros = 0;
  bool nonzero = false;
  for (; i < s.size() && ascii_digit(s[i]); ++i) {
    ++int_digits;
    if (s[i] != '0') nonzero = true;
    // Counts zeros ahead of the first nonzero digit; the out-of-range branch needs them to judge
    // the size of the number.
    if (!nonzero) ++leading_zeros;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && ascii_digit(s[i]); ++i) {
      ++frac_digits;
      if (s[i] != '0') nonzero = true;
    }
  }
  // Refuses "." and "-" alone, while "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) minus = s[i++] == '-';
    const std::size_t start = i;
    for (; i < s.size() && ascii_digit(s[i]); ++i) {
      // Stops growing once it reaches 100000, so a long run of exponent digits can't overflow; the
      // digits are still consumed.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == start) return std::nullopt;
    if (minus) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  (void)mantissa_end;
  const std::string_view body = s.substr(mantissa);
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large is none; too small is zero, as the usual readers give.
    const long long magnitude = static_cast<long long>(int_digits - leading_zeros) + exponent;
    // from_chars reports overflow and underflow with the same error, so the size is estimated from
    // the digits before the point plus the exponent. "1e-400" gives 1 - 400 = -399, hence zero;
    // "1e400" gives 401, hence none.
    if (!nonzero || magnitude <= 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Digits after at most one "+", read into a number; none when empty or huge.
std::optional<std::uint64_t> unsigned_part(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (!ascii_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The first option whose value or label matches wins, ignoring ASCII case. The pointer leads into
// choice.options, so it is valid only while the choice is.
const model::ChoiceOption* option_for(const model::FieldType::Choice& choice, std::string_view t) {
  for (const model::ChoiceOption& o : choice.options) {
    if (text::ascii_iequal(o.value, t) || (o.label && text::ascii_iequal(*o.label, t))) return &o;
  }
  return nullptr;
}

std::string option_values(const model::FieldType::Choice& choice) {
  std::string out;
  for (const model::ChoiceOption& o : choice.options) {
    if (!out.empty()) out += ", ";
    out += o.value;
  }
  return out;
}

}  // namespace

namespace detail {

bool space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return text::white_space(c);
}

std::string_view trimmed(std::string_view s) {
  // From both ends inward, so a long text costs only its white space.
  std::size_t start = 0;
  while (start < s.size()) {
    const auto b = static_cast<unsigned char>(s[start]);
    if (b < 0x80) {
      if (!space(b)) break;
      ++start;
      continue;
    }
    std::size_t next = start;
    // next_code_point moves next past the sequence; start follows only when that sequence was
    // white space.
    if (!space(text::next_code_point(s, next))) break;
    start = next;
  }
  std::size_t end = s.size();
  while (end > start) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!space(b)) break;
      --end;
      continue;
    }
    // The lead byte of the last sequence; an ill-formed one is no space.
    std::size_t lead = end - 1;
    // Steps back over continuation bytes (10xxxxxx), at most three, since a UTF-8 sequence is no
    // longer than four bytes. For the no-break space C2 A0 it goes from A0 to C2.
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    std::size_t next = lead;
    const char32_t c = text::next_code_point(s, next);
    // If decoding from lead doesn't stop exactly at end, the bytes aren't one whole sequence, and
    // trimming stops there.
    if (next != end || !space(c)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

}  // namespace detail

// Strips currency and percent signs from the ends, drops grouping characters, settles which
// separator is the decimal point, then leaves the strict syntax check to decimal.
std::optional<double> number(std::string_view text) {
  std::string_view s = detail::trimmed(text);
  while (strip_prefix_any(s)) {
  }
  while (strip_suffix_any(s)) {
  }
  std::string kept;
  kept.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Apostrophes and inner white space count as grouping, so "1'234" and "1 234" both become
      // "1234".
      if (b != '\'' && !detail::space(b)) kept.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = text::next_code_point(s, i);
    if (!text::white_space(c)) kept.append(s.substr(start, i - start));
  }
  const std::size_t last_dot = kept.rfind('.');
  const std::size_t last_comma = kept.rfind(',');
  if (last_comma != std::string::npos) {
    // With both separators present, the later one is the decimal point: "1.234,5" and "1,234.5"
    // both give 1234.5. Several commas after the last dot turn into several points, which decimal
    // refuses.
    if (last_dot != std::string::npos && last_comma > last_dot) {
      std::erase(kept, '.');
      for (char& c : kept) {
        if (c == ',') c = '.';
      }
    } else if (last_dot != std::string::npos) {
      std::erase(kept, ',');
    } else if (kept.find(',') == last_comma && kept.size() - last_comma - 1 != 3) {
      kept[last_comma] = '.';
    } else {
      std::erase(kept, ',');
    }
  }
  return decimal(kept);
}

std::optional<std::string> date(std::string_view text) {
  const std::string_view t = detail::trimmed(text);
  if (time::parse_days(t)) return std::string(t);
  std::string_view parts[3];
  std::size_t n = 0, start = 0;
  // Runs one step past the end so that the last part is closed like the others; a fourth part
  // means it is no date. "8/11/2026" splits into 8, 11 and 2026, giving "2026-11-08".
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '/' || t[i] == '.' || t[i] == '-') {
      if (n == 3) return std::nullopt;
      parts[n++] = t.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != 3) return std::nullopt;
  const auto day = unsigned_part(parts[0]);
  const auto month = unsigned_part(parts[1]);
  auto year = unsigned_part(parts[2]);
  if (!day || !month || !year) return std::nullopt;
  // Years below 100 fall in this century: 26 becomes 2026 and 99 becomes 2099.
  if (*year < 100) *year += 2000;
  // These bounds keep the formatted text at exactly ten characters, which the buffer and the view
  // below rely on.
  if (*year > 9999 || *month > 99 || *day > 99) return std::nullopt;
  char buffer[11];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", static_cast<unsigned>(*year),
                static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::string_view out(buffer, 10);
  // The rearranged date must pass the same check as one typed in ISO form.
  if (!time::parse_days(out)) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> moment(std::string_view text) {
  const std::string_view t = detail::trimmed(text);
  if (auto utc = time::normalize_datetime(t)) return utc;
  const std::size_t cut = t.find_first_of("T ");
  if (cut == std::string_view::npos) return std::nullopt;
  const auto day = date(t.substr(0, cut));
  if (!day) return std::nullopt;
  std::string clock(t.substr(cut + 1));
  // A clock of five characters, such as "09:30", lacks seconds. With the Z added below,
  // "08/11/2026 09:30" becomes "2026-11-08T09:30:00Z": a time without a zone is taken as UTC.
  if (clock.size() == 5) clock += ":00";
  return time::normalize_datetime(fmt::format("{}T{}Z", *day, clock));
}

std::optional<bool> boolean(std::string_view text) {
  const std::string_view trimmed = detail::trimmed(text);
  // No word, in any case, is longer than this.
  if (trimmed.size() > 16) return std::nullopt;
  bool ascii = true;
  for (char c : trimmed) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string t;
  // ASCII text is lowered in place; other text needs text::lower.
  if (ascii) {
    t.assign(trimmed);
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    t = text::lower(trimmed);
  }
  for (std::string_view yes : {"1", "x", "y", "yes", "oui", "true", "vrai", "\xE2\x9C\x93"}) {
    if (t == yes) return true;
  }
  for (std::string_view no : {"0", "n", "no", "non", "false", "faux"}) {
    if (t == no) return false;
  }
  return std::nullopt;
}

std::optional<Result<json::Value, std::string>> value_for(const model::FieldType& type,
                                                          const Cell& cell) {
  using Out = Result<json::Value, std::string>;
  if (cell.empty()) return std::nullopt;
  const std::string* s = cell.string();
  if (s && detail::trimmed(*s).empty()) return std::nullopt;
  // Kept in a named local because t may view it; a temporary would leave t dangling for the rest
  // of the function.
  const std::string formatted = s ? std::string() : cell.text();
  const std::string_view t =
      detail::trimmed(s ? std::string_view(*s) : std::string_view(formatted));
  const auto q = [&] { return text::quoted(t); };

  switch (type.kind()) {
    case model::FieldType::Kind::text:
    case model::FieldType::Kind::relation:
      return Out(json::Value(std::string(t)));
    case model::FieldType::Kind::number: {
      // A number cell is used as it stands; other cells go through their text, so a boolean cell
      // ends as "true" or "false" and is refused.
      std::optional<double> x = cell.number() ? std::optional<double>(*cell.number()) : number(t);
      if (!x) return Out(err(fmt::format("{} is not a number", q())));
      if (type.as<model::FieldType::Number>()->integer) {
        if (*x != std::trunc(*x)) return Out(err(fmt::format("{} is not a whole number", q())));
        // As a double this constant rounds to 2^63, one more than the largest 64-bit integer.
        // Casting a value that large is undefined, so values at or beyond either bound are
        // clamped: 1e300 gives the maximum.
        constexpr double top = 9223372036854775807.0;
        const std::int64_t n = *x >= top    ? std::numeric_limits<std::int64_t>::max()
                               : *x <= -top ? std::numeric_limits<std::int64_t>::min()
                                            : static_cast<std::int64_t>(*x);
        return Out(json::Value(n));
      }
      return Out(json::Value(*x));
    }
    case model::FieldType::Kind::date:
      if (auto d = date(t)) return Out(json::Value(*d));
      return Out(err(fmt::format("{} is not a date: 2026-11-08, or 08/11/2026", q())));
    case model::FieldType::Kind::datetime:
      if (auto m = moment(t)) return Out(json::Value(*m));
      // A date without a time means midnight UTC: "08/11/2026" gives "2026-11-08T00:00:00Z".
      if (auto d = date(t)) return Out(json::Value(fmt::format("{}T00:00:00Z", *d)));
      return Out(err(fmt::format("{} is not a date and time: 2026-11-08T09:30:00Z", q())));
    case model::FieldType::Kind::choice: {
      const auto& choice = *type.as<model::FieldType::Choice>();
      if (!choice.multiple) {
        // What is returned is the option's value, even when the cell held its label.
        if (const auto* o = option_for(choice, t)) return Out(json::Value(o->value));
        return Out(
            err(fmt::format("{} is not one of the options: {}", q(), option_values(choice))));
      }
      json::Value list = json::Value::array();
      std::size_t start = 0;
      // Splits on commas and semicolons, with one step past the end for the last part. Empty parts
      // are skipped, so "a;,b" yields two entries and a cell of separators alone yields an empty
      // list. One unknown part refuses the whole cell.
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i < t.size() && t[i] != ',' && t[i] != ';') continue;
        const std::string_view part = detail::trimmed(t.substr(start, i - start));
        start = i + 1;
        if (part.empty()) continue;
        const auto* o = option_for(choice, part);
        if (!o) {
          return Out(err(fmt::format("{} is not one of the options: {}", text::quoted(part),
                                     option_values(choice))));
        }
        list.push_back(o->value);
      }
      return Out(std::move(list));
    }
    case model::FieldType::Kind::checkbox:
      if (const bool* b = cell.boolean()) return Out(json::Value(*b));
      // Any nonzero number cell is true, so a numeric 2 is accepted here although the text "2" is
      // refused by boolean.
      if (const double* x = cell.number()) return Out(json::Value(*x != 0));
      if (auto b = boolean(t)) return Out(json::Value(*b));
      return Out(err(fmt::format("{} is not yes or no", q())));
    case model::FieldType::Kind::file:
    case model::FieldType::Kind::signature:
      return Out(err(std::string("files aren't imported from a sheet")));
  }
  // Reached only if kind() holds a value without a case above, as each case returns.
  return Out(err(std::string("files aren't imported from a sheet")));
}

}  // namespace velmo_core::sheets
