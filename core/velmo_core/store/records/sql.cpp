/*
 * Binds the values collected with an SQL text to its prepared statement, in order. One method
 * binds through the statement's own bind; the other hands SQLite pointers into `params`, so this
 * Sql must stay alive and unchanged while the statement uses them.
 */
#include "velmo_core/store/records/sql.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace velmo_core::store::records {

sqlite::Res<void> Sql::bind_to(sqlite::Statement& statement) const {
  // Checked before the first bind, since SQLite would read a parameter left unbound as NULL
  // instead of failing.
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

sqlite::Res<void> Sql::bind_in_place(sqlite::Statement& statement) const {
  if (static_cast<std::size_t>(statement.parameter_count()) != params.size())
    return bind_to(statement);
  sqlite3_stmt* s = statement.handle();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1.
    const int at = static_cast<int>(i + 1);
    const values::SqlValue& v = params[i];
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string>(&v)) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying.
      rc = sqlite3_bind_text64(s, at, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* blob = std::get_if<values::Blob>(&v); blob && !blob->bytes.empty()) {
      rc = sqlite3_bind_blob64(s, at, blob->bytes.data(), blob->bytes.size(), SQLITE_STATIC);
    } else {
      // Numbers, NULL and the empty blob copy nothing anyway.
      VELMO_CHECK(statement.bind(at, v));
      continue;
    }
    // A refusal is worded as the copying bind words it.
    if (rc != SQLITE_OK) VELMO_CHECK(statement.bind(at, v));
  }
  return {};
}

}  // namespace velmo_core::store::records
