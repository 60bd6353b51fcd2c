// The runners' out-of-line parts: the reader stock, sessions, checkpoints
// and copies of the file.

#include "velmo_core/store/sqlite/sqlite.hpp"

#include "velmo_core/text.hpp"

namespace velmo_core::store::sqlite {

namespace {

// SQLite takes file names as UTF-8: ill-formed bytes become U+FFFD.
std::string utf8_path(const std::string& path) {
  return text::valid_or_replaced(path);
}

Outcome<void> vacuum_into(Connection& c, const std::string& target) {
  auto s = c.prepare("VACUUM INTO ?1");
  if (!s.ok()) return err(Error::from(s.error()));
  if (auto b = s->bind(1, utf8_path(target)); !b.ok()) return err(Error::from(b.error()));
  if (auto r = s->run(); !r.ok()) return err(Error::from(r.error()));
  return {};
}

Outcome<std::int64_t> synchronous(Connection& c) {
  auto s = c.prepare("PRAGMA synchronous");
  if (!s.ok()) return err(Error::from(s.error()));
  auto row = s->step();
  if (!row.ok()) return err(Error::from(row.error()));
  if (!*row) return err(Error::internal("PRAGMA synchronous gave no row"));
  auto level = s->integer(0);
  if (!level.ok()) return err(Error::from(level.error()));
  return *level;
}

// Fit to hand to a new run: no transaction open and no statement midway,
// which would keep an old snapshot of the file.
bool session_is_idle(Connection& c) {
  if (!c || !c.autocommit()) return false;
  sqlite3* db = c.handle();
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s) != 0) return false;
  }
  return true;
}

}  // namespace

Sqlite::Sqlite(std::string path, Connection writer, std::uint64_t cap)
    : path_(std::move(path)),
      cap_(cap),
      writer_("writer lock", std::move(writer)),
      readers_("readers lock"),
      sessions_("sessions lock") {}

Outcome<std::unique_ptr<Sqlite>> Sqlite::open(const std::string& path, std::uint64_t cap) {
  VELMO_TRY(Connection writer, connect(path, false));
  VELMO_CHECK(sqlite::cap(writer, cap));
  return std::unique_ptr<Sqlite>(new Sqlite(path, std::move(writer), cap));
}

Outcome<Connection> Sqlite::take_reader() {
  {
    auto idle = readers_.lock();
    if (!idle->empty()) {
      Connection c = std::move(idle->back());
      idle->pop_back();
      return c;
    }
  }
  return connect(path_, true);
}

void Sqlite::give_reader(Connection c) {
  // A reader left inside a transaction would keep serving its old snapshot
  // (and hold back checkpoints) for every later read: end it here.
  if (!c.autocommit()) (void)c.exec("ROLLBACK");
  {
    auto idle = readers_.lock();
    if (idle->size() < idle_readers) {
      idle->push_back(std::move(c));
      return;
    }
  }
  // A full stock: `c` closes here, outside the lock.
}

Outcome<Session> Sqlite::session() {
  for (;;) {
    Connection c;
    {
      auto idle = sessions_.lock();
      if (idle->empty()) break;
      c = std::move(idle->back());
      idle->pop_back();
    }
    // Given back idle; one found otherwise is not trusted to hold what a
    // new run expects, and closes here, outside the lock.
    if (session_is_idle(c)) return Session(this, std::move(c));
  }
  VELMO_TRY(Connection c, connect(path_, false));
  VELMO_CHECK(sqlite::cap(c, cap_));
  return Session(this, std::move(c));
}

void Sqlite::give_session(Connection c) {
  // A run that never finished leaves its transaction open: undone here, as
  // closing would undo it. One that can't be undone is closed.
  if (!c.autocommit()) (void)c.exec("ROLLBACK");
  if (!session_is_idle(c)) return;
  {
    auto idle = sessions_.lock();
    if (idle->size() < idle_sessions) {
      idle->push_back(std::move(c));
      return;
    }
  }
  // A full stock: `c` closes here, outside the lock.
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::exchange(other.owner_, nullptr);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Session::~Session() {
  give_back();
}

void Session::give_back() {
  Sqlite* owner = std::exchange(owner_, nullptr);
  if (owner != nullptr && connection_) owner->give_session(std::move(connection_));
}

Outcome<void> Sqlite::checkpoint() {
  return write([](Connection& c) -> Outcome<void> {
    auto s = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!s.ok()) return err(Error::from(s.error()));
    if (auto r = s->step(); !r.ok()) return err(Error::from(r.error()));
    return {};
  });
}

Outcome<void> Sqlite::snapshot(const std::string& target) {
  return read([&](Connection& c) { return vacuum_into(c, target); });
}

Outcome<void> Sqlite::scratch_snapshot(const std::string& target) {
  return read([&](Connection& c) -> Outcome<void> {
    // VACUUM INTO writes the copy with the reader's own synchronous level,
    // which otherwise matters to nothing a reader does: off for the copy
    // alone, then back as it was for the reader's later copies.
    VELMO_TRY(std::int64_t level, synchronous(c));
    if (auto r = c.exec("PRAGMA synchronous = OFF"); !r.ok()) return err(Error::from(r.error()));
    auto copied = vacuum_into(c, target);
    auto back = c.exec("PRAGMA synchronous = " + std::to_string(level));
    VELMO_CHECK(copied);
    if (!back.ok()) return err(Error::from(back.error()));
    return {};
  });
}

Outcome<void> Sqlite::snapshot_without_secrets(const std::string& target) {
  VELMO_CHECK(snapshot(target));
  auto copy = Connection::open(
      target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!copy.ok()) return err(Error::from(copy.error()));
  VELMO_CHECK(harden(*copy));
  // The copy is compact and nobody else's until the caller renames it, and a
  // failed one is discarded: the journal stays in memory, so no old value is
  // written to a file beside it, and secure_delete zeroes the bytes an
  // emptied value leaves on its page and on the overflow pages it frees.
  // That leaves no trace without a second pass over the whole file.
  auto mode = copy->prepare("PRAGMA journal_mode = MEMORY");
  if (!mode.ok()) return err(Error::from(mode.error()));
  if (auto r = mode->step(); !r.ok()) return err(Error::from(r.error()));
  if (mode->view(0) != "memory") {
    return err(Error::internal("the copy kept its journal mode: " + std::string(mode->view(0))));
  }
  mode = Statement();
  if (auto r = copy->exec(
          "PRAGMA secure_delete = ON; "
          "UPDATE _velmo_settings SET value = '' WHERE key LIKE 'secret.%' AND value <> '';");
      !r.ok())
    return err(Error::from(r.error()));
  return {};
}

}  // namespace velmo_core::store::sqlite
