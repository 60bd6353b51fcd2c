#pragma once
// The app's own tables as the database really has them. Read when the file
// opens and after every migration run, cached in the Store (under "schema
// lock") and never changed once read: a refresh swaps in a new one, and
// holders of the old one keep a complete, possibly outdated, description.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::store::sqlite {
class Connection;
}
namespace velmo_core::model {
template <class T>
class Map;
struct Table;
struct Problem;
}  // namespace velmo_core::model

namespace velmo_core::store::schema {

struct DbColumn {
  std::string name;
  std::string type;  // the declared type as written ("varchar(20)"); "" when none
  bool not_null = false;
  bool primary_key = false;  // part of the primary key

  // Whether the declared type is `type`, ASCII letters in any case, as
  // SQLite itself reads type names ("integer primary key" is a rowid too).
  bool declared(std::string_view type) const;
  bool operator==(const DbColumn&) const = default;
};

struct DbIndex {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;  // in key order; "" for an expression
  bool operator==(const DbIndex&) const = default;
};

struct DbTable {
  std::vector<DbColumn> columns;  // in column order, hidden and generated ones left out
  bool strict = false;
  bool rowid = true;  // false for WITHOUT ROWID
  // (column, referenced table, referenced column: "id" when the key names none)
  std::vector<std::array<std::string, 3>> foreign_keys;
  std::vector<DbIndex> indexes;  // made by CREATE INDEX, in name order

  const DbColumn* column(std::string_view name) const;
  bool operator==(const DbTable&) const = default;
};

// The ordinary tables of the main database by name, in byte order; without
// views, virtual tables and their shadow tables, temporary tables, and the
// names beginning (exactly) "sqlite_" or "_velmo_". Names of tables,
// columns and indexes are SQLite's bytes as they are, so that SQL built from
// them reaches the very object; the JSON form writes an ill-formed one with
// U+FFFD.
struct DbSchema {
  std::map<std::string, DbTable, std::less<>> tables;

  // Reads the description on any connection of the file, changing nothing;
  // the first SQLite failure ends it (converted), never a partial result.
  static Outcome<DbSchema> read(sqlite::Connection& c);
  const DbTable* table(std::string_view name) const;
  bool operator==(const DbSchema&) const = default;
};

// Every place where the model's tables (in the model's order) and the
// database disagree, as problems at "/data/tables/{table}" or
// ".../fields/{field}": a missing table, a table without an `id` primary
// key, a missing column, a column type the field's kind can't live in, a
// relation without its REFERENCES. Columns and tables the model doesn't
// name are no problem. Pure: no SQL.
std::vector<model::Problem> check_model(const model::Map<model::Table>& tables,
                                        const DbSchema& schema);

// {"name", "type", "not_null", "primary_key"}; {"name", "unique", "columns"};
// {"columns", "strict", "rowid", "foreign_keys", "indexes"}; the schema is
// one object with a member per table, in name order.
void to_json(json::Value& out, const DbColumn& c);
void to_json(json::Value& out, const DbIndex& i);
void to_json(json::Value& out, const DbTable& t);
void to_json(json::Value& out, const DbSchema& s);

}  // namespace velmo_core::store::schema
