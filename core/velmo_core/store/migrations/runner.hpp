#pragma once
// Applying migrations to an app file, statement by statement, under an
// SQLite authorizer that confines what a migration's SQL may do.
//
// Each migration goes through, on the one read-write connection it is given:
//   foreign keys off (if on)  so a table rebuild (create, copy, drop, rename)
//                             doesn't cascade into the dropped table's children
//   BEGIN IMMEDIATE
//   migration authorizer      the migration's statements, one at a time, each
//                             prepared, stepped once, reset
//   usual authorizer back     `store::sqlite::guard`, also after a failure
//   TEMP objects dropped      so none outlives the migration on the writer
//   recorder                  the link check and the row in `_velmo_migrations`
//   COMMIT, or ROLLBACK       then foreign keys restored, autocommit again
// The migration authorizer is never in force outside a migration's own
// statements. A migration that fails is rolled back whole; the ones before
// it stay committed; the later ones are not tried.
//
// Everything runs on the calling thread; the connection must be held
// exclusively (the writer, under "writer lock") with no transaction open.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/migrations/migration.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/sqlite/connection.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::store::migrations {

// The migration files as the definition holds them, run here on an app file.
using velmo_core::migrations::Applied;
using velmo_core::migrations::Error;
using velmo_core::migrations::Migration;
using velmo_core::migrations::pending;

using store::sqlite::Connection;

// (table, field) pairs that a migration may not read, both names as the
// model and the database spell them; the agent's migrations get the app's
// sensitive fields, every other caller none.
using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

// The last refusal of the authorizer, taken out by `failure`.
using Slot = sync::Mutex<std::optional<std::string>>;  // "refusal lock"

// Runs inside each migration's transaction after its statements succeeded.
using Recorder = std::function<Result<void, Error>(Connection&, const Migration&)>;

// Applies `migrations` in the given order; gives the failure of the first
// one that fails (its file, line and reason), or an `outside` failure when
// BEGIN, COMMIT or the authorizer's installation fail.
Result<void, Error> apply(Connection& c, const std::vector<Migration>& migrations,
                          const Fields& protected_fields, const Recorder& record);

enum class Decision { allow, deny };

// The migration authorizer's decision on one SQLite authorizer call. A
// refusal puts its sentence into `slot` (the last one of a statement wins).
// Refused: changes to and reads of tables named "_velmo_..." (in any letter
// case, TEMP ones too), the protected fields' reads, PRAGMAs other than the
// eight read-only ones, transaction control, ATTACH and DETACH, virtual
// tables other than fts5; with protected fields, also triggers and views.
Decision authorize(const store::sqlite::Action& action, Slot& slot, const Fields& protected_fields);

// A failure of SQLite for one statement: its failure, and for a failed
// prepare, SQLite's error offset into the text being prepared (which was
// `text_size` bytes long, the rest of the migration's SQL).
struct StatementError {
  store::sqlite::Failure failure;
  std::optional<std::size_t> offset;
  std::size_t text_size = 0;
};

// The statement failure {migration's name, line, message} for a statement
// that began at or after byte `position` of the migration's SQL. The message
// is the refusal in `slot` (emptied) if there is one, else SQLite's; the line
// is the error token's line when SQLite told where, else the statement's.
Error failure(const Migration& m, const StatementError& e, Slot& slot, std::size_t position);

// A database failure outside any statement: "migrations/: {its text}".
Error internal(const store::sqlite::Failure& f);

// The 1-based line of the first character at or after `position` that is
// not white space, ";" or a comment; none when `position` is past the end or
// not on a character boundary.
std::optional<std::size_t> statement_line(std::string_view sql, std::size_t position);

// The rows of `_velmo_migrations` in number order; none when the table is
// missing.
store::Outcome<std::vector<Applied>> read_applied(Connection& c);

// The recorder the store passes: fails when any record of the database links
// to a missing one ("{n} record(s) link to records that don't exist"), else
// writes the migration's row with the time of now.
Result<void, Error> record(Connection& c, const Migration& m);

// The selection step of a run, on the writer in autocommit: creates
// `_velmo_migrations` when it is missing, reads the applied migrations and
// gives `pending` of the files. A database failure is an `outside` failure.
Result<std::vector<Migration>, Error> select(Connection& c, const std::vector<Migration>& files);

// "CREATE TABLE IF NOT EXISTS _velmo_migrations (...) STRICT".
extern const std::string_view create_table;

}  // namespace velmo_core::store::migrations
