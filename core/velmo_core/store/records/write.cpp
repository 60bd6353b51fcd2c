#include "velmo_core/store/records/write.hpp"

#include <fmt/format.h>

#include <string>

#include "velmo_core/broken.hpp"
#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/records/read.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store::records {

namespace {

// The id of the row RETURNING gave. Only integer and text ids exist here;
// other kinds (which no table of the model produces) read as a text so that
// the checks after it simply find no row.
values::SqlValue returned_id(const sqlite::Statement& row) {
  switch (row.type(0)) {
    case SQLITE_INTEGER:
      return row.value(0);
    case SQLITE_TEXT:
      return std::string(row.view(0));
    case SQLITE_BLOB: {
      auto bytes = row.value(0);
      const auto& blob = std::get<values::Blob>(bytes).bytes;
      std::string_view raw(reinterpret_cast<const char*>(blob.data()), blob.size());
      if (text::valid_utf8(raw)) return std::string(raw);
      std::string out;
      for (std::size_t i = 0; i < raw.size();)
        text::append_utf8(out, text::next_code_point(raw, i));
      return out;
    }
    default:
      return std::string();
  }
}

}  // namespace

Error absent(const values::SqlValue& id, std::string_view table) {
  std::string shown;
  if (const auto* n = std::get_if<std::int64_t>(&id)) {
    shown = std::to_string(*n);
  } else if (const auto* s = std::get_if<std::string>(&id)) {
    shown = json::dump(json::Value(*s));
  } else {
    shown = values::literal(id);
  }
  return Error::not_found(fmt::format("no record {} in `{}`", shown, table));
}

std::optional<Written> written(const Actor& actor, model::RecordEvent event, std::string_view table,
                               const json::Value& record, std::optional<json::Value> previous) {
  if (!actor.triggers) return std::nullopt;
  return Written{std::string(table), record, std::move(previous), event};
}

Outcome<void> still_allowed(sqlite::Connection& connection, const Target& target,
                            const values::SqlValue& id, std::string_view verb) {
  if (!target.filter) return {};
  // The row is there (the write just made or changed it): only the filter decides.
  VELMO_TRY(bool reached, exists(connection, target, id));
  if (reached) return {};
  return err(Error::denied(
      fmt::format("you can't {0} this record: it would be outside the records you may {0}", verb)));
}

Outcome<void> links_readable(sqlite::Connection& connection, const std::vector<Link>& links) {
  for (const auto& link : links) {
    bool reached = false;
    if (link.reader) {
      VELMO_TRY(reached, exists(connection, *link.reader, link.id));
    }
    // The database's own failure, converted as the foreign key's is.
    if (!reached) {
      return err(Error::from(sqlite::Failure{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_FOREIGNKEY,
                                             "FOREIGN KEY constraint failed"}));
    }
  }
  return {};
}

Outcome<std::vector<Link>> new_links(sqlite::Connection& connection, const Target* reader,
                                     const values::SqlValue& id, std::vector<Link> links) {
  if (links.empty() || !reader) return links;
  Sql sql;
  sql.push("SELECT ");
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) sql.push(", ");
    // IS compares as the column stores: its affinity applies to the value.
    sql.push("(t.").push(query::quote(links[i].field)).push(" IS ").bind(links[i].id).push(")");
  }
  sql.push(" FROM ").push(query::quote(reader->table)).push(" AS t WHERE t.\"id\" = ").bind(id);
  reader->filter_into(sql);
  VELMO_TRY(auto row, lift(connection.cached(sql.text)));
  VELMO_CHECK(lift(sql.bind_to(row)));
  VELMO_TRY(bool found, lift(row.step()));
  // No record, or none the caller reads: every link counts as made.
  if (!found) return links;
  std::vector<Link> out;
  for (std::size_t i = 0; i < links.size(); ++i) {
    VELMO_TRY(std::int64_t kept, lift(row.integer(static_cast<int>(i))));
    if (!kept) out.push_back(std::move(links[i]));
  }
  return out;
}

Outcome<values::SqlValue> insert_step(sqlite::Connection& connection, const Sql& statement,
                                      const Target& target, const json::Value& values, NewId how,
                                      const values::SqlValue* bound,
                                      const std::vector<Link>& links) {
  values::SqlValue id;
  {
    VELMO_TRY(auto insert, lift(connection.cached(statement.text)));
    VELMO_CHECK(lift(statement.bind_in_place(insert)));
    if (how == NewId::returned) {
      VELMO_TRY(bool row, lift(insert.step()));
      if (!row) return err(Error::internal("the insert returned no id"));
      id = returned_id(insert);
      // The row is written by the first step; running the statement out
      // leaves it finished before the checks use the connection.
      VELMO_CHECK(lift(insert.run()));
    } else {
      VELMO_CHECK(lift(insert.run()));
      // The statement's own rows only: a trigger's count apart, and the
      // rowid is the statement's once its triggers have ended.
      if (connection.changes() == 0) return err(Error::internal("the insert returned no id"));
      if (how == NewId::rowid) {
        id = connection.last_insert_rowid();
      } else {
        expect(bound != nullptr, "an insert of a bound id has it");
        id = *bound;
      }
    }
  }
  VELMO_CHECK(links_readable(connection, links));
  VELMO_CHECK(still_allowed(connection, target, id, "create"));
  VELMO_CHECK(target.masked_writes(connection, id, values));
  return id;
}

Outcome<void> update_step(sqlite::Connection& connection, const Sql& statement,
                          const Target& target, const values::SqlValue& id,
                          const json::Value& values, std::string_view table,
                          const std::vector<Link>& links, const Target* reader) {
  VELMO_CHECK(target.masked_writes(connection, id, values));
  VELMO_TRY(const std::vector<Link> made, new_links(connection, reader, id, links));
  if (values.empty()) {
    // SQLite has no empty SET: an update of nothing only proves the record
    // is there for this caller.
    VELMO_TRY(bool there, exists(connection, target, id));
    if (!there) return err(absent(id, table));
  } else {
    VELMO_TRY(auto update, lift(connection.cached(statement.text)));
    VELMO_CHECK(lift(statement.bind_to(update)));
    VELMO_CHECK(lift(update.run()));
    if (connection.changes() == 0) return err(absent(id, table));
  }
  VELMO_CHECK(links_readable(connection, made));
  return still_allowed(connection, target, id, "change");
}

Error linked(Error error) {
  if (error.code != Code::conflict) return error;
  return Error(Code::conflict, "other records link to this one: " + error.message);
}

Outcome<std::int64_t> delete_step(sqlite::Connection& connection, const Sql& statement) {
  VELMO_TRY(auto remove, lift(connection.cached(statement.text)));
  VELMO_CHECK(lift(statement.bind_to(remove)));
  VELMO_CHECK(lift(remove.run()));
  return connection.changes();
}

}  // namespace velmo_core::store::records
