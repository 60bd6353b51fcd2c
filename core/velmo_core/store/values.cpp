/*
 * Converts field values and record ids between JSON and SQL, and writes SQL values out as literal
 * text. to_sql checks a JSON value against its field type and picks the stored form, and from_sql
 * undoes that choice, so a change to one usually needs the matching change in the other. A value
 * that does not fit comes back as a message saying why, not as an exception. literal and
 * inline_values serve statements whose values stand in the text instead of being bound. The
 * functions share no mutable state and can be called in any order.
 */
#include "velmo_core/store/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "velmo_core/broken.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::store::values {

namespace {

using model::FieldType;
using Fail = std::string;

// Counted in bytes, unlike a field's own max_length, which counts code points.
constexpr std::size_t max_text_bytes = 1048576;
// Doubles at or beyond this magnitude are no longer exact whole numbers for
// every neighbour, so an integer field refuses them rather than round.
constexpr double max_whole_double = 9e15;

// Names carry their article because they are set into sentences, as in "a number instead of a
// string".
std::string_view kind_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "a boolean";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return "a number";
    case json::Value::value_t::string:
      return "a string";
    case json::Value::value_t::array:
      return "a list";
    default:
      return "an object";
  }
}

Fail mismatch(std::string_view given, std::string_view expected) {
  return fmt::format("{} instead of {}", given, expected);
}

// The integer a JSON integer form holds, when it fits a signed 64-bit one.
std::optional<std::int64_t> exact_integer(const json::Value& v) {
  // Unsigned comes first because is_number_integer is also true for unsigned values, and those may
  // exceed the signed range: 9223372036854775808 is refused here, one less is accepted.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The byte cap is tested before the code points are counted, so the count never runs over an
// oversized string. A field without a format is treated as plain, which accepts all text.
Result<SqlValue, Fail> text_to_sql(const FieldType::Text& t, const json::Value& v) {
  if (!v.is_string()) return err(mismatch(kind_name(v), "a string"));
  const auto& s = v.get_ref<const std::string&>();
  // The 1 in the message is written by hand and has to follow max_text_bytes if that changes.
  if (s.size() > max_text_bytes)
    return err(fmt::format("more than {} MB of text, the most a field holds", 1));
  if (t.max_length && text::code_points(s) > *t.max_length)
    return err(fmt::format("more than {} characters", *t.max_length));
  VELMO_CHECK(check_format(t.format.value_or(model::TextFormat::plain), s));
  return SqlValue{s};
}

// Both bounds are inclusive, and they are tested before the whole-number rule, so 2.5 under a
// minimum of 3 is reported as too small even in an integer field.
Result<SqlValue, Fail> number_to_sql(const FieldType::Number& n, const json::Value& v) {
  if (!v.is_number()) return err(mismatch(kind_name(v), "a number"));
  double x = v.get<double>();
  if (n.min && x < *n.min)
    return err(fmt::format("{} is below the minimum, {}", json::plain_decimal(x),
                           json::plain_decimal(*n.min)));
  if (n.max && x > *n.max)
    return err(fmt::format("{} is above the maximum, {}", json::plain_decimal(x),
                           json::plain_decimal(*n.max)));
  // A field that is not integer stores a double even for a JSON 5, which keeps one storage type
  // per field.
  if (!n.integer) return SqlValue{x};
  if (auto i = exact_integer(v)) return SqlValue{*i};
  // Accepts whole numbers written as floats: 3.0 becomes 3, while 2.5 falls through to the error.
  // The magnitude bound also keeps the cast within 64 bits, where it would otherwise be undefined.
  if (std::fabs(x) < max_whole_double && std::trunc(x) == x)
    return SqlValue{static_cast<std::int64_t>(x)};
  return err(fmt::format("{} is not a whole number", json::plain_decimal(x)));
}

// Gathers the given values as pointers into `v`, then requires each to equal an option's value
// exactly. A multiple choice accepts an empty list and keeps order and duplicates.
Result<SqlValue, Fail> choice_to_sql(const FieldType::Choice& c, const json::Value& v) {
  std::string_view expected =
      c.multiple ? "a list of the options' values" : "one of the options' values";
  std::vector<const std::string*> candidates;
  if (v.is_string() && !c.multiple) {
    candidates.push_back(&v.get_ref<const std::string&>());
  } else if (v.is_array() && c.multiple) {
    for (const auto& e : v)
      if (!e.is_string()) return err(mismatch(kind_name(e), expected));
    for (const auto& e : v) candidates.push_back(&e.get_ref<const std::string&>());
  } else {
    // Also reached when the shape does not match the field: a lone string for a multiple choice,
    // or a list for a single one.
    return err(mismatch(kind_name(v), expected));
  }
  for (const auto* candidate : candidates) {
    bool found = false;
    for (const auto& o : c.options) found = found || o.value == *candidate;
    if (!found) {
      std::string all;
      for (const auto& o : c.options) {
        if (!all.empty()) all += ", ";
        all += o.value;
      }
      return err(fmt::format("{} is not one of the options: {}", text::quoted(*candidate), all));
    }
  }
  // A single choice has pushed exactly one candidate by now, so front() is valid. A multiple
  // choice is stored as JSON text, which from_sql parses back into a list.
  if (!c.multiple) return SqlValue{*candidates.front()};
  return SqlValue{json::dump(v)};
}

bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of an optionally signed run of ASCII digits within 64 bits.
std::optional<std::int64_t> signed_number(std::string_view s) {
  // Digits are gathered as an unsigned magnitude and the sign is applied at the end, because the
  // negative range reaches one further than the positive. "+7" and "007" both give 7; a sign alone
  // gives nothing.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (!ascii_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With magnitude
    // 1844674407370955161 a next digit of 5 still fits, while 6 lowers the quotient to
    // 1844674407370955160 and is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > most + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive signed counterpart to negate, so the
    // minimum is returned directly.
    return magnitude == most + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > most) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool text_id_char(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// Shortest round-trip digits of a finite double, in SQL's reading: always
// with a fraction or an exponent so that it stays a REAL.
std::string real_literal(double x) {
  double magnitude = std::fabs(x);
  char buf[64];
  // Very large and very small values take the exponent form; zero is excluded and becomes 0.0
  // below. These limits also keep the fixed form short enough for the 64-byte buffer, which the
  // largest doubles would overrun.
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // to_chars writes 1e+16 and 1.5e-07; SQL reads the plain 1e16 and 1.5e-7.
    auto e = s.find('e');
    // Splits at the `e`, drops a plus sign and leading zeros from the exponent, and joins the
    // parts again: 1.5e-07 gives mantissa 1.5 and exponent 7, hence 1.5e-7.
    std::string mantissa = s.substr(0, e);
    std::string_view exp(s);
    exp.remove_prefix(e + 1);
    bool negative = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Without a fraction SQL would read an integer, so 5 is written 5.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// These are light checks of shape, not proof that an address or number exists. An empty string
// passes as plain or multiline text and fails the other formats.
Result<void, std::string> check_format(model::TextFormat format, std::string_view s) {
  using model::TextFormat;
  switch (format) {
    case TextFormat::plain:
    case TextFormat::multiline:
      return {};
    case TextFormat::email: {
      auto at = s.find('@');
      bool ok = at != std::string_view::npos && at != 0 &&
                s.find('.', at + 1) != std::string_view::npos && !text::has_white_space(s);
      if (!ok) return err(fmt::format("{} is not {}", text::quoted(s), "an e-mail address"));
      return {};
    }
    case TextFormat::url: {
      bool ok =
          (s.starts_with("https://") || s.starts_with("http://")) && !text::has_white_space(s);
      if (!ok) return err(fmt::format("{} is not {}", text::quoted(s), "an http(s) address"));
      return {};
    }
    case TextFormat::phone: {
      // Requires at least one digit besides the allowed punctuation, so "+-()" alone is refused.
      bool digit = false, ok = true;
      for (char c : s) {
        if (ascii_digit(c))
          digit = true;
        else if (std::string_view(" +-.()/").find(c) == std::string_view::npos)
          ok = false;
      }
      if (!ok || !digit) return err(fmt::format("{} is not {}", text::quoted(s), "a phone number"));
      return {};
    }
  }
  return {};
}

// Null is stored as NULL for every type; whether a field may be left empty is not decided here.
Result<SqlValue, std::string> to_sql(const model::FieldType& type, const json::Value& v) {
  if (v.is_null()) return SqlValue{Null{}};
  return std::visit(
      [&](const auto& t) -> Result<SqlValue, Fail> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, FieldType::Text>) {
          return text_to_sql(t, v);
        } else if constexpr (std::is_same_v<T, FieldType::Number>) {
          return number_to_sql(t, v);
        } else if constexpr (std::is_same_v<T, FieldType::Date>) {
          if (!v.is_string()) return err(mismatch(kind_name(v), "a string"));
          const auto& s = v.get_ref<const std::string&>();
          if (!time::parse_days(s))
            return err(fmt::format("{} is not a date written YYYY-MM-DD", text::quoted(s)));
          return SqlValue{s};
        } else if constexpr (std::is_same_v<T, FieldType::Datetime>) {
          if (!v.is_string()) return err(mismatch(kind_name(v), "a string"));
          const auto& s = v.get_ref<const std::string&>();
          // Unlike a date, which is stored as given, a date and time is stored in its normalized
          // form, so the text read back can differ from the text sent.
          auto utc = time::normalize_datetime(s);
          if (!utc)
            return err(fmt::format("{} is not a date and time in RFC 3339: 2026-11-07T14:30:00Z",
                                   text::quoted(s)));
          return SqlValue{std::move(*utc)};
        } else if constexpr (std::is_same_v<T, FieldType::Choice>) {
          return choice_to_sql(t, v);
        } else if constexpr (std::is_same_v<T, FieldType::Checkbox>) {
          if (!v.is_boolean()) return err(mismatch(kind_name(v), "true or false"));
          return SqlValue{std::int64_t{v.get<bool>() ? 1 : 0}};
        } else if constexpr (std::is_same_v<T, FieldType::Relation>) {
          // An id keeps the form it came in, integer or string. A float such as 3.0 is refused,
          // and whether the linked record exists is not checked here.
          if (auto i = exact_integer(v)) return SqlValue{*i};
          if (v.is_string()) return SqlValue{v.get<std::string>()};
          return err(mismatch(kind_name(v), "the id of the linked record"));
        } else {  // file, signature: the attachment step has checked the references
          // This branch takes every type not named above, without any check, so a new field type
          // would land here unless it gets its own branch.
          return SqlValue{json::dump(v)};
        }
      },
      type.value);
}

// With integer ids both 12 and "12" become the integer 12; otherwise only a string is accepted and
// a number is refused. Kinds that neither branch handles fall through to the last error.
Result<SqlValue, std::string> id_to_sql(const json::Value& id, bool integer_ids) {
  if (integer_ids) {
    if (auto i = exact_integer(id)) return SqlValue{*i};
    // Reached only by numbers exact_integer turned down: floats, even 5.0, and unsigned values
    // beyond the signed range.
    if (id.is_number()) return err(fmt::format("the id {} is not a whole number", id.dump()));
    if (id.is_string()) {
      const auto& s = id.get_ref<const std::string&>();
      if (auto i = signed_number(s)) return SqlValue{*i};
      return err(fmt::format("the id {} is not a number", text::quoted(s)));
    }
  } else {
    if (id.is_string()) {
      const auto& s = id.get_ref<const std::string&>();
      // The length is in bytes, which equals characters here because text_id_char admits only
      // ASCII.
      bool ok = !s.empty() && s.size() <= 64;
      for (char c : s) ok = ok && text_id_char(c);
      if (ok) return SqlValue{s};
      return err(
          fmt::format("the id {} must be 1 to 64 letters, digits, `_` or `-`", text::quoted(s)));
    }
  }
  return err(fmt::format("an id is a string, not {}", kind_name(id)));
}

// Gives the default as JSON, the form to_sql takes. Types without a default yield nullopt, which
// is distinct from a JSON null.
std::optional<json::Value> default_value(const model::FieldType& type) {
  return std::visit(
      [&](const auto& t) -> std::optional<json::Value> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, FieldType::Text>) {
          if (t.default_value) return json::Value(*t.default_value);
        } else if constexpr (std::is_same_v<T, FieldType::Number>) {
          if (t.default_value) return json::Value(*t.default_value);
        } else if constexpr (std::is_same_v<T, FieldType::Date>) {
          // The word "today" is resolved at each call, so the date depends on when the default is
          // asked for.
          if (t.default_value)
            return json::Value(*t.default_value == "today" ? time::today() : *t.default_value);
        } else if constexpr (std::is_same_v<T, FieldType::Datetime>) {
          // Whatever default is set, the result is the current time; its own value is not read.
          if (t.default_value) return json::Value(time::utc_now());
        } else if constexpr (std::is_same_v<T, FieldType::Choice>) {
          if (t.default_value) return *t.default_value;
        } else if constexpr (std::is_same_v<T, FieldType::Checkbox>) {
          // A checkbox has a default in every case, so this branch never yields nullopt.
          return json::Value(t.default_value);
        }
        return std::nullopt;
      },
      type.value);
}

// The storage type leads and the field type only refines it. With a null `type`, integers, finite
// doubles and text come back as they are stored.
json::Value from_sql(const model::FieldType* type, const SqlValue& value) {
  using Kind = FieldType::Kind;
  return std::visit(
      [&](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          if (type) {
            // An integer found in a field that is not integer is returned as a double, so the
            // field yields one JSON number form.
            if (auto n = type->as<FieldType::Number>(); n && !n->integer)
              return json::Value(static_cast<double>(v));
            if (type->kind() == Kind::checkbox) return json::Value(v != 0);
          }
          return json::Value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no form for infinity or NaN.
          if (!std::isfinite(v)) return nullptr;
          return json::Value(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          bool json_text = false;
          if (type) {
            auto c = type->as<FieldType::Choice>();
            json_text =
                type->kind() == Kind::file || type->kind() == Kind::signature || (c && c->multiple);
          }
          if (json_text) {
            // Text that does not parse is returned as a plain string instead of failing the read.
            auto parsed = json::Value::parse(v, nullptr, /*allow_exceptions=*/false);
            if (!parsed.is_discarded()) return parsed;
          }
          return json::Value(v);
        } else {  // Null, Blob
          return nullptr;
        }
      },
      value);
}

std::string literal(const SqlValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // SQL has no literal for infinity or NaN, so both become NULL.
          return std::isfinite(v) ? real_literal(v) : "NULL";
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string out = "'";
          for (char c : v) {
            // Doubling a quote keeps it inside the literal: O'Neil becomes 'O''Neil'.
            if (c == '\'') out += '\'';
            out += c;
          }
          return out + "'";
        } else {
          static constexpr char hex[] = "0123456789abcdef";
          std::string out = "X'";
          for (auto b : v.bytes) {
            // High half first, two digits for every byte, so 15 is written 0f.
            out += hex[b >> 4];
            out += hex[b & 15];
          }
          return out + "'";
        }
      },
      value);
}

// Replaces each `?` by the next value in order: "a = ? AND b = ?" with 5 and "x" gives "a = 5 AND
// b = 'x'". Placeholders must be bare, since the digit of a `?1` would stay behind the value.
std::string inline_values(std::string_view sql, const std::vector<SqlValue>& values) {
  std::string out;
  out.reserve(sql.size());
  std::size_t next = 0;
  // A `?` inside a literal or comment would be rewritten all the same, so
  // templates must carry none there; finding one is a caller's bug.
  char quote = 0;
  bool line_comment = false, block_comment = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (line_comment) {
      line_comment = c != '\n';
    } else if (block_comment) {
      if (c == '*' && i + 1 < sql.size() && sql[i + 1] == '/') {
        block_comment = false;
        out += c;
        // Both characters of the closing mark are consumed together; otherwise its slash could
        // open a new comment when a `*` follows.
        c = sql[++i];
      }
    } else if (quote) {
      // A doubled quote needs no case of its own: the first closes the literal and the second
      // opens it again at once.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      line_comment = true;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      block_comment = true;
    }
    if (c == '?') {
      expect(!quote && !line_comment && !block_comment,
             "an inlined template's question marks are all placeholders");
      // Placeholders beyond the last value become NULL, and surplus values are ignored.
      out += next < values.size() ? literal(values[next]) : std::string("NULL");
      ++next;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace velmo_core::store::values
