#pragma once
// One run of a script's flow. `run` turns the run's event into variables,
// runs the script's steps through `Interpreter::steps` and hands back an
// `Outcome`: the end value or the failure, the trace, a folder request.
//
// `Interpreter::steps` is the loop every list of steps goes through, the
// script's own and every nested one (`then`, `else`, `do`, `onError`). It
// counts steps against the run's limit, checks the run's time, hands each
// step's kind to `Interpreter::kind`, traces it, binds its result to its id
// and hands failures to `onError`. Limit failures (`Failure::limited`) are
// never handed to `onError`: they stop the run.
//
// Values: a text that starts with "=" is CEL, anything else is taken as
// written with its nested texts evaluated (`eval`). CEL reads the run's
// variables through an activation that walks the scopes innermost first, so
// nothing is copied per evaluation; each variable is converted to CEL once,
// when it is bound (`Slot`). One CEL evaluation is bounded by the run's
// deadline and by caps within `Limits::bytes`: a long or huge value stops
// with the run's limit failure at the value's pointer.
//
// Threads: an interpreter belongs to one run and is used by one task at a
// time; it takes no lock. Database calls run on the blocking pool while the
// step waits. Dropping the run's task drops the interpreter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmo_core/builtins/services.hpp"
#include "velmo_core/cel/program.hpp"
#include "velmo_core/cel/value.hpp"
#include "velmo_core/flows/step.hpp"
#include "velmo_core/folders/grants.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::flows::run {

// A run's limits, fixed when it starts. The defaults are the app server's.
struct Limits {
  std::uint64_t steps = 10'000;     // steps a run starts, every list and round counted
  std::uint64_t items = 1'000;      // items one `forEach` goes through
  std::uint64_t bytes = 1'048'576;  // a value's size by `size`
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

// The monotonic clock a run's time is read on: the steady clock unless a
// test gives its own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A variable: its JSON value and the same value as CEL, converted once.
struct Slot {
  json::Value json;
  cel::Value cel;

  static Slot of(json::Value v);
};

// Why a run or a step failed; shown as "{at}: {message}".
struct Failure {
  std::string at;  // JSON pointer of what failed, as deep as known
  std::string message;
  bool limited = false;  // a limit of the run: never handed to `onError`
  store::Code code = store::Code::internal;

  // Not a limit, with the code given.
  static Failure of(std::string at, store::Code code, std::string message);
  // invalid-argument, not a limit.
  static Failure invalid(std::string at, std::string message);
  // resource-exhausted, a limit.
  static Failure limit(std::string at, std::string message);

  std::string text() const;
  bool operator==(const Failure&) const = default;
};

// Entries a trace keeps; the steps that finish after are only counted.
inline constexpr std::size_t most_traced = 500;

// A value or the failure that stopped it.
template <class T>
using Tried = Result<T, Failure>;

// What a list of steps gives when it does not fail: go on (no value), or
// the value that ends the run.
struct Next {
  std::optional<json::Value> end;

  bool ends() const { return end.has_value(); }
};

// What a step's kind gives when it succeeds.
struct Done {
  json::Value result;               // bound to the step's id, traced
  Next ended;                       // set by `return`, `refuse` and what they end
  std::optional<json::Value> args;  // the evaluated arguments, traced
};

// What a run gives the app server.
struct Outcome {
  // The end value (null when the steps ran to their end), or the failure.
  Result<json::Value, Failure> result;
  // At most 500 entries, then {"untraced": n} when steps went untraced.
  std::vector<json::Value> trace;
  std::optional<folders::FolderRequest> asked;
};

// The run's variables: a stack of scopes, innermost last, each in the order
// its names were first bound.
using Scope = std::vector<std::pair<std::string, Slot>>;

// Hashes texts and views alike, so a lookup by a view makes no string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Interpreter {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // `services` is the caller's and outlives the interpreter; the run
  // session goes back into it after each database call.
  Interpreter(services::Services& services, folders::Folders folders, Limits limits,
              Clock clock = {});
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // ---- the step loop

  // Runs a list at pointer `at` in a scope of its own. `list` outlives the
  // operation; the interpreter is borrowed for all of it.
  runtime::Task<Tried<Next>> steps(std::string at, const Steps& list);
  // Appends the trace entry of a finished step, or counts it as untraced
  // once 500 entries are kept.
  void record(std::string_view at, std::string_view kind, Time started, const Tried<Done>& outcome);
  // Carries out one step's kind; `at` is the step's pointer followed by the
  // kind's name.
  runtime::Task<Tried<Done>> kind(std::string at, const Kind& kind);

  // ---- values (synchronous: CEL, no file, network or database work)

  // A flow value evaluated; failures at the deepest pointer known.
  Tried<json::Value> eval(std::string_view at, const json::Value& v);
  // The value of a plain dotted name ("deal.title"), read without CEL; none
  // when the text is not one or the walk finds no such key.
  std::optional<json::Value> named(std::string_view text) const;
  // A CEL text (without its "=") evaluated against the run's variables.
  Tried<cel::Value> cel(std::string_view at, std::string_view text);
  // `eval` that must give a text, an object of field values, a record id.
  Tried<std::string> text(std::string_view at, const json::Value& v);
  Tried<json::Value> values(std::string_view at, const json::Value& v);
  Tried<json::Value> id(std::string_view at, const json::Value& v);
  // A `where` list evaluated into [{"field", "op", "value"}...].
  Tried<json::Value> conditions(std::string_view at, const std::vector<Condition>& where);
  // Fails with the value limit when `size(v)` exceeds `limits.bytes`.
  Tried<void> within(std::string_view at, const json::Value& v) const;
  // Changes the name where it is bound, innermost first; binds it when no
  // scope has it.
  void set(std::string_view name, json::Value v);
  // Binds the name in the innermost scope (a new name goes last).
  void bind(std::string_view name, json::Value v);

  // ---- record steps

  // One database call on the blocking pool; the run session travels into it
  // and always comes back. A store error becomes a failure at `at`.
  runtime::Task<Tried<json::Value>> db(services::DbCall call, std::string at);
  // The groups of an `aggregate` step, one call per measure.
  runtime::Task<Tried<json::Value>> aggregate(std::string at, const flows::Aggregate& args);

  // The time since the run started, on the run's clock.
  std::chrono::nanoseconds elapsed() const;
  // The limit failure of a run past its timeout.
  Failure overtime(std::string at) const;
  // The limit failure of a value past `limits.bytes`.
  Failure oversize(std::string at) const;

  // ---- what step handlers may use

  std::vector<Scope> scopes;
  std::vector<json::Value> trace;
  std::uint64_t untraced = 0;
  folders::Folders folders;
  std::optional<folders::FolderRequest> asked;
  Time started;
  Limits limits;
  services::Services& services;
  // Compiled CEL by its exact text; texts that failed are not kept.
  std::unordered_map<std::string, cel::Program, TextHash, std::equal_to<>> programs;
  std::uint64_t steps_taken = 0;

 private:
  class Variables;

  // Control steps.
  runtime::Task<Tried<Done>> if_step(std::string at, const Kind::If& step);
  runtime::Task<Tried<Done>> for_each(std::string at, const Kind::ForEach& step);
  Tried<Done> set_step(const std::string& at, const Kind::Set& step);
  Tried<Done> return_step(const std::string& at, const Kind::Return& step);
  Tried<Done> refuse_step(const std::string& at, const Kind::Refuse& step);
  Tried<Done> log_step(const std::string& at, const Kind::Log& step);
  // Record steps.
  runtime::Task<Tried<Done>> record_step(std::string at, const Kind& kind);
  Tried<json::Value> list_query(const std::string& at, const flows::List& args);
  runtime::Task<Tried<json::Value>> groups(std::string at, const flows::Aggregate& args,
                                           const json::Value& where);
  // The steps of the next kinds (http and the built-in calls).
  runtime::Task<Tried<Done>> outside_step(std::string at, const Kind& kind);

  Clock clock_;
  cel::Limits cel_limits_;
  bool dotted_ = false;  // some bound name has a dot
};

// Runs the script's `steps` (the list at pointer `at`) for one event. Never
// fails on its own: every failure is in the outcome. `steps` and `services`
// outlive the operation.
runtime::Task<Outcome> run(const Steps& steps, std::string at, json::Value event,
                           services::Services& services, folders::Folders folders, Limits limits,
                           Clock clock = {});

// The form a value is traced in: itself when its compact JSON text has at
// most 1,000 characters, else the first 1,000 characters of it and "…".
json::Value traced(const json::Value& v);

// The estimate of a value's JSON text in bytes that the value limit uses:
// 8 for null, booleans and numbers; a text's bytes + 2; a list 2 + its items
// + their sizes; an object 2 + each key's bytes + its value's size + 3.
std::uint64_t size(const json::Value& v);

// A copy made with a stack of its own: a value nested ten thousand levels
// deep copies like a flat one, where the recursive copy would run out of
// stack.
json::Value copy(const json::Value& v);

// "null", "a boolean", "a number", "a text", "a list", "an object".
std::string_view kind_name(const json::Value& v);

}  // namespace velmo_core::flows::run
