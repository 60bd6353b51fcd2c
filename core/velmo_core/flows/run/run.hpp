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
// variables through an activation that walks them innermost first, so
// nothing is copied per evaluation; each variable is converted to CEL once,
// when CEL first reads it whole (`Slot`), and a small scalar field of one
// not converted yet ("item.amount") is converted alone. One CEL evaluation
// is bounded by the run's deadline and by caps within `Limits::bytes`: a
// long or huge value stops with the run's limit failure at the value's
// pointer. A list or object written with evaluated parts is counted against
// the same limit while it is built, the variables copied into it too, so
// that no step makes a value past it ({"a": ["=a", "=a"]} in a loop stops
// at the limit). The trace holds cut forms only: values, the failures'
// texts and the steps' pointers cut at 1,000 characters, 2 MiB at most.
//
// Threads: an interpreter belongs to one run and is used by one task at a
// time; it takes no lock. Database calls run on the blocking pool while the
// step waits. Dropping the run's task drops the interpreter.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// A variable: its JSON value and the same value as CEL, converted once. A
// loop's item is not copied out of its list: its slot borrows it (`lent`),
// and `value()` reads either. The CEL value of a slot made from JSON is
// converted when CEL first reads the variable (`later`): a value only
// looped over, read by a plain name or never read is not converted whole.
// The other way round, a scalar that CEL gave keeps only its CEL value
// until something reads the JSON (`unmade`): a loop's running total is
// never written as JSON between its rounds.
struct Slot {
  mutable json::Value json;
  mutable cel::Value cel;
  const json::Value* lent = nullptr;
  mutable bool later = false;   // `cel` is not made yet
  mutable bool unmade = false;  // `json` is not made yet: `cel` is a scalar

  const json::Value& value() const {
    if (unmade) make_json();
    return lent ? *lent : json;
  }
  // The value as CEL, converted now when it was not yet.
  const cel::Value& as_cel() const {
    if (later) make_cel();
    return cel;
  }
  // A slot of `v`, its CEL value made when first read.
  static Slot of(json::Value v);

 private:
  void make_cel() const;
  void make_json() const;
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

// Entries a trace keeps, and the bytes they may take by `size`; the steps
// that finish after either is reached are only counted. An entry's texts
// are cut as its values are (1,000 characters and "…"), so the bytes are
// reached only by entries of long texts.
inline constexpr std::size_t most_traced = 500;
inline constexpr std::uint64_t most_trace_bytes = 2u << 20;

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
  bool args_traced = false;         // `args` is in its traced form already
};

// What a run gives the app server.
struct Outcome {
  // The end value (null when the steps ran to their end), or the failure.
  Result<json::Value, Failure> result;
  // At most 500 entries of 2 MiB in all, then {"untraced": n} when steps
  // went untraced.
  std::vector<json::Value> trace;
  std::optional<folders::FolderRequest> asked;

  Outcome(Result<json::Value, Failure> result, std::vector<json::Value> trace,
          std::optional<folders::FolderRequest> asked);
  Outcome(Outcome&&) = default;
  Outcome& operator=(Outcome&&) = default;
  Outcome(const Outcome&) = default;
  Outcome& operator=(const Outcome&) = default;
  // The entries go through `dispose`: the JSON library's destructor would
  // take a stack from the heap for each.
  ~Outcome();
};

// A variable of the run: its name and its slot.
using Variable = std::pair<std::string, Slot>;

// Hashes texts and views alike, so a lookup by a view makes no string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The JSON pointer of what is being worked on, kept as the pointer it is in
// and one more token: its text is built only when a failure or the trace
// needs it, so a step that succeeds untraced never writes its pointer. A
// `Where` borrows the one it is in and its token: both outlive it.
class Where {
 public:
  explicit Where(std::string_view pointer) : token_(pointer) {}
  // A member of `up` by its name, escaped when written.
  Where(const Where& up, std::string_view name) : up_(&up), token_(name), is_(Is::name) {}
  // An item of `up` by its index.
  Where(const Where& up, std::size_t index) : up_(&up), index_(index), is_(Is::index) {}

  std::string text() const;

 private:
  enum class Is : std::uint8_t { pointer, name, index };
  // This token's length in the text, and the token written just before `end`.
  std::size_t size() const;
  char* write_back(char* end) const;

  const Where* up_ = nullptr;
  std::string_view token_;
  std::size_t index_ = 0;
  Is is_ = Is::pointer;
};

// A CEL text of the script, read once: whether it is a plain dotted name
// (read without CEL), and its program once CEL has run it.
struct Expression {
  std::vector<std::string> path;  // the name and its keys; empty when not plain
  std::optional<cel::Program> program;
};

class Interpreter {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // `services` is the caller's and outlives the interpreter; the run
  // session goes back into it after each database call.
  Interpreter(services::Services& services, folders::Folders folders, Limits limits,
              Clock clock = {});
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // ---- the step loop

  // Runs a list at pointer `at` in a scope of its own. `list` outlives the
  // operation; the interpreter is borrowed for all of it.
  runtime::Task<Tried<Next>> steps(std::string at, const Steps& list);
  // Appends the trace entry of a finished step, or counts it as untraced
  // once the trace is full: 500 entries kept, or one that would take them
  // past `most_trace_bytes`.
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
  // Fails with the value limit when `size(v)` exceeds `limits.bytes`. A
  // list or object that `eval` builds with an evaluated part in it is
  // measured so while it is built, plain names read into it included.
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

  // ---- steps that reach outside the run: http and the built-in calls

  // One HTTPS call through the run's `Outside`: {"status", "headers",
  // "body", "json"}, "json" null unless the body parses (127 levels at
  // most). A refused or failed call fails at `at`, never as a limit.
  runtime::Task<Tried<Done>> http(std::string at, const flows::Http& step);
  // scrape, ask, mail, whatsapp, excel, pdf, files, askFolder: the
  // arguments evaluated in written order (a `schema` kept as written unless
  // it is CEL, nulls left out, a lone mail recipient made a list) into one
  // object, held to the value limit as a whole while it is made, and
  // handed to the function the name picks; its value passes `within`. The
  // evaluated arguments are the trace's. `name` and `args` outlive the
  // operation.
  runtime::Task<Tried<Done>> built_in(std::string at, std::string_view name,
                                      const flows::Map& args);
  // The `files` step: one task on the blocking pool reads, writes (the old
  // file replaced only once the new one is whole), lists or deletes.
  // `args` is the evaluated object.
  runtime::Task<Tried<json::Value>> files(std::string at, const json::Value& args);
  // The `askFolder` step: "/granted/<name>", or a failure; an ask is kept
  // in `asked` and ends the run as a limit.
  runtime::Task<Tried<json::Value>> ask_folder(std::string at, const json::Value& args);
  // mail and whatsapp: the message made by its body, then queued in the
  // run's outbox, {"id"}; a run without a write session queues nothing.
  runtime::Task<Tried<json::Value>> message(std::string at, std::string_view name,
                                            std::string arguments);

  // Makes each database call at once on the calling thread, with no hop to
  // the blocking pool (a run that `run_here` makes on a blocking thread),
  // and asks `halted`, when given, before each step: true stops the run
  // there as a limit.
  void in_place(std::function<bool()> halted);

  // The time since the run started, on the run's clock.
  std::chrono::nanoseconds elapsed() const;
  // The limit failure of a run past its timeout.
  Failure overtime(std::string at) const;
  // The limit failure of a value past `limits.bytes`.
  Failure oversize(std::string at) const;

  // ---- what step handlers may use

  // The run's variables: one vector, innermost scope last, each scope a run
  // of it (its names in the order they were first bound) from its entry of
  // `scope_starts` on. A name is looked up by a scan from the end, innermost
  // first, with no vector of its own to reach for each scope.
  std::vector<Variable> variables;
  std::vector<std::size_t> scope_starts;
  std::vector<json::Value> trace;
  std::uint64_t untraced = 0;
  folders::Folders folders;
  std::optional<folders::FolderRequest> asked;
  Time started;
  Limits limits;
  services::Services& services;
  // The script's CEL by its exact text; a text that fails to parse keeps
  // no program (it is parsed again, and fails again, when next run).
  std::unordered_map<std::string, Expression, TextHash, std::equal_to<>> programs;
  std::uint64_t steps_taken = 0;

 private:
  class Variables;

  // Steps that wait on nothing (no database, file or network work) run as
  // plain calls, without a coroutine frame: a list whose every step does
  // (nested lists and `onError` included) is run by `steps_now`, a kind that
  // does by `kind_now`. Both give what `steps` and `kind` would.
  bool waits(const Steps& list);
  bool waits(const Kind& kind);
  Tried<Next> steps_now(const Where& at, const Steps& list);
  // The steps of a list from `i` on while the trace has room; `i` is left
  // at the first step not run. False when the list ended, with `out`.
  bool traced_now(const Where& at, const Steps& list, std::size_t& i, Tried<Next>& out);
  Tried<Done> kind_now(const Where& at, const Kind& kind);
  // The checks before a step starts; the limit failure that stops the run.
  std::optional<Failure> before_step(const Where& here);
  // A finished step traced, its result bound; the failure handed on when
  // it has no `onError` or is a limit. Gives the handler to run, if any.
  enum class After { next, end, handle };
  After after_step(const Where& here, const Step& step, Time begun, Tried<Done>& done,
                   Tried<Next>& out);
  // After the `onError` handler: true when the list ends with `out`.
  bool after_handler(const Step& step, Tried<Next>& handled, Tried<Next>& out);
  // `after_step`, then the handler it asks for, run at once: `end` when the
  // list ends with `out`, `handle` when a handler ran and the list goes on.
  After finish_now(const Where& here, const Step& step, Time begun, Tried<Done>& done,
                   Tried<Next>& out);
  Time begin_step() const;
  // Whether the trace takes another entry.
  bool tracing() const { return trace.size() < trace_room_; }
  // Whether the run is past its timeout.
  bool overdue() const;
  // `record` with the step's arguments moved into the entry.
  void record(const Where& at, std::string_view kind, Time started, Tried<Done>& outcome);
  // A trace entry and its `size`, made with its texts and values cut.
  struct Entry {
    json::Value entry;
    std::uint64_t bytes;
  };
  Entry entry(std::string at, std::string_view kind, Time started, const Tried<Done>& outcome,
              std::optional<json::Value>* args);
  // Appends an entry while the trace's bytes take it; else the trace is
  // full from here on and the entry's step is counted as untraced.
  void keep(Entry made);
  // Room for the next entry.
  void grow_trace();
  // A scope opened after the innermost; the innermost closed, its values
  // disposed of.
  void open_scope();
  void close_scope();

  // Values: `eval` with the pointer built only on failure, and `slot`, which
  // also gives the value as CEL (what `Slot::of` would make of it, without
  // converting it back when CEL made it).
  Tried<json::Value> eval(const Where& at, const json::Value& v);
  Tried<Slot> slot(const Where& at, const json::Value& v);
  Tried<Slot> evaluate(const Where& at, const json::Value& v, bool with_cel);
  Tried<cel::Value> cel(const Where& at, std::string_view text);
  Tried<cel::Value> cel(const Where& at, std::string_view text, Expression& e);
  // The failure of a CEL text whose value is the error `v`: a bound's stop
  // is the run's limit failure.
  Failure cel_failure(const Where& at, std::string_view text, const cel::Value& v) const;
  // The slot of a value CEL gave: what `slot` makes of a CEL text; its
  // `size` into `bytes` when given.
  Tried<Slot> slot_of(const Where& at, cel::Value value, bool with_cel,
                      std::uint64_t* bytes = nullptr);
  // A list or object being built from a flow value: its `size` so far,
  // counted as its parts are made, and whether a part of it is evaluated.
  // Only a value with an evaluated part is held to the value limit, and it
  // fails at `whole` as soon as the count passes the limit: a value too
  // large is never made whole.
  struct Build {
    const Where& whole;
    std::uint64_t bytes = 0;
    bool evaluated = false;
  };
  // `v` evaluated as a part of `b`, counted into it.
  Tried<json::Value> build(const Where& at, const json::Value& v, Build& b);
  // `n` bytes more in `b`: the value limit's failure once `b` is past it.
  std::optional<Failure> grow(Build& b, std::uint64_t n) const;
  // The value limit's failure for a scalar past it.
  std::optional<Failure> scalar_over(const Where& at, const json::Value& simple) const;
  // One value of a `set` step evaluated and set: `slot` then `set`.
  std::optional<Failure> assign_one(const Where& at, const std::string& name,
                                    const json::Value& value);
  Tried<std::string> text(const Where& at, const json::Value& v);
  Tried<void> within(const Where& at, const json::Value& v) const;
  Expression& expression(std::string_view text);
  std::optional<Slot> read(const Expression& e, bool with_cel) const;
  // Where a plain name's walk ends: the variable, the value in it and, when
  // asked and the walk finds it, the same value as CEL. None when no
  // variable has the name or a key is missing.
  struct Found {
    const Slot* slot;
    const json::Value* json;
    const cel::Value* cel;
  };
  std::optional<Found> find(const Expression& e, bool with_cel) const;
  void set(std::string_view name, Slot&& v);
  void bind(std::string_view name, Slot&& v);
  // The variable of that name, innermost first; null when none is bound.
  Slot* bound(std::string_view name);
  const Slot* bound(std::string_view name) const;
  // A new name in the innermost scope; a variable's value replaced.
  void add(std::string_view name, Slot&& v);
  // A new name in the innermost scope, its slot empty.
  Slot& add(std::string_view name);
  void replace(Slot& slot, Slot& v);

  // Control steps.
  runtime::Task<Tried<Done>> if_step(std::string at, const Kind::If& step);
  runtime::Task<Tried<Done>> for_each(std::string at, const Kind::ForEach& step);
  Tried<bool> condition(const Where& at, const Kind::If& step);
  // The list a loop goes through. A list read by a plain name is borrowed
  // from the variable that holds it; one the value makes is kept here. The
  // items are lent to the loop's variable in turn, never copied.
  struct Loop {
    Slot made;                                    // the list, when the value made it
    const json::Value::array_t* items = nullptr;  // the list gone through
    cel::Value cel;        // the list as CEL, or null: each item converts in its round
    std::size_t slot = 0;  // where the loop's variable is in `variables`
    bool lends = false;    // a lend of a variable's value is kept
  };
  // `in` evaluated and checked, the loop's scope opened.
  Tried<Loop> loop_list(const Where& at, const Kind::ForEach& step);
  // Binds item `i` for the next round.
  void round(Loop& loop, std::size_t i);
  // Closes the loop's scope and lets go of its list.
  void end_loop(Loop& loop);
  // Before a variable's value is replaced: a list lent to a running loop
  // moves into the loop's keeping instead of going.
  void keep_lent(Slot& slot);
  Tried<Done> if_now(const Where& at, const Kind::If& step);
  Tried<Done> for_each_now(const Where& at, const Kind::ForEach& step);
  Tried<Done> set_step(const Where& at, const Kind::Set& step);
  // The values of a `set` step evaluated and set; the failure that stopped
  // it, if any.
  std::optional<Failure> assign(const Where& at, const Kind::Set& step);
  // The traced arguments of a `set` step just run: its names and the values
  // they now hold, cut before anything is copied.
  json::Value traced_set(const Kind::Set& step) const;
  // A `set` step run once the trace is full, where its outcome is only
  // counted: what `kind_now` and `after_step` would do, without the `Done`
  // made and dropped around it. The failure, for `after_step` to handle.
  std::optional<Failure> set_untraced(const Where& here, const Step& step, const Kind::Set& set);
  Tried<Done> return_step(const Where& at, const Kind::Return& step);
  Tried<Done> refuse_step(const Where& at, const Kind::Refuse& step);
  Tried<Done> log_step(const Where& at, const Kind::Log& step);
  // Record steps.
  runtime::Task<Tried<Done>> record_step(std::string at, const Kind& kind);
  Tried<json::Value> list_query(const std::string& at, const flows::List& args);
  runtime::Task<Tried<json::Value>> groups(std::string at, const flows::Aggregate& args,
                                           const json::Value& where);
  // The steps of the next kinds (http and the built-in calls).
  runtime::Task<Tried<Done>> outside_step(std::string at, const Kind& kind);

  // Entries the trace takes: `most_traced`, or fewer once an entry did not
  // fit in `most_trace_bytes`; and the bytes its entries take by `size`.
  std::size_t trace_room_ = most_traced;
  std::uint64_t trace_bytes_ = 0;
  Time entry_ended_{};  // the clock's reading as the last trace entry was made
  bool steady_;         // the run's clock is the steady clock
  // The last coarse reading of the steady clock, in nanoseconds, that leaves
  // the run surely clear of its deadline.
  std::int64_t coarse_clear_ = 0;
  Clock clock_;
  cel::Limits cel_limits_;
  bool dotted_ = false;  // some bound name has a dot
  std::unordered_map<const Steps*, bool> waits_;
  bool in_place_ = false;
  std::function<bool()> halted_;
  // The variables whose lists running loops borrow, outermost first: the
  // variable's value by the address of its container, and the value itself
  // once the variable took another.
  struct Lend {
    const void* root;
    json::Value kept;
  };
  std::vector<Lend> lends_;
  // The last texts looked up, by where their text is: most lookups find
  // theirs here and need no hash of the text.
  std::array<std::pair<const std::string*, Expression*>, 64> recent_{};
};

// Runs the script's `steps` (the list at pointer `at`) for one event. Never
// fails on its own: every failure is in the outcome. `steps` and `services`
// outlive the operation.
runtime::Task<Outcome> run(const Steps& steps, std::string at, json::Value event,
                           services::Services& services, folders::Folders folders, Limits limits,
                           Clock clock = {});

// `run` made to its end on the calling thread, which is not a runtime's
// worker (a blocking job's): the flow's database calls are made in place,
// one after another, with no hop. For a flow that `stays_in_store` only: a
// step that reaches further is broken here. `halted` is asked before each
// step; once it is true the run stops as a limit failure.
Outcome run_here(const Steps& steps, std::string at, json::Value event,
                 services::Services& services, folders::Folders folders, Limits limits,
                 std::function<bool()> halted = {});

// Whether a step of the list (nested lists and `onError` included) waits on
// anything beyond the run itself: the database, a file, a folder, the
// network, a message. A flow of steps that don't only computes and logs.
bool waits(const Steps& steps);
// Whether every step of the list (nested lists and `onError` included) only
// computes, logs or works on the app's records: nothing that waits on a
// file, a folder, the network or a message.
bool stays_in_store(const Steps& steps);

// The form a value is traced in: itself when its compact JSON text has at
// most 1,000 characters, else the first 1,000 characters of it and "…".
json::Value traced(const json::Value& v);

// What `traced` gives for the object of these members, in this order,
// without making the object: a member's value is copied only when the
// object is traced whole.
using Member = std::pair<const std::string*, const json::Value*>;
json::Value traced_object(std::span<const Member> members);

// The estimate of a value's JSON text in bytes that the value limit uses:
// 8 for null, booleans and numbers; a text's bytes + 2; a list 2 + its items
// + their sizes; an object 2 + each key's bytes + its value's size + 3.
std::uint64_t size(const json::Value& v);

// Empties a value bottom up, with a stack of its own, so that a value
// nested ten thousand levels deep goes as a flat one does.
void dispose(json::Value& v);

// A copy made with a stack of its own: a value nested ten thousand levels
// deep copies like a flat one, where the recursive copy would run out of
// stack.
json::Value copy(const json::Value& v);

// `copy` of `v` into `out`, its `size` added to `bytes` as it goes: false,
// with `out` null, as soon as `bytes` passes `cap`. A container's items are
// counted before room is made for them, so a copy past the cap never
// takes more than the cap's worth.
bool copy_within(const json::Value& v, std::uint64_t cap, std::uint64_t& bytes, json::Value& out);

// "null", "a boolean", "a number", "a text", "a list", "an object".
std::string_view kind_name(const json::Value& v);

}  // namespace velmo_core::flows::run
