// The app file's system tables, the numbered steps that create them, the
// tables version and the rule by which a newer file is opened or refused,
// and Store::open_file, which applies them.
//
// Step n brings a file from tables version n-1 to n. Every statement only
// creates what is missing, so a file that already holds some of the tables
// (version 0 with a few of them, or a step interrupted by another program)
// upgrades without error. Each step commits on its own: a failing step is
// rolled back and the ones before it stay.

#include <charconv>
#include <span>

#include "velmo_core/store/sqlite/transaction.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {

namespace {

constexpr const char* step1[] = {
    R"(CREATE TABLE IF NOT EXISTS "_velmo_role_assignments" (
  "user_id" TEXT NOT NULL,
  "role" TEXT NOT NULL,
  "granted_by" TEXT,
  "granted_at" TEXT NOT NULL,
  PRIMARY KEY ("user_id", "role")
) STRICT;
CREATE TABLE IF NOT EXISTS "_velmo_invitations" (
  "email" TEXT NOT NULL,
  "role" TEXT NOT NULL,
  "invited_by" TEXT,
  "invited_at" TEXT NOT NULL,
  PRIMARY KEY ("email", "role")
) STRICT;
CREATE TABLE IF NOT EXISTS "_velmo_settings" (
  "key" TEXT PRIMARY KEY,
  "value" TEXT NOT NULL
) STRICT;)",
    R"(CREATE TABLE IF NOT EXISTS "_velmo_files" (
  "id" TEXT PRIMARY KEY,
  "name" TEXT NOT NULL,
  "type" TEXT NOT NULL,
  "size" INTEGER NOT NULL,
  "content" BLOB NOT NULL
) STRICT;)",
    R"(CREATE TABLE IF NOT EXISTS "_velmo_definition" (
  "path" TEXT PRIMARY KEY,
  "content" TEXT NOT NULL
) STRICT;)",
    R"(CREATE TABLE IF NOT EXISTS "_velmo_versions" (
  "number" INTEGER PRIMARY KEY,
  "record" TEXT NOT NULL,
  "model" TEXT NOT NULL,
  "scripts" TEXT NOT NULL
) STRICT;)",
    R"(CREATE TABLE IF NOT EXISTS "_velmo_sent" (
  "key" TEXT PRIMARY KEY,
  "sent_at" TEXT NOT NULL,
  "run_id" TEXT
) STRICT;)",
};

constexpr const char* step2[] = {
    R"(CREATE TABLE IF NOT EXISTS "_velmo_people" (
  "id" TEXT PRIMARY KEY,
  "email" TEXT,
  "name" TEXT,
  "roles" TEXT NOT NULL,
  "last_seen" TEXT NOT NULL
) STRICT;)",
};

constexpr const char* step3[] = {
    R"(CREATE TABLE IF NOT EXISTS "_velmo_logins" (
  "provider" TEXT NOT NULL,
  "subject" TEXT NOT NULL,
  "user_id" TEXT NOT NULL,
  "email" TEXT,
  "created_at" TEXT NOT NULL,
  PRIMARY KEY ("provider", "subject")
) STRICT;
CREATE INDEX IF NOT EXISTS "_velmo_logins_email" ON "_velmo_logins" ("email");)",
};

const std::span<const char* const> steps[] = {step1, step2, step3};

constexpr const char* read_setting = "SELECT value FROM _velmo_settings WHERE key = ?1";
constexpr const char* write_setting =
    "INSERT INTO _velmo_settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET "
    "value = excluded.value";
constexpr const char* readable_from = "tables.readableFrom";

// A signed 32-bit decimal: optional sign, one or more digits, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars takes a "-" itself; after a "+" only digits may follow.
  if (s.empty() || (plus && (s.front() < '0' || s.front() > '9'))) return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Error newer(const std::filesystem::path& path, std::int32_t version) {
  return {Code::failed_precondition,
          path.string() + ": this app's file is from a newer Velmo: its tables are version " +
              std::to_string(version) + ", and this Velmo reads up to " +
              std::to_string(tables_version_now) +
              " and files that say it reads them. Update Velmo Studio, or the server, to open "
              "it: nothing was written to it."};
}

Outcome<void> run_step(sqlite::Connection& c, std::span<const char* const> ddl, int n) {
  for (const char* batch : ddl) {
    if (auto r = c.exec(batch); !r.ok()) return err(Error::from(r.error()));
  }
  auto s = c.cached(write_setting);
  if (!s.ok()) return err(Error::from(s.error()));
  if (auto b = s->bind_all(readable_from, "1"); !b.ok()) return err(Error::from(b.error()));
  if (auto r = s->run(); !r.ok()) return err(Error::from(r.error()));
  if (auto r = c.exec("PRAGMA user_version = " + std::to_string(n)); !r.ok())
    return err(Error::from(r.error()));
  return {};
}

// The opening write: version check again (another program may have changed
// the file meanwhile), the missing steps, then the schema.
Outcome<schema::DbSchema> opening_write(sqlite::Connection& c, const std::filesystem::path& path) {
  VELMO_TRY(std::int32_t v, tables_version(c));
  if (!readable(c, v)) return err(newer(path, v));
  for (int n = std::max(v, 0) + 1; n <= tables_version_now; ++n) {
    VELMO_CHECK(sqlite::transaction(
        c, [&](sqlite::Connection& t) { return run_step(t, steps[n - 1], n); }));
  }
  return schema::DbSchema::read(c);
}

}  // namespace

Outcome<std::int32_t> tables_version(sqlite::Connection& c) {
  auto s = c.prepare("PRAGMA user_version");
  if (!s.ok()) return err(Error::from(s.error()));
  auto row = s->step();
  if (!row.ok()) return err(Error::from(row.error()));
  if (!*row) return err(Error::from(sqlite::Failure::of_layer("PRAGMA user_version gave no row")));
  auto v = s->integer(0);
  if (!v.ok()) return err(Error::from(v.error()));
  return static_cast<std::int32_t>(*v);
}

bool readable(sqlite::Connection& c, std::int32_t version) {
  if (version <= tables_version_now) return true;
  auto s = c.prepare(read_setting);
  if (!s.ok()) return false;
  if (!s->bind(1, readable_from).ok()) return false;
  auto row = s->step();
  if (!row.ok() || !*row) return false;
  auto value = s->text(0);
  if (!value.ok()) return false;
  auto from = parse_i32(*value);
  return from && *from <= tables_version_now;
}

Outcome<std::shared_ptr<Store>> Store::open_file(const std::filesystem::path& path) {
  // A link, a folder, a named pipe or an empty file is refused before SQLite
  // opens anything, so nothing is written to it.
  VELMO_TRY(bool exists, sqlite::app_file(path.string()));
  if (exists) {
    // Looked at before anything is written, not even the switch to WAL.
    VELMO_TRY(sqlite::Connection look, sqlite::inspect(path.string()));
    VELMO_TRY(std::int32_t v, tables_version(look));
    if (!readable(look, v)) return err(newer(path, v));
  }
  VELMO_TRY(auto connections, sqlite::Sqlite::open(path.string()));
  std::shared_ptr<Store> store(new Store(path, std::move(connections)));
  VELMO_TRY(schema::DbSchema read,
            store->sqlite_->write([&](sqlite::Connection& c) { return opening_write(c, path); }));
  *store->schema_.lock() = std::make_shared<const schema::DbSchema>(std::move(read));
  return store;
}

}  // namespace velmo_core::store
