#pragma once
// The strict typed JSON reader shared by every part that reads a record from
// JSON. It reads from a JSON text, from an HTTP request body (which adds the
// JSON path of the failing value) or from an already-parsed value, with one
// set of rules and messages:
//
//   "missing field `x`", "duplicate field `x`",
//   "unknown field `x`, expected one of `a`, `b`, `c`",
//   "invalid type: string \"x\", expected u32",
//   "invalid value: integer `-1`, expected u64",
//   "invalid length 1, expected struct SortBy with 2 elements",
//   "unknown variant `x`, expected `a` or `b`",
//   "trailing characters", "EOF while parsing a value",
//   "recursion limit exceeded" (nesting deeper than 127).
//
// A text is first turned into a list of events (nlohmann's SAX parser does
// the syntax), and a syntax failure becomes the last event, so a typed
// failure earlier in the document is reported first, as a streaming reader
// would. Typed readers then walk the events.
//
// A type is made readable by specialising Read<T>:
//   template <> struct json::Read<SortBy> {
//     static void read(json::Reader& r, SortBy& out) {
//       r.record("SortBy", json::Unknown::refuse, json::required("field", out.field),
//                json::defaulted("direction", out.direction));
//     }
//   };
// and read with json::from_text<SortBy>(text), from_body or from_value.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::json {

// How the input reached the reader; decides how a failure is decorated.
enum class Input {
  text,   // message + " at line L column C"
  body,   // "path: " + message + " at line L column C"
  value,  // the message alone
};

struct Error {
  std::string message;  // the reader's own words
  std::string path;     // JSON path of the value at fault, "" at the top
  std::size_t line = 0, column = 0;
  Input input = Input::value;
  // The text is not one JSON value (malformed, cut off, trailing bytes), as
  // against a value that doesn't fit the type.
  bool syntax = false;

  // The message decorated as its input kind demands.
  std::string text() const;
};

enum class Token : std::uint8_t {
  null,
  boolean,
  integer,    // negative 64-bit
  unsigned_,  // non-negative 64-bit
  floating,
  string,
  begin_array,
  end_array,
  begin_object,
  key,
  end_object,
  failure,  // a syntax failure; `text` holds the message
  end,      // the input is over
};

struct Event {
  Token token;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_ = 0;
  double floating = 0;
  std::string text;        // string, key, or failure message
  std::size_t offset = 0;  // bytes of the text consumed once the event was read
};

// Members a record does not name: refused (flow step arguments, queries) or
// skipped (the definition's model types, whose schema refuses them instead).
enum class Unknown { refuse, skip };

enum class Presence {
  required,   // absent: "missing field"; too short array: "invalid length"
  optional,   // absent: left as it is (none); too short array: "invalid length"
  defaulted,  // absent in either form: left as it is (its default)
};

template <class T>
struct Member {
  std::string_view name;
  T& target;
  Presence presence;
};
template <class T>
Member<T> required(std::string_view name, T& target) {
  return {name, target, Presence::required};
}
template <class T>
Member<T> optional(std::string_view name, T& target) {
  return {name, target, Presence::optional};
}
template <class T>
Member<T> defaulted(std::string_view name, T& target) {
  return {name, target, Presence::defaulted};
}

class Reader;

// Specialise for each readable type.
template <class T, class = void>
struct Read;

template <class T>
void read(Reader& r, T& out) {
  Read<T>::read(r, out);
}

// Names for a message: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string names_list(std::span<const std::string_view> names);
// How a message describes a value it met: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Event& e);
std::string describe(const Value& v);

class Reader {
 public:
  Reader(std::vector<Event> events, Input input, std::string_view text);

  // The next event's token, not consumed.
  Token peek() const { return events_[at_].token; }
  const Event& next_event() const { return events_[at_]; }
  Input input() const { return input_; }

  // Consumes a null and says so; anything else is left.
  bool null();
  std::string string();
  bool boolean();
  std::uint64_t u64();
  std::uint32_t u32();
  std::uint16_t u16();
  std::int64_t i64();
  std::int32_t i32();
  double f64();
  // Any JSON value, taken whole.
  Value value();
  // Skips one value.
  void skip();

  // A JSON array: `element(reader, index)` reads each element.
  template <class F>
  void sequence(F&& element) {
    begin_sequence();
    for (std::size_t i = 0; more_elements(); ++i) {
      push_index(i);
      element(*this, i);
      pop();
    }
    end_sequence();
  }

  // A JSON object with any keys: `entry(reader, key)` reads each value.
  template <class F>
  void map(F&& entry) {
    begin_map();
    while (peek() == Token::key) {
      std::string key = take_key();
      push_key(key);
      entry(*this, key);
      pop();
    }
    end_map();
  }

  // A record, from its object form (members by name) or its array form
  // (members by position). `type` is its name in messages ("SortBy").
  template <class... T>
  void record(std::string_view type, Unknown unknown, Member<T>... members) {
    static_assert(sizeof...(T) <= 64, "a record has at most 64 members");
    const std::array<std::string_view, sizeof...(T)> names{members.name...};
    const std::array<Presence, sizeof...(T)> presence{members.presence...};
    auto read_member = [&](std::size_t index) {
      std::size_t k = 0;
      ((k++ == index ? (read(*this, members.target), true) : false) || ...);
    };
    record_impl(type, unknown, names, presence, read_member);
  }

  // An enumeration: its name as a string, or an object {"name": null}.
  // Gives the index of the name.
  std::size_t variant(std::span<const std::string_view> names);

  // Stops the reading with `message` at the current place.
  [[noreturn]] void fail(std::string message);
  // Stops with "invalid type: {next value}, expected {expected}".
  [[noreturn]] void invalid_type(std::string_view expected);
  // Stops with "invalid value: {description}, expected {expected}".
  [[noreturn]] void invalid_value(std::string_view description, std::string_view expected);

  // After the top value: only the end may follow.
  void finish();

  // Path bookkeeping, for readers of their own composite forms.
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop();

 private:
  template <class F>
  void record_impl(std::string_view type, Unknown unknown, std::span<const std::string_view> names,
                   std::span<const Presence> presence, F& read_member) {
    std::uint64_t seen = 0;
    if (peek() == Token::begin_object) {
      take();
      while (peek() == Token::key) {
        std::string_view key = events_[at_].text;
        std::size_t index = find(names, key);
        if (index == names.size()) {
          if (unknown == Unknown::refuse) {
            push_key(key);
            take();
            fail("unknown field `" + std::string(key) + "`, " + expected_fields(names));
          }
          take();
          skip();
          continue;
        }
        if (seen & (std::uint64_t{1} << index)) {
          take();
          fail("duplicate field `" + std::string(key) + "`");
        }
        seen |= std::uint64_t{1} << index;
        push_key(key);
        take();
        read_member(index);
        pop();
      }
      expect_end_object();
      take();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (presence[i] == Presence::required && !(seen & (std::uint64_t{1} << i))) {
          fail("missing field `" + std::string(names[i]) + "`");
        }
      }
      return;
    }
    if (peek() == Token::begin_array) {
      take();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (!more_elements()) {
          for (std::size_t j = i; j < names.size(); ++j) {
            if (presence[j] != Presence::defaulted) {
              take();  // the closing bracket: the reading stopped after it
              fail("invalid length " + std::to_string(j) + ", expected struct " +
                   std::string(type) + " with " + std::to_string(names.size()) + " elements");
            }
          }
          break;
        }
        push_index(i);
        read_member(i);
        pop();
      }
      end_record_array();
      return;
    }
    invalid_type("struct " + std::string(type));
  }

  static std::size_t find(std::span<const std::string_view> names, std::string_view key);
  static std::string expected_fields(std::span<const std::string_view> names);
  const Event& take();
  std::string take_key();
  void begin_sequence();
  bool more_elements();
  void end_sequence();
  void end_record_array();
  void begin_map();
  void end_map();
  void expect_end_object();
  // A syntax failure met where a value was wanted ends the reading in its
  // own words.
  void syntax_check();

  std::vector<Event> events_;
  std::size_t at_ = 0;
  Input input_;
  std::string_view text_;
  struct Step {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Step> path_;
  // The failure concerns the event not yet consumed (its offset is where
  // the reading stopped).
  bool failing_next_ = false;
  bool syntax_ = false;
};

// The events of a JSON text (syntax failures included as the last event).
std::vector<Event> events_of_text(std::string_view text);
// The events of a parsed value.
std::vector<Event> events_of_value(const Value& v);

namespace detail {
struct Stop {
  Error error;
};
template <class T, class F>
Result<T, Error> run(Reader reader, F&& body) {
  try {
    T out{};
    body(reader, out);
    reader.finish();
    return out;
  } catch (Stop& stop) {
    return err(std::move(stop.error));
  }
}
}  // namespace detail

// Reads a T from a JSON text, with a custom reading `body(reader, out)`.
template <class T, class F>
Result<T, Error> read_text(std::string_view text, Input input, F&& body) {
  return detail::run<T>(Reader(events_of_text(text), input, text), std::forward<F>(body));
}
template <class T, class F>
Result<T, Error> read_value(const Value& v, F&& body) {
  return detail::run<T>(Reader(events_of_value(v), Input::value, {}), std::forward<F>(body));
}

template <class T>
Result<T, Error> from_text(std::string_view text) {
  return read_text<T>(text, Input::text, [](Reader& r, T& out) { read(r, out); });
}
template <class T>
Result<T, Error> from_body(std::string_view body) {
  return read_text<T>(body, Input::body, [](Reader& r, T& out) { read(r, out); });
}
template <class T>
Result<T, Error> from_value(const Value& v) {
  return read_value<T>(v, [](Reader& r, T& out) { read(r, out); });
}

// Parses a JSON text into a value under the same syntax rules and messages.
Result<Value, Error> parse(std::string_view text, Input input = Input::text);

// ---- readers of the common types ----

template <>
struct Read<std::string> {
  static void read(Reader& r, std::string& out) { out = r.string(); }
};
template <>
struct Read<bool> {
  static void read(Reader& r, bool& out) { out = r.boolean(); }
};
template <>
struct Read<std::uint64_t> {
  static void read(Reader& r, std::uint64_t& out) { out = r.u64(); }
};
template <>
struct Read<std::uint32_t> {
  static void read(Reader& r, std::uint32_t& out) { out = r.u32(); }
};
template <>
struct Read<std::uint16_t> {
  static void read(Reader& r, std::uint16_t& out) { out = r.u16(); }
};
template <>
struct Read<std::int64_t> {
  static void read(Reader& r, std::int64_t& out) { out = r.i64(); }
};
template <>
struct Read<std::int32_t> {
  static void read(Reader& r, std::int32_t& out) { out = r.i32(); }
};
template <>
struct Read<double> {
  static void read(Reader& r, double& out) { out = r.f64(); }
};
template <>
struct Read<Value> {
  static void read(Reader& r, Value& out) { out = r.value(); }
};
template <class T>
struct Read<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& out) {
    if (r.null()) {
      out.reset();
      return;
    }
    T inner{};
    json::read(r, inner);
    out = std::move(inner);
  }
};
template <class T>
struct Read<std::vector<T>> {
  static void read(Reader& r, std::vector<T>& out) {
    out.clear();
    r.sequence([&](Reader& r, std::size_t) {
      T item{};
      json::read(r, item);
      out.push_back(std::move(item));
    });
  }
};
// An object read as a map; a key given twice keeps its last value.
template <class T>
struct Read<std::map<std::string, T>> {
  static void read(Reader& r, std::map<std::string, T>& out) {
    out.clear();
    r.map([&](Reader& r, const std::string& key) { json::read(r, out[key]); });
  }
};
// An object read as a list of entries in document order.
template <class T>
struct Read<std::vector<std::pair<std::string, T>>> {
  static void read(Reader& r, std::vector<std::pair<std::string, T>>& out) {
    out.clear();
    r.map([&](Reader& r, const std::string& key) {
      T item{};
      json::read(r, item);
      out.emplace_back(key, std::move(item));
    });
  }
};

}  // namespace velmo_core::json
