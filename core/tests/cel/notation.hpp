/*
 * Turns JSON test data into CEL values and compares values more strictly than the language does.
 * read takes an object whose single key names the kind and whose value holds the content, calling
 * itself for lists and maps, and returns nullopt when the shape or kind does not fit. same then
 * walks two values together, requiring equal kinds at each level and leaving the simple kinds to
 * equal.
 */
#pragma once
// The value notation of the shared CEL test data ({"int": "12"},
// {"list": [...]}, {"map": [[key, value], ...]}...), read into values and
// compared exactly (kinds must match; maps in any order). Header-only: the
// unit tests, the conformance runner and the benchmark share it.

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "velmo_core/cel/chrono.hpp"
#include "velmo_core/cel/value.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::cel::notation {

inline std::optional<Value> read(const json::Value& j) {
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  auto first = j.begin();
  const std::string& kind = first.key();
  const json::Value& v = first.value();
  if (kind == "null") return Value::null();
  if (kind == "bool" && v.is_boolean()) return Value::boolean(v.get<bool>());
  // Integers are written as text so that all 64 bits survive; many JSON readers would round them
  // as doubles. std::stoll and std::stoull throw on text that is no number or does not fit, so
  // such data raises an exception instead of giving nullopt.
  if (kind == "int" && v.is_string()) return Value::int_(std::stoll(v.get<std::string>()));
  if (kind == "uint" && v.is_string()) return Value::uint(std::stoull(v.get<std::string>()));
  if (kind == "double" && v.is_string()) {
    auto s = v.get<std::string>();
    if (s == "inf") return Value::double_(INFINITY);
    if (s == "-inf") return Value::double_(-INFINITY);
    if (s == "nan") return Value::double_(NAN);
    return Value::double_(std::strtod(s.c_str(), nullptr));
  }
  if (kind == "string" && v.is_string()) return Value::string(v.get<std::string>());
  if (kind == "bytes_hex" && v.is_string()) {
    auto h = v.get<std::string>();
    std::string out;
    // Two hex digits make one byte: "6869" becomes 0x68 and 0x69, the bytes of "hi".
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return Value::bytes(out);
  }
  if (kind == "list" && v.is_array()) {
    std::vector<Value> items;
    for (const auto& e : v) {
      auto x = read(e);
      // One unreadable element makes the whole list unreadable, so a result is never silently
      // shorter than its data.
      if (!x) return std::nullopt;
      items.push_back(*x);
    }
    return Value::list(std::move(items));
  }
  if (kind == "map" && v.is_array()) {
    std::vector<std::pair<Value, Value>> entries;
    for (const auto& e : v) {
      if (!e.is_array() || e.size() != 2) return std::nullopt;
      auto k = read(e[0]), x = read(e[1]);
      if (!k || !x) return std::nullopt;
      entries.emplace_back(*k, *x);
    }
    return Value::map(std::move(entries));
  }
  if (kind == "type" && v.is_string()) {
    auto s = v.get<std::string>();
    // Tries the kinds from 0 up to Kind::type and compares their names, so a kind numbered after
    // Kind::type would not be found.
    for (int k = 0; k <= static_cast<int>(Kind::type); ++k)
      if (type_name(static_cast<Kind>(k)) == s) return Value::type(static_cast<Kind>(k));
    return std::nullopt;
  }
  if (kind == "timestamp" && v.is_string()) {
    auto t = parse_timestamp(v.get<std::string>());
    if (!t.ok()) return std::nullopt;
    return Value::timestamp(*t);
  }
  if (kind == "duration" && v.is_string()) {
    auto d = parse_duration(v.get<std::string>());
    if (!d.ok()) return std::nullopt;
    return Value::duration(*d);
  }
  return std::nullopt;
}

// Same kind and value all the way down; NaN equals NaN here.
inline bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::double_: {
      double x = a.as_double(), y = b.as_double();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // The sign is compared as well because 0.0 == -0.0 holds in C++, and these two must count as
      // different here.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Kind::list: {
      auto x = a.as_list(), y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case Kind::map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.entries.size() != y.entries.size()) return false;
      // The sizes already match, so it is enough to find each key of a in b with the same value.
      // Keys are compared with same too: the int 1 does not match the double 1.0.
      for (const auto& [k, v] : x.entries) {
        bool found = false;
        for (const auto& [k2, v2] : y.entries)
          if (same(k, k2)) found = same(v, v2);
        if (!found) return false;
      }
      return true;
    }
    // Any two errors match; their messages are not compared.
    case Kind::error:
      return true;
    default:
      return equal(a, b);
  }
}

}  // namespace velmo_core::cel::notation
