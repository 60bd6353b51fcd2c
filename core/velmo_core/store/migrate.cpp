// The store's entry to the migration runner: the runner on the writer, held
// under "writer lock" for the whole run so that no other write comes into a
// migration's transaction.

#include "velmo_core/store/migrations/runner.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store::sqlite {

Result<void, migrations::Error> Sqlite::migrate(const std::vector<migrations::Migration>& list,
                                                const migrations::Fields& protected_fields,
                                                const migrations::Recorder& record) {
  return write([&](Connection& c) { return migrations::apply(c, list, protected_fields, record); });
}

}  // namespace velmo_core::store::sqlite

namespace velmo_core::store {

using migrations::Migration;

Result<std::vector<Migration>, migrations::Error> Store::migrate(
    const std::vector<Migration>& files) {
  return migrate_keeping(files, {});
}

Result<std::vector<Migration>, migrations::Error> Store::migrate_keeping(
    const std::vector<Migration>& files, const migrations::Fields& protected_fields) {
  auto run = migrations_.lock();
  VELMO_TRY(std::vector<Migration> todo,
            sqlite_->write([&](sqlite::Connection& c) { return migrations::select(c, files); }));
  auto applied = sqlite_->migrate(todo, protected_fields, migrations::record);
  // Even after a partial run the cached schema must match the file.
  auto refreshed = sqlite_->write([&](sqlite::Connection& c) { return refresh_schema(c); });
  if (!refreshed.ok()) return err(migrations::Error::outside(refreshed.error().message));
  if (!applied.ok()) return err(std::move(applied).error());
  return todo;
}

Outcome<std::vector<migrations::Applied>> Store::applied_migrations() {
  return sqlite_->write([](sqlite::Connection& c) { return migrations::read_applied(c); });
}

}  // namespace velmo_core::store
