#pragma once
// A thin RAII layer over one SQLite connection: prepared statements (with a
// per-connection cache keyed by SQL text), binding, stepping, typed column
// reads, extended result codes, the authorizer and the progress handler.
//
// A Connection is used by one thread at a time (connections are opened
// without SQLite's own mutex). Statements, cached or not, must not outlive
// the Connection that prepared them. Nothing here throws: failures come back
// as a Failure, which store::Error::from turns into the store's vocabulary.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/result.hpp"
#include "velmo_core/store/values.hpp"

namespace velmo_core::store::sqlite {

// What SQLite reported (`code` its primary result code, `extended` the
// extended one, `message` its text), or, with code 0, a failure of this
// layer's own (no row where one was expected, a column of another type).
struct Failure {
  int code = 0;
  int extended = 0;
  std::string message;

  bool own() const { return code == 0; }
  static Failure of_layer(std::string text) { return {0, 0, std::move(text)}; }
};

template <class T>
using Res = Result<T, Failure>;

class Connection;
struct StatementCache;

// A prepared statement. Parameters are numbered from 1, columns from 0.
// A statement taken from the cache goes back to it, reset and with its
// bindings cleared, when this object is destroyed.
class Statement {
 public:
  Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Binding. Text and blobs are copied by SQLite.
  Res<void> bind(int index, std::int64_t v);
  Res<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Res<void> bind(int index, double v);
  Res<void> bind(int index, std::string_view text);
  Res<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Res<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Res<void> bind(int index, std::span<const std::uint8_t> blob);
  // The blob bound where it is, not copied: the bytes must stay until the
  // statement is finalized or bound again (for uploads of up to 100 MB,
  // which a copy would hold twice).
  Res<void> bind_borrowed(int index, std::span<const std::uint8_t> blob);
  Res<void> bind(int index, std::nullptr_t);
  Res<void> bind(int index, const values::SqlValue& v);
  template <class T>
  Res<void> bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... A>
  Res<void> bind_all(const A&... args) {
    int i = 0;
    Res<void> r;
    ((r.ok() ? (void)(r = bind(++i, args)) : (void)0), ...);
    return r;
  }
  int parameter_count() const;

  // One step: true when a row is ready, false when the statement is done.
  Res<bool> step();
  // Steps to the end, for statements that give no rows.
  Res<void> run();
  // Back to before the first step; bindings stay.
  void reset();

  // Columns of the current row. The typed reads fail (a failure of the
  // layer's own) when the value is of another SQLite type; `text` and `blob`
  // accept nothing else, `integer` only integers, `real` reals and integers.
  // Every text read here (`text`, `optional_text`, `value`, `column_name`,
  // and the messages of a Failure) is well-formed UTF-8: SQLite keeps any
  // bytes, and each ill-formed sequence comes out as U+FFFD. Only `view`
  // gives the stored bytes as they are, for names sent back to SQLite.
  int column_count() const;
  std::string column_name(int i) const;
  int type(int i) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool is_null(int i) const { return type(i) == SQLITE_NULL; }
  Res<std::int64_t> integer(int i) const;
  Res<double> real(int i) const;
  Res<std::string> text(int i) const;
  Res<std::optional<std::string>> optional_text(int i) const;
  Res<std::vector<std::uint8_t>> blob(int i) const;
  values::SqlValue value(int i) const;
  // The column's bytes as stored, without a copy (not checked as UTF-8),
  // valid until the next step; empty for NULL.
  std::string_view view(int i) const;

  // Whether the statement leaves the database unchanged (sqlite3_stmt_readonly).
  bool read_only() const;
  std::string_view sql() const;
  sqlite3_stmt* handle() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  friend struct StatementCache;
  struct Entry;
  Statement(sqlite3_stmt* stmt, StatementCache* home, std::unique_ptr<Entry> entry);
  Failure failure(int rc) const;
  Failure mismatch(int i, const char* wanted) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;  // the cache this statement returns to, if any
  std::unique_ptr<Entry> entry_;    // its place there (SQL text), kept while lent
};

// What the authorizer is asked: SQLite's action code and its four texts
// (each may be null): the two arguments, the database and the innermost
// trigger or view the access comes from.
struct Action {
  int code;
  const char* first;
  const char* second;
  const char* database;
  const char* inner;
};
// SQLITE_OK, SQLITE_DENY or SQLITE_IGNORE.
using Authorizer = std::function<int(const Action&)>;

class Connection {
 public:
  // Opens with sqlite3_open_v2 (`flags` as SQLite's), extended result codes on.
  static Res<Connection> open(const std::string& path, int flags);

  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // finalizes the cached statements, then closes

  // Runs a batch of statements (sqlite3_exec); rows are discarded.
  Res<void> exec(std::string_view sql);
  // Prepares one statement afresh; text after it (other than white space and
  // comments) is refused as "multiple statements".
  Res<Statement> prepare(std::string_view sql);
  // Prepares the first statement of `rest` and advances `rest` past it; an
  // empty Statement when only white space or comments remain.
  Res<Statement> prepare_next(std::string_view& rest);
  // A statement from the connection's cache (at most 16 kept, least recently
  // used evicted), prepared on first use. Taking one removes it from the
  // cache, so a statement used twice at once is simply prepared twice.
  Res<Statement> cached(std::string_view sql);
  // Prepares (uncached), binds `args` and runs; gives the rows changed.
  template <class... A>
  Res<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto s = prepare(sql);
    if (!s.ok()) return err(std::move(s).error());
    if (auto b = s->bind_all(args...); !b.ok()) return err(std::move(b).error());
    if (auto r = s->run(); !r.ok()) return err(std::move(r).error());
    return changes();
  }

  bool autocommit() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // Replaces the authorizer (none: SQLite's default, allow all).
  Res<void> authorize(Authorizer authorizer);
  // Calls `stop` every `ops` virtual-machine steps; stop() true interrupts the
  // running statement (SQLITE_INTERRUPT). A null function removes it.
  void progress(int ops, std::function<bool()> stop);
  // sqlite3_db_config for an on/off option; gives the state now in force.
  Res<bool> config(int op, bool on);
  Res<void> busy_timeout(int milliseconds);

  // The last failure SQLite recorded on this connection, for result code rc.
  Failure failure(int rc) const;
  sqlite3* handle() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmo_core::store::sqlite
