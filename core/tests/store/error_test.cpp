// Store errors: codes, statuses, and SQLite failures met on a real file.

#include "velmo_core/store/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "temp.hpp"
#include "velmo_core/store/sqlite/connect.hpp"

namespace velmo_core::store {
namespace {

// Rows stand in the order of the enum, so the test pins each enumerator's number as well as its
// name and status: invalid_argument is 0 and internal is 8. Moving an enumerator, or adding one
// before the last, fails here.
TEST(Code, NamesAndStatusesInOrder) {
  std::tuple<Code, const char*, int> table[] = {
      {Code::invalid_argument, "invalid-argument", 400},
      {Code::not_found, "not-found", 404},
      {Code::permission_denied, "permission-denied", 403},
      {Code::conflict, "conflict", 409},
      {Code::failed_precondition, "failed-precondition", 412},
      {Code::unavailable, "unavailable", 503},
      {Code::resource_exhausted, "resource-exhausted", 429},
      {Code::unauthenticated, "unauthenticated", 401},
      {Code::internal, "internal", 500},
  };
  int i = 0;
  for (auto [code, name, status] : table) {
    EXPECT_EQ(static_cast<int>(code), i++);
    EXPECT_EQ(code_name(code), name);
    EXPECT_EQ(http_status(code), status);
    // A JSON string dumps with its quotes, so they are added around the bare name.
    EXPECT_EQ(json::Value(code).dump(), std::string("\"") + name + "\"");
  }
}

TEST(Error, ShowsItsMessageAlone) {
  std::ostringstream out;
  out << Error::denied("you can't");
  EXPECT_EQ(out.str(), "you can't");
  EXPECT_EQ(Error::invalid("").code, Code::invalid_argument);
  EXPECT_EQ(Error::invalid("").message, "");
  EXPECT_EQ(Error::denied("").code, Code::permission_denied);
}

TEST(Error, MessagesAreWellFormedUtf8WhateverTheyQuote) {
  // The byte 0xFF can't occur in UTF-8, so U+FFFD takes its place and the text around it stays.
  EXPECT_EQ(Error::invalid("no table `\xff`").message, "no table `\uFFFD`");
  EXPECT_EQ(Error(Code::internal, "é").message, "é");
  // 0xC3 opens a two-byte character, but a quote follows it. Only the lone byte is replaced; the
  // quote must survive.
  EXPECT_EQ(Error::from(sqlite::Failure{SQLITE_ERROR, SQLITE_ERROR, "near \"\xc3\": syntax"}),
            Error(Code::internal, "near \"\uFFFD\": syntax"));
}

TEST(Error, LayerFailuresAreInternal) {
  auto e = Error::from(sqlite::Failure::of_layer("a query that returns one row returned none"));
  EXPECT_EQ(e, Error(Code::internal, "a query that returns one row returned none"));
  // A result with no message takes SQLite's own description of its code.
  EXPECT_EQ(Error::from(sqlite::Failure{SQLITE_IOERR, SQLITE_IOERR_READ, ""}).message,
            sqlite3_errstr(SQLITE_IOERR_READ));
}

// Gives each test a new database file whose tables can break one kind of constraint at a time.
// `dir` is declared before `db`, so the connection is destroyed first.
class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sqlite::connect(dir.file("app.db"), false);
    ASSERT_TRUE(c.ok());
    db = std::move(c).value();
    // STRICT makes SQLite refuse the text 'many' in an INTEGER column; an ordinary table would
    // store it. The row 'c' links to 'a', so deleting from parent breaks a link.
    ASSERT_TRUE(db.exec("CREATE TABLE parent (id TEXT PRIMARY KEY, n INTEGER NOT NULL "
                        "CHECK (n > 0), u TEXT UNIQUE) STRICT;"
                        "CREATE TABLE child (id TEXT PRIMARY KEY, p TEXT REFERENCES parent (id));"
                        "INSERT INTO parent VALUES ('a', 1, 'x');"
                        "INSERT INTO child VALUES ('c', 'a');"
                        "CREATE TABLE guarded (v);"
                        "CREATE TRIGGER no AFTER INSERT ON guarded BEGIN "
                        "SELECT RAISE(ABORT, 'guarded says no'); END;")
                    .ok());
  }
  // Runs a statement that must fail and returns its failure converted by Error::from. If it
  // succeeds, the test is marked failed and a default Error lets the caller go on.
  Error fail(const char* sql) {
    auto r = db.exec(sql);
    EXPECT_FALSE(r.ok()) << sql;
    return r.ok() ? Error() : Error::from(r.error());
  }
  velmo_test::TempDir dir;
  sqlite::Connection db;
};

TEST_F(Conversion, ConstraintsByKind) {
  // SQLite's foreign key failure doesn't tell which side broke, so a missing parent and a parent
  // still in use share this text.
  const std::string link =
      "a link to another record is broken: the linked record doesn't exist, or records still "
      "link to this one";
  struct Case {
    const char* sql;
    Code code;
    std::string message;
  } cases[] = {
      {"INSERT INTO parent VALUES ('a', 1, 'y')", Code::conflict,
       "already exists: UNIQUE constraint failed: parent.id"},
      {"INSERT INTO parent VALUES ('b', 1, 'x')", Code::conflict,
       "already exists: UNIQUE constraint failed: parent.u"},
      {"INSERT INTO child VALUES ('d', 'nobody')", Code::conflict, link},
      {"DELETE FROM parent", Code::conflict, link},
      {"INSERT INTO parent VALUES ('b', NULL, 'y')", Code::invalid_argument,
       "NOT NULL constraint failed: parent.n"},
      {"INSERT INTO parent VALUES ('b', 0, 'y')", Code::invalid_argument,
       "CHECK constraint failed: n > 0"},
      {"INSERT INTO parent VALUES ('b', 'many', 'y')", Code::invalid_argument,
       "cannot store TEXT value in INTEGER column parent.n"},
      {"INSERT INTO guarded VALUES (1)", Code::invalid_argument, "guarded says no"},
      {"SELECT * FROM nowhere", Code::internal, "no such table: nowhere"},
  };
  // The cases share one database. A failed statement changes nothing, so their order doesn't
  // matter.
  for (const auto& c : cases) {
    Error e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
  }
}

TEST_F(Conversion, BusyAfterTheTimeOut) {
  auto other = sqlite::connect(dir.file("app.db"), false);
  // The wait is cut to 20 milliseconds, so the locked insert fails soon.
  ASSERT_TRUE(other->busy_timeout(20).ok());
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first write,
  // and the other connection could go ahead.
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").ok());
  // The lock is refused before the trigger on guarded can run, so the failure is busy and not
  // 'guarded says no'.
  auto r = other->exec("INSERT INTO guarded VALUES (2)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Error::from(r.error()), Error(Code::unavailable, "the database is busy: try again"));
  ASSERT_TRUE(db.exec("ROLLBACK").ok());
}

TEST_F(Conversion, WritingOnAReaderIsInternal) {
  auto reader = sqlite::connect(dir.file("app.db"), true);
  auto r = reader->exec("DELETE FROM child");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, SQLITE_READONLY);
  // A write on a read-only connection counts as internal, status 500, and not as
  // permission_denied, which is for callers.
  EXPECT_EQ(Error::from(r.error()).code, Code::internal);
}

}  // namespace
}  // namespace velmo_core::store
