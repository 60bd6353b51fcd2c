// The standard library: size, the string tests, matches, the conversions and
// the timestamp and duration accessors. Each overload checks its argument
// kinds itself and answers "no such overload" for any other.

#include <re2/re2.h>

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "velmo_core/cel/eval.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::cel::detail {

// The message lists the kinds actually received, comma-separated, so a caller sees which argument
// did not fit. With no arguments the parentheses stay empty.
Value no_overload(std::string_view fn, std::span<const Value> args) {
  std::string kinds;
  for (const auto& a : args) {
    if (!kinds.empty()) kinds += ", ";
    kinds += type_name(a.kind());
  }
  return Value::error(fmt::format("no such overload: {}({})", fn, kinds));
}

// `what` is the subject of the sentence: "the double" gives "the double is out of range".
Value range_error(std::string_view what) {
  return Value::error(fmt::format("{} is out of range", what));
}

// The size cap is tested before any cost is charged. The cost is one unit per 16 bytes plus one,
// so 40 bytes cost 3 and an empty string still costs 1.
Value make_string(Frame& f, std::string s) {
  if (s.size() > f.limits->max_string) return f.over_string(Kind::string);
  if (!f.charge(s.size() / 16 + 1)) return f.stopped_error();
  return Value::string(s);
}

// Bytes share the strings' cap, max_string, and their rate; only the kind passed on differs.
Value make_bytes(Frame& f, std::string s) {
  if (s.size() > f.limits->max_string) return f.over_string(Kind::bytes);
  if (!f.charge(s.size() / 16 + 1)) return f.stopped_error();
  return Value::bytes(s);
}

// Costs one unit per item plus one, so three items cost 4. Only the outer items count here, not
// what nested lists hold.
Value make_list(Frame& f, std::vector<Value> items) {
  if (items.size() > f.limits->max_list) return f.over_list();
  if (!f.charge(items.size() + 1)) return f.stopped_error();
  return Value::list(std::move(items));
}

namespace {

using Args = std::span<const Value>;

// Expands to a return statement that reads a local named `a`, so it works only in functions whose
// argument span has that name. It also ends a `default:` branch.
#define OVERLOAD(name) return no_overload(name, a)

// Strings count code points and bytes count bytes, so "é" as one code point has size 1, but
// bytes("é") has size 2. A map counts entries, not keys and values separately.
Value size(Frame&, Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::string:
      return Value::int_(static_cast<std::int64_t>(x.code_points()));
    case Kind::bytes:
      return Value::int_(static_cast<std::int64_t>(x.as_string().size()));
    case Kind::list:
      return Value::int_(static_cast<std::int64_t>(x.as_list().size()));
    case Kind::map:
      return Value::int_(static_cast<std::int64_t>(x.as_map().entries.size()));
    default:
      OVERLOAD("size");
  }
}

// Reads two operands without checking the count; the table's limit of exactly two for its callers
// guarantees them.
bool two_strings(Args a) {
  return a[0].is(Kind::string) && a[1].is(Kind::string);
}

// The search compares bytes exactly, with no case folding. An empty second string is found at
// position 0, so the answer is true.
Value contains(Frame&, Args a) {
  if (!two_strings(a)) OVERLOAD("contains");
  return Value::boolean(a[0].as_string().find(a[1].as_string()) != std::string_view::npos);
}

Value starts_with(Frame&, Args a) {
  if (!two_strings(a)) OVERLOAD("startsWith");
  return Value::boolean(a[0].as_string().starts_with(a[1].as_string()));
}

Value ends_with(Frame&, Args a) {
  if (!two_strings(a)) OVERLOAD("endsWith");
  return Value::boolean(a[0].as_string().ends_with(a[1].as_string()));
}

Value matches(Frame&, Args a) {
  if (!two_strings(a)) OVERLOAD("matches");
  auto pattern = a[1].as_string();
  // The pattern is compiled on each call. Quiet stops RE2 from logging a bad pattern, which comes
  // back as an error value instead. Pointer and length are passed because the views need not end
  // in a null byte.
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re.ok()) return Value::error(fmt::format("invalid regular expression: {}", re.error()));
  auto s = a[0].as_string();
  // PartialMatch looks anywhere in the text: "b" matches "abc", and a pattern must use ^ and $ to
  // cover the whole.
  return Value::boolean(RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re));
}

// Decimal digits with an optional sign, the whole text.
bool parse_int(std::string_view s, std::int64_t& out) {
  // from_chars does not accept a leading plus, so it is removed here.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // Both tests are needed: `ec` catches overflow such as 9223372036854775808, and the end pointer
  // catches trailing text such as "12x".
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_uint(std::string_view s, std::uint64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // A minus is refused outright, even in "-0".
  if (s.empty() || s[0] == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_double(std::string_view s, double& out) {
  // strtod skips leading white space, so it has to be refused beforehand.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  // strtod needs a terminating null, which a string_view does not promise; hence the copy.
  std::string copy(s);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed, so "1.5x" fails. Overflow is not an error here: "1e999"
  // becomes infinity.
  return end == copy.c_str() + copy.size();
}

Value to_int(Frame&, Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::int_:
      return x;
    case Kind::uint:
      // Tested before the cast, since the upper half of the uint range has no int counterpart.
      if (x.as_uint() > static_cast<std::uint64_t>(INT64_MAX)) return range_error("the uint");
      return Value::int_(static_cast<std::int64_t>(x.as_uint()));
    case Kind::double_: {
      // The condition below is written as a negation so that NaN, which fails both comparisons,
      // lands in the error. Values in range lose their fraction toward zero: 2.9 gives 2 and -2.9
      // gives -2.
      double d = x.as_double();
      // Both ends excluded: -2^63 as a double may stand for a smaller value.
      if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0))
        return range_error("the double");
      return Value::int_(static_cast<std::int64_t>(d));
    }
    case Kind::string: {
      std::int64_t v = 0;
      if (!parse_int(x.as_string(), v))
        return Value::error(fmt::format("cannot convert {} to int", debug(x)));
      return Value::int_(v);
    }
    case Kind::timestamp:
      // Drops the nanoseconds. As they count forward from the second, this rounds down: half a
      // second before 1970 gives -1.
      return Value::int_(x.as_instant().seconds);
    default:
      OVERLOAD("int");
  }
}

Value to_uint(Frame&, Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::uint:
      return x;
    case Kind::int_:
      if (x.as_int() < 0) return range_error("the int");
      return Value::uint(static_cast<std::uint64_t>(x.as_int()));
    case Kind::double_: {
      double d = x.as_double();
      // The upper bound is 2^64, excluded. -0.5 is refused although it would truncate to 0, and
      // NaN fails the comparison as well.
      if (!(d >= 0 && d < 18446744073709551616.0)) return range_error("the double");
      return Value::uint(static_cast<std::uint64_t>(d));
    }
    case Kind::string: {
      std::uint64_t v = 0;
      if (!parse_uint(x.as_string(), v))
        return Value::error(fmt::format("cannot convert {} to uint", debug(x)));
      return Value::uint(v);
    }
    default:
      OVERLOAD("uint");
  }
}

Value to_double(Frame&, Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::double_:
      return x;
    case Kind::int_:
      // Integers beyond 2^53 may be rounded to the nearest double: 9007199254740993 becomes
      // 9007199254740992.
      return Value::double_(static_cast<double>(x.as_int()));
    case Kind::uint:
      return Value::double_(static_cast<double>(x.as_uint()));
    case Kind::string: {
      double d = 0;
      if (!parse_double(x.as_string(), d))
        return Value::error(fmt::format("cannot convert {} to double", debug(x)));
      return Value::double_(d);
    }
    default:
      OVERLOAD("double");
  }
}

// Only the bytes case goes through make_string, which applies the string cap and the charge; a
// string comes back as it is. Lists and maps have no text form here.
Value to_string(Frame& f, Args a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::string:
      return x;
    case Kind::int_:
      return Value::string(std::to_string(x.as_int()));
    case Kind::uint:
      return Value::string(std::to_string(x.as_uint()));
    case Kind::double_:
      return Value::string(format_double(x.as_double()));
    case Kind::boolean:
      return Value::string(x.as_bool() ? "true" : "false");
    case Kind::bytes:
      // Bytes may hold any sequence, so the encoding is checked before they become a string.
      if (!text::valid_utf8(x.as_string()))
        return Value::error("the bytes are not valid UTF-8 text");
      return make_string(f, std::string(x.as_string()));
    case Kind::timestamp:
      return Value::string(format_timestamp(x.as_instant()));
    case Kind::duration:
      return Value::string(format_duration(x.as_instant()));
    case Kind::type:
      return Value::string(std::string(type_name(x.as_type())));
    default:
      OVERLOAD("string");
  }
}

Value to_bytes(Frame&, Args a) {
  const Value& x = a[0];
  if (x.is(Kind::bytes)) return x;
  // Takes over the string's bytes unchanged, so no encoding check is needed in this direction.
  if (x.is(Kind::string)) return Value::bytes(x.as_string());
  OVERLOAD("bytes");
}

// Accepts a fixed set of spellings; others, such as "tRUE" or "yes", are conversion errors. A kind
// other than bool or string is a missing overload instead.
Value to_bool(Frame&, Args a) {
  const Value& x = a[0];
  if (x.is(Kind::boolean)) return x;
  if (x.is(Kind::string)) {
    auto s = x.as_string();
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True")
      return Value::boolean(true);
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
      return Value::boolean(false);
    return Value::error(fmt::format("cannot convert {} to bool", debug(x)));
  }
  OVERLOAD("bool");
}

// Hands the value back with its kind unchanged, so type(dyn(x)) equals type(x).
Value dyn(Frame&, Args a) {
  return a[0];
}

// Reports the kind alone: a list of ints and a list of strings give the same type value.
Value type_of(Frame&, Args a) {
  return Value::type(a[0].kind());
}

// Text goes through parse_duration, whose message is passed on unchanged. There is no int form,
// unlike timestamp(), because a bare number has no unit here.
Value to_duration(Frame&, Args a) {
  const Value& x = a[0];
  if (x.is(Kind::duration)) return x;
  if (x.is(Kind::string)) {
    auto d = parse_duration(x.as_string());
    if (!d.ok()) return Value::error(d.error());
    return Value::duration(*d);
  }
  OVERLOAD("duration");
}

Value to_timestamp(Frame&, Args a) {
  const Value& x = a[0];
  if (x.is(Kind::timestamp)) return x;
  if (x.is(Kind::string)) {
    auto t = parse_timestamp(x.as_string());
    if (!t.ok()) return Value::error(t.error());
    return Value::timestamp(*t);
  }
  if (x.is(Kind::int_)) {
    // An int is whole seconds since 1970. The range must be checked here because this path does
    // not go through parse_timestamp.
    if (!valid_timestamp(x.as_int())) return range_error("the timestamp");
    return Value::timestamp({x.as_int(), 0});
  }
  OVERLOAD("timestamp");
}

// Taking the name as a template argument makes each accessor a plain function that fits the
// Builtin pointer, yet still knows its name. timestamp_part and duration_part select the part by
// comparing that text.
template <const char* Name>
Value time_part(Frame&, Args a) {
  const Value& x = a[0];
  const Value* zone = a.size() > 1 ? &a[1] : nullptr;
  // A zone must be a string and goes only with a timestamp; a duration with a zone falls through
  // to the last line.
  if (zone && !zone->is(Kind::string)) OVERLOAD(Name);
  if (x.is(Kind::timestamp)) return timestamp_part(Name, x.as_instant(), zone);
  if (x.is(Kind::duration) && !zone) return duration_part(Name, x.as_instant());
  OVERLOAD(Name);
}

// These are named arrays because a string literal cannot be a template argument. Their text must
// match the comparisons in timestamp_part and duration_part exactly.
constexpr char get_full_year[] = "getFullYear";
constexpr char get_month[] = "getMonth";
constexpr char get_date[] = "getDate";
constexpr char get_day_of_month[] = "getDayOfMonth";
constexpr char get_day_of_week[] = "getDayOfWeek";
constexpr char get_day_of_year[] = "getDayOfYear";
constexpr char get_hours[] = "getHours";
constexpr char get_minutes[] = "getMinutes";
constexpr char get_seconds[] = "getSeconds";
constexpr char get_milliseconds[] = "getMilliseconds";

// One overload. `method` keeps x.size() apart from size(x), and both ends of the count range are
// inclusive.
struct Entry {
  std::string_view name;
  bool method;
  std::size_t min, max;  // operand counts, a method's target included
  Builtin fn;
};

// A method's target arrives as a[0], so one function serves both forms of `size` and `matches`.
// The accessors allow 1 to 2 operands, the second being the zone. No name and method pair repeats,
// so the order of rows does not matter.
constexpr Entry entries[] = {
    {"size", false, 1, 1, size},
    {"size", true, 1, 1, size},
    {"contains", true, 2, 2, contains},
    {"startsWith", true, 2, 2, starts_with},
    {"endsWith", true, 2, 2, ends_with},
    {"matches", true, 2, 2, matches},
    {"matches", false, 2, 2, matches},
    {"int", false, 1, 1, to_int},
    {"uint", false, 1, 1, to_uint},
    {"double", false, 1, 1, to_double},
    {"string", false, 1, 1, to_string},
    {"bytes", false, 1, 1, to_bytes},
    {"bool", false, 1, 1, to_bool},
    {"dyn", false, 1, 1, dyn},
    {"type", false, 1, 1, type_of},
    {"duration", false, 1, 1, to_duration},
    {"timestamp", false, 1, 1, to_timestamp},
    {"getFullYear", true, 1, 2, time_part<get_full_year>},
    {"getMonth", true, 1, 2, time_part<get_month>},
    {"getDate", true, 1, 2, time_part<get_date>},
    {"getDayOfMonth", true, 1, 2, time_part<get_day_of_month>},
    {"getDayOfWeek", true, 1, 2, time_part<get_day_of_week>},
    {"getDayOfYear", true, 1, 2, time_part<get_day_of_year>},
    {"getHours", true, 1, 2, time_part<get_hours>},
    {"getMinutes", true, 1, 2, time_part<get_minutes>},
    {"getSeconds", true, 1, 2, time_part<get_seconds>},
    {"getMilliseconds", true, 1, 2, time_part<get_milliseconds>},
};

}  // namespace

// The table is searched before the strings extension, so a standard overload wins over one there
// with the same name and count. A known name with an unsuitable count also goes on to the
// extension, and the result may be null.
Builtin find_builtin(std::string_view name, bool method, std::size_t argc) {
  for (const auto& e : entries)
    if (e.name == name && e.method == method && argc >= e.min && argc <= e.max) return e.fn;
  return find_string_function(name, method, argc);
}

bool builtin_name(std::string_view name, bool method) {
  for (const auto& e : entries)
    if (e.name == name && e.method == method) return true;
  // The extension can only be asked about one operand count at a time, so counts 0 to 4 are tried.
  // An overload there that takes only five or more operands would need this bound raised.
  for (std::size_t n = 0; n <= 4; ++n)
    if (find_string_function(name, method, n)) return true;
  return false;
}

}  // namespace velmo_core::cel::detail
