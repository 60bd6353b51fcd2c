// The RAII layer on a real file: binding and typed reads, the statement
// cache, batches and the hooks.

#include "velmo_core/store/sqlite/connection.hpp"

#include <gtest/gtest.h>

#include "../temp.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store::sqlite {
namespace {

// Puts a Connection, and the statements it prepares or caches, to work on a real SQLite file in a
// temporary directory. Each test starts from a new database whose one table t has five columns
// with no declared type, so a value keeps the kind it was bound with. Control mostly runs from
// prepare or cached through bind and step to a typed read, and the checks cover both values and
// the errors that failed outcomes carry. The last tests install a callback on the connection and
// take it off again before going on.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir.file("a.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.ok()) << c.error().message;
    db = std::move(c).value();
    ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c, d, e)").ok());
  }
  // Declared before db and so destroyed after it: the connection closes its file first.
  velmo_test::TempDir dir;
  Connection db;
};

TEST_F(ConnectionTest, BindsAndReadsEveryKind) {
  auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins.ok());
  std::vector<std::uint8_t> bytes{0, 1, 255};
  // The explicit length keeps the NUL inside the text; the bare literal would end at "x".
  ASSERT_TRUE(ins->bind_all(std::int64_t{-7}, 2.5, std::string("x\0y", 3), nullptr,
                            std::span<const std::uint8_t>(bytes))
                  .ok());
  ASSERT_TRUE(ins->run().ok());
  EXPECT_EQ(db.changes(), 1);

  auto sel = db.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(*sel->integer(0), -7);
  EXPECT_EQ(*sel->real(1), 2.5);
  EXPECT_EQ(*sel->real(0), -7.0);  // an integer reads as a real
  EXPECT_EQ(*sel->text(2), std::string("x\0y", 3));
  // Two layers: the read itself succeeds, and the optional it yields is empty because the column
  // is NULL.
  EXPECT_FALSE(sel->optional_text(3)->has_value());
  EXPECT_EQ(*sel->blob(4), bytes);
  EXPECT_EQ(sel->value(3), values::SqlValue(values::Null{}));
  EXPECT_EQ(sel->value(4), values::SqlValue(values::Blob{bytes}));

  // A column of another type is the layer's own failure, internal for the store.
  auto wrong = sel->text(0);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().own());
  EXPECT_EQ(Error::from(wrong.error()).code, Code::internal);
  EXPECT_FALSE(sel->integer(3).ok());  // NULL is not an integer
  // The end of the rows is a success holding false, not an error.
  EXPECT_FALSE(*sel->step());
}

TEST_F(ConnectionTest, EmptyBlobStaysABlob) {
  auto s = db.prepare("SELECT typeof(?1)");
  ASSERT_TRUE(s.ok());
  // A default span has a null data pointer, and sqlite3_bind_blob binds a null pointer as NULL.
  // typeof shows which of the two arrived.
  ASSERT_TRUE(s->bind(1, std::span<const std::uint8_t>()).ok());
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(*s->text(0), "blob");
}

TEST_F(ConnectionTest, SqlValuesBindAsTheirKind) {
  auto s = db.prepare("SELECT typeof(?1)");
  ASSERT_TRUE(s.ok());
  std::pair<values::SqlValue, const char*> cases[] = {
      {values::Null{}, "null"},   {std::int64_t{1}, "integer"}, {1.5, "real"},
      {std::string("a"), "text"}, {values::Blob{{1}}, "blob"},
  };
  for (auto& [v, want] : cases) {
    // SQLite refuses to bind to a statement that was stepped and not reset since.
    s->reset();
    ASSERT_TRUE(s->bind(1, v).ok());
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(*s->text(0), want);
  }
}

TEST_F(ConnectionTest, CacheReusesAndSurvivesNestedUse) {
  sqlite3_stmt* first = nullptr;
  {
    auto s = db.cached("SELECT 1");
    ASSERT_TRUE(s.ok());
    first = s->handle();
    // The same SQL while the first is out: a second statement, not the same one.
    auto again = db.cached("SELECT 1");
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->handle(), first);
    ASSERT_TRUE(*s->step());
    ASSERT_TRUE(*again->step());
  }
  // Both statements are back by now, each left on its only row. Without a reset the next step
  // would find no row.
  auto s = db.cached("SELECT 1");
  ASSERT_TRUE(s.ok());
  // Came back reset: it steps from the start.
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(*s->integer(0), 1);
}

TEST_F(ConnectionTest, CachedStatementComesBackWithBindingsCleared) {
  {
    auto s = db.cached("SELECT ?1");
    ASSERT_TRUE(s->bind(1, "left over").ok());
    ASSERT_TRUE(*s->step());
  }
  // sqlite3_reset keeps bound values, so they have to be cleared separately; otherwise this step
  // would yield "left over" to a user who bound nothing.
  auto s = db.cached("SELECT ?1");
  ASSERT_TRUE(*s->step());
  EXPECT_TRUE(s->is_null(0));
}

TEST_F(ConnectionTest, PrepareRefusesSeveralStatements) {
  EXPECT_TRUE(db.prepare("SELECT 1; -- done\n  ").ok());
  auto two = db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.ok());
  EXPECT_TRUE(two.error().own());
  std::string_view rest = "SELECT 1; /* c */ SELECT 2; ";
  int n = 0;
  for (;;) {
    // Each call takes one statement off the front of `rest`; a success holding no statement means
    // the end. Here that gives SELECT 1, then SELECT 2 from behind the comment, then the end, so n
    // is 2.
    auto s = db.prepare_next(rest);
    ASSERT_TRUE(s.ok());
    if (!*s) break;
    ++n;
  }
  EXPECT_EQ(n, 2);
  // Text past a NUL character is never taken for the end of the SQL.
  for (std::string_view text :
       {std::string_view("SELECT 1;\0SELECT 2", 18), std::string_view("SELECT 1;  \0", 12),
        std::string_view("\0SELECT 1", 9)}) {
    std::string_view left = text;
    auto first = db.prepare_next(left);
    // Whichever call meets the NUL, its outcome ends up in `second`. A first call that wrongly
    // reports the end lands there too and fails the check.
    auto second = first.ok() && *first ? db.prepare_next(left) : std::move(first);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "the SQL text holds a NUL character");
  }
  EXPECT_FALSE(db.prepare(std::string_view("SELECT 1\0 junk", 14)).ok());
}

TEST_F(ConnectionTest, ErrorsCarryExtendedCodesAndText) {
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);

  ASSERT_TRUE(db.exec("CREATE TABLE u (id INTEGER PRIMARY KEY)").ok());
  ASSERT_TRUE(db.exec("INSERT INTO u VALUES (1)").ok());
  auto dup = db.exec("INSERT INTO u VALUES (1)");
  ASSERT_FALSE(dup.ok());
  // `code` is the primary result and `extended` the precise one: 1555 for a primary key clash,
  // whose low byte is 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().extended, SQLITE_CONSTRAINT_PRIMARYKEY);
  auto s = db.prepare("INSERT INTO u VALUES (1)");
  auto step = s->step();
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().extended, SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(ConnectionTest, TextComesOutAsWellFormedUtf8AndViewsAsStored) {
  // Split in two because b is a hex digit: in one piece, \xffb would be read as a single escape.
  const std::string stored =
      "a\xff"
      "b\xe2\x82";  // a stray byte, a cut-off character
  // One replacement per broken sequence: the two bytes of the cut-off character become one U+FFFD
  // together.
  const std::string shown = "a\uFFFDb\uFFFD";
  ASSERT_TRUE(db.execute("INSERT INTO t (a, b) VALUES (?1, CAST(x'c3' AS TEXT))", stored).ok());
  auto s = db.prepare("SELECT a, b AS \"n\xffme\" FROM t");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(*s->text(0), shown);
  EXPECT_EQ(**s->optional_text(0), shown);
  EXPECT_EQ(s->value(0), values::SqlValue(shown));
  EXPECT_EQ(s->value(1), values::SqlValue(std::string("\uFFFD")));
  EXPECT_EQ(s->column_name(1), "n\uFFFDme");
  EXPECT_EQ(s->view(0), stored);  // the bytes, for names sent back to SQLite

  // SQLite's messages quote the statement's names and values, at prepare
  // and at step alike.
  auto prepared = db.prepare("SELECT * FROM \"\xff\"");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().message, "no such table: \uFFFD");
  auto batch = db.exec("SELECT * FROM \"\xff\"");
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().message, "no such table: \uFFFD");
  // The JSON path is built while the statement runs, so preparing succeeds and the step is what
  // fails.
  auto path = db.prepare("SELECT json_extract('{}', CAST(x'24ff' AS TEXT))");
  ASSERT_TRUE(path.ok());
  auto stepped = path->step();
  ASSERT_FALSE(stepped.ok());
  EXPECT_TRUE(text::valid_utf8(stepped.error().message)) << stepped.error().message;
  EXPECT_NE(stepped.error().message.find("\uFFFD"), std::string::npos) << stepped.error().message;
}

TEST_F(ConnectionTest, AuthorizerSeesActionsAndCanDeny) {
  std::vector<std::string> read;
  // SQLite asks the authorizer while compiling, so prepare alone fills `read`, and a denial is a
  // failed prepare. For SQLITE_READ the two names are table and column, hence "t.a".
  ASSERT_TRUE(db.authorize([&](const Action& a) {
                  if (a.code == SQLITE_READ) read.push_back(std::string(a.first) + "." + a.second);
                  return a.code == SQLITE_READ && std::string_view(a.second) == "b" ? SQLITE_DENY
                                                                                    : SQLITE_OK;
                }).ok());
  EXPECT_TRUE(db.prepare("SELECT a FROM t").ok());
  EXPECT_EQ(read, std::vector<std::string>{"t.a"});
  auto denied = db.prepare("SELECT b FROM t");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code, SQLITE_AUTH);
  ASSERT_TRUE(db.authorize(nullptr).ok());
  EXPECT_TRUE(db.prepare("SELECT b FROM t").ok());
}

TEST_F(ConnectionTest, ProgressHandlerInterrupts) {
  int calls = 0;
  // Returning true interrupts: calls 1 to 3 give false, the fourth true.
  db.progress(100, [&] { return ++calls > 3; });
  // This recursion has no end, so without the interrupt the step would never return.
  auto s = db.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  auto r = s->step();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, SQLITE_INTERRUPT);
  EXPECT_EQ(Error::from(r.error()).code, Code::internal);
  // The handler refers to the local `calls`, so it must be off before the test returns.
  db.progress(0, nullptr);
  EXPECT_TRUE(db.exec("SELECT 1").ok());
}

}  // namespace
}  // namespace velmo_core::store::sqlite
