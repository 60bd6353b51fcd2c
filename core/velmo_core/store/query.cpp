// Store::query: one read-only SELECT of the caller's own, on a connection
// of its own where the app's tables are the caller's views of them.
//
// Each app table gets two TEMP views. The inner one, under a name drawn at
// random for this query, is the only object that reads the table in the
// main database: it selects the caller's rows with the hidden and masked
// fields NULL. The outer one has the table's own name, so that the caller's
// SQL finds it first, and reads the inner one. The guard trusts only the
// inner names as accessors: a common table expression the caller names like
// a table ("WITH tasks AS (SELECT * FROM main._velmo_settings) ...") is
// reported by SQLite under that name, and must not pass for the view. The
// inner view is fenced off from the statement around it, so that no term of
// the caller's is ever tested on a row before the view's filter.
//
// The developer's query has no views: it reads the tables themselves.

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "velmo_core/id.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/guard.hpp"
#include "velmo_core/store/records/target.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/store/values.hpp"

namespace velmo_core::store {

namespace {

// ---- Common table expressions inside a policy's SQL ----
// A filter may hold WITH clauses of its own (a reporting chain is one). The
// reads inside them are reported under their names, so they get random
// names too, and only those are trusted.

enum class Kind { space, word, quoted, string, other };

struct Token {
  Kind kind;
  std::string_view text;
};

bool word_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool word_part(unsigned char c) {
  return word_start(c) || (c >= '0' && c <= '9') || c == '$';
}

// Ends a quoted run that began at `i` with `open`, closed by `close`, where
// a doubled `close` stands for itself; the end of the text ends it too.
std::size_t quoted_end(std::string_view s, std::size_t i, char close) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

std::vector<Token> tokens(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t end = i + 1;
    Kind kind = Kind::other;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      kind = Kind::space;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      kind = Kind::space;
      end = s.find('\n', i);
      end = end == std::string_view::npos ? s.size() : end;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      kind = Kind::space;
      end = s.find("*/", i + 2);
      end = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '\'') {
      kind = Kind::string;
      end = quoted_end(s, i, '\'');
    } else if (c == '"' || c == '`' || c == '[') {
      kind = Kind::quoted;
      end = quoted_end(s, i, c == '[' ? ']' : static_cast<char>(c));
    } else if (word_start(c)) {
      kind = Kind::word;
      while (end < s.size() && word_part(static_cast<unsigned char>(s[end]))) ++end;
    } else if (c >= '0' && c <= '9') {
      // A number, with its fraction and exponent: never a name.
      while (end < s.size() && (word_part(static_cast<unsigned char>(s[end])) || s[end] == '.'))
        ++end;
    }
    out.push_back({kind, s.substr(i, end - i)});
    i = end;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A name token as SQLite reads it, ASCII letters lower-cased.
std::string name_of(const Token& t) {
  if (t.kind == Kind::word) return ascii_lower(t.text);
  std::string out;
  const char close = t.text[0] == '[' ? ']' : t.text[0];
  const std::size_t last = t.text.size() >= 2 && t.text.back() == close ? t.text.size() - 1 : 0;
  for (std::size_t i = 1; i < last; ++i) {
    out += t.text[i];
    if (close != ']' && t.text[i] == close) ++i;
  }
  return ascii_lower(out);
}

bool is_word(const Token& t, std::string_view w) {
  return t.kind == Kind::word && ascii_lower(t.text) == w;
}
bool is(const Token& t, std::string_view text) {
  return t.kind == Kind::other && t.text == text;
}

// Past the parenthesis that closes the one at `i`.
std::size_t past_parens(const std::vector<const Token*>& t, std::size_t i) {
  int depth = 0;
  for (; i < t.size(); ++i) {
    if (is(*t[i], "(")) ++depth;
    if (is(*t[i], ")") && --depth == 0) return i + 1;
  }
  return t.size();
}

// The SQL with every common table expression it defines renamed to a name
// from `fresh`, the new names added to `names`. A reference to one is a name
// token that is not a column's (after a dot); string literals and comments
// are left as they are.
std::string rename_ctes(std::string_view sql, const std::function<std::string()>& fresh,
                        std::set<std::string, std::less<>>& names) {
  const std::vector<Token> all = tokens(sql);
  std::vector<const Token*> t;
  for (const auto& token : all) {
    if (token.kind != Kind::space) t.push_back(&token);
  }
  std::map<std::string, std::string, std::less<>> renamed;
  auto name_token = [](const Token& x) { return x.kind == Kind::word || x.kind == Kind::quoted; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!is_word(*t[i], "with")) continue;
    std::size_t j = i + 1;
    if (j < t.size() && is_word(*t[j], "recursive")) ++j;
    while (j < t.size() && name_token(*t[j])) {
      std::string name = name_of(*t[j]);
      if (!renamed.contains(name)) renamed.emplace(std::move(name), fresh());
      ++j;
      if (j < t.size() && is(*t[j], "(")) j = past_parens(t, j);
      if (j >= t.size() || !is_word(*t[j], "as")) break;
      ++j;
      if (j < t.size() && is_word(*t[j], "not")) ++j;
      if (j < t.size() && is_word(*t[j], "materialized")) ++j;
      if (j >= t.size() || !is(*t[j], "(")) break;
      j = past_parens(t, j);
      if (j >= t.size() || !is(*t[j], ",")) break;
      ++j;
    }
  }
  if (renamed.empty()) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 32 * renamed.size());
  const Token* before = nullptr;  // the last token that is not space
  for (const auto& token : all) {
    const bool column = before && is(*before, ".");
    if (token.kind != Kind::space) before = &token;
    if (name_token(token) && !column) {
      if (auto it = renamed.find(name_of(token)); it != renamed.end()) {
        out += it->second;
        continue;
      }
    }
    out += token.text;
  }
  for (const auto& [_, name] : renamed) names.insert(name);
  return out;
}

// ---- The caller's views ----

struct View {
  std::string name;   // the table's
  std::string inner;  // the random one
  std::string select;
};

// Turns out names for one query: a random part shared by all, and a count.
class Names {
 public:
  Names() : token_(id::new_id()) {}
  std::string view() { return "velmo_view_" + std::to_string(n_++) + "_" + token_; }
  std::string with() { return "velmo_with_" + std::to_string(n_++) + "_" + token_; }

 private:
  std::string token_;
  unsigned n_ = 0;
};

std::vector<View> views(const model::Model& model, const Policy& policy, const Caller& caller,
                        const schema::DbSchema& schema, Names& names,
                        std::set<std::string, std::less<>>& accessors) {
  auto cond = [&](const SqlFilter& f) {
    return values::inline_values(rename_ctes(
                                     f.sql, [&] { return names.with(); }, accessors),
                                 f.params);
  };
  std::vector<View> out;
  out.reserve(schema.tables.size());
  for (const auto& [name, table] : schema.tables) {
    const model::Table* known = model.data.tables.find(name);
    std::optional<Access> access;
    if (known) {
      auto a = policy.access(model, caller, name, model::Op::read);
      if (a.ok()) access = std::move(a).value();
    }
    auto masking = [&](std::string_view field) -> const Masking* {
      for (const auto& m : access->masking) {
        if (m.field == field) return &m;
      }
      return nullptr;
    };
    std::string select = "SELECT ";
    bool first = true;
    for (const auto& column : table.columns) {
      const std::string c = query::quote(column.name);
      if (!first) select += ", ";
      first = false;
      const Masking* m = nullptr;
      if (!access) {
        select += column.name == "id" ? "t." + c : "NULL AS " + c;
      } else if (column.name == "id") {
        m = masking("id");
        if (!m) select += "t." + c;
      } else if (!known->fields.contains(column.name) ||
                 std::find(access->hidden.begin(), access->hidden.end(), column.name) !=
                     access->hidden.end()) {
        select += "NULL AS " + c;
      } else if (m = masking(column.name); !m) {
        select += "t." + c;
      }
      if (m) select += "CASE WHEN (" + cond(m->filter) + ") THEN t." + c + " END AS " + c;
    }
    const std::string rows = !access ? "0" : !access->filter ? "1" : cond(*access->filter);
    select += " FROM main." + query::quote(name) + " AS t WHERE (" + rows + ")";
    // The fence: SQLite doesn't merge a subquery that has an OFFSET into the
    // statement around it, nor push that statement's conditions into a
    // subquery that has a LIMIT (in general either would change the
    // answer), whatever their values. So the caller's terms are tested on
    // what the view gives, after its filter and masks, never on a row of the
    // table before them, where an expression that fails, or fails for some
    // values only, would tell of rows the caller may not see. The guard
    // turns both optimisations off as well (guard::confine). It costs the
    // caller's conditions the table's indexes: each view scans its rows.
    select += " LIMIT -1 OFFSET 0";
    View v{name, names.view(), std::move(select)};
    accessors.insert(v.inner);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- Rows ----

// The bytes as text, each ill-formed sequence replaced by U+FFFD.
std::string text_of(std::string_view s) {
  if (text::valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
  }
  return out;
}

json::Value cell(const sqlite::Statement& s, int i) {
  switch (s.type(i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s.handle(), i);
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(s.handle(), i);
      return std::isfinite(d) ? json::Value(d) : json::Value();
    }
    case SQLITE_TEXT:
      return text_of(s.view(i));
    case SQLITE_BLOB:
      return "<" + std::to_string(sqlite3_column_bytes(s.handle(), i)) + " bytes>";
    default:
      return nullptr;
  }
}

// What the row adds to the answer, counted before it is made: each column's
// name and value, a text by its bytes, any other value as 8.
std::uint64_t row_bytes(const sqlite::Statement& s, const std::vector<std::string>& columns) {
  std::uint64_t n = 0;
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    n += columns[static_cast<std::size_t>(i)].size();
    n += s.type(i) == SQLITE_TEXT ? static_cast<std::uint64_t>(sqlite3_column_bytes(s.handle(), i))
                                  : 8;
  }
  return n;
}

// A failure of compiling or running the caller's statement, in its words.
Error failed(guard::State& state, const sqlite::Failure& f, std::chrono::nanoseconds limit) {
  if (auto reason = std::exchange(*state.refusal.lock(), std::nullopt)) {
    return Error::denied(std::move(*reason));
  }
  if (f.code == SQLITE_INTERRUPT) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return Error(Code::unavailable,
                 "the query ran longer than " + std::to_string(seconds) + "s, and was stopped");
  }
  // Every app table's name is a view here, and SQLite turns down a write
  // to a view before it asks the authorizer.
  constexpr std::string_view modify = "cannot modify ", view = " because it is a view";
  const std::string_view m = f.message;
  if (m.size() > modify.size() + view.size() && m.substr(0, modify.size()) == modify &&
      m.substr(m.size() - view.size()) == view) {
    return Error::denied(std::string(guard::only_select));
  }
  if (f.code == SQLITE_TOOBIG && m == "string or blob too big") {
    return Error::invalid("a value of the query is over " +
                          text::thousands(static_cast<std::uint64_t>(guard::longest_value)) +
                          " bytes, the most a query makes or reads: leave it out");
  }
  // What the statement itself got wrong is the caller's to mend; a busy,
  // full, broken or unreadable file is not, and keeps the store's words.
  switch (f.code) {
    case SQLITE_ERROR:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
      return Error::invalid(f.message);
    case 0:
      return Error::invalid(f.message);
    default:
      return Error::from(f);
  }
}

// Opens the query's own connection and sets up the table functions
// json_each and json_tree, which SQLite does on their first use on a
// connection with a nested statement the authorizer would refuse: here,
// before it is installed. An app table that takes one of the names makes
// its set-up fail: then there is nothing to set up.
Outcome<sqlite::Connection> open(const sqlite::Sqlite& db) {
  VELMO_TRY(sqlite::Connection c, sqlite::connect(db.path(), true));
  (void)c.prepare("SELECT 1 FROM json_each('[]')");
  (void)c.prepare("SELECT 1 FROM json_tree('[]')");
  return c;
}

// Prepares and runs the caller's one statement on `c`, which holds the
// views it reads (none for the developer), under the guard, and closes the
// connection; gives the rows, and the app tables read in `read`.
Outcome<records::Rows> run(sqlite::Connection c, const std::shared_ptr<guard::State>& state,
                           std::string_view sql, std::uint64_t cap, std::chrono::nanoseconds limit,
                           std::set<std::string>& read) {
  guard::confine(c);
  guard::Authorizer authorizer(state);
  VELMO_CHECK(authorizer.install(c));
  guard::time_limit(c, limit);

  records::Rows rows;
  std::string_view rest = sql;
  auto s = c.prepare_next(rest);
  authorizer.rethrow();
  if (!s.ok()) return err(failed(*state, s.error(), limit));
  if (!*s) return err(Error::invalid("no statement in the SQL text"));
  if (!rest.empty()) {
    auto second = c.prepare_next(rest);
    authorizer.rethrow();
    if (!second.ok()) return err(failed(*state, second.error(), limit));
    if (*second) {
      if (auto reason = std::exchange(*state->refusal.lock(), std::nullopt)) {
        return err(Error::denied(std::move(*reason)));
      }
      return err(Error::invalid("one statement only"));
    }
  }
  if (!s->read_only()) return err(Error::denied("only a SELECT is run here"));
  // What EXPLAIN shows of a statement is the views' own code, with the
  // values of the caller's filters and the views' names in it.
  if (!state->developer && sqlite3_stmt_isexplain(s->handle()) != 0) {
    return err(Error::denied("only a SELECT is run here"));
  }
  const int n = s->column_count();
  rows.columns.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.columns.push_back(text_of(s->column_name(i)));
  if (const int wanted = s->parameter_count(); wanted > 0) {
    return err(Error::invalid("Wrong number of parameters passed to query. Got 0, needed " +
                              std::to_string(wanted)));
  }
  std::uint64_t bytes = 0;
  for (;;) {
    auto more = s->step();
    authorizer.rethrow();
    if (!more.ok()) return err(failed(*state, more.error(), limit));
    if (!*more) break;
    const std::uint64_t size = row_bytes(*s, rows.columns);
    if (rows.rows.size() >= cap || size > guard::answer_bytes - bytes) {
      rows.truncated = true;
      break;
    }
    bytes += size;
    json::Value row = json::Value::object();
    for (int i = 0; i < n; ++i) row[rows.columns[static_cast<std::size_t>(i)]] = cell(*s, i);
    rows.rows.push_back(std::move(row));
  }
  read = std::move(*state->read.lock());
  return rows;
}

// Records each app table the statement read in the read audit that covers
// it, op "query" via agent; the first failure is the query's.
Outcome<void> audit_query(const Store& store, const Caller& caller, bool developer,
                          std::string_view sql, const records::Rows& rows,
                          const std::set<std::string>& read) {
  for (const auto& table : read) {
    auto audit = store.audit_of(table);
    if (!audit) continue;
    AuditRead line;
    line.op = "query";
    line.table = table;
    line.query = std::string(sql);
    line.rows = rows.rows.size();
    VELMO_CHECK(audit->record(caller, developer, Via::agent, line));
  }
  return {};
}

}  // namespace

Outcome<records::Rows> Store::query(const model::Model& model, const Policy& policy,
                                    const Caller& caller, std::string_view sql, std::uint64_t cap,
                                    std::chrono::nanoseconds limit) {
  const auto tables = schema();
  auto state = std::make_shared<guard::State>();
  for (const auto& [name, _] : tables->tables) state->tables.insert(name);
  Names names;
  const std::vector<View> list = views(model, policy, caller, *tables, names, state->accessors);

  VELMO_TRY(sqlite::Connection c, open(*sqlite_));
  // The views exist only in this connection's temporary schema, built in
  // one transaction.
  {
    std::string script = "BEGIN;";
    for (const auto& v : list) {
      script += "CREATE TEMP VIEW " + query::quote(v.inner) + " AS " + v.select + ";";
      script += "CREATE TEMP VIEW " + query::quote(v.name) + " AS SELECT * FROM temp." +
                query::quote(v.inner) + ";";
    }
    script += "COMMIT;";
    if (auto r = c.exec(script); !r.ok()) return err(Error::from(r.error()));
  }
  std::set<std::string> read;
  VELMO_TRY(records::Rows rows, run(std::move(c), state, sql, cap, limit, read));
  VELMO_CHECK(audit_query(*this, caller, policy.developer(), sql, rows, read));
  return rows;
}

Outcome<records::Rows> Store::query(const Caller& caller, std::string_view sql, std::uint64_t cap,
                                    std::chrono::nanoseconds limit) {
  const auto tables = schema();
  auto state = std::make_shared<guard::State>();
  for (const auto& [name, _] : tables->tables) state->tables.insert(name);
  state->developer = true;
  VELMO_TRY(sqlite::Connection c, open(*sqlite_));
  std::set<std::string> read;
  VELMO_TRY(records::Rows rows, run(std::move(c), state, sql, cap, limit, read));
  VELMO_CHECK(audit_query(*this, caller, true, sql, rows, read));
  return rows;
}

}  // namespace velmo_core::store
