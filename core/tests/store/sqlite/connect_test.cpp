// The connection routine: settings, hardening, the guard and the cap.

#include "velmo_core/store/sqlite/connect.hpp"

#include <gtest/gtest.h>

#include "../temp.hpp"

namespace velmo_core::store::sqlite {
namespace {

std::string one_text(Connection& c, const std::string& sql) {
  auto s = c.prepare(sql);
  EXPECT_TRUE(s.ok()) << sql;
  if (!s.ok()) return "";
  auto row = s->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  if (!row.ok() || !*row) return "";
  return std::string(s->view(0));
}

TEST(Connect, ReadWriteSettings) {
  velmo_test::TempDir dir;
  auto c = connect(dir.file("app.db"), false);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(one_text(*c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one_text(*c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one_text(*c, "PRAGMA synchronous"), "1");  // NORMAL
  // SQLite counts this in milliseconds: a connection waits up to five seconds for a lock before it
  // reports busy.
  EXPECT_EQ(one_text(*c, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(one_text(*c, "PRAGMA trusted_schema"), "0");

  // The read-only open relies on the file that the first connection created.
  auto r = connect(dir.file("app.db"), true);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(one_text(*r, "PRAGMA foreign_keys"), "1");
  EXPECT_FALSE(r->exec("CREATE TABLE x (a)").ok());  // read-only
}

TEST(Connect, OptionsForOtherFiles) {
  velmo_test::TempDir dir;
  Options o;
  o.synchronous = Synchronous::off;
  o.guard = false;
  // The cap is in bytes and SQLite's limit is in pages: 8192 / 4096 gives the 2 expected below.
  o.cap = 8192;
  auto c = connect(dir.file("logs.db"), o);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(one_text(*c, "PRAGMA synchronous"), "0");
  EXPECT_EQ(one_text(*c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one_text(*c, "PRAGMA max_page_count"), "2");
}

TEST(Connect, MissingFileReadOnlyFailsAndCreatesNothing) {
  velmo_test::TempDir dir;
  auto c = connect(dir.file("none.db"), true);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code, Code::internal);
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.db")));
  Options o;
  // Turning creation off refuses a missing file through the options form as well.
  o.create = false;
  EXPECT_FALSE(connect(dir.file("none.db"), o).ok());
}

// A relative name that looks like a URI is a file of that name in the
// current folder, not an in-memory database or another file's options.
TEST(Connect, ARelativeNameBeginningFileIsAPlainFile) {
  velmo_test::TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string name = "file:app.db?mode=memory";
  {
    // The inner block closes the connection while the temporary folder is still the current one,
    // since the name is relative to it.
    auto c = connect(name, false);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(c->exec("CREATE TABLE kept (a)").ok());
  }
  std::filesystem::current_path(before);
  // Read as a URI, the name would have meant a database in memory, with no file, or one called
  // app.db. Finding the full name on disk, question mark included, rules out both.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / name));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.db"));
}

// The hardening is visible on every fresh connection of the routine.
TEST(Connect, HardeningOnEveryConnection) {
  velmo_test::TempDir dir;
  // The order matters: the read-write pass creates app.db, and the read-only pass could not open
  // it otherwise.
  for (bool read_only : {false, true}) {
    auto c = connect(dir.file("app.db"), read_only);
    ASSERT_TRUE(c.ok()) << c.error().message;
    // The two-argument fts3_tokenizer (which would install a tokenizer from
    // a pointer) is refused.
    auto tok = c->exec("SELECT fts3_tokenizer('simple', x'0000000000000000')");
    EXPECT_FALSE(tok.ok()) << "read_only " << read_only;
    // Extension loading is off.
    auto ext = c->exec("SELECT load_extension('/nonexistent/evil')");
    ASSERT_FALSE(ext.ok());
    // The wording tells a refusal from a failed load: a missing library would also fail, but with
    // another message.
    EXPECT_NE(ext.error().message.find("not authorized"), std::string::npos) << ext.error().message;
    // Defensive: writable_schema has no effect.
    int on = -1;
    // Passing -1 changes nothing and only writes the current state to the last argument. Starting
    // from -1, a call that wrote nothing would fail the check.
    sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &on);
    EXPECT_EQ(on, 1);
    sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &on);
    EXPECT_EQ(on, 0);
  }
  ASSERT_TRUE(connect(dir.file("app.db"), false).ok());
  auto c = connect(dir.file("app.db"), false);
  ASSERT_TRUE(c->exec("CREATE TABLE t (a)").ok());
  ASSERT_TRUE(c->exec("PRAGMA writable_schema = ON").ok());
  EXPECT_FALSE(c->exec("UPDATE sqlite_schema SET sql = 'x' WHERE name = 't'").ok());

  // The inspecting connection carries the hardening too.
  auto i = inspect(dir.file("app.db"));
  ASSERT_TRUE(i.ok());
  EXPECT_FALSE(i->exec("SELECT fts3_tokenizer('simple', x'0000000000000000')").ok());
}

// Sets up one system table and two app tables. In the tests, notes is where triggers fire and log
// is a target they may write to.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = connect(dir.file("app.db"), false);
    ASSERT_TRUE(c.ok());
    db = std::move(c).value();
    ASSERT_TRUE(db.exec("CREATE TABLE _velmo_settings (key TEXT PRIMARY KEY, value TEXT);"
                        "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT);"
                        "CREATE TABLE log (line TEXT);")
                    .ok());
  }
  velmo_test::TempDir dir;
  Connection db;
};

TEST_F(Guard, StoreStatementsReachSystemTables) {
  // Run directly, insert, update, select and delete all reach the table that triggers and views
  // are kept from, so the guard judges where an access comes from and not just the table's name.
  EXPECT_TRUE(db.exec("INSERT INTO _velmo_settings VALUES ('owner', 'u1')").ok());
  EXPECT_TRUE(db.exec("UPDATE _velmo_settings SET value = 'u2'").ok());
  EXPECT_TRUE(db.exec("SELECT value FROM _velmo_settings").ok());
  EXPECT_TRUE(db.exec("DELETE FROM _velmo_settings").ok());
}

TEST_F(Guard, TriggersAndViewsAreRefused) {
  // Creating the trigger or view succeeds; the refusal comes when a statement uses it. Each case
  // therefore pairs the definition with a statement that sets it off.
  struct Case {
    const char* ddl;
    const char* use;
  } cases[] = {
      {"CREATE TRIGGER t1 AFTER INSERT ON notes BEGIN "
       "INSERT INTO _velmo_settings VALUES ('k', new.body); END",
       "INSERT INTO notes VALUES ('a', 'b')"},
      // Spelled in capitals: the test lower-cases the name first.
      {"CREATE TRIGGER t1 AFTER INSERT ON notes BEGIN "
       "UPDATE _VELMO_SETTINGS SET value = new.body; END",
       "INSERT INTO notes VALUES ('a', 'b')"},
      {"CREATE TRIGGER t1 AFTER INSERT ON notes BEGIN DELETE FROM _Velmo_Settings; END",
       "INSERT INTO notes VALUES ('a', 'b')"},
      {"CREATE TRIGGER t1 AFTER INSERT ON notes BEGIN "
       "INSERT INTO log SELECT value FROM _velmo_settings; END",
       "INSERT INTO notes VALUES ('a', 'b')"},
      {"CREATE VIEW leak AS SELECT value FROM _velmo_settings", "SELECT * FROM leak"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so that a refusal can come only from the current one.
    // The view case has to stay last: after the loop, DROP VIEW leak has no IF EXISTS and needs
    // the view to be there, while t1 is already gone.
    ASSERT_TRUE(db.exec("DROP TRIGGER IF EXISTS t1; DROP VIEW IF EXISTS leak").ok());
    ASSERT_TRUE(db.exec(c.ddl).ok()) << c.ddl;
    auto r = db.exec(c.use);
    ASSERT_FALSE(r.ok()) << c.ddl;
    // SQLITE_AUTH is what SQLite returns when an authorizer denies an action, which tells the
    // guard's refusal from a plain SQL error. Converted to the store's own error, it becomes
    // internal.
    EXPECT_EQ(r.error().code, SQLITE_AUTH) << c.ddl;
    EXPECT_EQ(Error::from(r.error()).code, Code::internal);
  }
  // A trigger that touches only app tables runs.
  ASSERT_TRUE(db.exec("DROP VIEW leak; CREATE TRIGGER t2 AFTER INSERT ON notes BEGIN "
                      "INSERT INTO log VALUES (new.body); END")
                  .ok());
  EXPECT_TRUE(db.exec("INSERT INTO notes VALUES ('c', 'd')").ok());
}

TEST(Cap, PagesFromBytes) {
  velmo_test::TempDir dir;
  auto c = connect(dir.file("app.db"), false);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(one_text(*c, "PRAGMA page_size"), "4096");
  // 10 GiB is 10737418240 bytes, and divided by pages of 4096 that is 2621440. The ull suffix
  // keeps the product from overflowing a 32-bit int.
  ASSERT_TRUE(cap(*c, 10ull * 1024 * 1024 * 1024).ok());
  EXPECT_EQ(one_text(*c, "PRAGMA max_page_count"), "2621440");
  // Smaller than one page: still one page (SQLite keeps at least the pages
  // the file has).
  auto fresh = connect(dir.file("small.db"), false);
  ASSERT_TRUE(cap(*fresh, 100).ok());
  EXPECT_EQ(one_text(*fresh, "PRAGMA max_page_count"), "1");
}

TEST(Cap, WritePastTheCapIsFull) {
  velmo_test::TempDir dir;
  auto c = connect(dir.file("app.db"), false);
  ASSERT_TRUE(c->exec("CREATE TABLE t (b BLOB)").ok());
  // 64 KiB is 16 pages of 4096, while the blob of 200000 bytes below needs about 49, so the insert
  // must run out of room.
  ASSERT_TRUE(cap(*c, 64 * 1024).ok());
  auto r = c->exec("INSERT INTO t VALUES (zeroblob(200000))");
  ASSERT_FALSE(r.ok());
  Error e = Error::from(r.error());
  EXPECT_EQ(e.code, Code::resource_exhausted);
  // The message names both causes because SQLite reports a reached page limit and a full disk with
  // the same code.
  EXPECT_EQ(e.message, "the app's database is full: it holds no more, or its disk doesn't");
}

}  // namespace
}  // namespace velmo_core::store::sqlite
