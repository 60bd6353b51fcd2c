// The run log's counting reads. The filter is built as `Logs::search` builds
// it (the same columns, LIKE with "\" as escape, the same order), inside a
// sub-select bounded like a listing; only the aggregate crosses back.

#include "velmo_core/logs/count.hpp"

#include <cstdio>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "velmo_core/store/error.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::logs {
namespace {

using Parameter = std::variant<std::string, std::int64_t, std::vector<std::uint8_t>>;

// The text between "%" signs, with "\", "%" and "_" matching only themselves.
std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// "SELECT {columns} FROM logs WHERE ... ORDER BY ... LIMIT {bound}", its
// parameters appended.
std::string matches(std::string_view columns, const Search& search, std::uint32_t bound,
                    std::vector<Parameter>& parameters) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM logs WHERE 1";
  if (search.since) sql += " AND ts >= ?", parameters.emplace_back(*search.since);
  if (search.until) sql += " AND ts < ?", parameters.emplace_back(*search.until);
  if (search.kind)
    sql += " AND kind = ?", parameters.emplace_back(std::string(search.kind->name()));
  if (search.run_id) sql += " AND run_id = ?", parameters.emplace_back(*search.run_id);
  if (search.level) {
    sql += " AND level IN (";
    for (std::size_t l = *search.level; l < Level::names.size(); ++l) {
      if (l != *search.level) sql += ", ";
      sql += '?';
      parameters.emplace_back(std::string(Level::names[l]));
    }
    sql += ')';
  }
  if (search.text && !search.text->empty()) {
    sql += " AND (message LIKE ? ESCAPE '\\' OR details LIKE ? ESCAPE '\\')";
    std::string pattern = like_pattern(*search.text);
    parameters.emplace_back(pattern);
    parameters.emplace_back(std::move(pattern));
  }
  sql += " ORDER BY ts DESC, id DESC LIMIT " + std::to_string(bound == 0 ? 1 : bound);
  return sql;
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

void report(std::string_view text) {
  std::string line = "logs: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Runs a one-row aggregate on a fresh read-only connection, after the flush.
std::optional<std::variant<std::int64_t, double>> aggregate(Logs& logs, const std::string& sql,
                                                            const std::vector<Parameter>& ps) {
  logs.flush();
  auto c = logs::open(logs.path(), true);
  if (!c.ok()) return report(c.error()), std::nullopt;
  auto s = c->prepare(sql);
  if (!s.ok()) return report(store::Error::from(s.error()).message), std::nullopt;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    auto b = std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
            return s->bind(at, std::span<const std::uint8_t>(v));
          } else {
            return s->bind(at, v);
          }
        },
        ps[i]);
    if (!b.ok()) return report(store::Error::from(b.error()).message), std::nullopt;
  }
  auto row = s->step();
  if (!row.ok()) return report(store::Error::from(row.error()).message), std::nullopt;
  if (!*row || s->is_null(0)) return std::variant<std::int64_t, double>(std::int64_t{0});
  if (s->type(0) == SQLITE_FLOAT) {
    auto v = s->real(0);
    if (!v.ok()) return std::nullopt;
    return std::variant<std::int64_t, double>(*v);
  }
  auto v = s->integer(0);
  if (!v.ok()) return report(store::Error::from(v.error()).message), std::nullopt;
  return std::variant<std::int64_t, double>(*v);
}

}  // namespace

std::uint64_t count(Logs& logs, const Count& what, std::uint32_t bound) {
  std::vector<Parameter> ps;
  std::string sql =
      "SELECT count(*) FROM (" + matches("level, message", what.search, bound, ps) + ") WHERE 1";
  if (what.only) sql += " AND level = ?", ps.emplace_back(std::string(what.only->name()));
  // Byte for byte: LIKE would fold ASCII case, and substr counts characters
  // of a text but bytes of a blob.
  if (!what.starts.empty()) {
    sql += " AND substr(CAST(message AS BLOB), 1, ?) = ?";
    ps.emplace_back(static_cast<std::int64_t>(what.starts.size()));
    ps.emplace_back(bytes(what.starts));
  }
  if (!what.ends.empty()) {
    sql += " AND length(CAST(message AS BLOB)) >= ? AND substr(CAST(message AS BLOB), -?) = ?";
    ps.emplace_back(static_cast<std::int64_t>(what.ends.size()));
    ps.emplace_back(static_cast<std::int64_t>(what.ends.size()));
    ps.emplace_back(bytes(what.ends));
  }
  auto n = aggregate(logs, sql, ps);
  if (!n) return 0;
  auto* i = std::get_if<std::int64_t>(&*n);
  return i && *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
}

std::uint64_t sum(Logs& logs, const Search& search, std::string_view key, std::uint32_t bound) {
  std::vector<Parameter> ps;
  // The member by name, quoted so that no character of it means a path.
  std::string path = "$.\"";
  for (char c : key) {
    if (c == '"' || c == '\\') return 0;  // no such member is ever written
    path += c;
  }
  path += '"';
  // total() never overflows: past 2^63 it goes on in floating point, and the
  // result saturates below rather than failing the read (which would count 0).
  std::string sql =
      "SELECT total(v) FROM (SELECT json_extract(details, ?) AS v, json_type(details, ?) AS t "
      "FROM (" +
      matches("details", search, bound, ps) + ") WHERE json_valid(details)) " +
      "WHERE t = 'integer' AND v >= 0";
  ps.insert(ps.begin(), Parameter(path));
  ps.insert(ps.begin(), Parameter(path));
  auto n = aggregate(logs, sql, ps);
  if (!n) return 0;
  if (auto* i = std::get_if<std::int64_t>(&*n)) return *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
  const double d = std::get<double>(*n);
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

std::string day_start(std::uint64_t seconds) {
  const auto s = seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? std::numeric_limits<std::int64_t>::max()
                     : static_cast<std::int64_t>(seconds);
  return time::format_utc(s).substr(0, 10) + "T00:00:00.000Z";
}

}  // namespace velmo_core::logs
