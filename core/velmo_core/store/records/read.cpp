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

namespace {

// The statement of one page, bound, and the page's size: it reads one row
// beyond, so that a full page knows whether another follows.
struct PageStatement {
  sqlite::Statement statement;
  std::uint64_t size = 0;
};

Outcome<PageStatement> page_statement(sqlite::Connection& connection, const Target& target,
                                      const ListQuery& query) {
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
  return PageStatement{std::move(statement), size};
}

// The offset of the page after a full one; the query's own offset as given,
// so a client walking pages sees them follow on.
std::uint64_t next_offset(const ListQuery& query, std::uint64_t size) {
  return query.offset + size;
}

}  // namespace

Outcome<Page> list(sqlite::Connection& connection, const Target& target, const ListQuery& query) {
  VELMO_TRY(auto prepared, page_statement(connection, target, query));
  auto& statement = prepared.statement;
  const std::uint64_t size = prepared.size;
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
    page.next = next_offset(query, size);
  }
  return page;
}

Outcome<PageText> list_text(sqlite::Connection& connection, const Target& target,
                            const ListQuery& query) {
  VELMO_TRY(auto prepared, page_statement(connection, target, query));
  auto& statement = prepared.statement;
  const std::uint64_t size = prepared.size;
  const RecordWriter writer(target);
  PageText page;
  std::string& out = page.json;
  out.reserve(64);
  out.append("{\"records\":[", 12);
  for (std::uint64_t written = 0;; ++written) {
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) break;
    // The row beyond the page only says that another page follows.
    if (written == size) {
      page.next = next_offset(query, size);
      break;
    }
    if (written > 0) out.push_back(',');
    if (written == 0) page.ids.reserve(static_cast<std::size_t>(size));
    const std::size_t start = out.size();
    writer.write(statement, out, page.ids.emplace_back());
    // Room for the rest of the page at the first record's length, rather
    // than doubling the text a dozen times over a large page; a first
    // record of megabytes claims no more than a few up front.
    if (written == 0) {
      constexpr std::size_t most_ahead = std::size_t{4} << 20;
      const std::size_t each = out.size() - start + 1;
      out.reserve(out.size() + std::min(each * static_cast<std::size_t>(size), most_ahead) + 32);
    }
  }
  out.append("],\"next\":", 9);
  if (page.next) {
    append_unsigned(out, *page.next);
  } else {
    out.append("null", 4);
  }
  out.push_back('}');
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

namespace {

AuditRead audit_line(std::string_view op, std::string_view table, std::vector<json::Value> ids) {
  AuditRead read;
  read.op = std::string(op);
  read.table = std::string(table);
  read.rows = ids.size();
  read.ids = std::move(ids);
  return read;
}

}  // namespace

AuditRead listed(std::string_view op, std::string_view table, const Page& page) {
  std::vector<json::Value> ids;
  ids.reserve(page.records.size());
  for (const auto& record : page.records) {
    auto it = record.find("id");
    ids.push_back(it == record.end() ? json::Value() : *it);
  }
  return audit_line(op, table, std::move(ids));
}

AuditRead listed(std::string_view op, std::string_view table, const PageText& page) {
  return audit_line(op, table, page.ids);
}

}  // namespace velmo_core::store::records
