#include "velmo_core/store/session.hpp"

#include <utility>

#include "velmo_core/broken.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store::session {

namespace {

// SQLite may end a transaction by itself after some failures (a full disk,
// an I/O error, no memory). A write after that would run in autocommit and
// commit on its own, outside the run's all-or-nothing.
Error undone() {
  return Error(Code::failed_precondition,
               "the database undid this run's writes after a failure: nothing more is written in "
               "this run");
}

// The session's own statements, kept with its connection from run to run
// rather than parsed anew for each.
sqlite::Res<void> run_kept(sqlite::Connection& c, std::string_view sql) {
  auto s = c.cached(sql);
  if (!s.ok()) return err(std::move(s).error());
  return s->run();
}

}  // namespace

RunSession::RunSession(std::shared_ptr<Store> store, sqlite::Session session)
    : store_(std::move(store)), session_(std::move(session)) {}

Outcome<RunSession> RunSession::open(std::shared_ptr<Store> store) {
  expect(store != nullptr, "a run session has a store");
  VELMO_TRY(sqlite::Session session, store->sqlite().session());
  return RunSession(std::move(store), std::move(session));
}

sqlite::Connection& RunSession::connection() {
  expect(session_.has_value(), "a run session is used only until it finishes");
  return session_->connection();
}

Outcome<void> RunSession::begin() {
  sqlite::Connection& c = connection();
  if (started_) {
    if (open_ && c.autocommit()) return err(undone());
    return {};
  }
  if (!open_) {
    if (auto b = run_kept(c, "BEGIN IMMEDIATE"); !b.ok()) return err(Error::from(b.error()));
    open_ = true;
  }
  started_ = true;
  return {};
}

void RunSession::add(records::Written change) {
  written_.push_back(std::move(change));
}

Outcome<json::Value> RunSession::create(const Actor& actor, std::string_view table,
                                        const json::Value& values) {
  VELMO_CHECK(begin());
  VELMO_TRY(records::Saved saved, store_->create_on(&connection(), actor, table, values));
  if (saved.written) written_.push_back(std::move(*saved.written));
  return std::move(saved.record);
}

Outcome<json::Value> RunSession::update(const Actor& actor, std::string_view table,
                                        const json::Value& id, const json::Value& values) {
  VELMO_CHECK(begin());
  VELMO_TRY(records::Saved saved, store_->update_on(&connection(), actor, table, id, values));
  if (saved.written) written_.push_back(std::move(*saved.written));
  return std::move(saved.record);
}

Outcome<std::vector<records::Written>> RunSession::finish(bool commit) && {
  expect(session_.has_value(), "a run session finishes once");
  // Given back when this returns, whatever happens: a transaction still
  // open then is rolled back first.
  sqlite::Session session = std::move(*session_);
  session_.reset();
  std::vector<records::Written> changes = std::move(written_);
  written_.clear();
  bool begun = started_ && open_;
  open_ = false;
  if (begun) {
    sqlite::Connection& c = session.connection();
    if (c.autocommit()) {
      // Nothing left to end; a commit would claim writes that are gone.
      if (commit) return err(undone());
    } else if (auto end = run_kept(c, commit ? "COMMIT" : "ROLLBACK"); !end.ok()) {
      return err(Error::from(end.error()));
    }
  }
  if (!commit || !begun) return std::vector<records::Written>{};
  return changes;
}

}  // namespace velmo_core::store::session
