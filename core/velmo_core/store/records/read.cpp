// Pages and single records. Page size and offset travel as parameters, so
// every page of one list, and every get of one table for one caller, reuse
// one prepared statement.

#include "velmo_core/store/records/read.hpp"

#include <limits>

#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/records/conditions.hpp"

namespace velmo_core::store::records {

std::uint64_t page_size(std::optional<std::uint64_t> limit) {
  if (!limit) return default_page;
  if (*limit == 0) return 1;
  return std::min(*limit, largest_page);
}

Outcome<Page> list(sqlite::Connection& connection, const Target& target, const ListQuery& query) {
  Sql sql = target.select();
  VELMO_CHECK(conditions(sql, target, query));
  sql.push(" ORDER BY ");
  for (const auto& key : query.sort) {
    VELMO_CHECK(target.field(key.field));
    sql.push("t.").push(query::quote(key.field));
    sql.push(key.direction == Direction::asc ? " ASC, " : " DESC, ");
  }
  // Ties come in insertion order, then id order, the same on every page.
  if (target.db_table && target.db_table->rowid) sql.push("t.rowid, ");
  sql.push("t.\"id\"");

  const std::uint64_t size = page_size(query.limit);
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t offset = std::min(query.offset, most);
  sql.push(" LIMIT ").bind(static_cast<std::int64_t>(size + 1));
  sql.push(" OFFSET ").bind(static_cast<std::int64_t>(offset));

  VELMO_TRY(auto statement, lift(connection.cached(sql.text)));
  VELMO_CHECK(lift(sql.bind_to(statement)));
  Page page;
  page.records.reserve(static_cast<std::size_t>(size) + 1);
  for (;;) {
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) break;
    VELMO_TRY(auto record, lift(target.record(statement)));
    page.records.push_back(std::move(record));
  }
  if (page.records.size() > size) {
    page.records.resize(static_cast<std::size_t>(size));
    // The offset of the page after this one; the query's own offset as given,
    // so a client walking pages sees them follow on.
    page.next = query.offset + size;
  }
  return page;
}

Outcome<std::optional<json::Value>> get(sqlite::Connection& connection, const Target& target,
                                        const values::SqlValue& id) {
  Sql sql = target.select();
  sql.push(" WHERE t.\"id\" = ").bind(id);
  target.read_filter_into(sql);
  VELMO_TRY(auto statement, lift(connection.cached(sql.text)));
  VELMO_CHECK(lift(sql.bind_to(statement)));
  VELMO_TRY(bool row, lift(statement.step()));
  if (!row) return std::optional<json::Value>();
  VELMO_TRY(auto record, lift(target.record(statement)));
  return std::optional<json::Value>(std::move(record));
}

Outcome<bool> exists(sqlite::Connection& connection, const Target& target,
                     const values::SqlValue& id) {
  Sql sql;
  sql.push("SELECT 1 FROM ").push(query::quote(target.table)).push(" AS t WHERE t.\"id\" = ");
  sql.bind(id);
  target.filter_into(sql);
  VELMO_TRY(auto statement, lift(connection.cached(sql.text)));
  VELMO_CHECK(lift(sql.bind_to(statement)));
  return lift(statement.step());
}

AuditRead listed(std::string_view op, std::string_view table, const Page& page) {
  AuditRead read;
  read.op = std::string(op);
  read.table = std::string(table);
  read.ids.reserve(page.records.size());
  for (const auto& record : page.records) {
    auto it = record.find("id");
    read.ids.push_back(it == record.end() ? json::Value() : *it);
  }
  read.rows = page.records.size();
  return read;
}

}  // namespace velmo_core::store::records
