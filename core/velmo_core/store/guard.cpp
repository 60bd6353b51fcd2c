// The read-only query's authorizer and progress handler.

#include "velmo_core/store/guard.hpp"

#include <algorithm>
#include <iterator>

namespace velmo_core::store::guard {

namespace {

// SQLite's own functions that only compute: the core scalar functions, the
// aggregate and window functions, the date and time functions, the JSON
// functions and operators, and the math functions (those a build lacks are
// simply unknown to it). Left out: load_extension, fts3_tokenizer (it hands
// out and takes code pointers), sqlite_log (writes to the process's log),
// the full-text and R*Tree helpers, and anything an application registers.
// Sorted, for the binary search.
constexpr std::string_view known[] = {
    "->",
    "->>",
    "abs",
    "acos",
    "acosh",
    "asin",
    "asinh",
    "atan",
    "atan2",
    "atanh",
    "avg",
    "ceil",
    "ceiling",
    "changes",
    "char",
    "coalesce",
    "concat",
    "concat_ws",
    "cos",
    "cosh",
    "count",
    "cume_dist",
    "current_date",
    "current_time",
    "current_timestamp",
    "date",
    "datetime",
    "degrees",
    "dense_rank",
    "exp",
    "first_value",
    "floor",
    "format",
    "glob",
    "group_concat",
    "hex",
    "if",
    "ifnull",
    "iif",
    "instr",
    "json",
    "json_array",
    "json_array_length",
    "json_error_position",
    "json_extract",
    "json_group_array",
    "json_group_object",
    "json_insert",
    "json_object",
    "json_patch",
    "json_pretty",
    "json_quote",
    "json_remove",
    "json_replace",
    "json_set",
    "json_type",
    "json_valid",
    "jsonb",
    "jsonb_array",
    "jsonb_extract",
    "jsonb_group_array",
    "jsonb_group_object",
    "jsonb_insert",
    "jsonb_object",
    "jsonb_patch",
    "jsonb_remove",
    "jsonb_replace",
    "jsonb_set",
    "julianday",
    "lag",
    "last_insert_rowid",
    "last_value",
    "lead",
    "length",
    "like",
    "likelihood",
    "likely",
    "ln",
    "log",
    "log10",
    "log2",
    "lower",
    "ltrim",
    "max",
    "min",
    "mod",
    "nth_value",
    "ntile",
    "nullif",
    "octet_length",
    "percent_rank",
    "pi",
    "pow",
    "power",
    "printf",
    "quote",
    "radians",
    "random",
    "randomblob",
    "rank",
    "replace",
    "round",
    "row_number",
    "rtrim",
    "sign",
    "sin",
    "sinh",
    "soundex",
    "sqlite_compileoption_get",
    "sqlite_compileoption_used",
    "sqlite_source_id",
    "sqlite_version",
    "sqrt",
    "strftime",
    "string_agg",
    "substr",
    "substring",
    "sum",
    "tan",
    "tanh",
    "time",
    "timediff",
    "total",
    "total_changes",
    "trim",
    "trunc",
    "typeof",
    "unhex",
    "unicode",
    "unistr",
    "unistr_quote",
    "unixepoch",
    "unlikely",
    "upper",
    "zeroblob",
};
static_assert(std::is_sorted(std::begin(known), std::end(known)));

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

int deny(State& state, std::string reason) {
  *state.refusal.lock() = std::move(reason);
  return SQLITE_DENY;
}

int read_rule(State& state, const sqlite::Action& a) {
  const std::string_view table = a.first ? a.first : "";
  const std::string_view column = a.second ? a.second : "";
  const std::string_view database = a.database ? a.database : "";
  // Recorded before the decision; a denied statement is never audited, so
  // only the reads of a statement that runs reach the audit.
  if (state.tables.contains(table)) state.read.lock()->emplace(table);
  if (state.developer) {
    if (table == "_velmo_settings") return deny(state, std::string(no_settings));
    return SQLITE_OK;
  }
  if (a.inner && state.accessors.contains(ascii_lower(a.inner))) return SQLITE_OK;
  // A statement that reads no column of a view it names (count(*)) is
  // asked about it under the name it wrote, and without a database where it
  // named none: then an app table's name is the view's, which comes first.
  if (column.empty() && !a.database && state.tables.contains(table)) return SQLITE_OK;
  // The temporary schema holds the views, and its own table their SQL, with
  // the values of the caller's filters written in: the views are read, the
  // table is not, under any of its names.
  if (database == "temp" && !starts_with(table, "sqlite_")) return SQLITE_OK;
  if ((table == "json_each" || table == "json_tree") && !state.tables.contains(table)) {
    return SQLITE_OK;
  }
  if (column.empty()) return deny(state, std::string(no_count_star));
  if (starts_with(table, "_velmo_")) return deny(state, std::string(table) + " is Velmo's");
  return deny(state, "as a user, `" + std::string(table) + "` is read as `" + std::string(table) +
                         "`, not through its schema's name");
}

}  // namespace

bool known_function(std::string_view name) {
  const std::string n = ascii_lower(name);
  return std::binary_search(std::begin(known), std::end(known), std::string_view(n));
}

int decide(State& state, const sqlite::Action& a) {
  switch (a.code) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION: {
      const std::string_view name = a.second ? a.second : "";
      if (name == "load_extension") return deny(state, std::string(no_extension));
      if (known_function(name)) return SQLITE_OK;
      return deny(state,
                  std::string(name) + " is refused: only SQLite's built-in functions run here");
    }
    case SQLITE_READ:
      return read_rule(state, a);
    default:
      return deny(state, std::string(only_select));
  }
}

Outcome<void> Authorizer::install(sqlite::Connection& c) {
  auto r = c.authorize([state = state_, thrown = thrown_](const sqlite::Action& a) noexcept {
    if (*thrown) return SQLITE_DENY;
    try {
      return decide(*state, a);
    } catch (...) {
      *thrown = std::current_exception();
      return SQLITE_DENY;
    }
  });
  if (!r.ok()) return err(Error::from(r.error()));
  return {};
}

void Authorizer::rethrow() {
  if (*thrown_) std::rethrow_exception(std::exchange(*thrown_, nullptr));
}

void confine(sqlite::Connection& c) {
  sqlite3_limit(c.handle(), SQLITE_LIMIT_LENGTH, longest_value);
  // SQLite's bits for the two optimisations (SQLITE_QueryFlattener and
  // SQLITE_PushDown in its sources): a set bit turns one off for this
  // connection. A build without the test interface ignores the call; the
  // views' own fence holds there.
  constexpr unsigned flattener = 0x0001, push_down = 0x1000;
  sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, c.handle(), flattener | push_down);
}

void time_limit(sqlite::Connection& c, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  c.progress(10'000, [start, limit]() noexcept {
    return std::chrono::steady_clock::now() - start > limit;
  });
}

}  // namespace velmo_core::store::guard
