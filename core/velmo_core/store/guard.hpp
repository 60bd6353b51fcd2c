#pragma once
// The guard of a read-only query: the authorizer and the progress handler
// installed on the query's own connection, after its views exist and before
// its statement is prepared, and the bounds set on that connection. The
// authorizer lets the statement read and nothing else, confines a user to
// the query's views of the app's tables (the developer, who has no views,
// to everything but the app's settings), keeps the reason of its last
// refusal for the answer, and collects the app tables the statement reads
// for the read audit; the progress handler stops a statement that runs
// past its time limit.
//
// Reads are judged by SQLite's accessor, the innermost view, trigger or
// common table expression a read happens through. A statement may name its
// own common table expressions as it likes, so an accessor is trusted only
// when it is one of the names the query gave its own views and their inner
// expressions: random for each query, so that no statement can take them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "velmo_core/store/error.hpp"
#include "velmo_core/store/sqlite/connection.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::store::guard {

inline constexpr std::string_view only_select =
    "only a SELECT is run here: no write, no PRAGMA, no ATTACH";
inline constexpr std::string_view no_extension = "load_extension is refused";
inline constexpr std::string_view no_count_star =
    "`count(*)` isn't run as a user: write `count(id)`";
inline constexpr std::string_view no_settings =
    "the app's settings hold its secrets: they are not read here";

// The longest text or blob a query may make or read, and the most bytes of
// values its answer holds: 16 MiB each.
inline constexpr int longest_value = 16 << 20;
inline constexpr std::uint64_t answer_bytes = 16 << 20;

// What the authorizer shares with the query that installs it, for the
// length of one statement. `accessors` and `tables` are set before the
// authorizer is installed and never change after; `read` and `refusal` are
// written by the callback and read by the query, each under its own lock.
struct State {
  // The names through which the statement may read the main database's
  // tables: the query's own views and the expressions inside them.
  std::set<std::string, std::less<>> accessors;
  // The app's tables (the store's schema). Only they count as tables read,
  // and a table function (json_each, json_tree) is only that when no app
  // table takes its name.
  std::set<std::string, std::less<>> tables;
  sync::Mutex<std::set<std::string>> read{"read lock"};
  sync::Mutex<std::optional<std::string>> refusal{"refusal lock"};
  // The statement runs as the developer: no views, every table readable
  // but the app's settings.
  bool developer = false;
};

// The answer to one of SQLite's questions: SQLITE_OK or SQLITE_DENY, the
// reason of a denial put in the refusal slot (replacing any before it).
int decide(State& state, const sqlite::Action& action);

// Whether a statement may call the function: SQLite's own scalar,
// aggregate, window, date, JSON and math functions, never one that loads
// code or reaches outside the statement (load_extension, fts3_tokenizer).
bool known_function(std::string_view name);

// Installs `decide` as the connection's authorizer. An exception inside the
// callback (a poisoned lock) would have to cross SQLite's C frames: it is
// kept instead, the action denied, and `rethrow` throws it once SQLite has
// returned.
class Authorizer {
 public:
  explicit Authorizer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Outcome<void> install(sqlite::Connection& c);
  void rethrow();
  State& state() { return *state_; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<std::exception_ptr> thrown_ = std::make_shared<std::exception_ptr>();
};

// Bounds the connection for a caller's statement. No text or blob longer
// than `longest_value` (SQLite refuses to make one, so one call can't take
// gigabytes, or seconds between two calls of the progress handler). And no
// term of the statement is moved into a view it reads: SQLite neither
// merges a view into the statement (the query flattener) nor pushes the
// statement's conditions into it (push-down), so they only ever see the
// rows and values a view gives, never the table's rows before its filter.
// The views are fenced off against both as well (store/query.cpp): either
// holds without the other.
void confine(sqlite::Connection& c);

// Calls the connection's progress handler every 10,000 virtual-machine steps
// and interrupts the running statement once more than `limit` has passed
// since this call.
void time_limit(sqlite::Connection& c, std::chrono::nanoseconds limit);

}  // namespace velmo_core::store::guard
