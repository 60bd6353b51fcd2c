#pragma once
// One model table as one caller may see or change it for one operation.
// A Target owns no connection: it writes the pieces of a statement (the
// masked source, the row filter, the select list) into an Sql, resolves
// field names, converts compared values and turns a row back into a record,
// so that every statement over a table sees it through the same rules.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/data.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/records/sql.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/sqlite/connection.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store::records {

struct VisibleField {
  std::string name;
  const model::FieldType* type;
};

struct Target {
  std::vector<std::string> hidden;
  std::vector<std::string> read_only;
  std::vector<Masking> masking;
  std::optional<SqlFilter> filter;  // none: every row
  // A read's own condition over the masked rows; only with masking.
  std::optional<SqlFilter> view_filter;
  std::string table;
  // The model's table lives in the actor's model, which outlives the
  // operation; the database's table lives in the schema snapshot held here.
  const model::Table* model_table = nullptr;
  const schema::DbTable* db_table = nullptr;
  std::shared_ptr<const schema::DbSchema> schema;

  // Whether the table's "id" is an INTEGER primary key (ids from SQLite).
  bool integer_ids() const;

  // Nullptr for "id"; the type of a visible field; invalid-argument otherwise.
  Outcome<const model::FieldType*> field(std::string_view name) const;
  std::vector<VisibleField> visible() const;

  void filter_into(Sql& sql) const;       // appends " AND (row filter)"
  void read_filter_into(Sql& sql) const;  // the filter a read applies over its source
  void from(Sql& sql) const;              // the source of the rows, aliased t
  Sql select() const;                     // "SELECT t."id", ... FROM <source>"
  // A row of a statement begun by `select`, as a JSON object ("id" first).
  sqlite::Res<json::Value> record(const sqlite::Statement& row) const;
  // The value a condition compares with a field (`type` null for the id).
  Outcome<values::SqlValue> condition(const model::FieldType* type, std::string_view name,
                                      const json::Value& value) const;
  // On the write's own connection: the masked fields being written must be
  // changeable on this record.
  Outcome<void> masked_writes(sqlite::Connection& connection, const values::SqlValue& id,
                              const json::Value& values) const;
};

}  // namespace velmo_core::store::records

namespace velmo_core::store::query {
// A name between double quotes, each inner double quote doubled.
inline std::string quote(std::string_view name) {
  return text::sql_name(name);
}
}  // namespace velmo_core::store::query
