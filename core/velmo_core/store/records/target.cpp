// The pieces every record statement is built from. Names are always quoted
// and the table always stands under the alias t, so the policies' filters
// (written against t) fit anywhere a piece is placed.

#include "velmo_core/store/records/target.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "velmo_core/store/lift.hpp"

namespace velmo_core::store::records {

namespace {

bool named(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const Masking* masking_of(const std::vector<Masking>& masking, std::string_view field) {
  for (const auto& m : masking)
    if (m.field == field) return &m;
  return nullptr;
}

}  // namespace

bool Target::integer_ids() const {
  if (!db_table) return false;
  const schema::DbColumn* id = db_table->column("id");
  // "integer" in any case counts, as for SQLite; INT and BIGINT are not
  // rowid aliases and keep text ids.
  return id && id->primary_key && id->declared("INTEGER");
}

Outcome<const model::FieldType*> Target::field(std::string_view name) const {
  if (name == "id") return static_cast<const model::FieldType*>(nullptr);
  const model::Field* f = model_table ? model_table->fields.find(name) : nullptr;
  // A hidden field is refused in the words of one that doesn't exist, so
  // that its existence isn't given away.
  if (!f || named(hidden, name)) {
    return err(Error::invalid(fmt::format("the table `{}` has no field `{}`", table, name)));
  }
  return &f->type;
}

std::vector<VisibleField> Target::visible() const {
  std::vector<VisibleField> out;
  if (!model_table) return out;
  out.reserve(model_table->fields.size());
  for (const auto& [name, f] : model_table->fields)
    if (!named(hidden, name)) out.push_back({name, &f.type});
  return out;
}

void Target::filter_into(Sql& sql) const {
  if (!filter) return;
  sql.push(" AND (").append(*filter).push(")");
}

void Target::read_filter_into(Sql& sql) const {
  if (masking.empty()) {
    filter_into(sql);
    return;
  }
  // The row filter is inside the masked source already.
  if (view_filter) sql.push(" AND (").append(*view_filter).push(")");
}

void Target::from(Sql& sql) const {
  const std::string name = query::quote(table);
  if (masking.empty()) {
    sql.push(name).push(" AS t");
    return;
  }
  sql.push("(SELECT ");
  if (db_table && db_table->rowid) sql.push("t.rowid AS rowid, ");
  sql.push("t.\"id\"");
  // Hidden fields too: the outer select leaves them out, and a condition
  // never reaches them (field() refuses them first).
  if (model_table) {
    for (const auto& [field_name, f] : model_table->fields) {
      const std::string column = query::quote(field_name);
      sql.push(", ");
      if (const Masking* m = masking_of(masking, field_name)) {
        sql.push("CASE WHEN (").append(m->filter).push(") THEN t.").push(column).push(" END AS ");
        sql.push(column);
      } else {
        sql.push("t.").push(column);
      }
    }
  }
  sql.push(" FROM ").push(name).push(" AS t WHERE 1");
  filter_into(sql);
  sql.push(") AS t");
}

Sql Target::select() const {
  Sql sql;
  sql.push("SELECT t.\"id\"");
  if (model_table) {
    for (const auto& [name, f] : model_table->fields) {
      if (named(hidden, name)) continue;
      sql.push(", t.").push(query::quote(name));
    }
  }
  sql.push(" FROM ");
  from(sql);
  return sql;
}

sqlite::Res<json::Value> Target::record(const sqlite::Statement& row) const {
  json::Value out = json::Value::object();
  // Room for every member at once: a page or an export builds thousands of
  // records, and each growth of the members copies them (their keys are
  // const, so they can't be moved).
  out.get_ref<json::Value::object_t&>().reserve(1 + (model_table ? model_table->fields.size() : 0));
  out["id"] = values::from_sql(nullptr, row.value(0));
  int column = 1;
  if (model_table) {
    for (const auto& [name, f] : model_table->fields) {
      if (named(hidden, name)) continue;
      out[name] = values::from_sql(&f.type, row.value(column++));
    }
  }
  return out;
}

Outcome<values::SqlValue> Target::condition(const model::FieldType* type, std::string_view name,
                                            const json::Value& value) const {
  if (type) {
    auto v = values::to_sql(*type, value);
    if (!v.ok()) return err(Error::invalid(fmt::format("`{}`: {}", name, v.error())));
    return std::move(v).value();
  }
  auto v = values::id_to_sql(value, integer_ids());
  if (!v.ok()) return err(Error::invalid(std::move(v).error()));
  return std::move(v).value();
}

Outcome<void> Target::masked_writes(sqlite::Connection& connection, const values::SqlValue& id,
                                    const json::Value& values) const {
  if (!values.is_object()) return {};
  for (const auto& m : masking) {
    if (!values.contains(m.field)) continue;
    // The stored row itself, not the masked source: the question is whether
    // a role that may change the field reaches this record.
    Sql sql;
    sql.push("SELECT 1 FROM ").push(query::quote(table)).push(" AS t WHERE t.\"id\" = ");
    sql.bind(id);
    sql.push(" AND (").append(m.filter).push(")");
    VELMO_TRY(auto statement, lift(connection.cached(sql.text)));
    VELMO_CHECK(lift(sql.bind_to(statement)));
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) {
      return err(Error::denied(fmt::format(
          "you can't change `{}` on this record: none of your roles that may change it reaches it",
          m.field)));
    }
  }
  return {};
}

}  // namespace velmo_core::store::records
