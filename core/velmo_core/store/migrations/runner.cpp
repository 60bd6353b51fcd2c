// The statement-by-statement runner of migrations (see runner.hpp for the
// states one migration goes through).
//
// Statements are split the way SQLite's prepare splits them: prepare from the
// start of what remains, run the statement, go on after its tail. Each one is
// stepped once: a migration changes the database, so a statement that yields
// a row is refused rather than run to its end.
//
// A few refusals can't be made while SQLite prepares a statement, because
// the authorizer isn't told: the new name of an ALTER TABLE ... RENAME, and,
// with protected fields, whether a rename moves a protected field out of its
// protection or a statement adds a generated column. Those are checked on
// the schema right after such a statement ran, inside the migration's
// transaction, which the refusal then rolls back.

#include "velmo_core/store/migrations/runner.hpp"
#include "velmo_core/store/migrations/together.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "velmo_core/store/migrations/watch.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store::migrations {

using store::sqlite::Failure;
using store::sqlite::Statement;

namespace {

// ---- Statements of the runner's own ----

constexpr std::string_view system_names_sql = "SELECT name FROM main.sqlite_schema";
constexpr std::string_view table_exists_sql =
    "SELECT count(*) FROM main.sqlite_schema WHERE type = 'table' AND name = ?1";
constexpr std::string_view columns_sql =
    "SELECT name, hidden FROM pragma_table_xinfo(?1, 'main') ORDER BY cid";
constexpr std::string_view temp_objects_sql =
    "SELECT type, name FROM temp.sqlite_schema WHERE type IN ('trigger', 'view', 'table') "
    "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";

constexpr std::string_view returned_rows =
    "the statement returns rows: a migration's statements change the database, they don't "
    "read it";

// The state one `apply` call shares with the authorizer it installs.
struct Run {
  std::shared_ptr<Slot> slot = std::make_shared<Slot>("refusal lock");
  std::shared_ptr<const Fields> fields;
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
};

// ---- Reading the schema for the after-the-fact checks ----

store::sqlite::Res<std::set<std::string>> system_names(Connection& c) {
  auto s = c.prepare(system_names_sql);
  if (!s.ok()) return err(std::move(s).error());
  std::set<std::string> out;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return err(std::move(row).error());
    if (!*row) break;
    std::string name(s->view(0));
    if (system_name(name.c_str())) out.insert(std::move(name));
  }
  return out;
}

struct Column {
  std::string name;
  bool generated = false;
};

// The columns of a main table, none when there is no such table.
store::sqlite::Res<std::vector<Column>> columns(Connection& c, const std::string& table) {
  auto s = c.prepare(columns_sql);
  if (!s.ok()) return err(std::move(s).error());
  if (auto b = s->bind(1, table); !b.ok()) return err(std::move(b).error());
  std::vector<Column> out;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return err(std::move(row).error());
    if (!*row) break;
    auto hidden = s->integer(1);
    if (!hidden.ok()) return err(std::move(hidden).error());
    // 2 and 3: a generated column, virtual or stored.
    out.push_back({std::string(s->view(0)), *hidden == 2 || *hidden == 3});
  }
  return out;
}

store::sqlite::Res<bool> table_exists(Connection& c, const std::string& table) {
  auto s = c.prepare(table_exists_sql);
  if (!s.ok()) return err(std::move(s).error());
  if (auto b = s->bind(1, table); !b.ok()) return err(std::move(b).error());
  auto row = s->step();
  if (!row.ok()) return err(std::move(row).error());
  auto n = s->integer(0);
  if (!n.ok()) return err(std::move(n).error());
  return *n > 0;
}

bool protected_table(const Fields& fields, const std::string& table) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const Field& f) { return f.first == table; });
}

std::set<std::string> generated_of(const std::vector<Column>& cols) {
  std::set<std::string> out;
  for (const auto& col : cols)
    if (col.generated) out.insert(col.name);
  return out;
}

bool has_column(const std::vector<Column>& cols, const std::string& name) {
  return std::any_of(cols.begin(), cols.end(), [&](const Column& c) { return c.name == name; });
}

// What a statement's after-the-fact checks compare against: the schema just
// before it ran, for the tables it names.
struct Before {
  std::map<std::string, std::vector<Column>> tables;
};

store::sqlite::Res<Before> look_before(Connection& c, const Watch& w, const Fields& fields) {
  Before b;
  if (fields.empty()) return b;
  auto take = [&](const std::string& t) -> store::sqlite::Res<void> {
    if (b.tables.count(t)) return {};
    auto cols = columns(c, t);
    if (!cols.ok()) return err(std::move(cols).error());
    b.tables.emplace(t, std::move(cols).value());
    return {};
  };
  for (const auto& t : w.altered)
    if (auto r = take(t); !r.ok()) return err(std::move(r).error());
  for (const auto& t : w.created)
    if (auto r = take(t); !r.ok()) return err(std::move(r).error());
  return b;
}

// The refusal a statement earned by what it did, if any.
store::sqlite::Res<std::optional<std::string>> look_after(Connection& c, const Watch& w,
                                                          const Before& before,
                                                          const std::set<std::string>& system,
                                                          const Fields& fields) {
  if (!w.altered.empty()) {
    // A rename may have given a table a system name.
    auto now = system_names(c);
    if (!now.ok()) return err(std::move(now).error());
    for (const auto& name : *now)
      if (!system.count(name)) return std::optional<std::string>(changes_system(name));
  }
  if (fields.empty()) return std::optional<std::string>();
  for (const auto& table : w.virtuals) {
    // An fts5 table over another table's content reads that table whenever
    // it is queried, later, where no migration authorizer stands.
    auto own = table_exists(c, table + "_content");
    if (!own.ok()) return err(std::move(own).error());
    if (!*own) {
      return std::optional<std::string>(
          "fts5 tables without content of their own are refused in an agent's migration: one "
          "over another table could show a sensitive field where AI models read");
    }
  }
  for (const auto& [table, was] : before.tables) {
    bool altered = std::find(w.altered.begin(), w.altered.end(), table) != w.altered.end();
    if (altered && protected_table(fields, table)) {
      auto exists = table_exists(c, table);
      if (!exists.ok()) return err(std::move(exists).error());
      if (!*exists) {
        return std::optional<std::string>(
            fmt::format("renaming `{}` is refused in an agent's migration: its sensitive fields "
                        "would lose their protection",
                        table));
      }
    }
    auto cols = columns(c, table);
    if (!cols.ok()) return err(std::move(cols).error());
    if (altered && cols->size() == was.size()) {
      // One ALTER TABLE does one thing: the same number of columns with a
      // protected one gone is a RENAME COLUMN (a DROP COLUMN has one less).
      for (const auto& [t, field] : fields) {
        if (t == table && has_column(was, field) && !has_column(*cols, field)) {
          return std::optional<std::string>(
              fmt::format("renaming `{}.{}`, a sensitive field, is refused in an agent's "
                          "migration: it would lose its protection",
                          table, field));
        }
      }
    }
    auto had = generated_of(was);
    for (const auto& name : generated_of(*cols)) {
      if (!had.count(name)) {
        return std::optional<std::string>(
            "generated columns are refused in an agent's migration: one could copy a sensitive "
            "field where AI models read");
      }
    }
  }
  return std::optional<std::string>();
}

// ---- One migration ----

Error guard_failure(const store::Error& e) {
  return Error::outside(e.message);
}

Result<void, Error> statements(Connection& c, const Migration& m, const Run& run) {
  // Taken before the migration authorizer is in force: the runner's own
  // reads are not the migration's.
  auto system = system_names(c);
  if (!system.ok()) return err(internal(system.error()));

  auto installed = c.authorize(
      [slot = run.slot, fields = run.fields, watch = run.watch](const store::sqlite::Action& a) {
        watch->note(a);
        return authorize(a, *slot, *fields) == Decision::allow ? SQLITE_OK : SQLITE_DENY;
      });
  if (!installed.ok()) {
    (void)store::sqlite::guard(c);
    return err(internal(installed.error()));
  }

  Result<void, Error> result;
  const std::string& sql = m.sql;
  std::string_view rest = sql;
  std::size_t position = 0;
  auto step_failure = [&](const Failure& f) {
    return failure(m, StatementError{f, std::nullopt, 0}, *run.slot, position);
  };
  while (result.ok()) {
    run.watch->clear();
    auto prepared = c.prepare_next(rest);
    if (!prepared.ok()) {
      int offset = sqlite3_error_offset(c.handle());
      std::optional<std::size_t> at;
      if (offset >= 0) at = static_cast<std::size_t>(offset);
      result =
          err(failure(m, StatementError{prepared.error(), at, rest.size()}, *run.slot, position));
      break;
    }
    Statement& s = *prepared;
    if (!s) break;                   // only white space and comments remain
    const Watch watch = *run.watch;  // the runner's own reads below add nothing to it

    auto before = look_before(c, watch, *run.fields);
    if (!before.ok()) {
      result = err(step_failure(before.error()));
      break;
    }
    auto row = s.step();
    if (!row.ok()) {
      result = err(step_failure(row.error()));
      break;
    }
    if (*row) {
      s.reset();
      result = err(step_failure(Failure::of_layer(std::string(returned_rows))));
      break;
    }
    if (int rc = sqlite3_reset(s.handle()); rc != SQLITE_OK) {
      result = err(step_failure(c.failure(rc)));
      break;
    }
    auto refused = look_after(c, watch, *before, *system, *run.fields);
    if (!refused.ok()) {
      result = err(step_failure(refused.error()));
      break;
    }
    if (*refused) {
      result = err(Error::statement(m.name, statement_line(sql, position), std::move(**refused)));
      break;
    }
    position = sql.size() - rest.size();
  }

  if (auto back = store::sqlite::guard(c); !back.ok()) return err(guard_failure(back.error()));
  return result;
}

// Every TEMP object goes when its migration ends: left on the long-lived
// writer, a TEMP table named like a real one would take its place for every
// later write, and the writes would vanish when the connection closes.
Result<void, Failure> drop_temp(Connection& c) {
  std::vector<std::pair<std::string, std::string>> objects;
  {
    auto s = c.prepare(temp_objects_sql);
    if (!s.ok()) return err(std::move(s).error());
    for (;;) {
      auto row = s->step();
      if (!row.ok()) return err(std::move(row).error());
      if (!*row) break;
      objects.emplace_back(std::string(s->view(0)), std::string(s->view(1)));
    }
  }
  // Triggers and views first: a table's own go with it.
  for (const char* type : {"trigger", "view", "table"}) {
    for (const auto& [t, name] : objects) {
      if (t != type) continue;
      std::string upper = t == "trigger" ? "TRIGGER" : t == "view" ? "VIEW" : "TABLE";
      auto r = c.exec(fmt::format("DROP {} IF EXISTS temp.{}", upper, text::sql_name(name)));
      if (!r.ok()) return err(std::move(r).error());
    }
  }
  return {};
}

store::sqlite::Res<bool> foreign_keys_on(Connection& c) {
  auto s = c.prepare("PRAGMA foreign_keys");
  if (!s.ok()) return err(std::move(s).error());
  auto row = s->step();
  if (!row.ok()) return err(std::move(row).error());
  auto n = s->integer(0);
  if (!n.ok()) return err(std::move(n).error());
  return *n != 0;
}

// A migration's work inside a transaction that is open already: its
// statements, its TEMP objects dropped, its record.
Result<void, Error> within(Connection& c, const Migration& m, const Run& run,
                           const Recorder& record) {
  Result<void, Error> result = statements(c, m, run);
  if (result.ok()) {
    if (auto dropped = drop_temp(c); !dropped.ok()) result = err(internal(dropped.error()));
  }
  if (result.ok()) result = record(c, m);
  return result;
}

// `work` in one transaction, with foreign keys off around it: the pragma
// does nothing inside a transaction, so it is set before BEGIN.
template <class T>
Result<T, Error> in_transaction(Connection& c, const std::function<Result<T, Error>()>& work) {
  auto fk = foreign_keys_on(c);
  if (!fk.ok()) return err(internal(fk.error()));
  if (*fk) {
    if (auto off = c.exec("PRAGMA foreign_keys = OFF"); !off.ok())
      return err(internal(off.error()));
  }
  auto restore = [&]() -> Result<void, Error> {
    if (!*fk) return {};
    if (auto on = c.exec("PRAGMA foreign_keys = ON"); !on.ok()) return err(internal(on.error()));
    return {};
  };

  if (auto begin = c.exec("BEGIN IMMEDIATE"); !begin.ok()) {
    (void)restore();
    return err(internal(begin.error()));
  }
  Result<T, Error> result = work();
  if (result.ok()) {
    if (auto commit = c.exec("COMMIT"); !commit.ok()) {
      // A COMMIT that fails may leave the transaction open; the writer must
      // be in autocommit before it serves another write.
      if (!c.autocommit()) (void)c.exec("ROLLBACK");
      (void)restore();
      return err(internal(commit.error()));
    }
    if (auto back = restore(); !back.ok()) return err(std::move(back).error());
    return result;
  }
  if (!c.autocommit()) (void)c.exec("ROLLBACK");
  (void)drop_temp(c);  // the rollback took the migration's own; anything left goes too
  (void)restore();
  return result;
}

// One migration in its own transaction.
Result<void, Error> one(Connection& c, const Migration& m, const Run& run, const Recorder& record) {
  return in_transaction<void>(c, [&]() { return within(c, m, run, record); });
}

}  // namespace

Result<void, Error> apply(Connection& c, const std::vector<Migration>& migrations,
                          const Fields& protected_fields, const Recorder& record) {
  Run run;
  run.fields = std::make_shared<const Fields>(protected_fields);
  for (const Migration& m : migrations) {
    VELMO_CHECK(one(c, m, run, record));
  }
  return {};
}

Result<std::vector<Migration>, Error> apply_together(Connection& c, const First& first,
                                                     const std::vector<Migration>& files,
                                                     const Recorder& record) {
  Run run;
  run.fields = std::make_shared<const Fields>();
  return in_transaction<std::vector<Migration>>(c, [&]() -> Result<std::vector<Migration>, Error> {
    VELMO_CHECK(first(c));
    VELMO_TRY(std::vector<Migration> todo, select(c, files));
    for (const Migration& m : todo) VELMO_CHECK(within(c, m, run, record));
    return todo;
  });
}

Error failure(const Migration& m, const StatementError& e, Slot& slot, std::size_t position) {
  std::optional<std::string> refusal = std::exchange(*slot.lock(), std::nullopt);
  const std::string& sql = m.sql;
  std::optional<std::size_t> line;
  if (e.offset) {
    std::size_t start = sql.size() >= e.text_size ? sql.size() - e.text_size : 0;
    std::size_t at = std::min(start + *e.offset, sql.size());
    line = 1 + static_cast<std::size_t>(std::count(sql.begin(), sql.begin() + at, '\n'));
  } else {
    line = statement_line(sql, position);
  }
  return Error::statement(m.name, line, refusal ? std::move(*refusal) : e.failure.message);
}

Error internal(const Failure& f) {
  return Error::outside(f.message);
}

std::optional<std::size_t> statement_line(std::string_view sql, std::size_t position) {
  if (position > sql.size()) return std::nullopt;
  if (position < sql.size() && (static_cast<unsigned char>(sql[position]) & 0xC0) == 0x80) {
    return std::nullopt;
  }
  std::size_t i = position;
  while (i < sql.size()) {
    if (sql.substr(i, 2) == "--") {
      std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end;
    } else if (sql.substr(i, 2) == "/*") {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (sql[i] == ';') {
      ++i;
    } else {
      std::size_t next = i;
      char32_t c = text::next_code_point(sql, next);
      if (!text::white_space(c)) break;
      i = next;
    }
  }
  return 1 + static_cast<std::size_t>(std::count(sql.begin(), sql.begin() + i, '\n'));
}

}  // namespace velmo_core::store::migrations
