// The runner and its authorizer on a real app file: each refusal, the lines
// of failures, transactions per migration, and the faults it guards against
// (TEMP objects outliving a migration, cascades during table rebuilds,
// protected fields escaping through triggers, views, renames and generated
// columns, system names reached in other letter cases or by rename).

#include "velmo_core/store/migrations/runner.hpp"

#include <gtest/gtest.h>

#include "../temp.hpp"
#include "velmo_core/store/sqlite/connect.hpp"

namespace velmo_core::store::migrations {
namespace {

using store::sqlite::Connection;

// Each test gets its own app file with a few system tables, the table `app` and the runner's table
// of applied migrations. Tests pass SQL to run or error_of, then look at the same connection to
// see what stayed.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = store::sqlite::connect(dir_.file("app.velmodb"), false);
    ASSERT_TRUE(c.ok()) << c.error().message;
    c_ = std::move(c).value();
    // A few system tables as the app file has them, and one app table.
    ASSERT_TRUE(c_.exec("CREATE TABLE _velmo_settings (key TEXT PRIMARY KEY, value TEXT);"
                        "INSERT INTO _velmo_settings VALUES ('owner', 'u1');"
                        "CREATE TABLE _velmo_logins (email TEXT);"
                        "CREATE INDEX _velmo_logins_email ON _velmo_logins (email);"
                        "CREATE TABLE app (id INTEGER PRIMARY KEY, a TEXT);")
                    .ok());
    // This makes _velmo_migrations, which recorded() counts and read_applied reads.
    ASSERT_TRUE(c_.exec(std::string(create_table)).ok());
  }

  // Builds a Migration from each pair of file name and SQL and applies them in the order given.
  // With no fields passed, nothing is protected.
  Result<void, Error> run(const std::vector<std::pair<std::string, std::string>>& files,
                          const Fields& fields = {}) {
    std::vector<Migration> list;
    // The result of create is dereferenced at once, so a test must give a name that create
    // accepts, such as 0001_x.sql.
    for (const auto& [name, sql] : files) list.push_back(*Migration::create(name, sql));
    return apply(c_, list, fields, record);
  }
  // Runs one migration and folds the outcome into a string: "applied", or the error's text. The
  // file name is fixed, so expected errors begin with migrations/0001_x.sql.
  std::string error_of(const std::string& sql, const Fields& fields = {}) {
    auto r = run({{"0001_x.sql", sql}}, fields);
    return r.ok() ? "applied" : r.error().text();
  }
  // Returns the first column of the first row as an integer. A query that can't be prepared gives
  // -1, which no count equals, so the caller's comparison fails too.
  std::int64_t count(const std::string& sql) {
    auto s = c_.prepare(sql);
    EXPECT_TRUE(s.ok()) << sql << ": " << s.error().message;
    if (!s.ok()) return -1;
    auto row = s->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return *s->integer(0);
  }
  std::int64_t recorded() { return count("SELECT count(*) FROM _velmo_migrations"); }
  // Looks in main only, so a TEMP object of that name doesn't count. The name goes into the SQL as
  // it is and must hold no quote.
  bool has(const std::string& name) {
    return count("SELECT count(*) FROM main.sqlite_schema WHERE name = '" + name + "'") > 0;
  }

  velmo_test::TempDir dir_;
  Connection c_;
};

// These endings follow the name of the refused table. `change` is for writes and schema changes,
// `reads` for queries.
const std::string change = " is Velmo's: a migration can't change it";
const std::string reads = " is Velmo's: a migration can't read it";
const std::string transactions =
    "a migration must not control transactions (BEGIN, COMMIT, ROLLBACK, SAVEPOINT): it runs in "
    "one";
const std::string attach =
    "ATTACH and DETACH are refused: a migration changes its own app's database";

TEST_F(Runner, EachRefusalOfTheAuthorizerNamesItsStatementsLine) {
  struct Case {
    const char* statement;
    std::string message;
  } cases[] = {
      {"CREATE TABLE _velmo_x (a);", "_velmo_x" + change},
      {"CREATE TABLE _VELMO_x (a);", "_VELMO_x" + change},
      {"CREATE TABLE \"_Velmo_Settings2\" (a);", "_Velmo_Settings2" + change},
      {"CREATE TEMP TABLE _velmo_settings (key, value);", "_velmo_settings" + change},
      {"CREATE TEMP VIEW _velmo_v AS SELECT 1;", "_velmo_v" + change},
      {"CREATE VIEW _velmo_v AS SELECT 1;", "_velmo_v" + change},
      {"CREATE VIRTUAL TABLE _velmo_f USING fts5(x);", "_velmo_f" + change},
      {"INSERT INTO _velmo_settings VALUES ('a', 'b');", "_velmo_settings" + change},
      {"INSERT INTO _VELMO_SETTINGS VALUES ('a', 'b');", "_velmo_settings" + change},
      {"UPDATE _velmo_settings SET value = 'x';", "_velmo_settings" + change},
      {"DELETE FROM _velmo_settings;", "_velmo_settings" + change},
      {"DROP TABLE _velmo_settings;", "_velmo_settings" + change},
      {"CREATE INDEX i ON _velmo_settings (value);", "_velmo_settings" + change},
      {"DROP INDEX _velmo_logins_email;", "_velmo_logins" + change},
      {"CREATE TRIGGER t AFTER INSERT ON _velmo_settings BEGIN SELECT 1; END;",
       "_velmo_settings" + change},
      {"ALTER TABLE _velmo_settings ADD COLUMN x TEXT;", "_velmo_settings" + change},
      {"ALTER TABLE app RENAME TO _velmo_app;", "_velmo_app" + change},
      {"ALTER TABLE app RENAME TO _VeLmO_app;", "_VeLmO_app" + change},
      {"INSERT INTO app (a) SELECT value FROM (SELECT value FROM _velmo_settings);",
       "_velmo_settings" + reads},
      {"INSERT INTO app (a) SELECT count(*) FROM _velmo_settings;", "_velmo_settings" + reads},
      {"PRAGMA foreign_keys = OFF;", "PRAGMA foreign_keys is refused in a migration"},
      {"PRAGMA user_version = 8;", "PRAGMA user_version is refused in a migration"},
      {"PRAGMA TABLE_INFO(app);", "PRAGMA TABLE_INFO is refused in a migration"},
      {"PRAGMA writable_schema = ON;", "PRAGMA writable_schema is refused in a migration"},
      {"BEGIN;", transactions},
      {"COMMIT;", transactions},
      {"ROLLBACK;", transactions},
      {"SAVEPOINT s;", transactions},
      {"RELEASE s;", transactions},
      {"ATTACH 'other.db' AS other;", attach},
      {"ATTACH 'oth' || 'er.db' AS other;", attach},
      {"DETACH other;", attach},
      {"CREATE VIRTUAL TABLE r USING rtree(id, x0, x1);",
       "virtual tables of module rtree are refused: fts5 only"},
      {"CREATE VIRTUAL TABLE r USING FTS5(x);",
       "virtual tables of module FTS5 are refused: fts5 only"},
  };
  // The cases share one connection, so each must leave nothing behind: a table `made` that
  // survived would make the next case fail at its first statement.
  for (const auto& c : cases) {
    // The refused statement starts on line 4, after a statement that ran.
    std::string sql = std::string("-- setup\nCREATE TABLE made (a);\n\n  ") + c.statement + "\n";
    EXPECT_EQ(error_of(sql), "migrations/0001_x.sql, line 4: " + c.message) << c.statement;
    EXPECT_FALSE(has("made")) << c.statement;  // the migration was rolled back whole
    EXPECT_EQ(recorded(), 0);
    // Autocommit is on only when no transaction is open, so this shows that the runner closed its
    // own after the refusal, also where the statement was a BEGIN or COMMIT.
    EXPECT_TRUE(c_.autocommit());
  }
  // The refused renames, the DROP TABLE and the DELETE had no effect: the table and the one
  // settings row are still there.
  EXPECT_TRUE(has("app"));
  EXPECT_EQ(count("SELECT count(*) FROM _velmo_settings"), 1);
}

TEST_F(Runner, WhatTheAuthorizerAllows) {
  // TEMP tables, fts5 and table_info read as a table are allowed, and a SELECT is fine as long as
  // it gives no row, hence WHERE 0. The second file holds no statement at all, only comments and a
  // semicolon.
  auto r = run({{"0001_a.sql",
                 "CREATE VIRTUAL TABLE docs USING fts5(body);\n"
                 "INSERT INTO docs (body) VALUES ('hello');\n"
                 "CREATE TEMP TABLE scratch (a);\n"
                 "INSERT INTO scratch VALUES (1);\n"
                 "INSERT INTO app (a) SELECT name FROM pragma_table_info('app');\n"
                 "CREATE TABLE copy AS SELECT * FROM app;\n"
                 "CREATE INDEX app_a ON app (a);\n"
                 "SELECT 1 WHERE 0;\n"},
                {"0002_comments.sql", "-- nothing but words\n/* and more */\n;\n"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(count("SELECT count(*) FROM app"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM docs WHERE docs MATCH 'hello'"), 1);
  // The file without statements is recorded like the other.
  EXPECT_EQ(recorded(), 2);
  // The pattern asks for a four-digit year, a dash and a final Z.
  EXPECT_EQ(count("SELECT count(*) FROM _velmo_migrations WHERE number = 2 AND name = "
                  "'0002_comments.sql' AND applied_at GLOB '[0-9][0-9][0-9][0-9]-*Z'"),
            1);
  // An empty list executes nothing.
  EXPECT_TRUE(run({}).ok());
  // Rows, even from a PRAGMA the authorizer allows, fail the migration.
  const std::string rows =
      "the statement returns rows: a migration's statements change the database, they don't "
      "read it";
  EXPECT_EQ(error_of("\nPRAGMA table_info(app);"), "migrations/0001_x.sql, line 2: " + rows);
  EXPECT_EQ(error_of("SELECT 1;"), "migrations/0001_x.sql, line 1: " + rows);
}

TEST_F(Runner, FailureLinesFollowTheTokenOrTheStatement) {
  std::string lines9 = "CREATE TABLE t (a NOT NULL);\n" + std::string(8, '\n');
  // A syntax error is reported at its token's line (12), not the
  // statement's (10).
  EXPECT_EQ(error_of(lines9 + "INSERT INTO t\n  VALUES\n  (1 +);\n"),
            "migrations/0001_x.sql, line 12: near \")\": syntax error");
  // A constraint failure at run time is reported at the statement's first
  // line, comments and blank lines before it skipped.
  EXPECT_EQ(error_of(lines9.substr(0, lines9.size() - 2) + "-- note\n/* a\n */ INSERT INTO t\n"
                                                           "VALUES\n(NULL);\n"),
            "migrations/0001_x.sql, line 10: NOT NULL constraint failed: t.a");
  // Both migrations created t before they failed, so each was undone whole. That is also why the
  // second could create it again.
  EXPECT_FALSE(has("t"));
  // A refusal names the line where its statement begins.
  EXPECT_EQ(error_of("CREATE TABLE v (a);\n\nINSERT INTO app (a)\n  SELECT value\n  FROM "
                     "_velmo_settings;"),
            "migrations/0001_x.sql, line 3: _velmo_settings is Velmo's: a migration can't read it");
  // The second statement's failure leaves nothing of the first.
  EXPECT_EQ(error_of("CREATE TABLE u (a);\nINSERT INTO nowhere VALUES (1);"),
            "migrations/0001_x.sql, line 2: no such table: nowhere");
  EXPECT_FALSE(has("u"));
  EXPECT_EQ(recorded(), 0);
}

// Each migration has its own transaction, and the run stops at the first failure: the first stays
// applied, the second is undone and the third is not started.
TEST_F(Runner, ASecondOfThreeFailingKeepsTheFirstOnly) {
  auto r = run({{"0001_a.sql", "CREATE TABLE one (a);"},
                {"0002_b.sql", "CREATE TABLE two (a);\nINSERT INTO two VALUES (1, 2);"},
                {"0003_c.sql", "CREATE TABLE three (a);"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "migrations/0002_b.sql, line 2: table two has 1 columns but 2 values were supplied");
  EXPECT_TRUE(has("one"));
  EXPECT_FALSE(has("two"));
  EXPECT_FALSE(has("three"));
  auto applied = read_applied(c_);
  ASSERT_TRUE(applied.ok());
  // Asserted, not just expected, because the next lines index the first entry.
  ASSERT_EQ(applied->size(), 1u);
  EXPECT_EQ((*applied)[0].name, "0001_a.sql");
  // The stored checksum equals one computed anew from the same name and SQL, so it can be used to
  // compare a file with what was applied.
  EXPECT_EQ((*applied)[0].checksum,
            Migration::create("0001_a.sql", "CREATE TABLE one (a);")->checksum);
}

TEST_F(Runner, ReadAppliedWithoutTheTable) {
  // A file without the runner's table reads as one with no migrations applied, not as an error.
  ASSERT_TRUE(c_.exec("DROP TABLE _velmo_migrations").ok());
  auto applied = read_applied(c_);
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_TRUE(applied->empty());
}

TEST_F(Runner, TempObjectsDoNotOutliveTheirMigration) {
  // SQLite looks up an unqualified name among TEMP tables first, so inside the second migration
  // `orders` means the TEMP table and the row (1, 10) goes there. The trigger would empty `app`
  // after each insert if it lived on.
  auto made = run({{"0001_a.sql", "CREATE TABLE orders (id INTEGER PRIMARY KEY, total);"},
                   {"0002_b.sql",
                    "CREATE TEMP TABLE orders (id INTEGER PRIMARY KEY, total);\n"
                    "INSERT INTO orders VALUES (1, 10);\n"
                    "CREATE TEMP TRIGGER stamp AFTER INSERT ON main.app BEGIN\n"
                    "  DELETE FROM app;\n"
                    "END;\n"
                    "CREATE TEMP VIEW v AS SELECT 1;\n"}});
  ASSERT_TRUE(made.ok()) << made.error();
  // What a migration made in temp must be gone even when it succeeded, since the connection stays
  // open and keeps TEMP objects until it closes.
  EXPECT_EQ(count("SELECT count(*) FROM temp.sqlite_schema"), 0);
  // Later writes on the same connection reach the real tables and stay.
  ASSERT_TRUE(
      c_.exec("INSERT INTO orders VALUES (2, 20); INSERT INTO app (a) VALUES ('kept')").ok());
  // TEMP objects belong to one connection, so a second one sees only what reached the file.
  auto other = store::sqlite::connect(dir_.file("app.velmodb"), true);
  ASSERT_TRUE(other.ok());
  auto s = other->prepare("SELECT (SELECT count(*) FROM orders), (SELECT count(*) FROM app)");
  ASSERT_TRUE(s.ok() && *s->step());
  // One row, (2, 20): the insert after the run went to the real table. Had the TEMP table
  // survived, this would be 0.
  EXPECT_EQ(*s->integer(0), 1);
  // The row 'kept' is still there, so the trigger no longer fires.
  EXPECT_EQ(*s->integer(1), 1);
  // A failing migration leaves no TEMP object either.
  EXPECT_NE(error_of("CREATE TEMP TABLE app (x);\nINSERT INTO nowhere VALUES (1);"), "applied");
  // Here the TEMP table hid `app` itself, and it went when the migration failed.
  EXPECT_EQ(count("SELECT count(*) FROM temp.sqlite_schema"), 0);
}

TEST_F(Runner, RebuildingAParentKeepsItsCascadingChildren) {
  ASSERT_TRUE(run({{"0001_a.sql",
                    "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT);\n"
                    "CREATE TABLE child (id INTEGER PRIMARY KEY,\n"
                    "  parent INTEGER REFERENCES parent (id) ON DELETE CASCADE);\n"
                    "INSERT INTO parent VALUES (1, 'a'), (2, 'b');\n"
                    "INSERT INTO child VALUES (10, 1), (11, 2);\n"},
                   {"0002_rebuild.sql",
                    "CREATE TABLE parent_new (id INTEGER PRIMARY KEY, name TEXT NOT NULL);\n"
                    "INSERT INTO parent_new SELECT id, name FROM parent;\n"
                    "DROP TABLE parent;\n"
                    "ALTER TABLE parent_new RENAME TO parent;\n"}})
                  .ok());
  // Both children, 10 and 11, outlived the drop of their parent table.
  EXPECT_EQ(count("SELECT count(*) FROM child"), 2);
  // The renamed table has the same ids, so the children's links still find their records.
  EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);  // restored after the run
  // Foreign keys still hold for writes after it.
  EXPECT_FALSE(c_.exec("INSERT INTO child VALUES (12, 99)").ok());

  // A migration that leaves records linking to missing ones is undone.
  auto r = run({{"0003_orphans.sql", "DELETE FROM parent WHERE id = 1;\n"}});
  ASSERT_FALSE(r.ok());
  // The message names no line, because the broken link is found by a check on the whole database
  // and not by one statement.
  EXPECT_EQ(r.error().text(),
            "migrations/0003_orphans.sql: 1 record(s) link to records that don't exist");
  EXPECT_EQ(count("SELECT count(*) FROM parent"), 2);
  EXPECT_EQ(recorded(), 2);
  // Enforcement must come back after a failed run as well, or later writes on this connection
  // would go unchecked.
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
}

TEST_F(Runner, ProtectedFieldsStayProtected) {
  ASSERT_TRUE(c_.exec("CREATE TABLE contacts (id INTEGER PRIMARY KEY, name TEXT, ssn TEXT, "
                      "note TEXT); INSERT INTO contacts VALUES (1, 'Ann', '123', '')")
                  .ok());
  // A pair of table and field. With at least one such pair the stricter rules for an agent's
  // migration apply.
  const Fields ssn = {{"contacts", "ssn"}};
  const std::string reads_ssn =
      "this migration reads `contacts.ssn`, a sensitive field: an agent's migration may not, "
      "since it could copy it where AI models read (ALTER TABLE ADD, DROP or RENAME COLUMN keep "
      "its data in place)";
  const std::string trigger =
      "CREATE TRIGGER is refused in an agent's migration: a trigger could copy a sensitive field "
      "where AI models read";
  const std::string view =
      "CREATE VIEW is refused in an agent's migration: a view could show a sensitive field where "
      "AI models read";
  const std::string generated =
      "generated columns are refused in an agent's migration: one could copy a sensitive field "
      "where AI models read";
  // Triggers, views and generated columns are refused whatever they read: the trigger here copies
  // only new.name. Renaming ssn to SSN is refused too, though only its letter case changes.
  // Writing to ssn or dropping it passes, since neither gives its value away, and fts5 passes when
  // it keeps its own content.
  struct Case {
    const char* sql;
    std::string refusal;  // with the protected field; empty: allowed
  } cases[] = {
      {"UPDATE contacts SET note = ssn;", reads_ssn},
      {"CREATE TABLE c2 AS SELECT ssn FROM contacts;", reads_ssn},
      {"CREATE TRIGGER t AFTER UPDATE ON contacts BEGIN UPDATE contacts SET note = new.name; END;",
       trigger},
      {"CREATE TEMP TRIGGER t AFTER UPDATE ON main.contacts BEGIN SELECT 1; END;", trigger},
      {"CREATE VIEW v AS SELECT name FROM contacts;", view},
      {"CREATE TEMP VIEW v AS SELECT 1;", view},
      {"ALTER TABLE contacts ADD COLUMN loud TEXT AS (upper(name));", generated},
      {"CREATE TABLE g (a TEXT, b TEXT GENERATED ALWAYS AS (a || a) STORED);", generated},
      {"ALTER TABLE contacts RENAME COLUMN ssn TO tax_id;",
       "renaming `contacts.ssn`, a sensitive field, is refused in an agent's migration: it would "
       "lose its protection"},
      {"ALTER TABLE contacts RENAME COLUMN ssn TO SSN;",
       "renaming `contacts.ssn`, a sensitive field, is refused in an agent's migration: it would "
       "lose its protection"},
      {"ALTER TABLE contacts RENAME TO people;",
       "renaming `contacts` is refused in an agent's migration: its sensitive fields would lose "
       "their protection"},
      {"CREATE VIRTUAL TABLE f USING fts5(name, ssn, content='contacts', content_rowid='id');",
       "fts5 tables without content of their own are refused in an agent's migration: one over "
       "another table could show a sensitive field where AI models read"},
      {"CREATE VIRTUAL TABLE f USING fts5(name);", ""},
      {"ALTER TABLE contacts RENAME COLUMN note TO memo;", ""},
      {"ALTER TABLE contacts ADD COLUMN extra TEXT;", ""},
      {"ALTER TABLE contacts DROP COLUMN ssn;", ""},
      {"UPDATE contacts SET ssn = NULL;", ""},
  };
  // Rebuilds the tables before each run, because an allowed statement may have dropped, renamed or
  // added something, and clears the recorded migrations because each run uses the same file name.
  // An ASSERT inside the lambda leaves only the lambda, not the test.
  auto reset = [&] {
    ASSERT_TRUE(c_.exec("DELETE FROM _velmo_migrations; DROP TABLE IF EXISTS c2;"
                        "DROP TABLE IF EXISTS g; DROP VIEW IF EXISTS v;"
                        "DROP TRIGGER IF EXISTS t; DROP TABLE IF EXISTS contacts;"
                        "DROP TABLE IF EXISTS people; DROP TABLE IF EXISTS f; CREATE TABLE "
                        "contacts (id INTEGER PRIMARY "
                        "KEY, name TEXT, ssn TEXT, note TEXT);"
                        "INSERT INTO contacts VALUES (1, 'Ann', '123', '')")
                    .ok());
  };
  for (const auto& c : cases) {
    std::string sql = std::string("UPDATE contacts SET name = 'Bo';\n") + c.sql;
    std::string expected =
        c.refusal.empty() ? "applied" : "migrations/0001_x.sql, line 2: " + c.refusal;
    reset();
    EXPECT_EQ(error_of(sql, ssn), expected) << c.sql;
    if (!c.refusal.empty()) {
      // No contact is named Bo, so the UPDATE before the refused statement was rolled back.
      EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE name = 'Bo'"), 0);
    }
    // Without protected fields the same migration runs.
    reset();
    // Shows that the refusal comes from the protected field and not from the SQL, which is valid
    // in itself.
    EXPECT_EQ(error_of(sql, {}), "applied") << c.sql;
  }
}

TEST(StatementLine, SkipsBlanksCommentsAndSemicolons) {
  struct Case {
    const char* sql;
    // Counted in bytes, not characters. The end of the text is still a valid position, so "x"
    // accepts 1 but not 2.
    std::size_t position;
    // Empty when the position lies past the end or inside a character of several bytes, as in the
    // last case, where byte 1 is the second half of a letter.
    std::optional<std::size_t> line;
  } cases[] = {
      {"SELECT 1;", 0, 1},
      {"SELECT 1;\n\nSELECT 2;", 9, 3},
      {"a;\n-- c ;\n  /* x\ny */ ; \n b", 2, 5},
      {"a;\n-- only a comment", 2, 2},
      {"a;\n/* never closed\n\n", 2, 4},
      {"a;\n\u3000\u00a0b", 2, 2},  // Unicode white space
      {"x", 1, 1},
      {"x", 2, std::nullopt},
      {"\xc3\xa9x", 1, std::nullopt},  // inside a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statement_line(c.sql, c.position), c.line) << c.sql << " @" << c.position;
  }
}

}  // namespace
}  // namespace velmo_core::store::migrations
