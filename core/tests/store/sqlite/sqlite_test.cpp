// The runners of one app file: the reader stock, the writer lock, sessions,
// checkpoints and copies.

#include "velmo_core/store/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "../temp.hpp"
#include "velmo_core/store/sqlite/transaction.hpp"

namespace velmo_core::store::sqlite {
namespace {

// Drives one app file through Sqlite, whose read and write calls lend a Connection to a callback
// and hand back the Outcome it returns. The fixture opens a new file and creates a settings table
// and a table t through the writer; count then reads t on whichever connection it is given. The
// tests check which connection serves a call, how many readers lie idle afterwards, and what a
// failing, blocked or throwing callback leaves behind. Later ones cover a session's own
// connection, folding the write-ahead log into the file, and copies with or without the secret
// values.
class Runners : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Sqlite::open(dir.file("app.velmodb"));
    ASSERT_TRUE(s.ok()) << s.error().message;
    db = std::move(s).value();
    auto r = db->write([](Connection& c) -> Outcome<void> {
      if (auto x = c.exec("CREATE TABLE _velmo_settings (key TEXT PRIMARY KEY, value TEXT NOT "
                          "NULL) STRICT; CREATE TABLE t (v TEXT);");
          !x.ok())
        return err(Error::from(x.error()));
      return {};
    });
    ASSERT_TRUE(r.ok());
  }
  // Callbacks return the store's Error, so each failure of the SQLite layer is converted on the
  // way out.
  Outcome<std::int64_t> count(Connection& c) {
    auto s = c.cached("SELECT count(*) FROM t");
    if (!s.ok()) return err(Error::from(s.error()));
    auto row = s->step();
    if (!row.ok()) return err(Error::from(row.error()));
    // count(*) yields one row even for an empty table, so the bool in `row` needs no check.
    auto n = s->integer(0);
    if (!n.ok()) return err(Error::from(n.error()));
    return *n;
  }
  // Must outlive db, which keeps files open in it; members are destroyed in reverse order.
  velmo_test::TempDir dir;
  std::unique_ptr<Sqlite> db;
};

TEST_F(Runners, OpenCapsTheWriter) {
  auto pages = db->write([](Connection& c) -> Outcome<std::string> {
    // SQLite keeps this limit per connection and not in the file, so it has to be asked on the
    // writer itself.
    auto s = c.prepare("PRAGMA max_page_count");
    (void)s->step();
    // The view belongs to the statement's current row, which ends with this callback, so the text
    // is copied out.
    return std::string(s->view(0));
  });
  // 2621440 pages of 4096 bytes are 10737418240 bytes, the cap checked next.
  EXPECT_EQ(*pages, "2621440");
  EXPECT_EQ(db->cap(), 10737418240ull);
}

TEST_F(Runners, TenReadsAtOnceLeaveFourIdle) {
  constexpr int n = 10;
  // No callback gets past the barrier until all ten are inside, so a runner that made reads queue
  // would hang here instead of passing with shared connections.
  std::barrier all(n);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<sqlite3*> handles(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto r = db->read([&](Connection& c) -> Outcome<std::int64_t> {
        handles[i] = c.handle();
        all.arrive_and_wait();  // every read holds its connection at once
        return count(c);
      });
      EXPECT_TRUE(r.ok());
    });
  }
  for (auto& t : threads) t.join();
  std::sort(handles.begin(), handles.end());
  // Sorting brings equal handles together and unique then drops repeats: ten left means no two
  // reads shared a connection.
  EXPECT_EQ(std::unique(handles.begin(), handles.end()) - handles.begin(), n);
  EXPECT_EQ(db->idle(), 4u);
}

TEST_F(Runners, FailingReadGivesItsReaderBackLastInFirstOut) {
  sqlite3* first = nullptr;
  sqlite3* second = nullptr;
  // Two readers out at once, returned first then second.
  auto r = db->read([&](Connection& a) -> Outcome<void> {
    first = a.handle();
    // The outer read still holds `a`, so this one needs a second reader. It goes back when the
    // inner call returns, before `a` does.
    return db->read([&](Connection& b) -> Outcome<void> {
      second = b.handle();
      return err(Error::invalid("fails"));
    });
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(db->idle(), 2u);
  // `first` went back last, so it serves next.
  auto again = db->read([&](Connection& c) -> Outcome<sqlite3*> { return c.handle(); });
  EXPECT_EQ(*again, first);
  EXPECT_NE(first, second);
}

TEST_F(Runners, WritingThroughReadIsInternalAndTheReaderStays) {
  auto r = db->read([](Connection& c) -> Outcome<void> {
    if (auto x = c.exec("INSERT INTO t VALUES ('x')"); !x.ok()) return err(Error::from(x.error()));
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Code::internal);
  // The word comes from SQLite's own message: the reader's connection refuses the insert.
  EXPECT_NE(r.error().message.find("readonly"), std::string::npos) << r.error().message;
  EXPECT_EQ(db->idle(), 1u);
}

TEST_F(Runners, AReaderLeftInATransactionComesBackFresh) {
  auto r = db->read([&](Connection& c) -> Outcome<std::int64_t> {
    // Nothing in this callback ends the transaction. A deferred BEGIN reads nothing yet; the count
    // below fixes its view at 0 rows.
    if (auto b = c.exec("BEGIN"); !b.ok()) return err(Error::from(b.error()));
    return count(c);  // the snapshot is taken here
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(db->write([](Connection& c) -> Outcome<void> {
                  if (auto x = c.exec("INSERT INTO t VALUES ('new')"); !x.ok())
                    return err(Error::from(x.error()));
                  return {};
                }).ok());
  auto after = db->read([&](Connection& c) -> Outcome<std::int64_t> {
    EXPECT_TRUE(c.autocommit());
    return count(c);
  });
  // A reader still in its old transaction would count 0; 1 shows that it sees the row written
  // since.
  EXPECT_EQ(*after, 1);
}

TEST_F(Runners, ReadsSeeCommittedWrites) {
  auto w = db->write([](Connection& c) {
    // The rows become visible to readers at the commit, which follows when the inner callback
    // returns success.
    return transaction(c, [](Connection& c2) -> Outcome<void> {
      if (auto x = c2.exec("INSERT INTO t VALUES ('a'), ('b')"); !x.ok())
        return err(Error::from(x.error()));
      return {};
    });
  });
  ASSERT_TRUE(w.ok());
  auto n = db->read([&](Connection& c) { return count(c); });
  EXPECT_EQ(*n, 2);
}

TEST_F(Runners, PoisonedWriterLockStopsLaterWrites) {
  // An exception leaving the callback poisons the lock, since the writer may have stopped half way
  // through a change.
  EXPECT_THROW((void)db->write([](Connection&) -> Outcome<void> { broken("half done"); }), Broken);
  try {
    (void)db->write([](Connection&) -> Outcome<void> { return {}; });
    FAIL() << "the writer lock should be poisoned";
  } catch (const Broken& b) {
    EXPECT_STREQ(b.what(), "writer lock");
  }
  // The checkpoint goes through the same lock, so it stops as well.
  EXPECT_THROW((void)db->checkpoint(), Broken);
  // Reads don't take the writer lock.
  EXPECT_TRUE(db->read([&](Connection& c) { return count(c); }).ok());
}

TEST_F(Runners, SessionWritesOnItsOwnConnection) {
  auto s = db->session();
  ASSERT_TRUE(s.ok()) << s.error().message;
  Connection& c = s->connection();
  // IMMEDIATE takes the write lock at once and not at the first write.
  ASSERT_TRUE(c.exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(c.exec("INSERT INTO t VALUES ('run')").ok());
  // The session holds SQLite's write lock: the writer waits, then is busy.
  auto w = db->write([](Connection& w) -> Outcome<void> {
    // A short wait keeps the test quick. The timeout stays with the connection, so it is set again
    // before the callback returns.
    if (auto b = w.busy_timeout(20); !b.ok()) return err(Error::from(b.error()));
    // The callback writes nothing, so the busy error shows that transaction asks for the write
    // lock when it begins.
    auto r = transaction(w, [](Connection&) -> Outcome<void> { return {}; });
    (void)w.busy_timeout(5000);
    return r;
  });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, Code::unavailable);
  ASSERT_TRUE(c.exec("COMMIT").ok());
  EXPECT_EQ(*db->read([&](Connection& r) { return count(r); }), 1);
  // The page limit counts per connection, so the session's needs it just as the writer's does.
  auto pages = c.prepare("PRAGMA max_page_count");
  (void)pages->step();
  EXPECT_EQ(pages->view(0), "2621440");
}

TEST_F(Runners, CheckpointFoldsTheLog) {
  ASSERT_TRUE(db->write([](Connection& c) -> Outcome<void> {
                  if (auto x = c.exec("INSERT INTO t VALUES ('a')"); !x.ok())
                    return err(Error::from(x.error()));
                  return {};
                }).ok());
  auto wal = dir.file("app.velmodb-wal");
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  ASSERT_TRUE(db->checkpoint().ok());
  // Only a truncating checkpoint leaves the log at zero bytes; the other modes copy its pages but
  // keep the file's length.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

TEST_F(Runners, CheckpointDuringALongReadReturnsWithoutError) {
  ASSERT_TRUE(db->write([](Connection& c) -> Outcome<void> {
                  (void)c.busy_timeout(50);
                  if (auto x = c.exec("INSERT INTO t VALUES ('a')"); !x.ok())
                    return err(Error::from(x.error()));
                  return {};
                }).ok());
  auto r = db->read([&](Connection& c) -> Outcome<void> {
    auto s = c.prepare("SELECT v FROM t");
    EXPECT_TRUE(*s->step());  // a read transaction stays open while s is mid-way
    // The open read keeps the log from being cut to zero, as it was in the test before; checkpoint
    // must report success all the same.
    EXPECT_TRUE(db->checkpoint().ok());
    return {};
  });
  EXPECT_TRUE(r.ok());
}

TEST_F(Runners, SnapshotRefusesAnExistingTarget) {
  auto target = dir.file("copy.velmodb");
  ASSERT_TRUE(db->snapshot(target).ok());
  auto again = db->snapshot(target);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, Code::internal);
}

// A scratch copy holds the same rows, and the reader it borrowed goes back
// to the stock at the synchronous level it had, for the durable copies after it.
TEST_F(Runners, ScratchSnapshotCopiesAndLeavesTheReaderAsItWas) {
  ASSERT_TRUE(db->write([](Connection& c) -> Outcome<void> {
                  if (auto x = c.exec("INSERT INTO t VALUES ('a'), ('b')"); !x.ok())
                    return err(Error::from(x.error()));
                  return {};
                }).ok());
  // The synchronous level belongs to a connection, so this tells only about the reader that serves
  // the call. Reads here run one at a time, so one reader serves them all.
  auto level = [this] {
    return db->read([](Connection& c) -> Outcome<std::int64_t> {
      auto s = c.prepare("PRAGMA synchronous");
      (void)s->step();
      return *s->integer(0);
    });
  };
  const auto before = level();
  ASSERT_TRUE(before.ok());
  // 0 is OFF. Starting there, the comparisons below would hold even if the copy had left syncing
  // switched off.
  ASSERT_NE(*before, 0);
  auto target = dir.file("preview.velmodb");
  ASSERT_TRUE(db->scratch_snapshot(target).ok());
  EXPECT_EQ(db->idle(), 1U);
  EXPECT_EQ(*level(), *before);
  auto copy = connect(target, true);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*count(*copy), 2);

  auto again = db->scratch_snapshot(target);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, Code::internal);
  // The refused copy has to put the level back too, not just the successful one.
  EXPECT_EQ(*level(), *before);
}

TEST_F(Runners, SnapshotWithoutSecretsEmptiesThemInTheCopysBytes) {
  const std::string secret = "sk-live-very-secret-token-0123456789";
  ASSERT_TRUE(db->write([&](Connection& c) -> Outcome<void> {
                  // Only keys that begin with "secret." hold secrets. "secret_use.API" and
                  // "secretary" share the first six letters and must come through unchanged, which
                  // catches a prefix match that is too short.
                  auto x = c.execute(
                      "INSERT INTO _velmo_settings VALUES ('secret.API', ?1), "
                      "('secret_use.API', '{}'), ('owner', 'u1'), ('secretary', 'kept')",
                      secret);
                  if (!x.ok()) return err(Error::from(x.error()));
                  if (auto y = c.exec("INSERT INTO t VALUES ('row')"); !y.ok())
                    return err(Error::from(y.error()));
                  return {};
                }).ok());
  auto target = dir.file("export.velmodb");
  ASSERT_TRUE(db->snapshot_without_secrets(target).ok());
  // Nothing beside the copy that a reader would need, and no trace in its bytes.
  EXPECT_FALSE(std::filesystem::exists(target + "-wal"));
  EXPECT_EQ(velmo_test::bytes_of(target).find(secret), std::string::npos);
  // The control: the same search does find the secret in the source's log, so a miss in the copy
  // means something.
  EXPECT_NE(velmo_test::bytes_of(dir.file("app.velmodb-wal")).find(secret), std::string::npos);

  auto copy = connect(target, true);
  ASSERT_TRUE(copy.ok());
  auto s = copy->prepare("SELECT key, value FROM _velmo_settings ORDER BY key");
  std::vector<std::pair<std::string, std::string>> got;
  while (*s->step()) got.emplace_back(s->view(0), s->view(1));
  // Keys sort by byte: '.' is 46, '_' 95 and 'a' 97, which puts secret.API before secret_use.API
  // and secretary last.
  std::vector<std::pair<std::string, std::string>> want = {
      {"owner", "u1"}, {"secret.API", ""}, {"secret_use.API", "{}"}, {"secretary", "kept"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(*count(*copy), 1);
}

// Emptied in place: the bytes an old value leaves in a page's free space,
// on the overflow pages it frees (now on the freelist) or in a journal
// beside the copy are a trace too. Every secret here is made of runs of 'Q',
// which nothing else in the file holds.
TEST_F(Runners, SnapshotWithoutSecretsLeavesNoTraceOnFreedPages) {
  struct Case {
    int count;
    std::size_t size;
  };
  // Small values spread over many pages, and values of several pages each.
  const Case cases[] = {{400, 120}, {3, 20000}, {1, 4000}};
  ASSERT_TRUE(db->write([&](Connection& c) -> Outcome<void> {
                  // Counts on across the cases, so the keys run from K0 to K403 and never clash on
                  // the primary key.
                  int n = 0;
                  for (const Case& k : cases) {
                    for (int i = 0; i < k.count; ++i, ++n) {
                      const std::string id = std::to_string(n);
                      // Each secret gets a plain note beside it, so the copy must empty one value
                      // and keep its neighbour.
                      auto x = c.execute("INSERT INTO _velmo_settings VALUES (?1, ?2), (?3, ?4)",
                                         "secret.K" + id, std::string(k.size, 'Q'), "note." + id,
                                         "kept " + id);
                      if (!x.ok()) return err(Error::from(x.error()));
                    }
                  }
                  return {};
                }).ok());
  // Moves the rows from the log into the main file, where the control search below looks for them.
  ASSERT_TRUE(db->checkpoint().ok());
  auto target = dir.file("export.velmodb");
  ASSERT_TRUE(db->snapshot_without_secrets(target).ok());

  for (const char* beside : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(target + beside)) << beside;
  }
  // Eight in a row also finds what is left of a partly overwritten value; a shorter remnant would
  // go unnoticed.
  const std::string run(8, 'Q');
  EXPECT_NE(velmo_test::bytes_of(dir.file("app.velmodb")).find(run), std::string::npos);
  const std::string bytes = velmo_test::bytes_of(target);
  EXPECT_EQ(bytes.find(run), std::string::npos);

  auto copy = connect(target, true);
  ASSERT_TRUE(copy.ok());
  auto pages = copy->prepare("PRAGMA freelist_count");
  ASSERT_TRUE(*pages->step());
  EXPECT_GT(*pages->integer(0), 0) << "the freed overflow pages are part of what was searched";
  // Lets go of the freelist query, which still stands on its row.
  pages = Statement();
  // A comparison is 1 or 0 in SQLite, so each sum counts the rows that match. The cases make 400 +
  // 3 + 1 = 404 secrets, and with their notes 808 rows.
  auto s = copy->prepare(
      "SELECT count(*), sum(value = '' AND key LIKE 'secret.%'), sum(value LIKE 'kept %') "
      "FROM _velmo_settings");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(*s->integer(0), 2 * 404);
  EXPECT_EQ(*s->integer(1), 404);
  EXPECT_EQ(*s->integer(2), 404);
}

}  // namespace
}  // namespace velmo_core::store::sqlite
