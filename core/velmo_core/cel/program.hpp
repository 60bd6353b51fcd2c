#pragma once
// Evaluation of CEL: a syntax tree is compiled once into a `Program` (names
// of variables and functions resolved, constant parts computed, patterns of
// `matches` compiled), which then runs any number of times, on any number of
// threads at once: a program is immutable and every evaluation keeps its
// state on its own stack.
//
// Errors are values: an evaluation gives a `Value` of kind error when it
// fails; `&&`, `||` and the macros absorb errors as CEL says. Every
// evaluation is bounded by `Limits`: a cost budget (one unit per loop turn and
// per element or 16 bytes built), caps on the lists and strings it builds, and
// a deadline hook. Exceeding a bound stops the whole evaluation.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmo_core/cel/ast.hpp"
#include "velmo_core/cel/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::cel {

struct Limits;

// A function registered from outside, called as a global with its arguments
// as a list. An error message fails the call with "Error executing function
// 'f': message". Arguments are valid only during the call (keep a value with
// `Value::owned`). Called from the evaluating thread.
using HostFunction = std::function<Result<Value, std::string>(std::span<const Value> args)>;
// The same for a function that builds values which may be large: it sees the
// evaluation's limits, and a stop value it gives (`Value::stopped`) stops
// the whole evaluation as the evaluator's own bounds do. A result beyond
// `max_list` or `max_string` stops it too, whatever the function gave.
using BoundedFunction =
    std::function<Result<Value, std::string>(std::span<const Value> args, const Limits& limits)>;

// Host functions by name; built once and shared read-only.
class Functions {
 public:
  void add(std::string name, HostFunction f);
  void add(std::string name, BoundedFunction f);
  const BoundedFunction* find(std::string_view name) const;

 private:
  std::unordered_map<std::string, BoundedFunction> map_;
};

// The variables (and host functions) of an evaluation.
class Activation {
 public:
  virtual ~Activation() = default;
  // The variable's value, or null when it is not bound.
  virtual const Value* find(std::string_view name) const = 0;
  virtual const Functions* functions() const { return nullptr; }
  // Whether some bound name has a dot ("a.b"): only then are qualified names
  // looked up as variables of their own.
  virtual bool dotted() const { return true; }
};

// Variables in a small vector: the usual activation.
class Bindings : public Activation {
 public:
  Bindings() = default;
  explicit Bindings(const Functions* functions) : functions_(functions) {}
  // Binds `name`; a name bound before takes the new value.
  void set(std::string name, Value value);
  void use(const Functions* functions) { functions_ = functions; }
  const Value* find(std::string_view name) const override;
  const Functions* functions() const override { return functions_; }
  bool dotted() const override { return dotted_; }

 private:
  std::vector<std::pair<std::string, Value>> vars_;
  const Functions* functions_ = nullptr;
  bool dotted_ = false;
};

// The bounds of one evaluation. Going past any of them stops the whole
// evaluation with an error value whose `stop()` names the bound (see
// `Stop`); `&&`, `||` and the macros never absorb a stop.
struct Limits {
  std::uint64_t max_cost = 10'000'000;
  std::size_t max_list = 1'000'000;       // elements of one list or map built
  std::size_t max_string = 16 * 1 << 20;  // bytes of one string or bytes built
  // Asked about every 4096 units of cost; true stops the evaluation.
  std::function<bool()> expired;
};

struct CompileOptions {
  // Compute the parts that depend on no variable once, at compile time.
  bool fold_constants = true;
};

namespace detail {
struct Step;
}

class Program {
 public:
  // Compiles a tree (or one of its sub-expressions). Never fails: what cannot
  // run (an unknown function, a message construction) fails when evaluated.
  static Program compile(const Node& root, const CompileOptions& options = {});
  static Program compile(const Ast& ast, const CompileOptions& options = {}) {
    return compile(ast.root(), options);
  }

  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;
  ~Program();

  // The value of the expression, or an error value. The result holds no
  // part of the program.
  Value evaluate(const Activation& activation, const Limits& limits = {}) const;

  // The free names the expression reads (variables, qualified candidates).
  const std::vector<std::string>& names() const { return names_; }

 private:
  Program();
  void release();
  std::unique_ptr<const detail::Step> root_;
  std::vector<std::string> names_;  // variable slots
  std::vector<bool> dotted_;        // whether a slot's name has a dot
  std::vector<std::string> hosts_;  // host function slots
  std::vector<Value> pinned_;       // constants held by the steps
  std::uint32_t locals_ = 0;
  friend class Compiler;
};

// Compiles and evaluates one sub-expression: the constant parts of a filter.
Value evaluate(const Node& node, const Activation& activation, const Limits& limits = {});

// The message of an error raised by a host function.
std::string function_error(std::string_view function, std::string_view message);

}  // namespace velmo_core::cel
