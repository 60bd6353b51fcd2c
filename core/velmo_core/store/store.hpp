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
//   "model check lock" looking up or keeping a table's remembered model check
// A task that unwinds holding one poisons it; later takers stop with its name.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velmo_core/migrations/migration.hpp"
#include "velmo_core/model/bundle.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/app_data.hpp"
#include "velmo_core/store/assignments.hpp"
#include "velmo_core/store/audit.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/files.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/records/page.hpp"
#include "velmo_core/store/records/query.hpp"
#include "velmo_core/store/records/target.hpp"
#include "velmo_core/store/records/write.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"
#include "velmo_core/store/sqlite/transaction.hpp"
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
  // Opens the app file at `path`, creating it when there is none. A link, a
  // folder, a named pipe or an empty file there (or beside it as its
  // journal) is refused first, invalid-argument, before SQLite opens
  // anything (sqlite::app_file). An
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
  Outcome<void> scratch_snapshot(const std::filesystem::path& target);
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
  // Frees a claimed key again (a message that did not go out), in
  // autocommit under "writer lock"; a key with no claim changes nothing.
  Outcome<void> release_sent(std::string_view key);
  // SELECT count(*) of one table (its name quoted), on a reader; none when
  // the count gives no row.
  Outcome<std::optional<std::int64_t>> count_rows(std::string_view table);

  // ---- People, role assignments, invitations and logins ----
  // Reads run on a reader; writes on the writer, `unassign`, `claim_invitations`
  // and `login` in one transaction each (assignments::* in assignments.hpp).

  // Every assignment, by user id then role.
  Outcome<std::vector<assignments::Assignment>> assignments();
  // Every open invitation, by e-mail then role.
  Outcome<std::vector<assignments::Invitation>> invitations();
  // Everyone who signed in, last seen first (then by id); a roles text that
  // isn't a JSON array of strings reads as no roles.
  Outcome<std::vector<assignments::Person>> people();
  // The user id of the setting "owner", none without one.
  Outcome<std::optional<std::string>> owner();
  // The user's role names in byte order.
  Outcome<std::vector<std::string>> roles_of(std::string_view user_id);
  // Whether the user is the owner or holds a role the model marks `admin`.
  Outcome<bool> is_admin(const model::Model& model, std::string_view user_id);
  // Gives `role` to the user and answers the row as stored: a pair that
  // existed keeps, and answers, its first grant. Refused: a role the model
  // lacks or keeps for scripts, an empty user id (invalid-argument), `by`
  // being the user (permission-denied).
  Outcome<assignments::Assignment> assign(const model::Model& model,
                                          const std::optional<std::string>& by,
                                          std::string_view user_id, std::string_view role);
  // Takes the role away: not-found when the user didn't hold it;
  // failed-precondition, with nothing changed, when no admin would be left
  // (counted inside the transaction, so racing withdrawals can't both pass).
  Outcome<void> unassign(const model::Model& model, std::string_view user_id,
                         std::string_view role);
  // Promises `role` to an e-mail address (trimmed, lower-cased) and answers
  // the row as stored: a repeated invitation keeps its first inviter and
  // time. Refused: the role as for `assign`, a text without the form of an
  // e-mail address (invalid-argument, quoted as given).
  Outcome<assignments::Invitation> invite(const model::Model& model,
                                          const std::optional<std::string>& by,
                                          std::string_view email, std::string_view role);
  // Withdraws one invitation; not-found when there is none.
  Outcome<void> cancel_invitation(std::string_view email, std::string_view role);
  // At sign-in: turns the address's invitations into assignments (roles the
  // model no longer gives are skipped) and removes them all; answers the
  // roles granted, in the order read.
  Outcome<std::vector<std::string>> claim_invitations(const model::Model& model,
                                                      std::string_view user_id,
                                                      std::string_view email);
  // Records a sign-in for the people list, replacing the person's row.
  Outcome<void> saw(const User& user, const std::vector<std::string>& roles);
  // The app's user id for a sign-in: the one its provider and subject have
  // had since their first login; else the earliest login's with the same
  // (verified) e-mail; else a new id.
  Outcome<std::string> login(std::string_view provider, std::string_view subject,
                             const std::optional<std::string>& email);

  // ---- Settings, secrets and the vault, allowed hosts, service settings ----
  // A setting's text, none without the key (on a reader).
  Outcome<std::optional<std::string>> setting(std::string_view key);
  // Writes the key's text, or removes the key without one (on the writer,
  // one statement).
  Outcome<void> set_setting(std::string_view key, std::optional<std::string_view> value);
  // The allowed host patterns; a stored text that isn't a JSON array of
  // strings reads as none.
  Outcome<std::vector<std::string>> allowed_hosts();
  // Checks (assignments::check_hosts) and stores the patterns as given.
  Outcome<void> set_allowed_hosts(const std::vector<std::string>& patterns);
  // A service's settings, any JSON value; {} when unset or unreadable.
  Outcome<json::Value> service_settings(std::string_view name);
  Outcome<void> set_service_settings(std::string_view name, const json::Value& value);

  // The installed vault and sealer, none when there is none ("vault lock"
  // and "sealer lock" held only to copy the handle).
  std::shared_ptr<assignments::Vault> vault();
  std::shared_ptr<assignments::Sealer> sealer();
  // Installs a vault, replacing any before it. A writable one first takes
  // over the plain values an older file kept (never sealed ones), which are
  // then wiped from the file and its WAL; a failed move (internal "the secret
  // {}: {}") installs nothing.
  Outcome<void> set_vault(std::shared_ptr<assignments::Vault> vault);
  // Installs a sealer (none removes it). Nothing in the system installs one;
  // a host that has a key for the app may.
  void set_sealer(std::shared_ptr<assignments::Sealer> sealer);
  // The vault's read_only() reason, none without a vault.
  std::optional<std::string> secrets_read_only();
  // Sets the secret's value, or removes the secret (and its use) without
  // one. The value goes to the vault, or sealed into the file; with neither
  // it is refused (failed-precondition), never written in the clear.
  Outcome<void> set_secret(std::string_view name, std::optional<std::string_view> value);
  // The secret's value, none when it has none; failed-precondition for a
  // sealed value no installed sealer opens.
  Outcome<std::optional<std::string>> secret(std::string_view name);
  // Every secret the file or the vault knows, by name, without values.
  Outcome<std::vector<assignments::SecretInfo>> secrets();
  // The secrets with a use and a value, for a script run.
  Outcome<std::vector<assignments::ScriptSecret>> script_secrets();
  // Where scripts may send the secret, or nowhere without a use; checks its
  // hosts, header and prefix. The secret need not exist yet.
  Outcome<void> set_secret_use(std::string_view name,
                               const std::optional<assignments::SecretUse>& use);

  // ---- Definition files and stored files ----
  // The whole definition, by path (on a reader).
  Outcome<model::Bundle> definition();
  // Replaces the definition whole, in one transaction, after Bundle::check
  // (its message as invalid-argument, nothing written).
  Outcome<void> set_definition(const model::Bundle& bundle);
  // One definition file's text, none when there is none (an invalid path
  // simply finds nothing).
  Outcome<std::optional<std::string>> definition_file(std::string_view path);
  // Writes one definition file, or deletes it without a text; refuses a path
  // model::valid_path refuses and the deletion of "app.json".
  Outcome<void> set_definition_file(std::string_view path, std::optional<std::string_view> content);
  // 1 on open, one more after every successful definition write; a cache
  // takes it before reading the definition and is stale once it moves.
  std::uint64_t definition_generation() const;

  // Stores an upload (at most 100 MiB) under a new id, with its name and
  // media type cleaned (files::stored_name, files::stored_type).
  Outcome<files::FileRef> put_file(std::string_view name, std::string_view type,
                                   std::span<const std::uint8_t> content);
  // The stored file's reference; not-found "no file {id}" for an id of
  // another form (without a query) or one no row holds.
  Outcome<files::FileRef> file_ref(std::string_view id);
  // The reference and the bytes.
  Outcome<files::StoredFile> file(std::string_view id);
  // A file or signature field's value as the client sent it, made into the
  // stored files' references (null stays null): one object when `one`, else
  // an array; at most one file when `at_most_one`; each at most `largest`
  // bytes. Fails with a bare message: the caller names the field.
  Result<json::Value, std::string> attach(const json::Value& value, bool one, bool at_most_one,
                                          std::uint64_t largest);
  // Brings in the stored files of an app kept as a folder (its "files"
  // subfolder, each file beside its "<id>.json" description), in one
  // transaction; ids already stored are left as they are. No subfolder: nothing.
  Outcome<void> import_files(const std::filesystem::path& folder);

  // ---- Migrations ----
  // (declared here by that work; one run at a time under migrations_)

  // `migrate_keeping` with no protected fields.
  Result<std::vector<migrations::Migration>, migrations::Error> migrate(
      const std::vector<migrations::Migration>& files);
  // Applies the files' pending migrations, holding "migrations lock" for the
  // whole run (a second run waits). Three writes, each under "writer lock":
  // the selection (an applied migration missing or changed stops the run
  // with nothing applied), the runner (one transaction per migration, under
  // the migration authorizer with `protected_fields`; those before a failing
  // one stay applied), then the schema refreshed, whatever the runner gave.
  // Gives the migrations applied, in order; a failed refresh wins over the
  // runner's result.
  Result<std::vector<migrations::Migration>, migrations::Error> migrate_keeping(
      const std::vector<migrations::Migration>& files, const migrations::Fields& protected_fields);
  // The rows of `_velmo_migrations`, in number order, read on the writer.
  Outcome<std::vector<migrations::Applied>> applied_migrations();

  // ---- Records: resolving a table and reading ------------------------------
  // (declared in this section; defined in store/reads.cpp)
  // Every read takes the schema snapshot once and resolves against it. A
  // `connection` (a run session's, inside its transaction) makes the read see
  // that run's own writes; without one the read borrows a reader.

  // The table `name` as the actor may use it for `op`: not-found "no table
  // `{}`" for a reserved name ("_velmo_...", "sqlite_...") or one the model
  // lacks; failed-precondition when the database lacks the table or
  // disagrees with the model about it (the check's problems are remembered
  // per schema snapshot and model table); else the policy's Access, whose
  // refusal is answered as it is.
  Outcome<records::Target> target(const Actor& actor,
                                  std::shared_ptr<const schema::DbSchema> schema,
                                  std::string_view name, model::Op op);
  // `target` for reading, with the query's `filter` translated for the
  // caller (invalid-argument "the filter `{}`: {}") and joined to the row
  // filter, or, where fields are masked, set as the view filter.
  Outcome<records::Target> read_target(const Actor& actor,
                                       std::shared_ptr<const schema::DbSchema> schema,
                                       std::string_view name, const records::ListQuery& query);
  // Written values' keys other than "id", in order: each must be a field of
  // the table (invalid-argument), then none may be hidden or read-only for
  // the caller (permission-denied "you can't change `{}`").
  static Outcome<void> check_fields(const records::Target& target, const json::Value& values);
  // The value to store in a field's column: file and signature values become
  // stored files' references (attach), the rest go through values::to_sql;
  // a refusal is invalid-argument "`{field}`: {message}".
  Outcome<values::SqlValue> column_value(std::string_view name, const model::FieldType& type,
                                         const json::Value& value);

  // One record as the actor may see it; not-found "no record {id} in `{}`"
  // when it doesn't exist or is out of the actor's reach. Audited, found or
  // not, before answering.
  Outcome<json::Value> get(const Actor& actor, std::string_view table, const json::Value& id);
  Outcome<json::Value> get_on(sqlite::Connection* connection, const Actor& actor,
                              std::string_view table, const json::Value& id);
  // The record as the actor may read it, or {"id": id} when the read is
  // refused or finds nothing (after and before writes); other failures as
  // they come.
  Outcome<json::Value> readable_or_id(sqlite::Connection* connection, const Actor& actor,
                                      std::string_view table, const values::SqlValue& id);
  // A page of the records the query selects, as the actor may see them;
  // audited as "list" with the page's ids.
  Outcome<records::Page> list(const Actor& actor, std::string_view table,
                              const records::ListQuery& query);
  Outcome<records::Page> list_on(sqlite::Connection* connection, const Actor& actor,
                                 std::string_view table, const records::ListQuery& query);
  // The records of `other` whose relation `field` links to the record `id` of
  // `table` (read first, as a get); the query's conditions, search, sort and
  // paging apply, its `filter` doesn't. Always on a reader; audited as
  // "related".
  Outcome<records::Page> related(const Actor& actor, std::string_view table, const json::Value& id,
                                 std::string_view other, std::string_view field,
                                 const records::ListQuery& query);
  // `list` and `related` written as the data API answers them, read,
  // refused and audited alike, without a tree per record.
  Outcome<records::PageText> list_text(const Actor& actor, std::string_view table,
                                       const records::ListQuery& query);
  Outcome<records::PageText> related_text(const Actor& actor, std::string_view table,
                                          const json::Value& id, std::string_view other,
                                          std::string_view field, const records::ListQuery& query);
  // The groups of an aggregate over the records the nested query selects;
  // audited as "aggregate" with a description of the query.
  Outcome<records::Groups> aggregate(const Actor& actor, std::string_view table,
                                     const records::AggregateQuery& query);
  Outcome<records::Groups> aggregate_on(sqlite::Connection* connection, const Actor& actor,
                                        std::string_view table,
                                        const records::AggregateQuery& query);

  // Runs `f(Connection&)` on one reader inside one read transaction, so that
  // every read it makes (list_on, get_on, ...) sees the file as of one
  // moment: paging by offset then neither skips nor repeats a record when a
  // writer deletes or inserts between two pages. Writers go on meanwhile
  // (WAL). The transaction ends with f, whatever it gives or throws.
  template <class F>
  auto read_together(F&& f) -> std::invoke_result_t<F&, sqlite::Connection&> {
    using Out = std::invoke_result_t<F&, sqlite::Connection&>;
    return sqlite_->read([&](sqlite::Connection& c) -> Out {
      if (auto begun = c.exec("BEGIN"); !begun.ok()) return Out(err(Error::from(begun.error())));
      struct End {
        sqlite::Connection& c;
        ~End() {
          if (!c.autocommit()) (void)c.exec("ROLLBACK");
        }
      } end{c};
      return f(c);
    });
  }

  // ---- Records: the read-only query ----------------------------------------
  // (declared in this section; defined in store/query.cpp)

  // Runs one SELECT of the caller's own over the app's data, as `caller`
  // sees it under `policy`: on a read-only connection of its own, where each
  // app table's name means a TEMP view of the rows the caller reaches, its
  // hidden and masked fields NULL, and under the guard (store/guard.hpp):
  // reads through those views only, no write, no PRAGMA, no ATTACH, SQLite's
  // own functions only, at most `cap` rows and 16 MiB of values (more set
  // `truncated`), no value over 16 MiB, stopped once `limit` has passed
  // (unavailable). No term of the statement is tested on a row or a value
  // its views keep back. Refusals are permission-denied with the guard's
  // reason; SQL that doesn't compile is invalid-argument with SQLite's
  // words. Each app table read is then recorded, op "query" via agent, in
  // the read audit that covers it; a recording's failure is the query's.
  // Nothing of the query outlives the call.
  Outcome<records::Rows> query(const model::Model& model, const Policy& policy,
                               const Caller& caller, std::string_view sql, std::uint64_t cap,
                               std::chrono::nanoseconds limit);
  // The same as the app's developer, with no policy: no views, every table
  // and every field as stored, the system tables too but the app's settings
  // (`_velmo_settings`, where its secrets are), under the same guard and
  // bounds; audited as the developer's.
  Outcome<records::Rows> query(const Caller& caller, std::string_view sql, std::uint64_t cap,
                               std::chrono::nanoseconds limit);

  // ---- Records: writes -----------------------------------------------------
  // (declared in this section; defined in store/writes.cpp)
  //
  // Order of a write: the target and the field checks, `before` (outside any
  // lock and transaction, or inside a run session's open transaction), the
  // statement and its reach and mask checks in one transaction
  // (`writing`), the record read back as the caller may read it, then, for
  // the plain forms only, `after`. A failure before the transaction writes
  // nothing; one inside it undoes exactly the write; one after it (the read
  // back) leaves the committed write and is returned.

  // Runs `step(Connection&)` as one transaction: on `connection` when given
  // (a run session's; inside its open transaction the savepoint
  // `velmo_write`), otherwise on the writer under "writer lock". A failing
  // step is rolled back before its error is returned.
  template <class F>
  auto writing(sqlite::Connection* connection, F&& step)
      -> std::invoke_result_t<F&, sqlite::Connection&> {
    if (connection) return sqlite::transaction(*connection, step);
    return sqlite_->write([&](sqlite::Connection& c) { return sqlite::transaction(c, step); });
  }

  // Creates one record from a JSON object of field values (and optionally
  // "id"). Fields left out, or given null, take their defaults; a required
  // field without a value is refused. No `after`: the change is handed back.
  Outcome<records::Saved> create_on(sqlite::Connection* connection, const Actor& actor,
                                    std::string_view table, const json::Value& values);
  // Changes the given fields of one record; an empty object changes nothing
  // but still answers not-found for a record out of reach.
  Outcome<records::Saved> update_on(sqlite::Connection* connection, const Actor& actor,
                                    std::string_view table, const json::Value& id,
                                    const json::Value& values);
  // Deletes one record; gives the change when the actor has triggers.
  Outcome<std::optional<records::Written>> delete_on(sqlite::Connection* connection,
                                                     const Actor& actor, std::string_view table,
                                                     const json::Value& id);
  // The same on the writer, then `after` with the change (its outcome is
  // not looked at: the write is committed).
  Outcome<json::Value> create(const Actor& actor, std::string_view table,
                              const json::Value& values);
  Outcome<json::Value> update(const Actor& actor, std::string_view table, const json::Value& id,
                              const json::Value& values);
  Outcome<void> delete_(const Actor& actor, std::string_view table, const json::Value& id);

  // ---- App data ------------------------------------------------------------
  // (declared in this section; defined in store/app_data.cpp)
  // The model's tables as the database has them, never the system tables.
  // Each read runs on one reader; the forms without a schema take the
  // cached one.

  // One count per model table the schema has, in the model's order, zero
  // counts included ("SELECT COUNT(*) FROM ...").
  Outcome<std::vector<store::app_data::TableRecords>> counts(const model::Model& model);
  Outcome<std::vector<store::app_data::TableRecords>> counts(const model::Model& model,
                                                             const schema::DbSchema& tables);
  // The ids the records' file and signature fields hold, each once. A value
  // that isn't JSON, or a reference without a string "id", is passed over;
  // a value that isn't text fails the read.
  Outcome<std::set<std::string>> attached(const model::Model& model);
  Outcome<std::set<std::string>> attached(const model::Model& model,
                                          const schema::DbSchema& tables);
  // The tables with records and the files they hold, counted; a file that
  // isn't in the app file is left out.
  Outcome<store::app_data::DataSummary> data_summary(const model::Model& model);
  // Every record of each table with records, listed a thousand at a time
  // as the unrestricted policy sees them (audited as an export), and every
  // stored file they hold. A file that isn't in the app file fails it with
  // failed-precondition "a record holds the file {id}, which isn't in the
  // app's file"; every other failure is answered as it is.
  Outcome<store::app_data::AppData> app_data(const model::Model& model);
  // The same data written as it is sent, for a text of at most `limit`
  // bytes: the files' part is measured from their stored sizes before any
  // file is read, the records are written a page at a time, and a text
  // that passes the limit is measured to its end without being kept. So
  // the memory it takes stays within the limit (and `room`, reserved at the
  // text's end, as `app_data::write` does), however large the data. The
  // same failures as `app_data`.
  Outcome<store::app_data::Written> written_data(const model::Model& model, std::uint64_t limit,
                                                 std::size_t room = 0);

 private:
  // The target of `other` and the query of a related read: the record `id`
  // read first (as a get), then `field` checked as a relation to `table`.
  struct Related {
    records::Target target;
    records::ListQuery query;
  };
  Outcome<Related> related_query(const Actor& actor, std::string_view table, const json::Value& id,
                                 std::string_view other, std::string_view field,
                                 const records::ListQuery& query);

  Store(std::filesystem::path path, std::unique_ptr<sqlite::Sqlite> sqlite);

  std::filesystem::path path_;
  std::unique_ptr<sqlite::Sqlite> sqlite_;
  mutable sync::Mutex<std::shared_ptr<const schema::DbSchema>> schema_{"schema lock"};
  mutable sync::Mutex<std::shared_ptr<assignments::Vault>> vault_{"vault lock"};
  mutable sync::Mutex<std::shared_ptr<assignments::Sealer>> sealer_{"sealer lock"};
  mutable sync::Mutex<std::shared_ptr<Auditor>> audit_{"read audit lock"};
  sync::Mutex<> migrations_{"migrations lock"};
  // Writes a secret's value key with secure_delete on (secrets.cpp).
  Outcome<void> set_value_setting(std::string_view name, std::optional<std::string_view> value);

  // Raised after every definition write; a cached model is re-read when it moves.
  std::atomic<std::uint64_t> generation_{1};

  // ---- Private state of the records work (each section its own lines) ----
  // Reads: what the model check found for one model table against one schema
  // snapshot, so that a read doesn't check the model again.
  struct TableCheck;
  Outcome<void> checked(const model::Table& table, std::string_view name,
                        const std::shared_ptr<const schema::DbSchema>& schema);
  mutable sync::Mutex<std::map<std::string, std::shared_ptr<const TableCheck>, std::less<>>>
      checks_{"model check lock"};
};

}  // namespace velmo_core::store
