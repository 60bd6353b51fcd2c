// The strings extension: charAt, indexOf, lastIndexOf, lowerAscii,
// upperAscii, replace, split, substring, trim, join, format, strings.quote and
// reverse. Indices count code points; an all-ASCII text (the usual case)
// takes the byte offsets as they are.

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "velmo_core/cel/eval.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::cel::detail {

namespace {

using Args = std::span<const Value>;

// Byte offsets of each code point of a text, and of its end.
class Points {
 public:
  // Non-ASCII text is scanned twice, once to find that out and once to record where each code
  // point starts. Continuation bytes (10xxxxxx) are skipped, so "aé", three bytes long, gives the
  // offsets 0 and 1 and then the end, 3. For ASCII text `at_` stays empty, and the other methods
  // have to test `ascii_` before they touch it.
  explicit Points(std::string_view s) : s_(s) {
    ascii_ = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii_) {
      for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at_.push_back(i);
      at_.push_back(s.size());
    }
  }
  // The end offset is stored as one extra entry, hence the minus one. It also makes `byte(size())`
  // valid, which slices up to the end of the text depend on.
  std::size_t size() const { return ascii_ ? s_.size() : at_.size() - 1; }
  std::size_t byte(std::size_t cp) const { return ascii_ ? cp : at_[cp]; }
  // The code point index of a byte offset at a boundary.
  std::size_t point(std::size_t byte) const {
    if (ascii_) return byte;
    // A binary search over the ascending offsets. With the offsets 0, 1, 3 of "aé", byte 1 gives
    // point 1 and byte 3 gives point 2, the end.
    return static_cast<std::size_t>(std::lower_bound(at_.begin(), at_.end(), byte) - at_.begin());
  }
  // Takes code point indices with `from` <= `to` <= `size()`. The callers check their arguments
  // first, since nothing is checked here.
  std::string_view slice(std::size_t from, std::size_t to) const {
    return s_.substr(byte(from), byte(to) - byte(from));
  }

 private:
  // Only a view: the text must outlive this object and the slices taken from it.
  std::string_view s_;
  bool ascii_ = true;
  std::vector<std::size_t> at_;
};

// Reports the index as the caller gave it, in code points and with its sign, not a byte offset.
Value out_of_range(std::int64_t i) {
  return Value::error(fmt::format("index out of range: {}", i));
}

Value char_at(Frame&, Args a) {
  if (!a[0].is(Kind::string) || !a[1].is(Kind::int_)) return no_overload("charAt", a);
  Points p(a[0].as_string());
  std::int64_t i = a[1].as_int();
  // The negative test has to come first, because the cast would turn -1 into a huge unsigned
  // number. An index equal to the size passes and gives the empty string below.
  if (i < 0 || static_cast<std::uint64_t>(i) > p.size()) return out_of_range(i);
  auto n = static_cast<std::size_t>(i);
  if (n == p.size()) return Value::string("");
  return Value::string(p.slice(n, n + 1));
}

Value index_of(Frame&, Args a) {
  if (!a[0].is(Kind::string) || !a[1].is(Kind::string) || (a.size() > 2 && !a[2].is(Kind::int_)))
    return no_overload("indexOf", a);
  // The search itself runs on bytes; only the start and the result are converted. In "héllo" the
  // first "l" is at byte 3, which `point` turns into index 2.
  auto s = a[0].as_string(), sub = a[1].as_string();
  Points p(s);
  std::int64_t start = a.size() > 2 ? a[2].as_int() : 0;
  if (start < 0 || static_cast<std::uint64_t>(start) > p.size()) return out_of_range(start);
  // An empty `sub` is found at the start position itself, so the result is then `start`, even when
  // that is the end of the text.
  std::size_t at = s.find(sub, p.byte(static_cast<std::size_t>(start)));
  if (at == std::string_view::npos) return Value::int_(-1);
  return Value::int_(static_cast<std::int64_t>(p.point(at)));
}

Value last_index_of(Frame&, Args a) {
  if (!a[0].is(Kind::string) || !a[1].is(Kind::string) || (a.size() > 2 && !a[2].is(Kind::int_)))
    return no_overload("lastIndexOf", a);
  auto s = a[0].as_string(), sub = a[1].as_string();
  Points p(s);
  // Without a third argument the search starts from the end of the text, so an empty `sub` gives
  // the length in code points.
  std::int64_t start = a.size() > 2 ? a[2].as_int() : static_cast<std::int64_t>(p.size());
  if (start < 0 || static_cast<std::uint64_t>(start) > p.size()) return out_of_range(start);
  // The last occurrence that begins at or before `start`.
  std::size_t at = s.rfind(sub, p.byte(static_cast<std::size_t>(start)));
  if (at == std::string_view::npos) return Value::int_(-1);
  return Value::int_(static_cast<std::int64_t>(p.point(at)));
}

// The text with the ASCII letters from `from` to `from` + 25 moved by
// `shift`, written straight into the new value.
Value ascii_case(Frame& f, std::string_view s, char from, int shift) {
  // Changing case keeps the byte count, so the exact size is known before anything is written.
  // With `from` 'A' and a shift of 32, 'Q' (81) becomes 'q' (113). Bytes of multi-byte characters
  // fall outside the range whether `char` is signed or not, and are copied unchanged.
  return fill_string(f, Kind::string, s.size(), [&](char* out) {
    for (char c : s) *out++ = c >= from && c <= from + 25 ? static_cast<char>(c + shift) : c;
  });
}

Value lower_ascii(Frame& f, Args a) {
  if (!a[0].is(Kind::string)) return no_overload("lowerAscii", a);
  return ascii_case(f, a[0].as_string(), 'A', 'a' - 'A');
}

Value upper_ascii(Frame& f, Args a) {
  if (!a[0].is(Kind::string)) return no_overload("upperAscii", a);
  return ascii_case(f, a[0].as_string(), 'a', 'A' - 'a');
}

Value replace(Frame& f, Args a) {
  if (!a[0].is(Kind::string) || !a[1].is(Kind::string) || !a[2].is(Kind::string) ||
      (a.size() > 3 && !a[3].is(Kind::int_)))
    return no_overload("replace", a);
  auto s = a[0].as_string(), from = a[1].as_string(), to = a[2].as_string();
  // A negative count means no limit, which is also the default. With 0 neither branch replaces
  // anything and the text comes out as it was.
  std::int64_t n = a.size() > 3 ? a[3].as_int() : -1;
  std::string out;
  std::size_t at = 0;
  std::int64_t done = 0;
  if (from.empty()) {
    // An empty pattern matches before every code point and at the end.
    Points p(s);
    // The loop runs one turn past the last code point to reach the match at the end. "ab" with "-"
    // gives "-a-b-", and with a count of 1 gives "-ab".
    for (std::size_t i = 0; i <= p.size(); ++i) {
      if (n < 0 || done < n) out += to, ++done;
      if (i < p.size()) out += p.slice(i, i + 1);
      // Checked on every turn, so the text goes past the limit by one step at most before
      // `make_string` gets it.
      if (out.size() > f.limits->max_string) return make_string(f, std::move(out));
    }
    return make_string(f, std::move(out));
  }
  while (n < 0 || done < n) {
    std::size_t next = s.find(from, at);
    if (next == std::string_view::npos) break;
    out += s.substr(at, next - at);
    out += to;
    // The search goes on behind the match, so matches never overlap and inserted text is not
    // searched again: "aaa" with "aa" replaced by "b" gives "ba".
    at = next + from.size();
    ++done;
    if (out.size() > f.limits->max_string) return make_string(f, std::move(out));
  }
  out += s.substr(at);
  return make_string(f, std::move(out));
}

Value split(Frame& f, Args a) {
  if (!a[0].is(Kind::string) || !a[1].is(Kind::string) || (a.size() > 2 && !a[2].is(Kind::int_)))
    return no_overload("split", a);
  auto s = a[0].as_string(), sep = a[1].as_string();
  std::int64_t n = a.size() > 2 ? a[2].as_int() : -1;
  std::vector<Value> parts;
  // A count of 0 asks for no parts at all. It is handled here because the loops below always leave
  // at least one part when the separator is not empty.
  if (n == 0) return make_list(f, std::move(parts));
  // An empty separator cuts between code points, and an empty text then gives an empty list. With
  // any other separator an empty text gives a list holding one empty string.
  if (sep.empty()) {
    Points p(s);
    for (std::size_t i = 0; i < p.size(); ++i) {
      // The last part allowed takes all that is left: "abc" with a count of 2 gives "a" and "bc".
      if (n > 0 && static_cast<std::int64_t>(parts.size()) == n - 1) {
        parts.push_back(Value::string(p.slice(i, p.size())));
        break;
      }
      parts.push_back(Value::string(p.slice(i, i + 1)));
      // One element over the limit is enough for `make_list` to see that the list is too long, so
      // the rest of the text need not be cut.
      if (parts.size() > f.limits->max_list) break;
    }
    return make_list(f, std::move(parts));
  }
  // As many parts as there are separators, and one more (up to the limits).
  std::size_t expect = 1;
  // Counting first lets the vector be reserved once. Longer separators are counted without
  // overlap, just as the loop below cuts them, and counting stops once the list limit is passed.
  if (sep.size() == 1) {
    expect += static_cast<std::size_t>(std::count(s.begin(), s.end(), sep[0]));
  } else {
    for (std::size_t at = s.find(sep); at != std::string_view::npos && expect <= f.limits->max_list;
         at = s.find(sep, at + sep.size()))
      ++expect;
  }
  // The estimate is capped so that a text full of separators cannot reserve far more than the
  // limit permits. It only sizes the reservation; the number of parts is decided by the loop
  // below.
  expect = std::min(expect, f.limits->max_list + 1);
  if (n > 0) expect = std::min(expect, static_cast<std::size_t>(n));
  parts.reserve(expect);
  std::size_t at = 0;
  // Stops one part short of the count, because the remainder is added after the loop. "a,b,c" with
  // a count of 2 gives "a" and "b,c"; with a count of 1 the loop never runs and the whole text is
  // the only part.
  while (n < 0 || static_cast<std::int64_t>(parts.size()) < n - 1) {
    std::size_t next = sep.size() == 1 ? s.find(sep[0], at) : s.find(sep, at);
    if (next == std::string_view::npos) break;
    parts.push_back(Value::string(s.substr(at, next - at)));
    at = next + sep.size();
    if (parts.size() > f.limits->max_list) break;
  }
  // What follows the last separator is a part too, even when it is empty: "a," gives "a" and "".
  parts.push_back(Value::string(s.substr(at)));
  return make_list(f, std::move(parts));
}

Value substring(Frame&, Args a) {
  if (!a[0].is(Kind::string) || !a[1].is(Kind::int_) || (a.size() > 2 && !a[2].is(Kind::int_)))
    return no_overload("substring", a);
  Points p(a[0].as_string());
  auto len = static_cast<std::int64_t>(p.size());
  std::int64_t start = a[1].as_int();
  std::int64_t end = a.size() > 2 ? a[2].as_int() : len;
  // `start` is checked before `end`, so when both are out of range the error names `start`. Both
  // may equal the length, and equal bounds give the empty string.
  if (start < 0 || start > len) return out_of_range(start);
  if (end < 0 || end > len) return out_of_range(end);
  if (start > end)
    return Value::error(fmt::format("invalid substring range. start: {}, end: {}", start, end));
  // "héllo" from 1 to 3 is the byte range 1 to 4, which holds "él".
  return Value::string(p.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end)));
}

Value trim(Frame&, Args a) {
  if (!a[0].is(Kind::string)) return no_overload("trim", a);
  return Value::string(text::trim(a[0].as_string()));
}

Value join(Frame& f, Args a) {
  if (!a[0].is(Kind::list) || (a.size() > 1 && !a[1].is(Kind::string)))
    return no_overload("join", a);
  std::string_view sep = a.size() > 1 ? a[1].as_string() : std::string_view();
  // The size first, so the text is written once, into the value.
  auto items = a[0].as_list();
  std::size_t size = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is(Kind::string))
      return Value::error(fmt::format("join takes a list of strings, not one holding {}",
                                      type_name(items[i].kind())));
    // The separator counts before every item but the first: "a", "b", "c" with ", " make 1 + 3 + 3
    // = 7 bytes. This sum has to match what the writer below copies, byte for byte.
    size += (i ? sep.size() : 0) + items[i].as_string().size();
    // After this break the items further on are neither counted nor checked to be strings, so the
    // writer below may run only for a size within the limit.
    if (size > f.limits->max_string) break;
  }
  return fill_string(f, Kind::string, size, [&](char* out) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out = std::copy(sep.begin(), sep.end(), out);
      auto e = items[i].as_string();
      out = std::copy(e.begin(), e.end(), out);
    }
  });
}

Value reverse(Frame& f, Args a) {
  if (!a[0].is(Kind::string)) return no_overload("reverse", a);
  Points p(a[0].as_string());
  std::string out;
  out.reserve(a[0].as_string().size());
  // Whole code points are moved, so multi-byte characters stay intact, but a combining mark ends
  // up before the letter it followed. The decrement inside the condition lets the unsigned index
  // stop after 0 without wrapping.
  for (std::size_t i = p.size(); i-- > 0;) out += p.slice(i, i + 1);
  return make_string(f, std::move(out));
}

Value quote(Frame& f, Args a) {
  if (!a[0].is(Kind::string)) return no_overload("strings.quote", a);
  auto s = a[0].as_string();
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    // `next_code_point` moves `i` forward, which is why the loop header has no increment.
    char32_t c = text::next_code_point(s, i);
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        // Control characters without a short escape, and DEL, take two hex digits: code 1 is
        // written as \x01. Everything else, non-ASCII included, is put back as UTF-8.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
          text::append_utf8(out, c);
        }
    }
  }
  out += '"';
  return make_string(f, std::move(out));
}

// ---- format

std::string double_text(double d) {
  // Besides %s this serves the non-finite cases of %d, %f and %e, so infinity reads "Infinity" in
  // each of them and not "inf" as `snprintf` would write it.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return format_double(d);
}

// The %s form of a value, appended to `out` while `left` bytes remain;
// false once they are spent (a list that holds one part many times is far
// longer written out than held).
bool plain(std::string& out, const Value& v, std::size_t& left);

bool put(std::string& out, std::string_view s, std::size_t& left) {
  // A piece goes in whole or not at all. Setting `left` to 0 makes each later piece that is not
  // empty fail as well.
  if (s.size() > left) {
    left = 0;
    return false;
  }
  left -= s.size();
  out += s;
  return true;
}

bool plain_list(std::string& out, const Value& v, std::size_t& left) {
  if (!put(out, "[", left)) return false;
  bool first = true;
  for (const auto& e : v.as_list()) {
    if (!first && !put(out, ", ", left)) return false;
    first = false;
    if (!plain(out, e, left)) return false;
  }
  return put(out, "]", left);
}

bool plain_map(std::string& out, const Value& v, std::size_t& left) {
  // Keys and values are written to strings of their own first, so they can be sorted and the
  // result does not depend on insertion order. The order is that of the texts, so key 10 comes
  // before key 2.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [k, e] : v.as_map().entries) {
    auto& [key, value] = entries.emplace_back();
    if (!plain(key, k, left) || !plain(value, e, left)) return false;
  }
  std::sort(entries.begin(), entries.end());
  if (!put(out, "{", left)) return false;
  bool first = true;
  for (const auto& [k, e] : entries) {
    if (!first && !put(out, ", ", left)) return false;
    first = false;
    // The texts were counted when written: only the joints count here.
    out += k;
    // For {"b": 1, "a": 2} the four texts took 4 bytes earlier; braces, comma and colons add 8,
    // which makes the 12 bytes of "{a: 2, b: 1}".
    if (!put(out, ": ", left)) return false;
    out += e;
  }
  return put(out, "}", left);
}

bool plain(std::string& out, const Value& v, std::size_t& left) {
  switch (v.kind()) {
    case Kind::null:
      return put(out, "null", left);
    case Kind::boolean:
      return put(out, v.as_bool() ? "true" : "false", left);
    case Kind::int_:
      return put(out, std::to_string(v.as_int()), left);
    case Kind::uint:
      return put(out, std::to_string(v.as_uint()), left);
    case Kind::double_:
      return put(out, double_text(v.as_double()), left);
    case Kind::string:
    case Kind::bytes:
      // Strings are written without quotes even inside lists and maps, and bytes go out as they
      // are, with no escapes.
      return put(out, v.as_string(), left);
    case Kind::list:
      return plain_list(out, v, left);
    case Kind::map:
      return plain_map(out, v, left);
    case Kind::duration:
      return put(out, format_duration(v.as_instant()), left);
    case Kind::timestamp:
      return put(out, format_timestamp(v.as_instant()), left);
    case Kind::type:
      return put(out, type_name(v.as_type()), left);
    case Kind::error:
      return put(out, v.message(), left);
  }
  return true;
}

// A stop and not a plain error, so `&&`, `||` and the macros cannot absorb it.
Value too_long(std::size_t max_string) {
  return Value::stopped(Stop::string,
                        fmt::format("a text would be longer than {} bytes", max_string));
}

Value formatting_error(std::string_view what, const Value& v) {
  return Value::error(
      fmt::format("error during formatting: {}, was given {}", what, type_name(v.kind())));
}

std::string radix(std::uint64_t u, int base, bool upper) {
  // The loop below would give an empty text for zero.
  if (u == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (u) {
    out.push_back(digits[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  }
  // Digits come out lowest first: 10 in base 2 yields 0, 1, 0, 1 and is turned into "1010".
  std::reverse(out.begin(), out.end());
  return out;
}

// An int or uint in a base, negative ints with a sign.
bool integer_text(const Value& v, int base, bool upper, std::string& out) {
  if (v.is(Kind::int_)) {
    std::int64_t i = v.as_int();
    // Negating as unsigned also works for the smallest int, whose magnitude does not fit an int64.
    // In base 16, -10 becomes "-a".
    std::uint64_t u = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    out = (i < 0 ? "-" : "") + radix(u, base, upper);
    return true;
  }
  if (v.is(Kind::uint)) {
    out = radix(v.as_uint(), base, upper);
    return true;
  }
  // `out` is left untouched for other kinds, so `clause` can go on to try another form.
  return false;
}

Value clause(char verb, int precision, const Value& v, std::string& out, std::size_t max_string) {
  std::string text;
  switch (verb) {
    case 's': {
      std::size_t limit = max_string + 1;
      // The budget reaches one byte past the limit. A text that ends exactly there passes `plain`
      // and is caught by the size check in `format`; anything longer stops here. This verb writes
      // straight into `out`, while the others go through `text`.
      std::size_t left = limit > out.size() ? limit - out.size() : 0;
      if (!plain(out, v, left)) return too_long(max_string);
      return {};
    }
    case 'd':
      if (integer_text(v, 10, false, text)) break;
      // Only NaN and the infinities pass as doubles. A finite one such as 1.0 is an error, though
      // its value is whole.
      if (v.is(Kind::double_) && !std::isfinite(v.as_double())) {
        text = double_text(v.as_double());
        break;
      }
      return formatting_error("decimal clause can only be used on integers", v);
    case 'f':
    case 'e': {
      double d = 0;
      if (v.is(Kind::double_))
        d = v.as_double();
      else if (v.is(Kind::int_))
        d = static_cast<double>(v.as_int());
      else if (v.is(Kind::uint))
        d = static_cast<double>(v.as_uint());
      else
        return formatting_error(verb == 'f' ? "fixed-point clause can only be used on doubles"
                                            : "scientific clause can only be used on doubles",
                                v);
      if (!std::isfinite(d)) {
        text = double_text(d);
        break;
      }
      char buffer[512];
      std::snprintf(buffer, sizeof buffer, verb == 'f' ? "%.*f" : "%.*e",
                    precision < 0 ? 6 : precision, d);
      text = buffer;
      break;
    }
    case 'b':
      if (v.is(Kind::boolean)) {
        text = v.as_bool() ? "1" : "0";
        break;
      }
      if (integer_text(v, 2, false, text)) break;
      return formatting_error("only integers and bools can be formatted as binary", v);
    case 'o':
      if (integer_text(v, 8, false, text)) break;
      return formatting_error("octal clause can only be used on integers", v);
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (integer_text(v, 16, upper, text)) break;
      if (v.is(Kind::string) || v.is(Kind::bytes)) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        // `unsigned char` keeps the shift within 0 to 15 for bytes from 0x80 on. Each byte gives
        // two digits, so "Hi" becomes "4869".
        for (unsigned char c : v.as_string()) {
          text.push_back(digits[c >> 4]);
          text.push_back(digits[c & 15]);
        }
        break;
      }
      return formatting_error("only integers, byte buffers, and strings can be formatted as hex",
                              v);
    }
    default:
      break;
  }
  out += text;
  return {};
}

Value format(Frame& f, Args a) {
  if (!a[0].is(Kind::string) || !a[1].is(Kind::list)) return no_overload("format", a);
  auto s = a[0].as_string();
  auto args = a[1].as_list();
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Going byte by byte is fine for UTF-8, as '%' never occurs inside a multi-byte character.
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    ++i;
    if (i < s.size() && s[i] == '%') {
      out.push_back('%');
      continue;
    }
    int precision = -1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      precision = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9' && precision < 100)
        precision = precision * 10 + (s[i++] - '0');
    }
    if (i >= s.size())
      return Value::error("could not parse formatting clause: the text ends after `%`");
    char verb = s[i];
    // The blank in the verb list is no verb, so it is ruled out separately.
    if (std::string_view("sdfebox X").find(verb) == std::string_view::npos || verb == ' ') {
      std::size_t k = i;
      std::string shown(1, verb);
      // A non-ASCII character is shown whole, since its first byte alone would make the message
      // invalid UTF-8. Decoding advances the copy `k`, not `i`.
      if (static_cast<unsigned char>(verb) >= 0x80) {
        shown.clear();
        text::append_utf8(shown, text::next_code_point(s, k));
      }
      return Value::error(fmt::format(
          "could not parse formatting clause: unrecognized formatting clause \"{}\"", shown));
    }
    // Too few arguments is an error that gives the zero-based index of the missing one. Arguments
    // left over are ignored.
    if (next >= args.size()) return Value::error(fmt::format("index {} out of range", next));
    Value e = clause(verb, precision, args[next++], out, f.limits->max_string);
    if (e.is_error()) return f.stop_on(std::move(e));
    if (out.size() > f.limits->max_string) break;
  }
  return make_string(f, std::move(out));
}

struct Entry {
  std::string_view name;
  bool method;
  // The counts include the receiver: `charAt` has 2, the text and the index. Functions with a
  // range take an optional last argument, which they detect by `a.size()`.
  std::size_t min, max;
  Builtin fn;
};

constexpr Entry entries[] = {
    {"charAt", true, 2, 2, char_at},
    {"indexOf", true, 2, 3, index_of},
    {"lastIndexOf", true, 2, 3, last_index_of},
    {"lowerAscii", true, 1, 1, lower_ascii},
    {"upperAscii", true, 1, 1, upper_ascii},
    {"replace", true, 3, 4, replace},
    {"split", true, 2, 3, split},
    {"substring", true, 2, 3, substring},
    {"trim", true, 1, 1, trim},
    {"join", true, 1, 2, join},
    {"format", true, 2, 2, format},
    {"strings.quote", false, 1, 1, quote},
    {"reverse", true, 1, 1, reverse},
};

}  // namespace

// The functions read their required arguments without checking how many there are, so this count
// test is what keeps those reads in bounds. Argument kinds are left to the functions. A wrong
// count or call style gives null, just like an unknown name.
Builtin find_string_function(std::string_view name, bool method, std::size_t argc) {
  for (const auto& e : entries)
    if (e.name == name && e.method == method && argc >= e.min && argc <= e.max) return e.fn;
  return nullptr;
}

}  // namespace velmo_core::cel::detail
