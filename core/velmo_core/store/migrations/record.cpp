// The record of applied migrations, `_velmo_migrations`: one row per
// migration, written in the migration's own transaction so that a migration
// and its row are applied together or not at all. Nothing deletes rows.

#include <fmt/format.h>

#include "velmo_core/store/migrations/runner.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::store::migrations {

// The primary key on number lets a migration be recorded only once: a second insert of the same
// number fails instead of replacing the first row.
const std::string_view create_table =
    "CREATE TABLE IF NOT EXISTS _velmo_migrations (\n"
    "  number INTEGER PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  checksum TEXT NOT NULL,\n"
    "  applied_at TEXT NOT NULL\n"
    ") STRICT";

namespace {

// The schema is read from `main` by name: a TEMP object can't stand in.
constexpr std::string_view exists_sql =
    "SELECT count(*) > 0 FROM main.sqlite_schema WHERE name = '_velmo_migrations'";
constexpr std::string_view applied_sql =
    "SELECT number, name, checksum FROM main._velmo_migrations ORDER BY number";
constexpr std::string_view broken_links_sql = "SELECT count(*) FROM pragma_foreign_key_check";
constexpr std::string_view insert_sql =
    "INSERT INTO _velmo_migrations (number, name, checksum, applied_at) VALUES (?1, ?2, ?3, ?4)";

using Stored = store::Error;

}  // namespace

// The table is looked up in the schema first, because preparing a SELECT on a missing table is an
// error, while a database without the table simply has nothing applied.
store::Outcome<std::vector<Applied>> read_applied(Connection& c) {
  auto fail = [](const store::sqlite::Failure& f) { return err(Stored::from(f)); };
  {
    auto s = c.cached(exists_sql);
    if (!s.ok()) return fail(s.error());
    auto row = s->step();
    if (!row.ok()) return fail(row.error());
    auto exists = s->integer(0);
    if (!exists.ok()) return fail(exists.error());
    if (*exists == 0) return std::vector<Applied>{};
  }
  auto s = c.cached(applied_sql);
  if (!s.ok()) return fail(s.error());
  std::vector<Applied> out;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return fail(row.error());
    if (!*row) break;
    auto number = s->integer(0);
    if (!number.ok()) return fail(number.error());
    // SQLite integers have 64 signed bits, so the range is checked before the cast below:
    // 4294967297 would wrap to 1 and pass for migration 1.
    if (*number < 0 || *number > UINT32_MAX) {
      return err(Stored::internal(
          fmt::format("_velmo_migrations holds the number {}, which no migration has", *number)));
    }
    auto name = s->text(1);
    if (!name.ok()) return fail(name.error());
    auto checksum = s->text(2);
    if (!checksum.ok()) return fail(checksum.error());
    out.push_back({static_cast<std::uint32_t>(*number), std::move(*name), std::move(*checksum)});
  }
  return out;
}

// The runner calls this with its transaction still open and the usual authorizer back in force,
// since the migration authorizer denies inserts into system tables. An error returned here rolls
// the migration's statements back too.
Result<void, migrations::Error> record(Connection& c, const Migration& m) {
  auto fail = [](const store::sqlite::Failure& f) {
    return err(migrations::Error::outside(Stored::from(f).message));
  };
  {
    // Foreign keys are off while the statements run, so SQLite itself has not enforced the links;
    // this count must come before COMMIT.
    auto s = c.cached(broken_links_sql);
    if (!s.ok()) return fail(s.error());
    auto row = s->step();
    if (!row.ok()) return fail(row.error());
    auto n = s->integer(0);
    if (!n.ok()) return fail(n.error());
    if (*n > 0) {
      // No line is given, since the count can't tell which statement broke the link.
      return err(migrations::Error::statement(
          m.name, std::nullopt, fmt::format("{} record(s) link to records that don't exist", *n)));
    }
  }
  auto s = c.cached(insert_sql);
  if (!s.ok()) return fail(s.error());
  auto now = static_cast<std::int64_t>(time::now_seconds());
  if (auto b = s->bind_all(static_cast<std::int64_t>(m.number), m.name, m.checksum,
                           time::format_utc(now));
      !b.ok()) {
    return fail(b.error());
  }
  if (auto r = s->run(); !r.ok()) return fail(r.error());
  return {};
}

Result<std::vector<Migration>, migrations::Error> select(Connection& c,
                                                         const std::vector<Migration>& files) {
  // The insert in `record` relies on this table being there. Under `apply_together` this runs
  // inside the open transaction, so a failed run takes the new table back as well.
  if (auto made = c.exec(create_table); !made.ok()) {
    return err(migrations::Error::outside(Stored::from(made.error()).message));
  }
  auto applied = read_applied(c);
  if (!applied.ok()) return err(migrations::Error::outside(applied.error().message));
  return pending(files, *applied);
}

}  // namespace velmo_core::store::migrations
