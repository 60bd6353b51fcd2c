#pragma once
// The write session of one script run: a read-write connection of its own
// on which every write of the run joins one transaction, begun by the first
// write and committed or rolled back as a whole by `finish`. The run reads
// through `connection()` too, so it sees its own writes before they are
// committed. From the first write to `finish` the session holds SQLite's
// write lock: other writers wait up to the busy time-out, readers never do.
//
// States: unstarted (no transaction) -> writing (after the first successful
// BEGIN IMMEDIATE; each write under its own savepoint) -> finished. A refused
// write undoes only itself; whether the run then commits is its owner's call.
// Owned by the run and used by one thread at a time. Its connection is the
// run's alone until it finishes or is dropped; then it goes back to the
// store's idle sessions, any writes not committed rolled back.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/records/triggers.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"

namespace velmo_core::store {
class Store;
}

namespace velmo_core::store::session {

class RunSession {
 public:
  // Takes the session's own connection (made like the writer, idle or new);
  // nothing else happens until the first write.
  static Outcome<RunSession> open(std::shared_ptr<Store> store);

  RunSession(RunSession&&) noexcept = default;
  RunSession& operator=(RunSession&&) noexcept = default;
  ~RunSession() = default;

  // Store::create_on / update_on on the session's connection, inside the
  // run's transaction; the change, when there is one, joins `written`.
  Outcome<json::Value> create(const Actor& actor, std::string_view table,
                              const json::Value& values);
  Outcome<json::Value> update(const Actor& actor, std::string_view table, const json::Value& id,
                              const json::Value& values);

  // Begins the run's transaction before its first write (later calls do
  // nothing), for writes made on `connection()` by other means, such as a
  // delete through Store::delete_on. A failed BEGIN leaves the session
  // unstarted, so the next write tries again. Once the database itself has
  // undone the transaction (a full disk, an I/O failure), every later write
  // is refused rather than committed on its own.
  Outcome<void> begin();
  // A change made on `connection()` by other means, for `finish` to hand back.
  void add(records::Written change);

  sqlite::Connection& connection();
  // The changes so far, in the order of the writes.
  const std::vector<records::Written>& written() const { return written_; }
  bool started() const { return started_; }

  // Commits (true) or rolls back the run's writes and ends the session.
  // Gives the changes to hand to `after` on a commit of a begun transaction,
  // none otherwise; a failing COMMIT or ROLLBACK is returned and the changes
  // are dropped. A session that never wrote runs no statement.
  Outcome<std::vector<records::Written>> finish(bool commit) &&;

 private:
  RunSession(std::shared_ptr<Store> store, sqlite::Session session);

  std::shared_ptr<Store> store_;
  std::optional<sqlite::Session> session_;  // none once finished
  std::vector<records::Written> written_;
  bool open_ = false;     // a transaction of ours is open on the connection
  bool started_ = false;  // the first write has begun it
};

}  // namespace velmo_core::store::session
