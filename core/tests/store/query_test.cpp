// The read-only query on a real app file: the caller's rows and fields
// through its views, the guard's refusals (the shadowing common table
// expression and the functions outside SQLite's own among them), the
// failure words, the row cap, the time limit, the read audit, and that
// nothing of a query stays behind.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "temp.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/guard.hpp"
#include "velmo_core/store/records/target.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view app_json = R"json({
  "format": 1,
  "app": { "name": "Query", "defaultScreen": "tasks" },
  "data": { "tables": {
    "people": { "label": "Person", "fields": {
      "name": { "type": "text", "label": "Name" },
      "manager": { "type": "relation", "label": "Manager", "table": "people" }
    } },
    "tasks": { "label": "Task", "fields": {
      "title": { "type": "text", "label": "Title" },
      "owner": { "type": "text", "label": "Owner" },
      "status": { "type": "choice", "label": "Status",
                  "options": [{ "value": "open" }, { "value": "done" }] },
      "note": { "type": "text", "label": "Note" },
      "pay": { "type": "number", "label": "Pay", "sensitive": true },
      "employee": { "type": "relation", "label": "Employee", "table": "people" }
    } },
    "projects": { "label": "Project", "fields": {
      "name": { "type": "text", "label": "Name" }
    } },
    "stock": { "label": "Stock", "fields": {
      "qty": { "type": "number", "label": "Quantity", "integer": true }
    } }
  } },
  "roles": {
    "member": { "tables": {
      "tasks": { "ops": ["read"], "filter": "record.owner == user.id",
                 "fields": { "hidden": ["note"] } }
    } },
    "reader": { "tables": {
      "tasks": { "ops": ["read"], "filter": "record.status == 'open'" },
      "stock": { "ops": ["read"] }
    } },
    "boss": { "tables": {
      "tasks": { "ops": ["read"],
                 "filter": "reportsTo(record.employee, user.id, 'people.id', 'people.manager')" },
      "people": { "ops": ["read"] }
    } }
  },
  "screens": { "tasks": { "title": "Tasks",
                          "body": [{ "id": "intro", "type": "text", "content": "Tasks" }] } }
})json";

// people: boss <- mid <- low, and out on their own.
// tasks: t1 (u1, done, low), t2 (u2, open, out), t3 (u1, open, mid), t4 (u3, done, boss).
constexpr const char* tables_sql = R"sql(
  CREATE TABLE "people" ("id" TEXT PRIMARY KEY, "name" TEXT,
    "manager" TEXT REFERENCES "people"("id"));
  CREATE TABLE "tasks" ("id" TEXT PRIMARY KEY, "title" TEXT, "owner" TEXT, "status" TEXT,
    "note" TEXT, "pay" REAL, "employee" TEXT REFERENCES "people"("id"));
  CREATE TABLE "projects" ("id" TEXT PRIMARY KEY, "name" TEXT);
  CREATE TABLE "extra" ("id" INTEGER PRIMARY KEY, "v" TEXT);
  CREATE TABLE "we""ird" ("id" TEXT PRIMARY KEY, "v" TEXT);
  CREATE TABLE "stock" ("id" INTEGER PRIMARY KEY, "qty" INTEGER);
  CREATE TABLE "bare" ("id" INTEGER PRIMARY KEY);
  INSERT INTO "people" VALUES ('boss', 'Bea', NULL), ('mid', 'Mo', 'boss'), ('low', 'Lu', 'mid'),
    ('out', 'Oz', NULL);
  INSERT INTO "tasks" VALUES ('t1', 'One', 'u1', 'done', 'n1', 10, 'low'),
    ('t2', 'Two', 'u2', 'open', 'n2', 20, 'out'), ('t3', 'Three', 'u1', 'open', 'n3', 30, 'mid'),
    ('t4', 'Four', 'u3', 'done', 'n4', 40, 'boss');
  INSERT INTO "projects" VALUES ('p1', 'Alpha');
  INSERT INTO "extra" VALUES (1, 'x');
  INSERT INTO "we""ird" VALUES ('w1', 'y');
  INSERT INTO "stock" VALUES (1, 5), (2, 7);
  INSERT INTO "bare" VALUES (1);
)sql";

// A policy of fixed answers, per table; a table without one is refused.
class Fixed : public Policy {
 public:
  explicit Fixed(std::map<std::string, Access, std::less<>> tables) : tables_(std::move(tables)) {}
  Outcome<Access> access(const model::Model&, const Caller&, std::string_view table,
                         model::Op) const override {
    auto it = tables_.find(table);
    if (it == tables_.end()) return err(Error::denied("no"));
    return it->second;
  }
  bool developer() const override { return false; }
  Result<std::optional<SqlFilter>, expr::ExprError> read_filter(const model::Model&, const Caller&,
                                                                std::string_view, std::string_view,
                                                                unsigned) const override {
    return std::optional<SqlFilter>();
  }

 private:
  std::map<std::string, Access, std::less<>> tables_;
};

struct Line {
  Caller caller;
  bool developer;
  Via via;
  AuditRead read;
};

class Lines : public Auditor {
 public:
  explicit Lines(std::optional<std::set<std::string>> tables = std::nullopt)
      : tables_(std::move(tables)) {}
  const std::optional<std::set<std::string>>& tables() const override { return tables_; }
  Outcome<void> record(const Caller& caller, bool developer, Via via,
                       const AuditRead& read) override {
    if (fail) return err(Error(Code::unavailable, "the read audit can't be written"));
    lines.push_back({caller, developer, via, read});
    return {};
  }
  std::vector<Line> lines;
  bool fail = false;

 private:
  std::optional<std::set<std::string>> tables_;
};

class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = model::parse(app_json);
    ASSERT_TRUE(m.ok());
    app = std::move(m).value();
    auto s = Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(s.ok()) << s.error();
    store = *s;
    run(tables_sql);
    ASSERT_TRUE(store->set_setting("secret.KEY", "hush").ok());
  }

  void run(const std::string& sql) {
    auto r = store->sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
      if (auto x = c.exec(sql); !x.ok()) return err(Error::from(x.error()));
      return store->refresh_schema(c);
    });
    ASSERT_TRUE(r.ok()) << r.error();
  }

  Outcome<records::Rows> as(const Policy& policy, const Caller& caller, std::string_view sql,
                            std::uint64_t cap = 200, std::chrono::nanoseconds limit = 5s) {
    return store->query(app, policy, caller, sql, cap, limit);
  }
  // As u1 with the roles member and reader, sensitive fields masked.
  Outcome<records::Rows> member(std::string_view sql, std::uint64_t cap = 200,
                                std::chrono::nanoseconds limit = 5s) {
    return as(masked, u1, sql, cap, limit);
  }
  json::Value rows_of(std::string_view sql) {
    auto r = member(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error();
    return r.ok() ? json::Value(r->rows) : json::Value();
  }

  velmo_test::TempDir dir;
  model::Model app;
  std::shared_ptr<Store> store;
  permissions::Masked masked{std::make_shared<permissions::RolePolicy>()};
  Caller u1{{"member", "reader"}, User{"u1"}, false, false};
};

TEST_F(Query, AnswersTheCallersRowsWithHiddenMaskedAndSensitiveFieldsNull) {
  // member reaches its own tasks without `note`, reader the open ones with
  // it: `note` shows on the open rows only; `pay` is sensitive.
  auto r = member("SELECT * FROM tasks ORDER BY id");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::Value(*r), json::Value::parse(R"({
    "columns": ["id", "title", "owner", "status", "note", "pay", "employee"],
    "rows": [
      {"id": "t1", "title": "One", "owner": "u1", "status": "done", "note": null, "pay": null,
       "employee": "low"},
      {"id": "t2", "title": "Two", "owner": "u2", "status": "open", "note": "n2", "pay": null,
       "employee": "out"},
      {"id": "t3", "title": "Three", "owner": "u1", "status": "open", "note": "n3", "pay": null,
       "employee": "mid"}],
    "truncated": false})"));
  // Tables the policy refuses, and tables the model doesn't know (one whose
  // name needs quoting), answer no rows, and no error.
  const std::pair<const char*, std::size_t> empty[] = {{"SELECT * FROM projects", 2},
                                                       {"SELECT * FROM people", 3},
                                                       {"SELECT * FROM extra", 2},
                                                       {"SELECT * FROM bare", 1},
                                                       {R"(SELECT * FROM "we""ird")", 2}};
  for (const auto& [sql, columns] : empty) {
    auto none = member(sql);
    ASSERT_TRUE(none.ok()) << sql << ": " << none.error();
    EXPECT_EQ(none->rows.size(), 0u) << sql;
    EXPECT_EQ(none->columns.size(), columns) << sql;
  }
}

TEST_F(Query, AReportingChainFilterReadsThroughItsOwnRenamedExpression) {
  permissions::RolePolicy roles;
  Caller boss{{"boss"}, User{"boss"}, false, false};
  auto r = as(roles, boss,
              "SELECT t.id, p.name FROM tasks t JOIN people p ON p.id = t.employee "
              "ORDER BY t.id");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::Value(r->rows), json::Value::parse(R"([{"id": "t1", "name": "Lu"},
                                                         {"id": "t3", "name": "Mo"}])"));
}

TEST_F(Query, APolicysOwnSqlIsKeptWithItsValuesWrittenIn) {
  // A filter with a common table expression of its own, values holding a
  // quote and a question mark, and masks on the id and on a field.
  Access tasks;
  tasks.filter =
      SqlFilter{R"(t."employee" IN (WITH chosen(x) AS (SELECT p."id" FROM main."people" AS p )"
                R"(WHERE p."name" IN (?, ?)) SELECT x FROM chosen) OR t."title" = ?)",
                {std::string("Lu"), std::string("it's ?"), std::string("Two")}};
  tasks.masking = {Masking{"id", SqlFilter{R"(t."status" = ?)", {std::string("open")}}},
                   Masking{"title", SqlFilter{R"(t."pay" > ?)", {15.5}}}};
  // A filter that is a bare false reaches no row, counted or not.
  Access none;
  none.filter = SqlFilter{"(0)", {}};
  Fixed policy({{"tasks", tasks}, {"stock", none}});
  auto r = as(policy, u1, "SELECT id, title, employee FROM tasks ORDER BY employee");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::Value(r->rows), json::Value::parse(R"([
    {"id": null, "title": null, "employee": "low"},
    {"id": "t2", "title": "Two", "employee": "out"}])"));
  auto counted = as(policy, u1, "SELECT count(*) AS n, count(id) AS i FROM stock");
  ASSERT_TRUE(counted.ok()) << counted.error();
  EXPECT_EQ(json::Value(counted->rows), json::Value::parse(R"([{"n": 0, "i": 0}])"));
}

TEST_F(Query, RefusesWhatIsNoReadThroughTheViews) {
  const std::string schema_name =
      "as a user, `tasks` is read as `tasks`, not through its schema's name";
  struct Case {
    const char* sql;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"SELECT * FROM main.tasks", Code::permission_denied, schema_name},
      {"SELECT id FROM tasks WHERE id IN (SELECT id FROM main.tasks)", Code::permission_denied,
       schema_name},
      {"SELECT * FROM _velmo_settings", Code::permission_denied, "_velmo_settings is Velmo's"},
      {"SELECT count(*) FROM main.tasks", Code::permission_denied,
       std::string(guard::no_count_star)},
      // A common table expression named like a view is reported under that
      // name: it must not pass for the view.
      {"WITH tasks AS (SELECT * FROM main._velmo_settings) SELECT * FROM tasks",
       Code::permission_denied, "_velmo_settings is Velmo's"},
      {"WITH tasks AS (SELECT * FROM main.tasks) SELECT * FROM tasks", Code::permission_denied,
       schema_name},
      {"WITH velmo_chain AS (SELECT * FROM main.tasks) SELECT * FROM velmo_chain",
       Code::permission_denied, schema_name},
      {"SELECT * FROM sqlite_master", Code::permission_denied,
       "as a user, `sqlite_master` is read as `sqlite_master`, not through its schema's name"},
      {"INSERT INTO tasks (id) VALUES ('t9')", Code::permission_denied,
       std::string(guard::only_select)},
      {"UPDATE tasks SET title = 'x'", Code::permission_denied, std::string(guard::only_select)},
      {"DELETE FROM tasks", Code::permission_denied, std::string(guard::only_select)},
      {"PRAGMA table_info(tasks)", Code::permission_denied, std::string(guard::only_select)},
      {"SELECT * FROM pragma_table_info('tasks')", Code::permission_denied,
       std::string(guard::only_select)},
      {"ATTACH 'other.db' AS other", Code::permission_denied, std::string(guard::only_select)},
      {"BEGIN", Code::permission_denied, std::string(guard::only_select)},
      {"CREATE TEMP VIEW v AS SELECT 1", Code::permission_denied, std::string(guard::only_select)},
      {"SELECT * FROM dbstat", Code::permission_denied, std::string(guard::only_select)},
      {"SELECT load_extension('libevil')", Code::permission_denied, "load_extension is refused"},
      {"SELECT fts3_tokenizer('simple')", Code::permission_denied,
       "fts3_tokenizer is refused: only SQLite's built-in functions run here"},
      {"SELECT 1; SELECT 2", Code::invalid_argument, "one statement only"},
      // The second statement is compiled, and its refusal is the answer.
      {"SELECT 1; DELETE FROM tasks", Code::permission_denied, std::string(guard::only_select)},
      {"SELECT 1; SELEC 2", Code::invalid_argument, "near \"SELEC\": syntax error"},
      {"SELECT ?", Code::invalid_argument,
       "Wrong number of parameters passed to query. Got 0, needed 1"},
      {"SELECT ?1, ?2 FROM tasks", Code::invalid_argument,
       "Wrong number of parameters passed to query. Got 0, needed 2"},
      {"SELEC 1", Code::invalid_argument, "near \"SELEC\": syntax error"},
      {"SELECT * FROM nowhere", Code::invalid_argument, "no such table: nowhere"},
      {"SELECT missing FROM tasks", Code::invalid_argument, "no such column: missing"},
      {"  -- nothing\n", Code::invalid_argument, "no statement in the SQL text"},
  };
  const std::string_view nul("SELECT 1;\0DELETE FROM tasks", 27);
  for (const auto& c : cases) {
    auto r = member(c.sql);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error(), Error(c.code, c.message)) << c.sql;
  }
  auto r = member(nul);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::invalid("the SQL text holds a NUL character"));
}

TEST_F(Query, ReadsSqlitesOwnFunctionsAndTableFunctions) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT count(id) AS n FROM tasks", R"([{"n": 3}])"},
      {"SELECT count(*) AS n FROM tasks", R"([{"n": 3}])"},
      // Statements that use no column of a table, or only its rowid.
      {"SELECT count(*) AS n FROM stock", R"([{"n": 2}])"},
      {"SELECT id FROM stock ORDER BY id", R"([{"id": 1}, {"id": 2}])"},
      {"SELECT count(*) AS n FROM stock s LEFT JOIN tasks t ON 0 GROUP BY s.id",
       R"([{"n": 1}, {"n": 1}])"},
      {"SELECT count(*) AS n FROM projects", R"([{"n": 0}])"},
      {"SELECT count(*) AS n, max(id) AS m FROM bare", R"([{"n": 0, "m": null}])"},
      {"SELECT x'00ff' AS b, 1e999 AS r, -1e999 AS m, 0.5 AS h, 1 AS a, 2 AS a",
       R"([{"b": "<2 bytes>", "r": null, "m": null, "h": 0.5, "a": 2}])"},
      {"SELECT CAST(x'61ff62' AS TEXT) AS t, NULL AS n", R"([{"t": "a\ufffdb", "n": null}])"},
      {"SELECT value FROM json_each('[1, \"b\"]')", R"([{"value": 1}, {"value": "b"}])"},
      {"SELECT count(*) AS n FROM json_tree('{\"a\": [1]}')", R"([{"n": 3}])"},
      {"SELECT 1 AS one; -- and a comment\n", R"([{"one": 1}])"},
      {"SELECT 1 AS one;  /* a block */  ", R"([{"one": 1}])"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
       "SELECT n FROM r",
       R"([{"n": 1}, {"n": 2}, {"n": 3}])"},
      {"WITH open AS (SELECT id FROM tasks WHERE status = 'open') SELECT id FROM open ORDER BY id",
       R"([{"id": "t2"}, {"id": "t3"}])"},
      {"SELECT id, row_number() OVER (ORDER BY id DESC) AS n FROM tasks ORDER BY id LIMIT 1",
       R"([{"id": "t1", "n": 3}])"},
      {"SELECT upper(title) AS u, length(title) AS l, group_concat(id, '+') AS g, "
       "date('2024-01-31', '+1 day') AS d, json_extract('{\"a\": 5}', '$.a') AS j, "
       "'{\"a\": 6}' ->> '$.a' AS k, sqrt(16.0) AS s, coalesce(NULL, 7) AS c, "
       "printf('%03d', 7) AS p FROM tasks WHERE id = 't1'",
       R"([{"u": "ONE", "l": 3, "g": "t1", "d": "2024-02-01", "j": 5, "k": 6, "s": 4.0,
           "c": 7, "p": "007"}])"},
      {"SELECT name FROM temp.sqlite_master WHERE name = 'tasks'", R"([{"name": "tasks"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of(c.sql), json::Value::parse(c.rows)) << c.sql;
  }
  auto dup = member("SELECT 1 AS a, 2 AS a");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->columns, (std::vector<std::string>{"a", "a"}));
}

TEST_F(Query, TheFunctionsRefusedAreThoseOutsideSqlitesOwn) {
  // Every function this SQLite build registers, split by the guard.
  auto c = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(c.ok());
  auto s = c->prepare("SELECT DISTINCT name FROM pragma_function_list ORDER BY name");
  ASSERT_TRUE(s.ok());
  std::set<std::string> refused;
  std::size_t seen = 0;
  while (*s->step()) {
    ++seen;
    std::string name = *s->text(0);
    if (!guard::known_function(name)) refused.insert(name);
  }
  EXPECT_GT(seen, 100u);
  EXPECT_EQ(refused, (std::set<std::string>{"bm25", "fts3_tokenizer", "fts5", "fts5_source_id",
                                            "highlight", "load_extension", "match", "matchinfo",
                                            "offsets", "optimize", "rtreecheck", "rtreedepth",
                                            "rtreenode", "snippet", "sqlite_log", "subtype"}));
  EXPECT_TRUE(guard::known_function("JSON_EXTRACT"));
}

TEST_F(Query, AnAppTableNamedLikeATableFunctionIsReadThroughItsView) {
  run(R"(CREATE TABLE "json_each" ("id" TEXT PRIMARY KEY, "v" TEXT);
         INSERT INTO "json_each" VALUES ('j1', 'x');)");
  auto r = member("SELECT * FROM main.json_each");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "as a user, `json_each` is read as `json_each`, not through its schema's name");
  auto through = member("SELECT * FROM json_each");
  ASSERT_TRUE(through.ok()) << through.error();
  EXPECT_TRUE(through->rows.empty());
  // The other table function is still there.
  EXPECT_EQ(rows_of("SELECT value FROM json_tree('[4]') WHERE type = 'integer'"),
            json::Value::parse(R"([{"value": 4}])"));
}

TEST_F(Query, TheCapBoundsTheRows) {
  const std::string upto =
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r "
      "WHERE n < {}) SELECT n FROM r";
  auto with = [&](int n) {
    std::string sql = upto;
    sql.replace(sql.find("{}"), 2, std::to_string(n));
    return sql;
  };
  auto exact = member(with(200), 200);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->rows.size(), 200u);
  EXPECT_FALSE(exact->truncated);
  auto over = member(with(201), 200);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->rows.size(), 200u);
  EXPECT_EQ(over->rows.back(), json::Value::parse(R"({"n": 200})"));
  EXPECT_TRUE(over->truncated);
  auto none = member(with(1), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->truncated);
}

TEST_F(Query, AStatementPastTheTimeLimitIsStopped) {
  auto r = member(
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
      "SELECT max(n) FROM r",
      200, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(Code::unavailable, "the query ran longer than 1s, and was stopped"));
}

TEST_F(Query, RecordsEachAppTableReadInTheAuditThatCoversIt) {
  auto all = std::make_shared<Lines>();
  store->install_audit(all);
  permissions::RolePolicy roles;
  Caller boss{{"boss"}, User{"boss"}, false, false};
  // The chain's filter reads people for tasks; json_each is no app table.
  const std::string sql = "SELECT t.id FROM tasks t, json_each('[1]')";
  auto r = as(roles, boss, sql);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(all->lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Line& l = all->lines[i];
    EXPECT_EQ(l.caller, boss);
    EXPECT_FALSE(l.developer);
    EXPECT_EQ(l.via, Via::agent);
    AuditRead want{"query", i == 0 ? "people" : "tasks", {}, std::nullopt, sql, 2};
    EXPECT_EQ(l.read, want);
  }

  // Only the covered tables; refused and failed statements record nothing.
  auto some = std::make_shared<Lines>(std::set<std::string>{"tasks"});
  store->install_audit(some);
  ASSERT_TRUE(member("SELECT id FROM tasks").ok());
  ASSERT_FALSE(member("SELECT * FROM main.tasks").ok());
  ASSERT_FALSE(member("SELECT id FROM tasks; SELECT 2").ok());
  ASSERT_TRUE(member("SELECT 1").ok());
  ASSERT_EQ(some->lines.size(), 1u);
  EXPECT_EQ(some->lines[0].read.rows, 3u);

  // A line that can't be written fails the query.
  some->fail = true;
  auto failed = member("SELECT id FROM tasks");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error(Code::unavailable, "the read audit can't be written"));
}

TEST_F(Query, LeavesNothingBehind) {
  auto names = [&] {
    auto r = member("SELECT name FROM temp.sqlite_master WHERE type = 'view' ORDER BY name");
    EXPECT_TRUE(r.ok()) << r.error();
    std::set<std::string> out;
    if (r.ok()) {
      for (const auto& row : r->rows) out.insert(row["name"].get<std::string>());
    }
    return out;
  };
  ASSERT_FALSE(member("SELECT * FROM main.tasks").ok());
  ASSERT_FALSE(member("SELECT * FROM nowhere").ok());
  const std::set<std::string> first = names(), second = names();
  // Two views a table, the inner ones under names of this query only.
  ASSERT_EQ(first.size(), 14u);
  std::vector<std::string> both;
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                        std::back_inserter(both));
  EXPECT_EQ(both, (std::vector<std::string>{"bare", "extra", "people", "projects", "stock", "tasks",
                                            "we\"ird"}));

  // The store's own connections never see a view or the guard.
  for (int i = 0; i < 3; ++i) {
    auto r = store->sqlite().read([](sqlite::Connection& c) -> Outcome<std::int64_t> {
      auto s = c.prepare(
          "SELECT (SELECT count(*) FROM sqlite_temp_master) + (SELECT count(*) FROM "
          "sqlite_master WHERE type = 'view') + (SELECT count(*) FROM _velmo_settings "
          "WHERE key = 'secret.KEY')");
      if (!s.ok()) return err(Error::from(s.error()));
      if (auto row = s->step(); !row.ok() || !*row) return err(Error::internal("no row"));
      return *s->integer(0);
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 1);  // the one setting
  }
}

TEST(QueryQuote, DoublesInnerQuotes) {
  EXPECT_EQ(query::quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(query::quote(""), "\"\"");
}

}  // namespace
}  // namespace velmo_core::store
