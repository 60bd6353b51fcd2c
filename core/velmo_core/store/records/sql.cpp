#include "velmo_core/store/records/sql.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace velmo_core::store::records {

sqlite::Res<void> Sql::bind_to(sqlite::Statement& statement) const {
  if (static_cast<std::size_t>(statement.parameter_count()) != params.size()) {
    return err(sqlite::Failure{SQLITE_RANGE, SQLITE_RANGE,
                               fmt::format("the statement has {} parameters, {} were given",
                                           statement.parameter_count(), params.size())});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    VELMO_CHECK(statement.bind(static_cast<int>(i + 1), params[i]));
  }
  return {};
}

}  // namespace velmo_core::store::records
