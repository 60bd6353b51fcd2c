#pragma once
// One open app file: its connections, its cached schema and its slots
// (vault, sealer, read audit), shared by everything that serves the app.
// Held as a shared handle; every method blocks, so asynchronous callers run
// it on the blocking pool. Safe to use from many threads at once.
//
// Locks, each held only as long as the operation that names it:
//   "writer lock"      (in sqlite::Sqlite) every write of the file
//   "readers lock"     (in sqlite::Sqlite) taking or returning a reader
//   "schema lock"      copying or swapping the cached schema handle
//   "vault lock", "sealer lock", "read audit lock"  the same for those slots
//   "migrations lock"  one migration run at a time
// A task that unwinds holding one poisons it; later takers stop with its name.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/store/audit.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::store {

namespace assignments {
class Vault;
class Sealer;
}  // namespace assignments

// The tables version this program writes and reads up to.
inline constexpr std::int32_t tables_version_now = 3;

// "PRAGMA user_version" (the file's tables version), converted failures.
Outcome<std::int32_t> tables_version(sqlite::Connection& c);
// Whether this program may open a file at tables version `version`: up to 3
// always; above, only when its setting "tables.readableFrom" is a whole
// number (optional sign) of at most 3. Never fails: any failure says no.
bool readable(sqlite::Connection& c, std::int32_t version);

class Store {
 public:
  // Opens the app file at `path`, creating it when there is none. An
  // existing file is checked on a plain read-only connection first: a file
  // from a newer program that doesn't say this one reads it is refused
  // (failed-precondition) with nothing written to it. Then the writer opens
  // (WAL, 10 GiB cap), the missing system-table steps run, one transaction
  // each, under "writer lock", and the schema is read.
  static Outcome<std::shared_ptr<Store>> open_file(const std::filesystem::path& path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const std::filesystem::path& path() const { return path_; }
  // The folder holding the app file; "." for a bare file name.
  std::filesystem::path dir() const;
  // The connections and their runners (read, write, session, ...).
  sqlite::Sqlite& sqlite() { return *sqlite_; }

  // The cached schema as last read; the handle stays valid and unchanged
  // whatever later refreshes do.
  std::shared_ptr<const schema::DbSchema> schema() const;
  // Reads the schema on `c` and puts it in place; a failed read leaves the
  // cached one as it was.
  Outcome<void> refresh_schema(sqlite::Connection& c);

  // The same operations of sqlite::Sqlite.
  Outcome<void> checkpoint();
  Outcome<void> snapshot(const std::filesystem::path& target);
  Outcome<void> snapshot_without_secrets(const std::filesystem::path& target);

  // The caller for a signed-in user, with the roles assigned to the user's
  // id (in byte order; read on a reader); without a user, no roles and no
  // SQL. Both flags are off.
  Outcome<Caller> caller(std::optional<User> user);

  // ---- Read audit ----
  // The installed audit when it covers `table`, else none ("read audit lock"
  // held only to copy the handle).
  std::shared_ptr<Auditor> audit_of(std::string_view table) const;
  // Puts an audit in the slot (none empties it). Nothing in the system
  // installs one yet; tests and a future setting do.
  void install_audit(std::shared_ptr<Auditor> auditor);
  // Records `read` in the audit that covers its table, if any; its failure
  // (the read must then fail too) is returned.
  Outcome<void> audit(const Policy& policy, const Caller& caller, Via via, const AuditRead& read);
  // Before the whole file is handed out: one "export" line per covered table
  // of the cached schema, in name order, with its row count. The first
  // failure ends it. With no audit installed it runs no SQL.
  Outcome<void> audit_app_export(const Policy& policy, const Caller& caller, Via via);

  // ---- Statement bodies run for other modules ----
  // The saved versions' record texts, in number order (on a reader).
  Outcome<std::vector<std::string>> version_records();
  // Claims an outgoing message's key for sending, in autocommit under
  // "writer lock": true for the first claim of a key, false after.
  Outcome<bool> claim_sent(std::string_view key, std::string_view run_id);
  // SELECT count(*) of one table (its name quoted), on a reader; none when
  // the count gives no row.
  Outcome<std::optional<std::int64_t>> count_rows(std::string_view table);

  // ---- People, role assignments, invitations and logins ----
  // (declared here by that work; defined in its own .cpp)

  // ---- Settings, secrets and the vault, allowed hosts, service settings ----
  // (declared here by that work; the vault and sealer slots are vault_ and
  // sealer_ below)

  // ---- Definition files and stored files ----
  // (declared here by that work; the definition generation is generation_)

  // ---- Migrations ----
  // (declared here by that work; one run at a time under migrations_)

  // ---- Records ----
  // (declared here by the records work)

 private:
  Store(std::filesystem::path path, std::unique_ptr<sqlite::Sqlite> sqlite);

  std::filesystem::path path_;
  std::unique_ptr<sqlite::Sqlite> sqlite_;
  mutable sync::Mutex<std::shared_ptr<const schema::DbSchema>> schema_{"schema lock"};
  mutable sync::Mutex<std::shared_ptr<assignments::Vault>> vault_{"vault lock"};
  mutable sync::Mutex<std::shared_ptr<assignments::Sealer>> sealer_{"sealer lock"};
  mutable sync::Mutex<std::shared_ptr<Auditor>> audit_{"read audit lock"};
  sync::Mutex<> migrations_{"migrations lock"};
  // Raised after every definition write; a cached model is re-read when it moves.
  std::atomic<std::uint64_t> generation_{1};
};

}  // namespace velmo_core::store
