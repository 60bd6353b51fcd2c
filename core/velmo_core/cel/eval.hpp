#pragma once
// Inside the evaluator: the compiled steps, the frame of one evaluation, and
// the table of built-in functions. Not for use outside cel/.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/cel/chrono.hpp"
#include "velmo_core/cel/program.hpp"
#include "velmo_core/cel/value.hpp"

namespace velmo_core::cel::detail {

// The state of one evaluation, on the evaluating thread's stack.
struct Frame {
  // By variable slot: null when unbound, `unresolved` until first read. A
  // name is looked up when the evaluation first reads it, so a qualified
  // name found whole ("item.amount") never asks for its root ("item"), and
  // an activation converting its variables on demand converts only what is
  // read.
  const Value** vars = nullptr;
  const Activation* activation = nullptr;
  const std::string* names = nullptr;
  const std::vector<bool>* dotted_names = nullptr;
  bool dotted = false;             // the activation binds names with dots
  const Value** locals = nullptr;  // comprehension variables
  const BoundedFunction* const* hosts = nullptr;
  const Limits* limits = nullptr;
  std::uint64_t cost = 0;
  std::uint64_t next_check = 4096;
  bool stopped = false;
  Stop why = Stop::none;  // which bound stopped it
  std::string stop;       // the stop's message

  // Adds `n` units of cost; false once the evaluation must stop.
  [[gnu::always_inline]] bool charge(std::uint64_t n) {
    cost += n;
    if (cost > limits->max_cost || (cost >= next_check && check())) return halt_budget();
    return !stopped;
  }
  bool check();
  bool halt_budget();
  // The variable in `slot`, looked up on its first read.
  [[gnu::always_inline]] const Value* var(std::uint32_t slot) {
    const Value* v = vars[slot];
    if (v == &unresolved) v = vars[slot] = resolve(slot);
    return v;
  }
  const Value* resolve(std::uint32_t slot) const;
  static const Value unresolved;
  bool halt(Stop why, std::string message);
  // The error that ends a stopped evaluation.
  Value stopped_error() const { return Value::stopped(why, stop); }
  // Stops at a cap on what is built: the error to hand back.
  Value over_list();
  Value over_string(Kind k);
  // Stops with a stop value met in a result (from a host function or a
  // helper without the frame); other values come back as they are.
  Value stop_on(Value v) {
    if (v.is_error() && v.stop() != Stop::none) {
      halt(v.stop(), v.message());
      return stopped_error();
    }
    return v;
  }
};

struct Step {
  virtual ~Step() = default;
  virtual Value eval(Frame& f) const = 0;
  // The value without copying when it already lives somewhere that outlasts
  // the caller's use (a variable, a constant, a loop item); else computed
  // into `tmp`.
  virtual const Value* ref(Frame& f, Value& tmp) const {
    tmp = eval(f);
    return &tmp;
  }
  // The value, when the step is a constant.
  virtual const Value* constant() const { return nullptr; }
};

// A built-in function over evaluated arguments (a method's target first);
// none of them is an error.
using Builtin = Value (*)(Frame& f, std::span<const Value> args);

// The overload for a call, or null. `argc` counts the target of a method.
Builtin find_builtin(std::string_view name, bool method, std::size_t argc);
// Whether any built-in overload has that name (globals only when !method).
bool builtin_name(std::string_view name, bool method);

// Messages shared by the library.
Value no_overload(std::string_view fn, std::span<const Value> args);
Value range_error(std::string_view what);
// A built string, or an error when it exceeds the limits.
Value make_string(Frame& f, std::string s);
Value make_bytes(Frame& f, std::string s);
Value make_list(Frame& f, std::vector<Value> items);
// A string of `size` bytes written by `fill(char*)`, within the limits.
template <class F>
Value fill_string(Frame& f, Kind k, std::size_t size, F&& fill) {
  if (size > f.limits->max_string) return f.over_string(k);
  if (!f.charge(size / 16 + 1)) return f.stopped_error();
  if (size <= Value::small_size) {
    // Held in the value itself: written here first.
    char small[Value::small_size];
    fill(small);
    std::string_view s(small, size);
    return k == Kind::bytes ? Value::bytes(s) : Value::string(s);
  }
  char* data = nullptr;
  Value v = Value::text(k, size, data);
  fill(data);
  return v;
}

// Time (chrono.cpp).
bool valid_timestamp(std::int64_t seconds);
bool valid_duration(Instant d);
Value add_instants(Kind result, Instant a, Instant b, bool subtract);
// A timestamp accessor (getFullYear...) in UTC or the given zone.
Value timestamp_part(std::string_view fn, Instant t, const Value* zone);
Value duration_part(std::string_view fn, Instant d);

// Strings extension (strings.cpp).
Builtin find_string_function(std::string_view name, bool method, std::size_t argc);

}  // namespace velmo_core::cel::detail
