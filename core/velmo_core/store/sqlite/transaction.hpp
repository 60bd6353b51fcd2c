#pragma once
// Running a closure as one transaction on a connection.
//
// With no transaction open (autocommit on): BEGIN IMMEDIATE, f, then COMMIT
// on success or ROLLBACK on failure. Inside an open transaction (a nested
// write, or a run session's own transaction): the savepoint `velmo_write`,
// released on success, rolled back to and released on failure, so an inner
// failure undoes only the inner work. Nested savepoints share the name; each
// RELEASE or ROLLBACK TO acts on the innermost.
//
// f takes the Connection& and returns Result<T, E>; E must be constructible
// from store::Error (the converted SQLite failures of BEGIN, COMMIT,
// SAVEPOINT and RELEASE come back as E). A failing COMMIT is followed by a
// ROLLBACK when SQLite left the transaction open, and its failure is
// returned. A failing f's error is returned as it is, also when SQLite ended
// the enclosing transaction itself (then there is no savepoint to undo). When f throws, the
// transaction or savepoint is rolled back before the exception goes on, so nothing half-done
// survives a broken invariant.

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velmo_core/store/error.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store::sqlite {

namespace detail {

// Undoes an open transaction or savepoint when the closure unwinds.
class Unwind {
 public:
  Unwind(Connection& c, bool nested) : c_(c), nested_(nested), depth_(std::uncaught_exceptions()) {}
  Unwind(const Unwind&) = delete;
  Unwind& operator=(const Unwind&) = delete;
  void dismiss() { armed_ = false; }
  ~Unwind() {
    if (!armed_ || std::uncaught_exceptions() <= depth_) return;
    if (nested_) {
      (void)c_.exec("ROLLBACK TO velmo_write; RELEASE velmo_write");
    } else if (!c_.autocommit()) {
      (void)c_.exec("ROLLBACK");
    }
  }

 private:
  Connection& c_;
  bool nested_;
  int depth_;
  bool armed_ = true;
};

template <class R>
struct ErrorOf;
template <class T, class E>
struct ErrorOf<Result<T, E>> {
  using type = E;
};

}  // namespace detail

template <class F>
auto transaction(Connection& c, F&& f) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  using E = typename detail::ErrorOf<R>::type;
  auto failed = [](const Failure& failure) -> R { return err(E(Error::from(failure))); };

  if (c.autocommit()) {
    if (auto b = c.exec("BEGIN IMMEDIATE"); !b.ok()) return failed(b.error());
    detail::Unwind unwind(c, false);
    R result = f(c);
    unwind.dismiss();
    if (result.ok()) {
      auto commit = c.exec("COMMIT");
      if (!commit.ok()) {
        if (!c.autocommit()) (void)c.exec("ROLLBACK");
        return failed(commit.error());
      }
      return result;
    }
    if (!c.autocommit()) (void)c.exec("ROLLBACK");
    return result;
  }

  // A run session opens and releases a savepoint around every write: kept
  // prepared, they cost a step rather than a parse.
  auto step = [&c](std::string_view sql) -> Res<void> {
    auto statement = c.cached(sql);
    if (!statement.ok()) return err(std::move(statement).error());
    return statement->run();
  };
  if (auto s = step("SAVEPOINT velmo_write"); !s.ok()) return failed(s.error());
  detail::Unwind unwind(c, true);
  R result = f(c);
  unwind.dismiss();
  if (result.ok()) {
    if (auto end = step("RELEASE velmo_write"); !end.ok()) return failed(end.error());
    return result;
  }
  auto undo = c.exec("ROLLBACK TO velmo_write; RELEASE velmo_write");
  // After some failures (a full file, an I/O error) SQLite has already ended
  // the whole transaction: no savepoint is left to undo, and f's own error is
  // the one that says why.
  if (!undo.ok() && !c.autocommit()) return failed(undo.error());
  return result;
}

}  // namespace velmo_core::store::sqlite
