// Transactions and savepoints on a real file.

#include "velmo_core/store/sqlite/transaction.hpp"

#include <gtest/gtest.h>

#include "../temp.hpp"
#include "velmo_core/store/sqlite/connect.hpp"

namespace velmo_core::store::sqlite {
namespace {

// Opens a fresh database file for each test, holding one table, and the tests read that table back
// to see which inserts survived. The helpers report through `Outcome`, so a closure can pass a
// failed insert on as its own error.
class Transaction : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = connect(dir.file("app.db"), false);
    ASSERT_TRUE(c.ok());
    db = std::move(c).value();
    ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT)").ok());
  }
  // Rowid order is insertion order here, so comparing the vector checks the sequence as well as
  // the contents. It reads through `db` itself, which also sees its own uncommitted rows; that is
  // why tests check autocommit separately.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto s = db.prepare("SELECT v FROM t ORDER BY rowid");
    while (*s->step()) out.emplace_back(s->view(0));
    return out;
  }
  // Takes the connection handed to the closure, so the insert belongs to whatever transaction or
  // savepoint is open on it.
  Outcome<void> put(Connection& c, const char* v) {
    if (auto r = c.execute("INSERT INTO t VALUES (?1)", v); !r.ok())
      return err(Error::from(r.error()));
    return {};
  }
  // Declared before `db`, so it is destroyed after it: the connection closes before the folder is
  // deleted.
  velmo_test::TempDir dir;
  Connection db;
};

TEST_F(Transaction, CommitsOnSuccessAndRollsBackOnFailure) {
  auto ok = transaction(db, [&](Connection& c) -> Outcome<int> {
    // SQLite turns autocommit off while a transaction is open, so false proves that BEGIN ran
    // before the closure.
    EXPECT_FALSE(c.autocommit());
    VELMO_CHECK(put(c, "a"));
    return 7;
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  auto bad = transaction(db, [&](Connection& c) -> Outcome<void> {
    VELMO_CHECK(put(c, "b"));
    // Fails after a successful insert, so the rollback has a row to undo. The closure's own error
    // must come out unchanged.
    return err(Error::invalid("no"));
  });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error::invalid("no"));
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(rows(), std::vector<std::string>{"a"});
  // Two in a row are two transactions.
  ASSERT_TRUE(transaction(db, [&](Connection& c) { return put(c, "c"); }).ok());
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(Transaction, InnerFailureUndoesOnlyTheInnerWork) {
  auto r = transaction(db, [&](Connection& c) -> Outcome<void> {
    VELMO_CHECK(put(c, "outer 1"));
    auto inner = transaction(c, [&](Connection& c2) -> Outcome<void> {
      VELMO_CHECK(put(c2, "inner"));
      // Deeper still, and successful: released into the inner savepoint.
      VELMO_CHECK(transaction(c2, [&](Connection& c3) { return put(c3, "deepest"); }));
      // "deepest" was released into this savepoint, not committed, so rolling back "inner" takes
      // both rows away.
      return err(Error::invalid("inner fails"));
    });
    EXPECT_FALSE(inner.ok());
    EXPECT_FALSE(c.autocommit());  // the outer transaction goes on
    VELMO_CHECK(put(c, "outer 2"));
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(rows(), (std::vector<std::string>{"outer 1", "outer 2"}));
}

TEST_F(Transaction, SavepointInsideATransactionOpenedElsewhere) {
  // A run session opens its own transaction; a write inside it nests.
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(transaction(db, [&](Connection& c) { return put(c, "kept"); }).ok());
  // The second savepoint is undone alone: "kept", released just before in the same outer
  // transaction, must survive.
  EXPECT_FALSE(transaction(db, [&](Connection& c) -> Outcome<void> {
                 VELMO_CHECK(put(c, "undone"));
                 return err(Error::invalid("x"));
               }).ok());
  // The helper must not end a transaction it didn't begin. Had it done so, the COMMIT below would
  // fail for lack of an open transaction.
  EXPECT_FALSE(db.autocommit());
  ASSERT_TRUE(db.exec("COMMIT").ok());
  EXPECT_EQ(rows(), std::vector<std::string>{"kept"});
}

TEST_F(Transaction, FailingCommitLeavesAutocommit) {
  // A deferred foreign key is checked at COMMIT, not at the insert. The child row 42 has no
  // parent, yet the closure gets to its end and returns 1, so the failure comes from the commit
  // itself.
  ASSERT_TRUE(db.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                      "CREATE TABLE child (p INTEGER REFERENCES parent (id) "
                      "DEFERRABLE INITIALLY DEFERRED)")
                  .ok());
  auto r = transaction(db, [&](Connection& c) -> Outcome<int> {
    if (auto x = c.execute("INSERT INTO child VALUES (42)"); !x.ok())
      return err(Error::from(x.error()));
    VELMO_CHECK(put(c, "lost"));
    return 1;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Code::conflict);
  EXPECT_EQ(r.error().message,
            "a link to another record is broken: the linked record doesn't exist, or records "
            "still link to this one");
  // SQLite keeps a transaction open when a deferred constraint stops its COMMIT. Autocommit is
  // back only if a rollback followed, and the same rollback removes "lost".
  EXPECT_TRUE(db.autocommit());
  EXPECT_TRUE(rows().empty());
}

TEST_F(Transaction, BusyBeginIsUnavailableAndSkipsTheClosure) {
  auto other = connect(dir.file("app.db"), false);
  ASSERT_TRUE(other.ok());
  // Ten milliseconds of waiting for the lock keeps the test short, as `db` holds it throughout.
  ASSERT_TRUE(other->busy_timeout(10).ok());
  // IMMEDIATE takes the write lock at once, with no write needed, so the other connection can't
  // begin.
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").ok());
  bool ran = false;
  auto r = transaction(*other, [&](Connection&) -> Outcome<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error(), Error(Code::unavailable, "the database is busy: try again"));
  ASSERT_TRUE(db.exec("ROLLBACK").ok());
}

TEST_F(Transaction, ThrowRollsBack) {
  EXPECT_THROW((void)transaction(db,
                                 [&](Connection& c) -> Outcome<void> {
                                   (void)put(c, "half");
                                   broken("test invariant");
                                 }),
               Broken);
  EXPECT_TRUE(db.autocommit());
  EXPECT_TRUE(rows().empty());
  // The same throw inside a caller's transaction undoes just the savepoint. The outer one stays
  // open and commits, with nothing in it.
  ASSERT_TRUE(db.exec("BEGIN").ok());
  EXPECT_THROW((void)transaction(db,
                                 [&](Connection& c) -> Outcome<void> {
                                   (void)put(c, "half");
                                   broken("test invariant");
                                 }),
               Broken);
  EXPECT_FALSE(db.autocommit());
  ASSERT_TRUE(db.exec("COMMIT").ok());
  EXPECT_TRUE(rows().empty());
}

// Any error type that takes a store Error works, e.g. a migration failure.
struct OtherError {
  std::string text;
  // Implicit on purpose of use: `transaction` builds the closure's error type from a store `Error`
  // through this constructor.
  OtherError(Error e) : text("converted: " + e.message) {}
};

TEST_F(Transaction, OtherErrorTypes) {
  auto other = connect(dir.file("app.db"), false);
  ASSERT_TRUE(other->busy_timeout(10).ok());
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").ok());
  // The closure is not reached, since the begin fails first. The error is therefore the store's
  // own, converted to `OtherError`.
  auto r = transaction(*other, [](Connection&) -> Result<int, OtherError> { return 1; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "converted: the database is busy: try again");
  ASSERT_TRUE(db.exec("ROLLBACK").ok());
}

}  // namespace
}  // namespace velmo_core::store::sqlite
