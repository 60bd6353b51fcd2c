// The compiler turns a tree into steps: one object per operation, each with
// the names it reads resolved to slots (free variables of the evaluation,
// comprehension variables of the frame) and its function chosen. Operators
// and macros have steps of their own; other built-ins go through one call
// step. Constant sub-expressions are computed here, once.
//
// Steps hand values to each other by `ref`, which points at a value where it
// already lives (variable, constant, loop item) instead of copying it, so the
// common reads cost no reference counting.

#include "velmo_core/cel/program.hpp"

#include <re2/re2.h>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <array>
#include <cmath>
#include <unordered_map>

#include "velmo_core/cel/eval.hpp"
#include "velmo_core/cel/pattern.hpp"

namespace velmo_core::cel {

using detail::Builtin;
using detail::Frame;
using detail::Step;

// ---- host functions and bindings

void Functions::add(std::string name, HostFunction f) {
  // Wrapped into the bounded form so that the map holds one type. The function does not see the
  // limits, but HostCall still holds its result to them. Adding a name again replaces the earlier
  // function.
  map_[std::move(name)] = [f = std::move(f)](std::span<const Value> args, const Limits&) {
    return f(args);
  };
}

void Functions::add(std::string name, BoundedFunction f) {
  map_[std::move(name)] = std::move(f);
}

// The pointer leads into the map. evaluate() fetches these once at its start and calls through
// them until it ends, so the functions must not change while an evaluation runs.
const BoundedFunction* Functions::find(std::string_view name) const {
  auto it = map_.find(std::string(name));
  return it == map_.end() ? nullptr : &it->second;
}

// A name set again has its value replaced in place, so each name occurs once. dotted_ goes up with
// the first name that holds a dot and never comes down here; Frame::resolve uses it to skip dotted
// names altogether.
void Bindings::set(std::string name, Value value) {
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  if (name.find('.') != std::string::npos) dotted_ = true;
  vars_.emplace_back(std::move(name), std::move(value));
}

// A linear search that points at the stored value itself. The pointer must not be kept across a
// set(), which may replace or move what it points at.
const Value* Bindings::find(std::string_view name) const {
  for (const auto& [n, v] : vars_)
    if (same_text(n, name)) return &v;
  return nullptr;
}

std::string function_error(std::string_view function, std::string_view message) {
  return fmt::format("Error executing function '{}': {}", function, message);
}

namespace detail {

// Its address is the mark, not its value: evaluate() fills the variable slots with it to say "not
// looked up yet", which leaves null free to mean "looked up and not bound".
const Value Frame::unresolved;

// Null means that the name is not bound. Var then falls back to a type or an error, and Qualified
// tries its next, shorter name.
const Value* Frame::resolve(std::uint32_t slot) const {
  // Without names bound with dots, a dotted name is never a variable.
  if (!dotted && (*dotted_names)[slot]) return nullptr;
  return activation->find(names[slot]);
}

// True when the caller says that time is up; without an `expired` function it never is. next_check
// moves to 4096 units past the present cost, so the question waits for more work to be charged.
bool Frame::check() {
  next_check = cost + 4096;
  return limits->expired && limits->expired();
}

// Works out from the cost alone which limit was hit: above max_cost it was the budget, otherwise
// it can only have been the time.
bool Frame::halt_budget() {
  if (cost > limits->max_cost)
    return halt(Stop::cost,
                fmt::format("the evaluation exceeded its cost budget of {}", limits->max_cost));
  return halt(Stop::time, "the evaluation ran out of time");
}

// The first reason stays. Steps still unwinding may halt again, and that must not replace the
// message that tells what really happened.
bool Frame::halt(Stop reason, std::string message) {
  if (!stopped) {
    stopped = true;
    why = reason;
    stop = std::move(message);
  }
  return false;
}

// This stops the whole evaluation instead of giving an ordinary error. `||` or exists() could
// absorb an error, but Program::evaluate looks at the frame's stop before it looks at the result.
Value Frame::over_list() {
  halt(Stop::list, fmt::format("a list would hold more than {} elements", limits->max_list));
  return stopped_error();
}

Value Frame::over_string(Kind k) {
  halt(Stop::string, fmt::format("{} would be longer than {} bytes",
                                 k == Kind::bytes ? "bytes" : "a text", limits->max_string));
  return stopped_error();
}

}  // namespace detail

namespace {

using StepPtr = std::unique_ptr<const Step>;

Value overload_error(std::string_view fn, const Value& a) {
  const Value args[] = {a};
  return detail::no_overload(fn, args);
}
Value overload_error(std::string_view fn, const Value& a, const Value& b) {
  const Value args[] = {a, b};
  return detail::no_overload(fn, args);
}

// A step whose value is always computed afresh: `ref` computes it into the
// caller's slot by a direct call, not a second virtual one.
template <class Self>
struct Computed : Step {
  const Value* ref(Frame& f, Value& tmp) const override {
    // The cast picks Self's own eval without a virtual call. The result always lands in the
    // caller's slot, so the pointer lasts as long as that slot keeps its value.
    tmp = static_cast<const Self*>(this)->eval(f);
    return &tmp;
  }
};

// ---- leaves

// A literal, or a part computed ahead: such a part still charges what
// computing it cost, so a program answers the same whether or not its
// constants were folded (a budget it would exceed, it exceeds either way).
struct Const final : Step {
  Value value;
  // Charged at each read, and 0 for a plain literal. Compiler::fold sets it to what computing the
  // value cost.
  std::uint64_t cost = 0;
  explicit Const(Value v, std::uint64_t c = 0) : value(std::move(v)), cost(c) {}
  Value eval(Frame& f) const override {
    if (cost != 0 && !f.charge(cost)) return f.stopped_error();
    return value;
  }
  const Value* ref(Frame& f, Value& tmp) const override {
    if (cost != 0 && !f.charge(cost)) {
      tmp = f.stopped_error();
      return &tmp;
    }
    return &value;
  }
  // Lets Compiler::compile see that the step is a constant already and need not be folded again.
  const Value* constant() const override { return &value; }
};

// An operand written as a literal (a constant that charges nothing), which
// the binary steps read in place rather than through a call.
const Value* literal_of(const Step* s) {
  // The pointer leads into the Const step, so the parent must keep that step as long as it keeps
  // the pointer. A folded part that carries a cost is turned down, because reading it in place
  // would skip its charge.
  const auto* c = dynamic_cast<const Const*>(s);
  return c != nullptr && c->cost == 0 ? &c->value : nullptr;
}

struct Var final : Step {
  std::uint32_t slot;
  std::string name;
  bool type_fallback = false;  // `int`, `string`...: the type when unbound
  Kind type{};
  Value eval(Frame& f) const override {
    Value tmp;
    return *ref(f, tmp);
  }
  const Value* ref(Frame& f, Value& tmp) const override {
    // A binding wins over the type name: `int` gives the caller's variable when one is bound under
    // that name, and the type otherwise.
    if (const Value* v = f.var(slot)) return v;
    tmp = type_fallback ? Value::type(type)
                        : Value::error(fmt::format("undeclared reference to '{}'", name));
    return &tmp;
  }
};

// `index` is the variable's place in the frame, fixed at compile time. The enclosing comprehension
// points that place at a new item each turn, so a pointer taken here stands for the current turn
// only.
struct Local final : Step {
  std::uint32_t index;
  explicit Local(std::uint32_t i) : index(i) {}
  Value eval(Frame& f) const override { return *f.locals[index]; }
  const Value* ref(Frame& f, Value&) const override { return f.locals[index]; }
};

// Field of a map by name; `from` is where the map lives.
const Value* field_of(const Value* from, std::string_view name, Value& tmp) {
  if (from->is(Kind::map)) {
    if (const Value* v = from->as_map().find(name)) {
      // The map itself sits in tmp, and assigning its own field to it directly could free the map
      // while the field is being read. `keep` holds the field across the assignment.
      if (from == &tmp) {
        Value keep = *v;
        tmp = std::move(keep);
        return &tmp;
      }
      return v;
    }
    tmp = Value::error(fmt::format("no such key: {}", name));
    return &tmp;
  }
  if (from->is_error()) {
    if (from != &tmp) tmp = *from;
    return &tmp;
  }
  tmp = Value::error(fmt::format("no such field `{}` on {}", name, type_name(from->kind())));
  return &tmp;
}

// A variable read through a chain of fields, `a.b.c`, where the longest
// bound qualified name wins ("a.b.c", then "a.b" with field c, then "a").
struct Qualified final : Step {
  // One way to read the chain: a variable, and the fields left to take from it. `a.b.c` has three:
  // "a.b.c" with no fields, "a.b" with c, and "a" with b and c.
  struct Candidate {
    std::uint32_t slot;
    std::vector<std::string> fields;
  };
  std::vector<Candidate> candidates;  // longest name first
  std::string root;
  Value eval(Frame& f) const override {
    Value tmp;
    const Value* v = ref(f, tmp);
    // Only a result in the local slot may be moved out. Anything else lives in a variable, a
    // constant or a loop item that others still read, so it is copied.
    return v == &tmp ? std::move(tmp) : *v;
  }
  const Value* ref(Frame& f, Value& tmp) const override {
    // The first bound name settles it. If "a.b" is bound but has no key c, the answer is the
    // missing key, and "a" is not tried.
    for (const auto& c : candidates) {
      const Value* v = f.var(c.slot);
      if (!v) continue;
      for (const auto& field : c.fields) {
        v = field_of(v, field, tmp);
        if (v->is_error()) return v;
      }
      return v;
    }
    tmp = Value::error(fmt::format("undeclared reference to '{}'", root));
    return &tmp;
  }
};

// Serves chains whose base is a loop variable or a computed value, and all has() tests; other
// chains on a free variable become a Qualified.
struct Select final : Step {
  StepPtr operand;
  std::string field;
  bool test_only = false;
  Value eval(Frame& f) const override {
    Value tmp;
    const Value* v = ref(f, tmp);
    return v == &tmp ? std::move(tmp) : *v;
  }
  const Value* ref(Frame& f, Value& tmp) const override {
    const Value* m = operand->ref(f, tmp);
    // has() on a map turns a missing key into false instead of an error. An error from the operand
    // still passes through, as with a map expression that failed itself.
    if (test_only) {
      if (m->is(Kind::map)) {
        tmp = Value::boolean(m->as_map().find(field) != nullptr);
      } else if (!m->is_error()) {
        tmp = Value::error(
            fmt::format("has() takes a map or a message, not {}", type_name(m->kind())));
      } else if (m != &tmp) {
        tmp = *m;
      }
      return &tmp;
    }
    return field_of(m, field, tmp);
  }
};

// ---- logic

struct And final : Computed<And> {
  StepPtr a, b;
  Value eval(Frame& f) const override {
    Value ta;
    const Value* x = a->ref(f, ta);
    if (x->is(Kind::boolean) && !x->as_bool()) return Value::boolean(false);
    // The right side runs even after an error on the left, because a false there decides the
    // result: `1 / 0 == 1 && false` is false, while `1 / 0 == 1 && true` is the division error.
    Value tb;
    const Value* y = b->ref(f, tb);
    if (y->is(Kind::boolean)) {
      if (!y->as_bool()) return Value::boolean(false);
      if (x->is(Kind::boolean)) return Value::boolean(true);
      return x->is_error() ? *x : overload_error("_&&_", *x, *y);
    }
    // Nothing decided the result, so an error comes out, the left one if both sides failed. Two
    // values that are merely not booleans give the overload error.
    if (x->is_error()) return *x;
    if (y->is_error()) return *y;
    return overload_error("_&&_", *x, *y);
  }
};

// The mirror of And: a true on either side decides, so `1 / 0 == 1 || true` is true. An error on
// the left shows only when the right side is not true.
struct Or final : Computed<Or> {
  StepPtr a, b;
  Value eval(Frame& f) const override {
    Value ta;
    const Value* x = a->ref(f, ta);
    if (x->is(Kind::boolean) && x->as_bool()) return Value::boolean(true);
    Value tb;
    const Value* y = b->ref(f, tb);
    if (y->is(Kind::boolean)) {
      if (y->as_bool()) return Value::boolean(true);
      if (x->is(Kind::boolean)) return Value::boolean(false);
      return x->is_error() ? *x : overload_error("_||_", *x, *y);
    }
    if (x->is_error()) return *x;
    if (y->is_error()) return *y;
    return overload_error("_||_", *x, *y);
  }
};

struct Not final : Computed<Not> {
  StepPtr a;
  Value eval(Frame& f) const override {
    Value t;
    const Value* x = a->ref(f, t);
    if (x->is(Kind::boolean)) return Value::boolean(!x->as_bool());
    return x->is_error() ? *x : overload_error("!_", *x);
  }
};

// An error or a value that is no boolean gives true. A loop condition built on this goes on after
// an error and ends only at a real false.
struct NotStrictlyFalse final : Computed<NotStrictlyFalse> {
  StepPtr a;
  Value eval(Frame& f) const override {
    Value t;
    const Value* x = a->ref(f, t);
    return Value::boolean(!(x->is(Kind::boolean) && !x->as_bool()));
  }
};

// Only the chosen branch is evaluated, so an error in the other one never shows. Through ref the
// branch can hand on a pointer to a variable or constant without a copy.
struct Cond final : Step {
  StepPtr c, a, b;
  Value eval(Frame& f) const override {
    Value t;
    const Value* x = c->ref(f, t);
    if (x->is(Kind::boolean)) return x->as_bool() ? a->eval(f) : b->eval(f);
    return x->is_error() ? *x : overload_error("_?_:_", *x);
  }
  const Value* ref(Frame& f, Value& tmp) const override {
    const Value* x = c->ref(f, tmp);
    // The branch may reuse tmp although the condition could be stored there, because the boolean
    // has been read by then.
    if (x->is(Kind::boolean)) return x->as_bool() ? a->ref(f, tmp) : b->ref(f, tmp);
    if (!x->is_error()) {
      tmp = overload_error("_?_:_", *x);
    } else if (x != &tmp) {
      tmp = *x;
    }
    return &tmp;
  }
};

// ---- comparison

// CEL equality, one unit charged for every element compared: a list may hold
// one part many times and take as long to compare as written out. False, with
// the frame stopped, once the budget is spent.
bool equal_charged(Frame& f, const Value& a, const Value& b) {
  auto container = [](const Value& v) { return v.is(Kind::list) || v.is(Kind::map); };
  // Values that are neither lists nor maps are compared at once and charge nothing here.
  if (!container(a)) return equal(a, b);
  // Pairs still to compare, on a list of their own: values nested far
  // deeper than any text parses compare without exhausting the stack.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is(Kind::list)) {
      if (!y->is(Kind::list)) return false;
      auto xs = x->as_list(), ys = y->as_list();
      // The charge comes before the elements are touched. Its failure gives the same false as
      // unequal sizes do, so a caller must look at f.stopped before it believes a false.
      if (xs.size() != ys.size() || !f.charge(xs.size())) return false;
      // In reverse, so the first elements are compared first.
      for (std::size_t i = xs.size(); i-- > 0;) {
        if (container(xs[i]))
          todo.emplace_back(&xs[i], &ys[i]);
        else if (!equal(xs[i], ys[i]))
          return false;
      }
    } else {
      if (!y->is(Kind::map)) return false;
      const auto& xm = x->as_map();
      const auto& ym = y->as_map();
      if (xm.entries.size() != ym.entries.size() || !f.charge(xm.entries.size())) return false;
      for (const auto& [k, v] : xm.entries) {
        // Order of entries does not matter. With equal sizes and unique keys, finding each key of
        // x in y is enough; y needs no pass of its own.
        const Value* w = ym.find(k);
        if (!w) return false;
        if (container(v))
          todo.emplace_back(&v, w);
        else if (!equal(v, *w))
          return false;
      }
    }
  }
  return true;
}

struct Equal final : Computed<Equal> {
  StepPtr a, b;
  const Value* kb = nullptr;  // b's value when it is a literal
  bool negate = false;
  Value eval(Frame& f) const override {
    Value ta, tb;
    const Value* x = a->ref(f, ta);
    if (x->is_error()) return *x;
    const Value* y = kb != nullptr ? kb : b->ref(f, tb);
    if (y->is_error()) return *y;
    bool same = equal_charged(f, *x, *y);
    // Without this test a spent budget, which comes back as false, would make `!=` answer true.
    if (f.stopped) return f.stopped_error();
    return Value::boolean(same != negate);
  }
};

enum class Rel : std::uint8_t { lt, le, gt, ge };

struct Order final : Computed<Order> {
  StepPtr a, b;
  const Value* kb = nullptr;
  Rel rel;
  // The operator's name for error messages. The step does not own it, so it must point at text
  // that lasts, such as the string literals in Compiler::call.
  const char* fn;
  Value eval(Frame& f) const override {
    Value ta, tb;
    const Value* x = a->ref(f, ta);
    if (x->is_error()) return *x;
    const Value* y = kb != nullptr ? kb : b->ref(f, tb);
    if (y->is_error()) return *y;
    // Two results lie outside the usual signs: -2 becomes a no-overload error, and 2 makes all
    // four relations false.
    int c = compare(*x, *y);
    if (c == -2) return overload_error(fn, *x, *y);
    if (c == 2) return Value::boolean(false);
    switch (rel) {
      case Rel::lt:
        return Value::boolean(c < 0);
      case Rel::le:
        return Value::boolean(c <= 0);
      case Rel::gt:
        return Value::boolean(c > 0);
      case Rel::ge:
        return Value::boolean(c >= 0);
    }
    return Value::boolean(false);
  }
};

// ---- arithmetic

enum class Arith : std::uint8_t { add, sub, mul, div, mod };

const char* arith_name(Arith op) {
  switch (op) {
    case Arith::add:
      return "_+_";
    case Arith::sub:
      return "_-_";
    case Arith::mul:
      return "_*_";
    case Arith::div:
      return "_/_";
    case Arith::mod:
      return "_%_";
  }
  return "?";
}

Value overflow() {
  return Value::error("integer overflow");
}

// Checked integer arithmetic for int and uint alike; only the signed kind
// can overflow on division (the most negative value by -1).
template <class T>
Value checked_arith(Arith op, T x, T y) {
  constexpr bool is_signed = std::is_signed_v<T>;
  auto make = [](T v) {
    if constexpr (is_signed) {
      return Value::int_(v);
    } else {
      return Value::uint(v);
    }
  };
  T r = 0;
  switch (op) {
    case Arith::add:
      // The builtin does the sum and reports the overflow in one go, where testing a signed result
      // afterwards would come too late, as signed overflow is undefined in C++.
      if (__builtin_add_overflow(x, y, &r)) return overflow();
      return make(r);
    case Arith::sub:
      if (__builtin_sub_overflow(x, y, &r)) return overflow();
      return make(r);
    case Arith::mul:
      if (__builtin_mul_overflow(x, y, &r)) return overflow();
      return make(r);
    case Arith::div:
    case Arith::mod:
      if (y == 0) return Value::error(op == Arith::div ? "division by zero" : "modulus by zero");
      if constexpr (is_signed) {
        // The quotient would be one more than the largest value of T. C++ leaves `%` undefined for
        // this pair too, so both operators report an overflow.
        if (x == std::numeric_limits<T>::min() && y == -1) return overflow();
      }
      return make(op == Arith::div ? x / y : x % y);
  }
  return overflow();
}

Value int_arith(Arith op, std::int64_t x, std::int64_t y) {
  return checked_arith(op, x, y);
}
Value uint_arith(Arith op, std::uint64_t x, std::uint64_t y) {
  return checked_arith(op, x, y);
}

Value concat(Frame& f, const Value& x, const Value& y) {
  if (x.is(Kind::list)) {
    auto a = x.as_list(), b = y.as_list();
    // An empty side gives the other value back as it is, with no new list built. The caller,
    // arith(), has already seen to it that both sides are of one kind.
    if (b.empty()) return x;
    if (a.empty()) return y;
    std::vector<Value> items;
    items.reserve(a.size() + b.size());
    items.insert(items.end(), a.begin(), a.end());
    items.insert(items.end(), b.begin(), b.end());
    return detail::make_list(f, std::move(items));
  }
  auto a = x.as_string(), b = y.as_string();
  // The kind of x is passed on, so bytes joined to bytes stay bytes. The length is given ahead,
  // and the callback writes exactly that many.
  return detail::fill_string(f, x.kind(), a.size() + b.size(), [&](char* out) {
    out = std::copy(a.begin(), a.end(), out);
    std::copy(b.begin(), b.end(), out);
  });
}

Value arith(Frame& f, Arith op, const Value& x, const Value& y) {
  // Numbers of different kinds do not mix: `1 + 1u` and `1 + 1.0` have no overload. The only mixed
  // pairs accepted are a timestamp and a duration. A case that breaks out of the switch ends at
  // the overload error below.
  Kind k = x.kind();
  if (k == y.kind()) {
    switch (k) {
      case Kind::int_:
        return int_arith(op, x.as_int(), y.as_int());
      case Kind::uint:
        return uint_arith(op, x.as_uint(), y.as_uint());
      case Kind::double_: {
        double a = x.as_double(), b = y.as_double();
        // Division by zero is no error here, since doubles have infinities and NaN for it. `%` is
        // not defined for doubles and ends as an overload error.
        switch (op) {
          case Arith::add:
            return Value::double_(a + b);
          case Arith::sub:
            return Value::double_(a - b);
          case Arith::mul:
            return Value::double_(a * b);
          case Arith::div:
            return Value::double_(a / b);
          case Arith::mod:
            break;
        }
        break;
      }
      case Kind::string:
      case Kind::bytes:
      case Kind::list:
        if (op == Arith::add) return concat(f, x, y);
        break;
      case Kind::duration:
        if (op == Arith::add || op == Arith::sub)
          return detail::add_instants(Kind::duration, x.as_instant(), y.as_instant(),
                                      op == Arith::sub);
        break;
      case Kind::timestamp:
        // The difference of two timestamps is a duration; their sum has no overload.
        if (op == Arith::sub)
          return detail::add_instants(Kind::duration, x.as_instant(), y.as_instant(), true);
        break;
      default:
        break;
    }
  } else if (k == Kind::timestamp && y.is(Kind::duration) &&
             (op == Arith::add || op == Arith::sub)) {
    return detail::add_instants(Kind::timestamp, x.as_instant(), y.as_instant(), op == Arith::sub);
  } else if (k == Kind::duration && y.is(Kind::timestamp) && op == Arith::add) {
    // The operands are swapped so that the timestamp comes first, as in the branch above. A
    // duration minus a timestamp has no overload.
    return detail::add_instants(Kind::timestamp, y.as_instant(), x.as_instant(), false);
  }
  return overload_error(arith_name(op), x, y);
}

struct Binary final : Computed<Binary> {
  StepPtr a, b;
  const Value* kb = nullptr;
  Arith op;
  Value eval(Frame& f) const override {
    Value ta, tb;
    const Value* x = a->ref(f, ta);
    // Unlike `&&` and `||`, arithmetic is strict: an error on the left is the result, and the
    // right side is not evaluated.
    if (x->is_error()) return *x;
    const Value* y = kb != nullptr ? kb : b->ref(f, tb);
    if (y->is_error()) return *y;
    // The common case first: two ints.
    if (x->is(Kind::int_) && y->is(Kind::int_)) return int_arith(op, x->as_int(), y->as_int());
    return arith(f, op, *x, *y);
  }
};

struct Negate final : Computed<Negate> {
  StepPtr a;
  Value eval(Frame& f) const override {
    Value t;
    const Value* x = a->ref(f, t);
    switch (x->kind()) {
      case Kind::int_:
        // The negative of INT64_MIN is one more than an int64 can hold. A uint never gets this
        // far, as it falls to the overload error below.
        if (x->as_int() == INT64_MIN) return overflow();
        return Value::int_(-x->as_int());
      case Kind::double_:
        return Value::double_(-x->as_double());
      case Kind::error:
        return *x;
      default:
        return overload_error("-_", *x);
    }
  }
};

// ---- index and membership

// An index that names a whole number: int, uint, or a double with no fraction.
bool whole_index(const Value& v, std::int64_t& out) {
  switch (v.kind()) {
    case Kind::int_:
      out = v.as_int();
      return true;
    case Kind::uint:
      // Clamped rather than wrapped to a negative number. No list has INT64_MAX + 1 elements, so
      // index_of still finds it out of range.
      if (v.as_uint() > INT64_MAX)
        out = INT64_MAX;
      else
        out = static_cast<std::int64_t>(v.as_uint());
      return true;
    case Kind::double_: {
      double d = v.as_double();
      if (d != std::trunc(d) || !(d > -9.3e18 && d < 9.3e18)) return false;
      out = static_cast<std::int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

const Value* index_of(const Value* c, const Value& i, Value& tmp) {
  const Value* found = nullptr;
  if (c->is(Kind::list)) {
    std::int64_t n = 0;
    if (!whole_index(i, n)) {
      tmp = i.is(Kind::double_) ? Value::error(fmt::format("invalid list index: {}", debug(i)))
                                : overload_error("_[_]", *c, i);
      return &tmp;
    }
    auto items = c->as_list();
    // Negative indexes do not count from the end; `[1, 2][-1]` is out of range. The sign is tested
    // first, so the cast sees no negative number.
    if (n < 0 || static_cast<std::uint64_t>(n) >= items.size()) {
      tmp = Value::error(fmt::format("index out of range: {}", n));
      return &tmp;
    }
    found = &items[static_cast<std::size_t>(n)];
  } else if (c->is(Kind::map)) {
    found = c->as_map().find(i);
    if (!found) {
      tmp = Value::error(fmt::format("no such key: {}", debug(i, 1024)));
      return &tmp;
    }
  } else {
    tmp = overload_error("_[_]", *c, i);
    return &tmp;
  }
  // `found` points into the container. When that container is held by tmp, the element is copied
  // out before tmp is overwritten, as in field_of.
  if (c == &tmp) {
    Value keep = *found;
    tmp = std::move(keep);
    return &tmp;
  }
  return found;
}

struct Index final : Step {
  StepPtr a, b;
  Value eval(Frame& f) const override {
    Value tmp;
    const Value* v = ref(f, tmp);
    return v == &tmp ? std::move(tmp) : *v;
  }
  const Value* ref(Frame& f, Value& tmp) const override {
    const Value* c = a->ref(f, tmp);
    if (c->is_error()) return c;
    // The index gets a slot of its own, because tmp may be holding the container that `c` points
    // at.
    Value ti;
    const Value* i = b->ref(f, ti);
    if (i->is_error()) {
      tmp = *i;
      return &tmp;
    }
    return index_of(c, *i, tmp);
  }
};

struct In final : Computed<In> {
  StepPtr a, b;
  Value eval(Frame& f) const override {
    Value ta, tb;
    const Value* x = a->ref(f, ta);
    if (x->is_error()) return *x;
    const Value* y = b->ref(f, tb);
    if (y->is_error()) return *y;
    if (y->is(Kind::list)) {
      // A text equals only a text, so elements of other kinds are passed over without a full
      // comparison.
      if (x->is(Kind::string)) {
        // The usual case: a text among texts.
        auto s = x->as_string();
        for (const auto& e : y->as_list())
          if (e.is(Kind::string) && same_text(e.as_string(), s)) return Value::boolean(true);
        return Value::boolean(false);
      }
      for (const auto& e : y->as_list()) {
        if (equal_charged(f, *x, e)) return Value::boolean(true);
        // Asked after each "not equal", as that answer may only mean that the budget ran out
        // halfway through an element.
        if (f.stopped) return f.stopped_error();
      }
      return Value::boolean(false);
    }
    // For a map, membership is about keys; the values are not looked at.
    if (y->is(Kind::map)) return Value::boolean(y->as_map().find(*x) != nullptr);
    return overload_error("@in", *x, *y);
  }
};

// ---- literals

struct List final : Computed<List> {
  std::vector<StepPtr> items;
  Value eval(Frame& f) const override {
    std::vector<Value> out;
    out.reserve(items.size());
    for (const auto& s : items) {
      Value v = s->eval(f);
      // The first error becomes the value of the whole literal, and the items after it are not
      // evaluated.
      if (v.is_error()) return v;
      out.push_back(std::move(v));
    }
    return detail::make_list(f, std::move(out));
  }
};

// A list literal of literals, built once, which still answers to the
// caller's limits and charges as building it would.
struct ConstList final : Step {
  Value value;
  Value eval(Frame& f) const override {
    Value tmp;
    const Value* v = ref(f, tmp);
    return v == &tmp ? std::move(tmp) : *v;
  }
  const Value* ref(Frame& f, Value& tmp) const override {
    std::size_t n = value.as_list().size();
    if (n > f.limits->max_list) {
      tmp = f.over_list();
      return &tmp;
    }
    // One unit more than the elements, so that even an empty list costs something at each read.
    if (!f.charge(n + 1)) {
      tmp = f.stopped_error();
      return &tmp;
    }
    return &value;
  }
};

struct MapLit final : Computed<MapLit> {
  std::vector<std::pair<StepPtr, StepPtr>> entries;
  Value eval(Frame& f) const override {
    // One unit per entry, charged before any key or value is evaluated.
    if (!f.charge(entries.size())) return f.stopped_error();
    MapBuilder b(entries.size());
    for (const auto& [ks, vs] : entries) {
      Value k = ks->eval(f);
      if (k.is_error()) return k;
      if (!valid_key(k))
        return Value::error(
            fmt::format("a map key is a bool, int, uint or string, not {}", type_name(k.kind())));
      Value v = vs->eval(f);
      if (v.is_error()) return v;
      // A repeated key is an error and not an overwrite: `{1: 'a', 1: 'b'}` fails at its second
      // entry.
      if (!b.add(std::move(k), std::move(v))) return Value::error("Failed with repeated key");
    }
    return std::move(b).build();
  }
};

// A fault known at compile time is turned into a step, so the program still compiles and the error
// shows only where evaluation reaches it: in `c ? 1 : T{}` that takes a false c.
struct Fail final : Computed<Fail> {
  std::string message;
  explicit Fail(std::string m) : message(std::move(m)) {}
  Value eval(Frame&) const override { return Value::error(message); }
};

// ---- calls

// Arguments evaluated into a small array; the first error is the result.
template <class F>
Value with_args(Frame& f, const std::vector<StepPtr>& args, F&& call) {
  // Up to four arguments need no allocation. The span covers local storage, so a function that
  // wants to keep an argument must copy the value, not its address.
  std::array<Value, 4> small;
  std::vector<Value> big;
  Value* vals = small.data();
  if (args.size() > small.size()) {
    big.resize(args.size());
    vals = big.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    vals[i] = args[i]->eval(f);
    if (vals[i].is_error()) return std::move(vals[i]);
  }
  return call(std::span<const Value>(vals, args.size()));
}

struct Call final : Computed<Call> {
  // Chosen at compile time by name, call form and number of arguments. The kinds of the arguments
  // are known only at evaluation, so checking them is left to the function.
  Builtin fn;
  std::vector<StepPtr> args;
  Value eval(Frame& f) const override {
    if (args.size() == 1) {
      // One argument (usually a method with no arguments): no copy.
      Value t;
      const Value* x = args[0]->ref(f, t);
      if (x->is_error()) return *x;
      return fn(f, std::span<const Value>(x, 1));
    }
    return with_args(f, args, [&](std::span<const Value> a) { return fn(f, a); });
  }
};

// A host function's result answers to the same limits as a built-in's: one
// that went past them (or said it would) stops the evaluation.
Value within(Frame& f, Value v) {
  switch (v.kind()) {
    case Kind::error:
      return f.stop_on(std::move(v));
    case Kind::string:
    case Kind::bytes:
      if (v.as_string().size() > f.limits->max_string) return f.over_string(v.kind());
      // One unit for each full 16 bytes and one more, so 40 bytes charge 3. The size limit is
      // tested first, so a text that is too long is reported as that and not as a spent budget.
      if (!f.charge(v.as_string().size() / 16 + 1)) return f.stopped_error();
      return v;
    case Kind::list:
      if (v.as_list().size() > f.limits->max_list) return f.over_list();
      if (!f.charge(v.as_list().size() + 1)) return f.stopped_error();
      return v;
    case Kind::map:
      if (v.as_map().entries.size() > f.limits->max_list) return f.over_list();
      if (!f.charge(v.as_map().entries.size() + 1)) return f.stopped_error();
      return v;
    default:
      return v;
  }
}

struct HostCall final : Computed<HostCall> {
  std::uint32_t slot;
  std::string name;
  std::vector<StepPtr> args;
  Value eval(Frame& f) const override {
    const BoundedFunction* h = f.hosts[slot];
    // Null means that the activation supplies no function of this name. The arguments are not
    // evaluated in that case.
    if (!h) return Value::error(fmt::format("unknown function '{}'", name));
    return with_args(f, args, [&](std::span<const Value> a) {
      auto r = (*h)(a, *f.limits);
      // A failure the host function reports through its Result is an ordinary error, which `||` or
      // exists() may still absorb.
      if (!r.ok()) return Value::error(function_error(name, r.error()));
      return within(f, std::move(r).value());
    });
  }
};

struct Matches final : Computed<Matches> {
  StepPtr target;
  std::unique_ptr<RE2> re;
  std::unique_ptr<const detail::Pattern> simple;  // the same answers, when it has them
  Value eval(Frame& f) const override {
    Value t;
    const Value* s = target->ref(f, t);
    if (s->is_error()) return *s;
    if (!s->is(Kind::string)) return overload_error("matches", *s);
    auto text = s->as_string();
    // `simple` is null for patterns left to RE2. `re` is set in either case, since Compiler::call
    // makes this step only once RE2 has accepted the pattern.
    if (simple) return Value::boolean(simple->search(text));
    // Match itself: PartialMatch with no captures comes down to it, after
    // two more calls.
    return Value::boolean(re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                    RE2::UNANCHORED, nullptr, 0));
  }
};

// ---- comprehensions

// The items a comprehension runs over: a list's elements or a map's keys.
struct Range {
  // range_of sets exactly one of the two pointers. Both only borrow the range value, which must
  // stay in place for as long as the loop runs.
  const Value* list = nullptr;
  const MapObj* map = nullptr;
  std::size_t size() const { return list ? list->as_list().size() : map->entries.size(); }
  const Value& operator[](std::size_t i) const {
    return list ? list->as_list()[i] : map->entries[i].first;
  }
  const Value* second(std::size_t i) const { return map ? &map->entries[i].second : nullptr; }
};

// The range of a comprehension, or an error in `tmp`.
bool range_of(const Value* r, Range& out, Value& err) {
  if (r->is(Kind::list)) {
    out.list = r;
    return true;
  }
  if (r->is(Kind::map)) {
    out.map = &r->as_map();
    return true;
  }
  err = r->is_error() ? *r
                      : Value::error(fmt::format("a macro runs over a list or a map, not {}",
                                                 type_name(r->kind())));
  return false;
}

struct MacroStep final : Computed<MacroStep> {
  StepPtr range;
  StepPtr pred;       // the predicate (all, exists, exists_one, filter, map_filter)
  StepPtr transform;  // map, map_filter
  std::uint32_t var = 0;
  Macro macro = Macro::none;

  Value eval(Frame& f) const override {
    // Holds a computed range for the whole loop: `items` and the loop variable's slot in the frame
    // point into it.
    Value rt;
    const Value* r = range->ref(f, rt);
    Range items;
    Value err;
    if (!range_of(r, items, err)) return err;
    std::size_t n = items.size();
    switch (macro) {
      case Macro::all:
      case Macro::exists: {
        bool stop_on = macro == Macro::exists;  // the value that decides
        Value first_error;
        for (std::size_t i = 0; i < n; ++i) {
          if (!f.charge(1)) return f.stopped_error();
          f.locals[var] = &items[i];
          Value t;
          const Value* v = pred->ref(f, t);
          if (v->is(Kind::boolean)) {
            // For exists a true ends the loop, for all a false. The remaining items are then not
            // evaluated, and an error kept from an earlier item is forgotten.
            if (v->as_bool() == stop_on) return Value::boolean(stop_on);
          } else if (first_error.is_null()) {
            // The first fault is kept and the loop goes on, as a later item may still decide. `[0,
            // 1].exists(x, 1 / x == 1)` fails on 0, then finds 1 and is true.
            first_error = v->is_error() ? *v : overload_error(stop_on ? "_||_" : "_&&_", *v);
          }
        }
        if (!first_error.is_null()) return first_error;
        // Reached when no item decided, so over an empty range all gives true and exists gives
        // false.
        return Value::boolean(!stop_on);
      }
      case Macro::exists_one: {
        std::int64_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (!f.charge(1)) return f.stopped_error();
          f.locals[var] = &items[i];
          Value t;
          const Value* v = pred->ref(f, t);
          // A fault ends exists_one at once. The count also runs on past a second match, so `[1,
          // 1, 0].exists_one(x, 1 / x == 1)` gives the division error and not false.
          if (!v->is(Kind::boolean)) return v->is_error() ? *v : overload_error("_?_:_", *v);
          count += v->as_bool();
        }
        return Value::boolean(count == 1);
      }
      case Macro::map:
      case Macro::filter:
      case Macro::map_filter: {
        std::vector<Value> out;
        out.reserve(n);  // no more than the range holds already
        for (std::size_t i = 0; i < n; ++i) {
          if (!f.charge(1)) return f.stopped_error();
          f.locals[var] = &items[i];
          // map comes with a transform only, filter with a predicate only, and map_filter with
          // both.
          if (pred) {
            Value t;
            const Value* v = pred->ref(f, t);
            if (!v->is(Kind::boolean)) return v->is_error() ? *v : overload_error("_?_:_", *v);
            if (!v->as_bool()) continue;
          }
          if (transform) {
            Value v = transform->eval(f);
            if (v.is_error()) return v;
            out.push_back(std::move(v));
          } else {
            out.push_back(items[i]);
          }
          // Tested at each append, so the loop stops as soon as the limit is passed instead of
          // computing the remaining items first.
          if (out.size() > f.limits->max_list) return f.over_list();
        }
        return detail::make_list(f, std::move(out));
      }
      case Macro::none:
        break;
    }
    return Value::error("unknown macro");
  }
};

// Any other comprehension, run as written.
struct Loop final : Computed<Loop> {
  StepPtr range, init, cond, step, result;
  std::uint32_t var = 0, var2 = 0, accu = 0;
  bool two = false;
  Value eval(Frame& f) const override {
    Value rt;
    const Value* r = range->ref(f, rt);
    Range items;
    Value err;
    if (!range_of(r, items, err)) return err;
    Value acc = init->eval(f);
    // The frame holds pointers to values, so the running index needs a place to live; each turn
    // overwrites it.
    std::array<Value, 1> index;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!f.charge(1)) return f.stopped_error();
      f.locals[accu] = &acc;
      if (two) {
        // Two variables: index and element of a list, key and value of a map.
        if (items.list) {
          index[0] = Value::int_(static_cast<std::int64_t>(i));
          f.locals[var] = &index[0];
          f.locals[var2] = &items[i];
        } else {
          f.locals[var] = &items[i];
          f.locals[var2] = items.second(i);
        }
      } else {
        f.locals[var] = &items[i];
      }
      Value c = cond->eval(f);
      // Only a real false ends the loop. An error or another kind of value lets the step run.
      if (c.is(Kind::boolean) && !c.as_bool()) break;
      // The step reads the old accumulator through the frame, so its result is finished in `next`
      // before it replaces `acc`.
      Value next = step->eval(f);
      acc = std::move(next);
    }
    // Needed for an empty range, where no turn has put the accumulator into the frame before the
    // result reads it.
    f.locals[accu] = &acc;
    return result->eval(f);
  }
};

// Builds the steps of one tree.
}  // namespace

// Walks the tree from the leaves up. Each part returns an Out with its step and what that step
// depends on, and the parent merges those of its children, so compile() can tell at every level
// whether the part is a constant. On the way it fills the program's tables of names, host
// functions and loop slots.
class Compiler {
 public:
  Compiler(Program& p, const CompileOptions& o) : p_(p), options_(o) {}

  struct Out {
    StepPtr step;
    bool closed = true;                    // reads no free variable and calls no host function
    std::uint32_t min_local = UINT32_MAX;  // the outermost comprehension variable it reads
  };

  // Children are compiled, and so folded, before their parent. In `1 + 2 * 3` the product becomes
  // a constant first. A folded child charges its cost again while the parent is folded, so the
  // parent's constant carries the sum.
  Out compile(const Node& n) {
    Out o = build(n);
    // A closed sub-expression over no enclosing loop variable is a constant.
    if (options_.fold_constants && o.closed && o.min_local >= scope_.size() &&
        !o.step->constant() && n.kind != NodeKind::literal)
      fold(o);
    return o;
  }

 private:
  Program& p_;
  const CompileOptions& options_;
  // The innermost variable comes last. Its position here is also its index in the frame's locals,
  // so both must be counted the same way.
  std::vector<std::pair<std::string, std::uint32_t>> scope_;  // comprehension variables
  // From a name to its place in the program's names_ and hosts_, so a name used many times takes
  // one slot.
  std::unordered_map<std::string, std::uint32_t> slots_, host_slots_;

  StepPtr constant(const Value& v) {
    // The program's own copy, pinned (see value.hpp): the tree's values are
    // shared and must not be pinned.
    return pinned(fresh(v, nullptr), 0);
  }

  StepPtr pinned(Value own, std::uint64_t cost) {
    return std::make_unique<Const>(keep(std::move(own)), cost);
  }

  // Pins a value made of new objects (held nowhere else: its counts stay as
  // they are) and keeps it for the program's life.
  Value keep(Value own) {
    // The pin comes before the copies are made. The program's list holds the value until release()
    // unpins it, and the copy returned here for a step must be gone by then.
    own.pin();
    p_.pinned_.push_back(own);
    return own;
  }

  // A copy made of new objects only. With a frame, the copy is charged as
  // building it would be, and stops (a null value, the frame stopped) at the
  // frame's limits: a value that holds one part many times is far larger
  // copied than it was to compute.
  static Value fresh(const Value& v, Frame* f) {
    switch (v.kind()) {
      case Kind::string:
      case Kind::bytes:
        // Without a frame the copy is free, which is how the tree's own literals are copied. The
        // rate is the one within() applies to host results.
        if (f && !f->charge(v.as_string().size() / 16 + 1)) return {};
        return v.is(Kind::string) ? Value::string(v.as_string()) : Value::bytes(v.as_string());
      case Kind::error:
        return Value::stopped(v.stop(), v.message());
      case Kind::list: {
        auto from = v.as_list();
        if (f && !f->charge(from.size() + 1)) return {};
        std::vector<Value> items;
        items.reserve(from.size());
        for (const auto& e : from) {
          items.push_back(fresh(e, f));
          // The null just appended may stand for a refused charge, so the partial copy is dropped
          // before it can pass for a real value.
          if (f && f->stopped) return {};
        }
        return Value::list(std::move(items));
      }
      case Kind::map: {
        const auto& from = v.as_map().entries;
        if (f && !f->charge(from.size() + 1)) return {};
        MapBuilder b(from.size());
        for (const auto& [k, e] : from) {
          Value key = fresh(k, f), value = fresh(e, f);
          // Checked before the pair is added: once the frame has stopped, key and value may be
          // nulls that do not belong to the map.
          if (f && f->stopped) return {};
          (void)b.add(std::move(key), std::move(value));
        }
        return std::move(b).build();
      }
      default:
        return v;
    }
  }

  // Only cheap constants are computed ahead, within limits of their own that
  // count the program's copy as well: an expensive one is left to the
  // evaluation, where the caller's limits bound it.
  void fold(Out& o) {
    Limits limits{.max_cost = 10'000, .max_list = 10'000, .max_string = 64 * 1024};
    // Variables, activation and host functions are left unset, so only a closed step may run on
    // this frame. compile() makes sure of that before it calls.
    Frame f;
    f.limits = &limits;
    std::vector<const Value*> locals(64, nullptr);
    f.locals = locals.data();
    // locals_ is the deepest nesting met so far. If it needs more slots than this scratch frame
    // has, the step is left as it is and gives its answer at evaluation.
    if (p_.locals_ > locals.size()) return;
    Value v = o.step->eval(f);
    // An error is not made a constant. The step stays and gives it when reached, which in `true ||
    // 1 / 0 == 1` is never.
    if (v.is_error() || f.stopped) return;
    // Read before the copy is made, so the constant later charges what computing it cost and not
    // what the program's own copy cost.
    std::uint64_t cost = f.cost;
    Value own = fresh(v, &f);
    if (f.stopped) return;
    o.step = pinned(std::move(own), cost);
  }

  // names_ and dotted_ grow together, entry for entry, because Frame::resolve reads both with the
  // same slot.
  std::uint32_t slot(const std::string& name) {
    auto [it, added] = slots_.emplace(name, static_cast<std::uint32_t>(p_.names_.size()));
    if (added) {
      p_.names_.push_back(name);
      p_.dotted_.push_back(name.find('.') != std::string::npos);
    }
    return it->second;
  }

  // Searched from the innermost variable out, so in `[1].map(x, [2].map(x, x))` the last x is the
  // inner one. Null means that the name is no loop variable here.
  const std::uint32_t* local(const std::string& name) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  }

  static bool type_ident(std::string_view name, Kind& k) {
    static constexpr std::pair<std::string_view, Kind> types[] = {
        {"bool", Kind::boolean},
        {"int", Kind::int_},
        {"uint", Kind::uint},
        {"double", Kind::double_},
        {"string", Kind::string},
        {"bytes", Kind::bytes},
        {"list", Kind::list},
        {"map", Kind::map},
        {"null_type", Kind::null},
        {"type", Kind::type},
        {"google.protobuf.Duration", Kind::duration},
        {"google.protobuf.Timestamp", Kind::timestamp}};
    for (auto [n, kind] : types)
      if (n == name) {
        k = kind;
        return true;
      }
    return false;
  }

  Out var(const std::string& name) {
    auto v = std::make_unique<Var>();
    v->slot = slot(name);
    v->name = name;
    v->type_fallback = type_ident(name, v->type);
    // Not closed even for a type name: the caller may bind a variable called `int`, so the value
    // is not known before evaluation.
    return Out{std::move(v), false};
  }

  // The whole is closed only if each part is, and it reaches as far out as the part with the
  // smallest index.
  static void merge(Out& into, const Out& from) {
    into.closed = into.closed && from.closed;
    into.min_local = std::min(into.min_local, from.min_local);
  }

  template <class S>
  Out two(std::unique_ptr<S> s, const Node& x, const Node& y) {
    Out a = compile(x), b = compile(y);
    Out o;
    merge(o, a);
    merge(o, b);
    s->a = std::move(a.step);
    s->b = std::move(b.step);
    // Applies to the steps that have a kb (Equal, Order, Binary) and is left out for the rest. The
    // literal belongs to s->b, which the step owns, so the pointer lasts as long as the step.
    if constexpr (requires { s->kb; }) s->kb = literal_of(s->b.get());
    o.step = std::move(s);
    return o;
  }

  Out build(const Node& n) {
    switch (n.kind) {
      case NodeKind::literal:
        return Out{constant(n.value)};
      case NodeKind::ident: {
        // Loop variables are looked up first, so one hides a free variable of the same name.
        if (const std::uint32_t* l = local(n.name)) {
          Out o{std::make_unique<Local>(*l)};
          o.min_local = *l;
          return o;
        }
        return var(n.name);
      }
      case NodeKind::select:
        return select(n);
      case NodeKind::call:
        return call(n);
      case NodeKind::list: {
        auto s = std::make_unique<List>();
        Out o;
        bool literals = true;
        for (const auto& k : n.kids) {
          Out e = compile(k);
          merge(o, e);
          literals = literals && k.kind == NodeKind::literal;
          s->items.push_back(std::move(e.step));
        }
        // An empty list counts as all literals too. The item steps compiled above are dropped, and
        // the values are taken straight from the tree.
        if (literals && !options_.fold_constants) {
          // Folding would make it a constant; else it is not rebuilt at
          // every turn of a loop.
          std::vector<Value> items;
          for (const auto& k : n.kids) items.push_back(k.value);
          auto c = std::make_unique<ConstList>();
          c->value = keep(fresh(Value::list(std::move(items)), nullptr));
          o.step = std::move(c);
          return o;
        }
        o.step = std::move(s);
        return o;
      }
      case NodeKind::map: {
        auto s = std::make_unique<MapLit>();
        Out o;
        for (std::size_t i = 0; i < n.entries(); ++i) {
          Out k = compile(n.key(i)), v = compile(n.entry_value(i));
          merge(o, k);
          merge(o, v);
          s->entries.emplace_back(std::move(k.step), std::move(v.step));
        }
        o.step = std::move(s);
        return o;
      }
      case NodeKind::structure:
        return Out{
            std::make_unique<Fail>(fmt::format("message types are not supported: `{}`", n.name))};
      case NodeKind::comprehension:
        return comprehension(n);
      case NodeKind::unspecified:
        break;
    }
    return Out{std::make_unique<Fail>("an unspecified expression")};
  }

  Out select(const Node& n) {
    if (!n.test_only) {
      // a.b.c on a free variable: the qualified names first.
      std::vector<std::string> fields;
      const Node* at = &n;
      // Walks down to the base of the chain and collects the fields from the outside in: `a.b.c`
      // gives c, b, which is reversed below.
      while (at->kind == NodeKind::select && !at->test_only) {
        fields.push_back(at->name);
        at = &at->operand();
      }
      // Any other base, a loop variable or a computed value, cannot start a qualified name and
      // goes to Select.
      if (at->kind == NodeKind::ident && !local(at->name)) {
        std::reverse(fields.begin(), fields.end());
        auto q = std::make_unique<Qualified>();
        q->root = at->name;
        std::string name = at->name;
        std::vector<std::string> names = {name};
        for (const auto& f : fields) names.push_back(names.back() + "." + f);
        // For `a.b.c` the names are a, a.b and a.b.c, and k runs from 2 to 0, so the longest comes
        // first. names[k] has used up the first k fields, and the rest stay to be selected.
        for (std::size_t k = names.size(); k-- > 0;) {
          Qualified::Candidate c;
          c.slot = slot(names[k]);
          c.fields.assign(fields.begin() + static_cast<std::ptrdiff_t>(k), fields.end());
          q->candidates.push_back(std::move(c));
        }
        return Out{std::move(q), false};
      }
    }
    Out operand = compile(n.operand());
    auto s = std::make_unique<Select>();
    s->operand = std::move(operand.step);
    s->field = n.name;
    s->test_only = n.test_only;
    // The operand's Out is reused with the new step, so what it says about free and loop variables
    // carries over.
    operand.step = std::move(s);
    return operand;
  }

  Out comprehension(const Node& n) {
    // Compiled before the loop variable enters the scope, so the range cannot see it: in `x.map(x,
    // x + 1)` the first x is the one outside.
    Out range = compile(n.range());
    Out o;
    merge(o, range);
    auto base = static_cast<std::uint32_t>(scope_.size());
    auto push = [&](const std::string& name) {
      // Comprehensions side by side reuse an index, since the scope shrinks again after each;
      // nested ones take the next. locals_ keeps the highest count, which sizes the frame.
      auto at = static_cast<std::uint32_t>(scope_.size());
      scope_.emplace_back(name, at);
      p_.locals_ = std::max(p_.locals_, at + 1);
      return at;
    };
    // Macros with a second variable go to Loop, as MacroStep has a slot for one only.
    if (n.macro != Macro::none && n.iter_var2.empty()) {
      auto s = std::make_unique<MacroStep>();
      s->macro = n.macro;
      s->range = std::move(range.step);
      s->var = push(n.iter_var);
      // The predicate and transform sit inside the expansion (see parser).
      const Node& step = n.step();
      const Node* pred = nullptr;
      const Node* transform = nullptr;
      switch (n.macro) {
        case Macro::all:
        case Macro::exists:
          // The step combines the accumulator with the predicate, in that order, so the predicate
          // is the second operand.
          pred = &step.args()[1];
          break;
        case Macro::exists_one:
        case Macro::filter:
          // The step is a conditional on the predicate, which makes the predicate the first of its
          // three arguments.
          pred = &step.args()[0];
          break;
        case Macro::map:
          // The step adds a list of one element to the accumulator, and that element is the
          // transform.
          transform = &step.args()[1].kids[0];
          break;
        case Macro::map_filter:
          pred = &step.args()[0];
          // The conditional of filter around the addition of map: argument 1 is the addition, its
          // argument 1 the list, and the list's only element the transform.
          transform = &step.args()[1].args()[1].kids[0];
          break;
        case Macro::none:
          break;
      }
      if (pred) {
        Out p = compile(*pred);
        merge(o, p);
        s->pred = std::move(p.step);
      }
      if (transform) {
        Out t = compile(*transform);
        merge(o, t);
        s->transform = std::move(t.step);
      }
      scope_.resize(base);
      // The comprehension's own variables do not count as read from outside. `[1, 2].map(x, x *
      // 2)` thus reads no enclosing variable and can be folded, while a smaller index, one of an
      // outer loop, stays and prevents it.
      if (o.min_local >= base) o.min_local = UINT32_MAX;
      o.step = std::move(s);
      return o;
    }
    auto s = std::make_unique<Loop>();
    s->range = std::move(range.step);
    // The initial value is compiled while none of the loop's own variables are in scope, so it can
    // read only those further out.
    Out init = compile(n.init());
    merge(o, init);
    s->init = std::move(init.step);
    s->var = push(n.iter_var);
    if (!n.iter_var2.empty()) {
      s->two = true;
      s->var2 = push(n.iter_var2);
    }
    // The accumulator takes the index after the iteration variables. The condition, the step and
    // the result all read it through that slot.
    s->accu = push(n.accu_var);
    Out c = compile(n.cond()), st = compile(n.step()), r = compile(n.result());
    merge(o, c);
    merge(o, st);
    merge(o, r);
    s->cond = std::move(c.step);
    s->step = std::move(st.step);
    s->result = std::move(r.step);
    scope_.resize(base);
    if (o.min_local >= base) o.min_local = UINT32_MAX;
    o.step = std::move(s);
    return o;
  }

  Out call(const Node& n) {
    auto args = n.args();
    const std::string& fn = n.name;
    // Operators arrive as calls without a target. One of these names with another number of
    // arguments matches nothing here and goes on to the lookups below.
    if (!n.has_target) {
      if (args.size() == 2) {
        if (fn == "_&&_") return two(std::make_unique<And>(), args[0], args[1]);
        if (fn == "_||_") return two(std::make_unique<Or>(), args[0], args[1]);
        if (fn == "_==_" || fn == "_!=_") {
          auto s = std::make_unique<Equal>();
          s->negate = fn == "_!=_";
          return two(std::move(s), args[0], args[1]);
        }
        static constexpr std::pair<std::string_view, Rel> rels[] = {
            {"_<_", Rel::lt}, {"_<=_", Rel::le}, {"_>_", Rel::gt}, {"_>=_", Rel::ge}};
        for (auto [name, rel] : rels) {
          if (fn == name) {
            auto s = std::make_unique<Order>();
            s->rel = rel;
            s->fn = name.data();
            return two(std::move(s), args[0], args[1]);
          }
        }
        static constexpr std::pair<std::string_view, Arith> ariths[] = {{"_+_", Arith::add},
                                                                        {"_-_", Arith::sub},
                                                                        {"_*_", Arith::mul},
                                                                        {"_/_", Arith::div},
                                                                        {"_%_", Arith::mod}};
        for (auto [name, op] : ariths) {
          if (fn == name) {
            auto s = std::make_unique<Binary>();
            s->op = op;
            return two(std::move(s), args[0], args[1]);
          }
        }
        if (fn == "_[_]") return two(std::make_unique<Index>(), args[0], args[1]);
        if (fn == "@in") return two(std::make_unique<In>(), args[0], args[1]);
      }
      if (args.size() == 1) {
        if (fn == "!_") return one(std::make_unique<Not>(), args[0]);
        if (fn == "-_") return one(std::make_unique<Negate>(), args[0]);
        if (fn == "@not_strictly_false") return one(std::make_unique<NotStrictlyFalse>(), args[0]);
      }
      if (args.size() == 3 && fn == "_?_:_") {
        Out c = compile(args[0]), a = compile(args[1]), b = compile(args[2]);
        auto s = std::make_unique<Cond>();
        Out o;
        merge(o, c);
        merge(o, a);
        merge(o, b);
        s->c = std::move(c.step);
        s->a = std::move(a.step);
        s->b = std::move(b.step);
        o.step = std::move(s);
        return o;
      }
    }
    // A method on a free name that reads as a qualified function:
    // strings.quote(s).
    if (n.has_target && n.target()->kind == NodeKind::ident && !local(n.target()->name)) {
      // The target is part of the function's name here and not an operand, so it is never compiled
      // and takes no variable slot.
      std::string qualified = n.target()->name + "." + fn;
      if (detail::builtin_name(qualified, false)) return builtin(qualified, false, n, args);
    }
    // matches with a constant pattern: compiled once.
    if (fn == "matches" &&
        ((n.has_target && args.size() == 1) || (!n.has_target && args.size() == 2))) {
      const Node& target = n.has_target ? *n.target() : args[0];
      const Node& pattern = n.has_target ? args[0] : args[1];
      if (pattern.kind == NodeKind::literal && pattern.value.is(Kind::string)) {
        // Quiet keeps RE2 from logging a bad pattern. Such a pattern is no error at this point;
        // the call goes on to the ordinary lookup.
        auto re = std::make_unique<RE2>(std::string(pattern.value.as_string()), RE2::Quiet);
        if (re->ok()) {
          Out t = compile(target);
          auto s = std::make_unique<Matches>();
          s->target = std::move(t.step);
          // Asked only after RE2 has accepted the pattern, as Pattern::compile requires. A null
          // result leaves the matching to `re`.
          s->simple = detail::Pattern::compile(pattern.value.as_string());
          s->re = std::move(re);
          t.step = std::move(s);
          return t;
        }
      }
    }
    if (detail::builtin_name(fn, n.has_target))
      return builtin(fn, n.has_target, n, n.has_target ? std::span<const Node>(n.kids) : args);
    if (n.has_target) {
      // Host functions are globals: a method of that name has no overload.
      Out o = compile(*n.target());
      for (const auto& a : args) merge(o, compile(a));
      o.step = std::make_unique<Fail>(fmt::format("no such overload: {}.{}()", "_", fn));
      return o;
    }
    auto s = std::make_unique<HostCall>();
    // All calls of one host function share a slot, and evaluate() looks the name up once per run.
    // Whether the function exists is not asked here, because each activation brings its own.
    auto [it, added] = host_slots_.emplace(fn, static_cast<std::uint32_t>(p_.hosts_.size()));
    if (added) p_.hosts_.push_back(fn);
    s->slot = it->second;
    s->name = fn;
    Out o;
    for (const auto& a : args) {
      Out e = compile(a);
      merge(o, e);
      s->args.push_back(std::move(e.step));
    }
    // Even with constant arguments the call must not be folded, as the function is not known until
    // there is an activation.
    o.closed = false;
    o.step = std::move(s);
    return o;
  }

  template <class S>
  Out one(std::unique_ptr<S> s, const Node& x) {
    Out a = compile(x);
    s->a = std::move(a.step);
    a.step = std::move(s);
    return a;
  }

  Out builtin(const std::string& fn, bool method, const Node& n, std::span<const Node> operands) {
    (void)n;
    // For a method the target is the first operand, so it counts here: one called with two
    // arguments is looked up with three operands.
    Builtin f = detail::find_builtin(fn, method, operands.size());
    Out o;
    std::vector<StepPtr> steps;
    for (const auto& a : operands) {
      Out e = compile(a);
      merge(o, e);
      steps.push_back(std::move(e.step));
    }
    // The name is known, but not with this number of arguments. The message leaves a method's
    // target out of the count, so three operands are reported as 2 arguments.
    if (!f) {
      o.step = std::make_unique<Fail>(fmt::format(
          "no such overload: {} with {} argument{}", fn, operands.size() - (method ? 1 : 0),
          operands.size() - (method ? 1 : 0) == 1 ? "" : "s"));
      return o;
    }
    auto s = std::make_unique<Call>();
    s->fn = f;
    s->args = std::move(steps);
    o.step = std::move(s);
    return o;
  }
};

Program::Program() = default;
Program::Program(Program&&) noexcept = default;

Program& Program::operator=(Program&& o) noexcept {
  // Moving a program onto itself would otherwise release the very steps and constants that are
  // about to be moved. For two programs, the old contents of this one are released before its
  // members are overwritten.
  if (this != &o) {
    release();
    root_ = std::move(o.root_);
    names_ = std::move(o.names_);
    dotted_ = std::move(o.dotted_);
    hosts_ = std::move(o.hosts_);
    pinned_ = std::move(o.pinned_);
    locals_ = o.locals_;
  }
  return *this;
}

Program::~Program() {
  release();
}

void Program::release() {
  // The steps hold uncounted copies of the pinned constants: they go first.
  root_.reset();
  // Each constant is unpinned before the list drops it. A program that was moved from has an empty
  // list and nothing to do here.
  for (const auto& v : pinned_) v.unpin();
  pinned_.clear();
}

// Gives a program for any tree: parts that are not supported, or calls that cannot work, become
// steps that give an error when they are reached.
Program Program::compile(const Node& root, const CompileOptions& options) {
  Program p;
  Compiler c(p, options);
  p.root_ = c.compile(root).step;
  return p;
}

// What changes during a run lives in the frame and the arrays below, not in the program, which
// stays as it was compiled.
Value Program::evaluate(const Activation& activation, const Limits& limits) const {
  // Slots on the stack for the usual small program; only the used ones are set.
  const Value* small_vars[16];
  std::vector<const Value*> big_vars;
  const Value** vars = small_vars;
  std::size_t n = names_.size();
  if (n > std::size(small_vars)) {
    big_vars.resize(n);
    vars = big_vars.data();
  }
  // Variables are marked as not looked up and are resolved when a step asks for them, so a name in
  // a branch that is not taken costs no search. Host functions, below, are all looked up in
  // advance.
  for (std::size_t i = 0; i < n; ++i) vars[i] = &Frame::unresolved;
  const BoundedFunction* small_hosts[8];
  std::vector<const BoundedFunction*> big_hosts;
  const BoundedFunction** hosts = small_hosts;
  if (!hosts_.empty()) {
    if (hosts_.size() > std::size(small_hosts)) {
      big_hosts.resize(hosts_.size());
      hosts = big_hosts.data();
    }
    const Functions* functions = activation.functions();
    for (std::size_t i = 0; i < hosts_.size(); ++i)
      hosts[i] = functions ? functions->find(hosts_[i]) : nullptr;
  }
  const Value* small_locals[8];
  std::vector<const Value*> big_locals;
  const Value** locals = small_locals;
  if (locals_ > std::size(small_locals)) {
    big_locals.resize(locals_);
    locals = big_locals.data();
  }
  Frame f;
  f.vars = vars;
  f.activation = &activation;
  f.names = names_.data();
  f.dotted_names = &dotted_;
  f.dotted = n > 0 && activation.dotted();
  f.locals = locals;
  f.hosts = hosts;
  f.limits = &limits;
  Value r = root_->eval(f);
  // The stop goes before the result, because a step on the way, such as `||`, may have turned the
  // stopped error into a plain value.
  if (f.stopped) return f.stopped_error();
  // A result may still point at the program's pinned constants, which are unpinned when the
  // program goes. The caller gets a value of its own, which can outlive the program.
  if (r.holds_pinned()) return r.owned();
  return r;
}

Value evaluate(const Node& node, const Activation& activation, const Limits& limits) {
  // The program exists only for this one statement and is compiled anew at each call. An
  // expression evaluated many times is better kept as a Program.
  return Program::compile(node).evaluate(activation, limits);
}

}  // namespace velmo_core::cel
