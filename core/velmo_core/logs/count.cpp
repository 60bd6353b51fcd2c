// The run log's counting reads. The filter is built as `Logs::search` builds
// it (the same columns, LIKE with "\" as escape). The bound of a listing
// (the newest `bound` matches) matters only past `bound` matches: one flat
// pass counts the matches and aggregates at once, and only when there are
// more than `bound` does a bounded sub-select, which costs about twice as
// much, run on the same connection.

#include "velmo_core/logs/count.hpp"

#include <cstdio>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "velmo_core/store/error.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::logs {
namespace {

namespace sqlite = store::sqlite;
using Parameter = std::variant<std::string, std::int64_t>;
using Cell = std::variant<std::monostate, std::int64_t, double>;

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

// A GLOB pattern matching exactly `text`: "*", "?" and "[" in brackets.
// GLOB compares case and all, where LIKE folds ASCII case.
std::string glob_exact(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// " WHERE 1 AND ..." of a search, its parameters appended.
std::string where(const Search& search, std::vector<Parameter>& ps) {
  std::string sql = " WHERE 1";
  if (search.since) sql += " AND ts >= ?", ps.emplace_back(*search.since);
  if (search.until) sql += " AND ts < ?", ps.emplace_back(*search.until);
  if (search.kind) sql += " AND kind = ?", ps.emplace_back(std::string(search.kind->name()));
  if (search.run_id) sql += " AND run_id = ?", ps.emplace_back(*search.run_id);
  if (search.level) {
    sql += " AND level IN (";
    for (std::size_t l = *search.level; l < Level::names.size(); ++l) {
      if (l != *search.level) sql += ", ";
      sql += '?';
      ps.emplace_back(std::string(Level::names[l]));
    }
    sql += ')';
  }
  if (search.text && !search.text->empty()) {
    sql += " AND (message LIKE ? ESCAPE '\\' OR details LIKE ? ESCAPE '\\')";
    std::string pattern = like_pattern(*search.text);
    ps.emplace_back(pattern);
    ps.emplace_back(std::move(pattern));
  }
  return sql;
}

std::string newest(std::uint32_t bound) {
  return " ORDER BY ts DESC, id DESC LIMIT " + std::to_string(bound == 0 ? 1 : bound);
}

void report(std::string_view text) {
  std::string line = "logs: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The cells of a one-row query, or none (reported) when it fails.
std::optional<std::vector<Cell>> row(sqlite::Connection& c, const std::string& sql,
                                     const std::vector<Parameter>& ps) {
  auto s = c.prepare(sql);
  if (!s.ok()) return report(store::Error::from(s.error()).message), std::nullopt;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    auto b = std::visit([&](const auto& v) { return s->bind(static_cast<int>(i + 1), v); }, ps[i]);
    if (!b.ok()) return report(store::Error::from(b.error()).message), std::nullopt;
  }
  auto got = s->step();
  if (!got.ok()) return report(store::Error::from(got.error()).message), std::nullopt;
  std::vector<Cell> out(static_cast<std::size_t>(s->column_count()));
  if (!*got) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int at = static_cast<int>(i);
    if (s->type(at) == SQLITE_INTEGER) {
      out[i] = *s->integer(at);
    } else if (s->type(at) == SQLITE_FLOAT) {
      out[i] = *s->real(at);
    }
  }
  return out;
}

std::uint64_t whole(const Cell& cell) {
  if (auto* i = std::get_if<std::int64_t>(&cell))
    return *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
  if (auto* d = std::get_if<double>(&cell)) {
    if (!(*d > 0)) return 0;
    if (*d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*d);
  }
  return 0;
}

// Flushes, opens, runs the flat query (the number of matches, the answer)
// and, past the bound, the bounded one (its answer in column `at`).
std::uint64_t read(Logs& logs, const std::string& flat, const std::vector<Parameter>& flat_ps,
                   const std::string& bounded, const std::vector<Parameter>& bounded_ps,
                   std::uint32_t bound, std::size_t at) {
  logs.flush();
  auto c = logs::open(logs.path(), true);
  if (!c.ok()) return report(c.error()), 0;
  auto first = row(*c, flat, flat_ps);
  if (!first || first->size() < 2) return 0;
  if (whole((*first)[0]) <= (bound == 0 ? 1 : bound)) return whole((*first)[1]);
  auto second = row(*c, bounded, bounded_ps);
  if (!second || second->size() <= at) return 0;
  return whole((*second)[at]);
}

}  // namespace

std::uint64_t count(Logs& logs, const Count& what, std::uint32_t bound) {
  // What else a match must meet, as one condition.
  auto rest = [&](std::vector<Parameter>& ps) {
    std::string sql = "(1";
    if (what.only) sql += " AND level = ?", ps.emplace_back(std::string(what.only->name()));
    if (!what.starts.empty()) {
      sql += " AND message GLOB ?";
      ps.emplace_back(glob_exact(what.starts) + "*");
    }
    if (!what.ends.empty()) {
      sql += " AND message GLOB ?";
      std::string pattern = "*";
      pattern += glob_exact(what.ends);
      ps.emplace_back(std::move(pattern));
    }
    sql += ")";
    return sql;
  };
  std::vector<Parameter> flat_ps, bounded_ps;
  std::string flat = "SELECT count(*), sum(" + rest(flat_ps) + ") FROM logs";
  flat += where(what.search, flat_ps);
  std::string bounded = "SELECT count(*) FROM (SELECT level, message FROM logs";
  bounded += where(what.search, bounded_ps) + newest(bound) + ") WHERE ";
  bounded += rest(bounded_ps);
  return read(logs, flat, flat_ps, bounded, bounded_ps, bound, 0);
}

std::uint64_t sum(Logs& logs, const Search& search, std::string_view key, std::uint32_t bound) {
  // The member by name, quoted so that no character of it means a path.
  std::string path = "$.\"";
  for (char c : key) {
    if (c == '"' || c == '\\') return 0;  // no such member is ever written
    path += c;
  }
  path += '"';
  // total() never overflows: past 2^63 it goes on in floating point, and the
  // result saturates rather than failing the read (which would count 0).
  const std::string value =
      "total(CASE WHEN json_type(details, ?) = 'integer' AND json_extract(details, ?) >= 0 "
      "THEN json_extract(details, ?) END)";
  std::vector<Parameter> flat_ps{path, path, path}, bounded_ps{path, path, path};
  std::string flat = "SELECT count(*), " + value + " FROM logs" + where(search, flat_ps);
  std::string bounded = "SELECT count(*), " + value + " FROM (SELECT details FROM logs" +
                        where(search, bounded_ps) + newest(bound) + ")";
  return read(logs, flat, flat_ps, bounded, bounded_ps, bound, 1);
}

std::string day_start(std::uint64_t seconds) {
  const auto s = seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? std::numeric_limits<std::int64_t>::max()
                     : static_cast<std::int64_t>(seconds);
  return time::format_utc(s).substr(0, 10) + "T00:00:00.000Z";
}

}  // namespace velmo_core::logs
