#pragma once
// The one routine that opens SQLite connections, so that every connection of
// the system behaves alike, and the settings it applies.
//
// Every connection it makes: busy time-out (5 s), foreign keys on, the
// synchronous level asked for, and the hardening below, which Debian's SQLite
// build does not give by default: the FTS3 tokenizer function and extension
// loading off, defensive mode on, the schema untrusted (functions with side
// effects can't run from a file's views or triggers). Read-write connections
// also journal in WAL and, for an app file, carry the guard authorizer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/store/error.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store::sqlite {

enum class Synchronous { off, normal, full };

struct Options {
  bool read_only = false;
  // Read-write only: create the file when there is none.
  bool create = true;
  // Read-write only: switch to (or keep) the WAL journal.
  bool wal = true;
  // Read-write only: install the guard authorizer (app files).
  bool guard = true;
  Synchronous synchronous = Synchronous::normal;
  // The largest size of the file, applied with `cap`; none leaves SQLite's.
  std::optional<std::uint64_t> cap;
  int busy_ms = 5000;
};

// The app file's own settings: read-write (WAL, guard) or read-only,
// synchronous NORMAL, no cap (Sqlite::open and sessions cap the writers).
Outcome<Connection> connect(const std::string& path, bool read_only);
// Any connection of the system, with the settings asked for (the run log
// opens its own, synchronous NORMAL too). Failures are converted to store
// errors; no connection is left open after one.
Outcome<Connection> connect(const std::string& path, const Options& options);

// A plain connection for looking at a file before anything is written to
// it: opened read-only (no journal mode, no pragmas, no authorizer), with
// only the hardening applied.
Outcome<Connection> inspect(const std::string& path);

// What lies at `path`, seen with lstat before SQLite opens anything (it
// would wait for ever on a named pipe, answer "disk I/O error" for a
// folder, and write through a link, even a dangling one): none when
// nothing is there, else the size of the regular file that is. Anything
// else is refused with invalid-argument in words that say what is there:
// "{path} is a folder, not {what}" (a named pipe, a socket, a device alike),
// "{path} is a link to {target}, not {what}: open the file it leads to" or
// "{path} is a link to {target}, which isn't there". The journal files SQLite opens beside a
// database (-wal, -shm, -journal) must be absent or regular files too. No link is followed.
Outcome<std::optional<std::uint64_t>> regular_file(const std::string& path, std::string_view what);

// Whether an app file is at `path`: `regular_file` with "an app file", and
// an empty file is refused ("{path} is empty, not an app file"): SQLite would
// take it for an empty database and write the system tables into it.
Outcome<bool> app_file(const std::string& path);

// The hardening settings every connection gets; `connect` and `inspect` call it.
Outcome<void> harden(Connection& c);

// Limits the file to `bytes`: max_page_count = bytes / page size, at least 1.
// A write beyond it fails with SQLITE_FULL (resource-exhausted).
Outcome<void> cap(Connection& c, std::uint64_t bytes);

// Installs the guard authorizer in place of any other: inside a trigger or
// view, reads and writes of a table whose lower-cased name begins with
// "_velmo_" are refused; everything else is allowed. The store's own
// statements reach the system tables; an app's triggers and views don't.
Outcome<void> guard(Connection& c);

}  // namespace velmo_core::store::sqlite
