// The read-only query on a real app file: the caller's rows and fields
// through its views, the guard's refusals (the shadowing common table
// expression and the functions outside SQLite's own among them), the
// failure words, the row cap, the time limit, the read audit, and that
// nothing of a query stays behind.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "temp.hpp"
#include "velmo_core/loader/loader.hpp"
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
    } },
    "lead": { "tables": {
      "tasks": { "ops": ["read"], "filter": "record.employee.manager == user.id" },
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
    auto m = loader::parse(app_json);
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

TEST_F(Query, TheStatementsTermsNeverSeeARowItsViewsKeepBack) {
  // However SQLite plans the statement (an index on the condition's column,
  // a row filter that follows a relation and so is tested last), the
  // caller's expressions only ever see the rows their views give: one that
  // fails, or fails for some values only, tells nothing of the others.
  run(R"(CREATE INDEX "tasks_title" ON "tasks" ("title");)");
  const Caller owner{{"member"}, User{"u1"}, false, false};  // t1 and t3
  const Caller lead{{"lead"}, User{"mid"}, false, false};    // t1, whose employee reports to mid
  struct Case {
    const Caller* caller;
    const char* sql;
    const char* rows;   // the answer, or
    const char* error;  // its failure
  };
  const Case cases[] = {
      // A JSON path error quotes the value it was given: the next id past t1
      // the caller sees is t3, not the hidden t2.
      {&owner, "SELECT id FROM tasks WHERE id > 't1' AND json_extract('{}', id) IS NULL", nullptr,
       "JSON path error near 't3'"},
      // An overflow on a right guess about a hidden row is a yes or no:
      // the guess is never tested there.
      {&owner,
       "SELECT count(id) AS n FROM tasks WHERE id > '' AND "
       "CASE WHEN id = 't4' THEN abs(-9223372036854775807 - 1) ELSE 0 END",
       R"([{"n": 0}])", nullptr},
      {&owner,
       "SELECT count(id) AS n FROM tasks WHERE id > '' AND "
       "CASE WHEN id = 't3' THEN abs(-9223372036854775807 - 1) ELSE 0 END",
       nullptr, "integer overflow"},
      // The index on title would give "Four" (t4) first.
      {&owner, "SELECT id FROM tasks WHERE title > '' AND json_extract('{}', title) IS NULL",
       nullptr, "JSON path error near 'One'"},
      // The relation's subquery would be tested after the caller's term.
      {&lead,
       "SELECT id FROM tasks WHERE "
       "json_extract('{}', CASE WHEN id = 't1' THEN NULL ELSE title END) IS NULL",
       R"([{"id": "t1"}])", nullptr},
      {&lead,
       "SELECT t.id FROM tasks t JOIN people p ON p.id = t.employee WHERE "
       "json_extract('{}', CASE WHEN t.id = 't1' THEN NULL ELSE t.title END) IS NULL",
       R"([{"id": "t1"}])", nullptr},
      // A hidden field is NULL to every expression.
      {&owner, "SELECT id FROM tasks WHERE id > '' AND json_extract('{}', note) IS NULL",
       R"([{"id": "t1"}, {"id": "t3"}])", nullptr},
  };
  for (const auto& c : cases) {
    auto r = as(masked, *c.caller, c.sql);
    if (c.rows) {
      ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error();
      EXPECT_EQ(json::Value(r->rows), json::Value::parse(c.rows)) << c.sql;
    } else {
      ASSERT_FALSE(r.ok()) << c.sql << ": " << json::Value(*r).dump();
      EXPECT_EQ(r.error(), Error::invalid(c.error)) << c.sql;
    }
  }
}

TEST_F(Query, RefusesWhatIsNoReadThroughTheViews) {
  const std::string schema_name =
      "as a user, `tasks` is read as `tasks`, not through its schema's name";
  const std::string temp_schema =
      "as a user, `sqlite_temp_master` is read as `sqlite_temp_master`, not through its "
      "schema's name";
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
      // The temporary schema's own table holds the views' SQL, the values of
      // the caller's filters in it; EXPLAIN shows the same of their code.
      {"SELECT sql FROM temp.sqlite_master", Code::permission_denied, temp_schema},
      {"SELECT sql FROM temp.sqlite_schema", Code::permission_denied, temp_schema},
      {"SELECT sql FROM sqlite_temp_master", Code::permission_denied, temp_schema},
      {"SELECT sql FROM sqlite_temp_schema", Code::permission_denied, temp_schema},
      {"SELECT id FROM tasks WHERE id IN (SELECT name FROM sqlite_temp_schema)",
       Code::permission_denied, temp_schema},
      {"EXPLAIN SELECT * FROM tasks", Code::permission_denied, "only a SELECT is run here"},
      {"EXPLAIN QUERY PLAN SELECT id FROM tasks", Code::permission_denied,
       "only a SELECT is run here"},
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

TEST_F(Query, BoundsEachValueAndTheAnswersBytes) {
  // SQLite refuses to make a value past 16 MiB: it stops building it there
  // (printf then gives NULL), and one read from the file is refused too.
  EXPECT_EQ(rows_of("SELECT printf('%.*c', 100000000, 'x') AS x"),
            json::Value::parse(R"([{"x": null}])"));
  const std::string too_big =
      "a value of the query is over 16,777,216 bytes, the most a query makes or reads: leave it "
      "out";
  for (const char* sql :
       {"SELECT length(zeroblob(16777217)) AS n",
        "SELECT length(group_concat(printf('%.*c', 1000000, 'x'))) AS n "
        "FROM json_each(json_array(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17))"}) {
    auto r = member(sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(r.error(), Error::invalid(too_big)) << sql;
  }
  EXPECT_EQ(rows_of("SELECT length(randomblob(16777216)) AS n"),
            json::Value::parse(R"([{"n": 16777216}])"));
  run("INSERT INTO \"extra\" VALUES (2, printf('%.*c', 16777217, 'y'))");
  auto stored = store->query(u1, "SELECT v FROM extra WHERE id = 2", 200, 5s);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), Error::invalid(too_big));

  // The answer holds at most 16 MiB of values: the row that would pass
  // that is left out, and the answer is marked truncated, as past the cap.
  const std::string rows =
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < {}) "
      "SELECT n, printf('%.*c', 4000000, 'x') AS x FROM r";
  auto upto = [&](int n) {
    std::string sql = rows;
    sql.replace(sql.find("{}"), 2, std::to_string(n));
    return sql;
  };
  auto whole = member(upto(4));
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->rows.size(), 4u);
  EXPECT_FALSE(whole->truncated);
  auto cut = member(upto(10));
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->rows.size(), 4u);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->rows.back()["n"], 4);
  EXPECT_EQ(cut->rows.back()["x"].get_ref<const std::string&>().size(), 4000000u);
  // Past the bound from its first row, an answer has no row.
  auto none = member("SELECT printf('%.*c', 9000000, 'x') AS a, printf('%.*c', 9000000, 'y') AS b");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->truncated);
}

TEST_F(Query, TheDeveloperReadsEveryTableButTheSettings) {
  // An app view over the settings, as a migration could make.
  run(R"(CREATE VIEW "settings_copy" AS SELECT * FROM "_velmo_settings";)");
  auto all = std::make_shared<Lines>();
  store->install_audit(all);
  const Caller dev{{}, User{"dev"}, false, false};
  auto developer = [&](std::string_view sql) { return store->query(dev, sql, 200, 5s); };

  // No views: every row and field as stored, under any name of the table.
  auto r = developer("SELECT id, owner, note, pay FROM main.tasks ORDER BY id");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::Value(r->rows), json::Value::parse(R"([
    {"id": "t1", "owner": "u1", "note": "n1", "pay": 10.0},
    {"id": "t2", "owner": "u2", "note": "n2", "pay": 20.0},
    {"id": "t3", "owner": "u1", "note": "n3", "pay": 30.0},
    {"id": "t4", "owner": "u3", "note": "n4", "pay": 40.0}])"));
  ASSERT_EQ(all->lines.size(), 1u);
  EXPECT_TRUE(all->lines[0].developer);
  EXPECT_EQ(all->lines[0].caller, dev);
  EXPECT_EQ(all->lines[0].read.table, "tasks");
  EXPECT_EQ(all->lines[0].read.rows, 4u);

  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case allowed[] = {
      {"SELECT count(*) AS n FROM tasks", R"([{"n": 4}])"},
      {"SELECT count(*) AS n FROM temp.sqlite_master", R"([{"n": 0}])"},
      {"SELECT name FROM sqlite_master WHERE name = '_velmo_settings'",
       R"([{"name": "_velmo_settings"}])"},
      {"SELECT count(*) AS n FROM _velmo_people", R"([{"n": 0}])"},
      {"SELECT count(*) AS n FROM main._velmo_definition WHERE 0", R"([{"n": 0}])"},
      {"SELECT value FROM json_each('[1]')", R"([{"value": 1}])"},
  };
  for (const auto& c : allowed) {
    auto a = developer(c.sql);
    ASSERT_TRUE(a.ok()) << c.sql << ": " << a.error();
    EXPECT_EQ(json::Value(a->rows), json::Value::parse(c.rows)) << c.sql;
  }
  const std::size_t audited = all->lines.size();
  const std::pair<const char*, std::string_view> refused[] = {
      {"SELECT * FROM _velmo_settings", guard::no_settings},
      {"SELECT count(*) FROM main._velmo_settings", guard::no_settings},
      {"SELECT id FROM tasks WHERE id IN (SELECT value FROM _velmo_settings)", guard::no_settings},
      {"WITH s AS (SELECT key FROM _velmo_settings) SELECT * FROM s", guard::no_settings},
      {"SELECT * FROM settings_copy", guard::no_settings},
      {"DELETE FROM tasks", guard::only_select},
      {"PRAGMA table_info(tasks)", guard::only_select},
      {"SELECT load_extension('libevil')", guard::no_extension},
  };
  for (const auto& [sql, message] : refused) {
    auto d = developer(sql);
    ASSERT_FALSE(d.ok()) << sql;
    EXPECT_EQ(d.error(), Error::denied(std::string(message))) << sql;
  }
  // Refused statements are not audited.
  EXPECT_EQ(all->lines.size(), audited);
  // The developer's plan is theirs to see.
  EXPECT_TRUE(developer("EXPLAIN QUERY PLAN SELECT id FROM tasks WHERE id = 't1'").ok());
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
  ASSERT_FALSE(member("SELECT * FROM main.tasks").ok());
  ASSERT_FALSE(member("SELECT * FROM nowhere").ok());
  ASSERT_TRUE(member("SELECT id FROM tasks").ok());
  // A query's views are its own: the developer's query after them has none.
  auto views = store->query(u1, "SELECT count(*) AS n FROM temp.sqlite_master", 200, 5s);
  ASSERT_TRUE(views.ok()) << views.error();
  EXPECT_EQ(json::Value(views->rows), json::Value::parse(R"([{"n": 0}])"));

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
