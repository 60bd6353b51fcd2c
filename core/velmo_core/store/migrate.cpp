// The store's entry to the migration runner: the runner on the writer, held
// under "writer lock" for the whole run so that no other write comes into a
// migration's transaction.

#include "velmo_core/migrations/runner.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"

namespace velmo_core::store::sqlite {

Result<void, migrations::Error> Sqlite::migrate(const std::vector<migrations::Migration>& list,
                                                const migrations::Fields& protected_fields,
                                                const migrations::Recorder& record) {
  return write([&](Connection& c) { return migrations::apply(c, list, protected_fields, record); });
}

}  // namespace velmo_core::store::sqlite
