#pragma once
// The connections of one app file and the runners all its SQL goes through.
//
// States and who moves between them:
//   writer   one read-write connection, opened by `open`, closed with the
//            Sqlite; used only under "writer lock", for the whole of `write`,
//            `checkpoint` and migration runs.
//   readers  idle read-only connections, a stack (last returned is taken
//            first). `read` takes one or opens a new one, runs f with no lock
//            held, then puts it back, or closes it when 4 are idle already.
//            "readers lock" is held only to take or give back.
//   sessions read-write connections made like the writer, each owned by one
//            run session at a time. `session` takes an idle one (checked to
//            be outside any transaction) or opens a new one; the session
//            gives it back when dropped, rolled back, or closes it when 4
//            are idle already or the rollback failed. "sessions lock" is
//            held only to take or give back.
// What always holds: at most 4 idle readers and 4 idle sessions, none of
// them inside a transaction; a connection is used by one
// thread at a time; no lock is held across two operations. A holder that
// unwinds with a lock held poisons it: later takers stop with its name.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmo_core/store/error.hpp"
#include "velmo_core/store/migrations/runner.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/sqlite/connection.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::store::sqlite {

// The largest size of an app file: 10 GiB.
inline constexpr std::uint64_t default_cap = 10ull * 1024 * 1024 * 1024;
// Idle readers kept.
inline constexpr std::size_t idle_readers = 4;
// Idle session connections kept.
inline constexpr std::size_t idle_sessions = 4;

class Sqlite;

// A read-write connection of a run session's own, capped like the writer.
// Dropped, it goes back to the Sqlite it came from (which must outlive it),
// its open transaction rolled back; one made from a bare connection closes.
class Session {
 public:
  explicit Session(Connection c) : connection_(std::move(c)) {}
  Session(Session&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), connection_(std::move(other.connection_)) {}
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
  Connection& connection() { return connection_; }

 private:
  friend class Sqlite;
  Session(Sqlite* owner, Connection c) : owner_(owner), connection_(std::move(c)) {}
  void give_back();

  Sqlite* owner_ = nullptr;
  Connection connection_;
};

class Sqlite {
 public:
  // Opens (creating) the writer with connect(path, read-write) and caps it.
  static Outcome<std::unique_ptr<Sqlite>> open(const std::string& path,
                                               std::uint64_t cap = default_cap);
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  ~Sqlite() = default;  // closes the idle readers, then the writer

  const std::string& path() const { return path_; }
  std::uint64_t cap() const { return cap_; }

  // f(Connection&) -> Outcome<T> on a borrowed read-only connection. Gives
  // f's result, or the error of opening a reader (then f is not called). The
  // reader goes back to the stock whether f succeeded or not.
  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F&, Connection&> {
    auto reader = take_reader();
    if (!reader.ok()) return err(std::move(reader).error());
    struct GiveBack {
      Sqlite& self;
      Connection& connection;
      ~GiveBack() { self.give_reader(std::move(connection)); }
    } give_back{*this, *reader};
    return f(*reader);
  }

  // f(Connection&) -> any Result, on the writer under "writer lock" for the
  // whole call; f's result unchanged. No transaction is begun: f runs in
  // autocommit unless it calls `transaction`.
  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F&, Connection&> {
    auto writer = writer_.lock();
    return f(*writer);
  }

  // A read-write connection for one run session at a time, capped like the
  // writer: an idle one when there is one, else a new one.
  Outcome<Session> session();
  // Under "writer lock": PRAGMA wal_checkpoint(TRUNCATE) on the writer,
  // stepped once; whether it was blocked is not looked at.
  Outcome<void> checkpoint();
  // VACUUM INTO the target on a borrowed reader; a target that exists
  // already is refused (internal).
  Outcome<void> snapshot(const std::string& target);
  // The same for a copy that is used and removed at once (a preview): not
  // flushed to disk, so a crash meanwhile may leave it torn.
  Outcome<void> scratch_snapshot(const std::string& target);
  // A snapshot whose settings "secret.*" hold the empty text, with those
  // values gone from the copy's bytes before this returns. On failure the
  // caller discards the copy.
  Outcome<void> snapshot_without_secrets(const std::string& target);

  // ---- Migrations: Sqlite::migrate is declared here by the migrations work ----

  // Under "writer lock" for the whole call: migrations::apply on the writer
  // (each migration in its own transaction, under the migration authorizer,
  // `record` called inside each); its result unchanged.
  Result<void, migrations::Error> migrate(const std::vector<migrations::Migration>& list,
                                          const migrations::Fields& protected_fields,
                                          const migrations::Recorder& record);

  // The number of idle readers, for tests and diagnostics.
  std::size_t idle() { return readers_.lock()->size(); }
  // The number of idle session connections, for tests and diagnostics.
  std::size_t idle_session_count() { return sessions_.lock()->size(); }

 private:
  Sqlite(std::string path, Connection writer, std::uint64_t cap);
  Outcome<Connection> take_reader();
  void give_reader(Connection c);
  friend class Session;
  void give_session(Connection c);

  std::string path_;
  std::uint64_t cap_;
  sync::Mutex<Connection> writer_;
  sync::Mutex<std::vector<Connection>> readers_;   // destroyed before the writer
  sync::Mutex<std::vector<Connection>> sessions_;  // likewise
};

}  // namespace velmo_core::store::sqlite
