// Comparing the model's tables with the database's. The record operations
// refuse a table with problems here; the studio and the agent show them.

#include <algorithm>
#include <span>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/data.hpp"
#include "velmo_core/model/problem.hpp"
#include "velmo_core/store/schema.hpp"

namespace velmo_core::store::schema {

namespace {

using Kind = model::FieldType::Kind;

// Compares the model's tables with the database's and collects a Problem for each mismatch, with
// the path of the table or field in the model. check_model looks for the table, then its id, then
// each field's column, type and, for a relation, foreign key; allowed gives the column types that
// fit a field. A mismatch doesn't end the run, so one call reports problems from several tables.
// The loops follow the model, so tables and columns that only the database has are passed over.
constexpr std::string_view integer_types[] = {"INTEGER", "INT"};
constexpr std::string_view number_types[] = {"REAL",    "INTEGER", "INT",
                                             "NUMERIC", "FLOAT",   "DOUBLE"};
constexpr std::string_view relation_types[] = {"TEXT", "INTEGER", "INT"};
constexpr std::string_view text_types[] = {"TEXT"};

std::span<const std::string_view> allowed(const model::FieldType& type) {
  switch (type.kind()) {
    case Kind::number:
      // Both arms are turned into spans because the arrays differ in length and so in type. The
      // arrays have static storage, so the returned view stays valid after the call.
      return type.as<model::FieldType::Number>()->integer
                 ? std::span<const std::string_view>(integer_types)
                 : std::span<const std::string_view>(number_types);
    case Kind::checkbox:
      return integer_types;
    case Kind::relation:
      return relation_types;
    default:
      // A kind without a case of its own is expected in a TEXT column, and so is a new kind until
      // it gets one.
      return text_types;
  }
}

std::string joined(std::span<const std::string_view> types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // The separator goes before each entry but the first, so integer_types reads "INTEGER or INT".
    if (i) out += " or ";
    out += types[i];
  }
  return out;
}

std::string tick(std::string_view name) {
  return "`" + std::string(name) + "`";
}

}  // namespace

std::vector<model::Problem> check_model(const model::Map<model::Table>& tables,
                                        const DbSchema& schema) {
  std::vector<model::Problem> problems;
  for (const auto& [name, table] : tables) {
    const std::string path = "/data/tables/" + json::pointer_token(name);
    const DbTable* db = schema.table(name);
    if (!db) {
      problems.emplace_back(path,
                            "the database has no table " + tick(name) + ": add it in a migration");
      // Without the table there are no columns to compare, and `db` is null for everything below.
      continue;
    }
    const DbColumn* id = db->column("id");
    // A missing id and an id that isn't the primary key give the same problem. The fields are
    // still checked afterwards.
    if (!id || !id->primary_key) {
      problems.emplace_back(
          path, "the table " + tick(name) + " needs an `id` primary key: `id TEXT PRIMARY KEY`");
    }
    for (const auto& [field_name, field] : table.fields) {
      const std::string field_path = path + "/fields/" + json::pointer_token(field_name);
      const DbColumn* column = db->column(field_name);
      if (!column) {
        problems.emplace_back(field_path, "the table " + tick(name) + " has no column " +
                                              tick(field_name) + ": add it in a migration");
        // Neither the type nor the link can be judged without a column, so a missing one gives a
        // single problem.
        continue;
      }
      auto types = allowed(field.type);
      // Types stand as the migration wrote them; SQLite reads them in any case.
      if (std::none_of(types.begin(), types.end(),
                       [&](std::string_view t) { return column->declared(t); })) {
        // There is no `continue` here: a relation in a REAL column without a foreign key gets two
        // problems, one for the type and one for the link.
        problems.emplace_back(field_path, "a " + std::string(field.type.name()) + " field is a " +
                                              joined(types) + " column, not " + column->type);
      }
      if (const auto* relation = field.type.as<model::FieldType::Relation>()) {
        bool linked =
            std::any_of(db->foreign_keys.begin(), db->foreign_keys.end(),
                        // Clang 14 captures no structured binding.
                        [&, &field_name = field_name](const std::array<std::string, 3>& fk) {
                          // The first entry is compared with the field's column and the second
                          // with the linked table. A foreign key from this column to another table
                          // doesn't count.
                          return fk[0] == field_name && fk[1] == relation->table;
                        });
        if (!linked) {
          problems.emplace_back(field_path,
                                tick(field_name) + " links to " + tick(relation->table) +
                                    ": its column needs `REFERENCES " + relation->table + " (id)`");
        }
      }
    }
  }
  return problems;
}

}  // namespace velmo_core::store::schema
