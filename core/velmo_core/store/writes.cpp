// The Store's record writes: create, update and delete, with and without a
// run session's connection, and the record triggers around them.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "velmo_core/id.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/records/read.hpp"
#include "velmo_core/store/records/write.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {

namespace {

using records::Sql;
using records::Target;

Outcome<void> an_object(const json::Value& values) {
  if (values.is_object()) return {};
  return err(Error::invalid(
      fmt::format("a record's values are an object of fields, not {}", json::describe(values))));
}

// What `before` hands back must still be a record; the app's scripts merge
// values into it, so anything else is a fault of the trigger.
Outcome<void> still_an_object(const json::Value& record, std::string_view table) {
  if (record.is_object()) return {};
  return err(Error::internal(fmt::format("a record trigger of `{}` left the record as {}", table,
                                         json::describe(record))));
}

// Keys that `before` may have added are looked up again, in the model only:
// the caller's hidden and read-only fields were checked on what the caller
// gave, and a trigger acts for the app.
Outcome<void> known_fields(const Target& target, const json::Value& record) {
  for (const auto& [key, _] : record.items()) {
    if (key == "id") continue;
    if (!target.model_table->fields.contains(key)) {
      return err(
          Error::invalid(fmt::format("the table `{}` has no field `{}`", target.table, key)));
    }
  }
  return {};
}

Outcome<values::SqlValue> record_id(const Target& target, const json::Value& id) {
  auto converted = values::id_to_sql(id, target.integer_ids());
  if (!converted.ok()) return err(Error::invalid(std::move(converted).error()));
  return std::move(converted).value();
}

Error required(std::string_view field) {
  return Error::invalid(fmt::format("`{}` is required", field));
}

// Whether the record is within the target's rows: on the write's own
// connection when there is one, else on a reader.
Outcome<bool> exists_on(Store& store, sqlite::Connection* connection, const Target& target,
                        const values::SqlValue& id) {
  if (connection) return records::exists(*connection, target, id);
  return store.sqlite().read([&](sqlite::Connection& c) { return records::exists(c, target, id); });
}

Error id_changes() {
  return Error::invalid("a record's id never changes");
}

}  // namespace

Outcome<records::Saved> Store::create_on(sqlite::Connection* connection, const Actor& actor,
                                         std::string_view table, const json::Value& values) {
  VELMO_CHECK(an_object(values));
  auto db = schema();
  VELMO_TRY(Target target, this->target(actor, db, table, model::Op::create));
  VELMO_CHECK(check_fields(target, values));

  json::Value copy = values;
  if (actor.triggers) {
    VELMO_CHECK(actor.triggers->before(actor, model::RecordEvent::before_create, table, copy,
                                       std::nullopt));
    VELMO_CHECK(still_an_object(copy, table));
  }
  VELMO_CHECK(known_fields(target, copy));

  std::vector<std::string_view> columns;
  std::vector<values::SqlValue> params;
  if (auto given = copy.find("id"); given != copy.end()) {
    VELMO_TRY(values::SqlValue id, record_id(target, *given));
    columns.push_back("id");
    params.push_back(std::move(id));
  } else if (!target.integer_ids()) {
    columns.push_back("id");
    params.emplace_back(id::new_id());
  }
  // A value left out or given as null takes the field's default; with
  // neither, the column is left to the table's own default.
  for (const auto& [name, field] : target.model_table->fields) {
    json::Value value;
    if (auto given = copy.find(name); given != copy.end() && !given->is_null()) {
      value = *given;
    } else if (auto fallback = values::default_value(field.type);
               fallback && !fallback->is_null()) {
      value = std::move(*fallback);
    }
    if (value.is_null()) {
      if (field.required) return err(required(name));
      continue;
    }
    VELMO_TRY(values::SqlValue column, column_value(name, field.type, value));
    columns.push_back(name);
    params.push_back(std::move(column));
  }

  Sql sql;
  sql.push("INSERT INTO ").push(query::quote(table));
  if (columns.empty()) {
    sql.push(" DEFAULT VALUES");
  } else {
    sql.push(" (");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) sql.push(", ");
      sql.push(query::quote(columns[i]));
    }
    sql.push(") VALUES (");
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i) sql.push(", ");
      sql.bind(std::move(params[i]));
    }
    sql.push(")");
  }
  sql.push(" RETURNING ").push(query::quote("id"));

  VELMO_TRY(values::SqlValue id, writing(connection, [&](sqlite::Connection& c) {
              return records::insert_step(c, sql, target, copy);
            }));
  VELMO_TRY(json::Value record, readable_or_id(connection, actor, table, id));
  auto change =
      records::written(actor, model::RecordEvent::after_create, table, record, std::nullopt);
  return records::Saved{std::move(record), std::move(change)};
}

Outcome<records::Saved> Store::update_on(sqlite::Connection* connection, const Actor& actor,
                                         std::string_view table, const json::Value& id,
                                         const json::Value& values) {
  VELMO_CHECK(an_object(values));
  auto db = schema();
  VELMO_TRY(Target target, this->target(actor, db, table, model::Op::update));
  VELMO_TRY(values::SqlValue key, record_id(target, id));
  if (values.contains("id")) return err(id_changes());

  std::optional<json::Value> previous;
  if (actor.triggers) {
    VELMO_TRY(json::Value seen, readable_or_id(connection, actor, table, key));
    // Only the id came back: the caller can't read the record, which may
    // still be one they may change, or not be there at all.
    if (seen.size() <= 1) {
      VELMO_TRY(bool there, exists_on(*this, connection, target, key));
      if (!there) return err(records::absent(key, table));
    }
    previous = std::move(seen);
  }
  VELMO_CHECK(check_fields(target, values));

  json::Value copy = values;
  if (actor.triggers) {
    VELMO_CHECK(
        actor.triggers->before(actor, model::RecordEvent::before_update, table, copy, previous));
    VELMO_CHECK(still_an_object(copy, table));
    if (copy.contains("id")) return err(id_changes());
  }
  VELMO_CHECK(known_fields(target, copy));

  Sql sql;
  sql.push("UPDATE ").push(query::quote(table)).push(" AS t SET ");
  bool first = true;
  for (const auto& [name, value] : copy.items()) {
    const model::Field& field = *target.model_table->fields.find(name);
    if (value.is_null() && field.required) return err(required(name));
    VELMO_TRY(values::SqlValue column, column_value(name, field.type, value));
    if (!first) sql.push(", ");
    first = false;
    sql.push(query::quote(name)).push(" = ").bind(std::move(column));
  }
  sql.push(" WHERE t.").push(query::quote("id")).push(" = ").bind(key);
  target.filter_into(sql);

  VELMO_CHECK(writing(connection, [&](sqlite::Connection& c) {
    return records::update_step(c, sql, target, key, copy, table);
  }));
  VELMO_TRY(json::Value record, readable_or_id(connection, actor, table, key));
  auto change =
      records::written(actor, model::RecordEvent::after_update, table, record, std::move(previous));
  return records::Saved{std::move(record), std::move(change)};
}

Outcome<std::optional<records::Written>> Store::delete_on(sqlite::Connection* connection,
                                                          const Actor& actor,
                                                          std::string_view table,
                                                          const json::Value& id) {
  auto db = schema();
  VELMO_TRY(Target target, this->target(actor, db, table, model::Op::delete_));
  VELMO_TRY(values::SqlValue key, record_id(target, id));

  json::Value record;
  if (actor.triggers) {
    VELMO_TRY(bool there, exists_on(*this, connection, target, key));
    if (!there) return err(records::absent(key, table));
    VELMO_TRY(json::Value seen, readable_or_id(connection, actor, table, key));
    record = std::move(seen);
    VELMO_CHECK(actor.triggers->before(actor, model::RecordEvent::before_delete, table, record,
                                       std::nullopt));
  }

  Sql sql;
  sql.push("DELETE FROM ").push(query::quote(table)).push(" AS t WHERE t.");
  sql.push(query::quote("id")).push(" = ").bind(key);
  target.filter_into(sql);

  auto deleted =
      writing(connection, [&](sqlite::Connection& c) { return records::delete_step(c, sql); });
  if (!deleted.ok()) return err(records::linked(std::move(deleted).error()));
  if (*deleted == 0) return err(records::absent(key, table));
  if (!actor.triggers) return std::optional<records::Written>{};
  return records::written(actor, model::RecordEvent::after_delete, table, record, std::nullopt);
}

Outcome<json::Value> Store::create(const Actor& actor, std::string_view table,
                                   const json::Value& values) {
  VELMO_TRY(records::Saved saved, create_on(nullptr, actor, table, values));
  if (actor.triggers && saved.written) actor.triggers->after(actor, *saved.written);
  return std::move(saved.record);
}

Outcome<json::Value> Store::update(const Actor& actor, std::string_view table,
                                   const json::Value& id, const json::Value& values) {
  VELMO_TRY(records::Saved saved, update_on(nullptr, actor, table, id, values));
  if (actor.triggers && saved.written) actor.triggers->after(actor, *saved.written);
  return std::move(saved.record);
}

Outcome<void> Store::delete_(const Actor& actor, std::string_view table, const json::Value& id) {
  VELMO_TRY(std::optional<records::Written> change, delete_on(nullptr, actor, table, id));
  if (actor.triggers && change) actor.triggers->after(actor, *change);
  return {};
}

}  // namespace velmo_core::store
