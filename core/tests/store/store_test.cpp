// The Store's callers, copies and the bodies it runs for other modules.

#include "velmo_core/store/store.hpp"

#include <gtest/gtest.h>

#include "temp.hpp"

namespace velmo_core::store {
namespace {

// Opens a real app file per test. Tests prepare rows with raw SQL through the store's writer, then
// check what the store's own methods make of them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(s.ok()) << s.error().message;
    store = *s;
  }
  // Accepts several statements in one string. A failed assertion here leaves this helper, not the
  // calling test, which runs on with the failure recorded.
  void exec(const std::string& sql) {
    auto r = store->sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
      if (auto x = c.exec(sql); !x.ok()) return err(Error::from(x.error()));
      return {};
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  velmo_test::TempDir dir;
  // Declared after `dir`, so the fixture lets go of its store before the folder is removed.
  std::shared_ptr<Store> store;
};

TEST_F(StoreTest, CallerOfAUserHasTheirRolesInByteOrder) {
  // 'editor' goes in before 'Admin', so insertion order can't give the expected result; in bytes,
  // 'A' (0x41) sorts before 'e' (0x65). The row of u2 shows that other users' roles are left out.
  exec(
      "INSERT INTO _velmo_role_assignments VALUES "
      "('u1', 'editor', NULL, 't'), ('u1', 'Admin', NULL, 't'), ('u2', 'viewer', NULL, 't')");
  User u{"u1", "a@b.c", std::nullopt};
  auto c = store->caller(u);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->roles, (std::vector<std::string>{"Admin", "editor"}));
  EXPECT_EQ(c->user, u);
  EXPECT_FALSE(c->script_role);
  EXPECT_FALSE(c->test_user);

  // A user with no assignments is not an error: the caller keeps the user and has an empty role
  // list.
  auto none = store->caller(User{"nobody"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->roles.empty());
  EXPECT_EQ(none->user->id, "nobody");
}

TEST_F(StoreTest, CallerWithoutAUserRunsNoSql) {
  // With the assignments table gone, any read would fail.
  exec("DROP TABLE _velmo_role_assignments");
  auto visitor = store->caller(std::nullopt);
  ASSERT_TRUE(visitor.ok());
  EXPECT_EQ(*visitor, Caller{});
  // The counterpart of the visitor: with a user the lookup does run and meets the dropped table,
  // so the success above means no query was made.
  auto user = store->caller(User{"u1"});
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error(), Error(Code::internal, "no such table: _velmo_role_assignments"));
}

TEST(UserJson, AllThreeKeysAlways) {
  EXPECT_EQ(json::Value(User{"u1"}).dump(), R"({"id":"u1","email":null,"name":null})");
  EXPECT_EQ(json::Value(User{"u1", "e@x.y", "Ann"}).dump(),
            R"({"id":"u1","email":"e@x.y","name":"Ann"})");
  // Listed in the numeric order of `Via`, because the loop casts 0 to 4. Reordering the
  // enumerators breaks this check.
  const char* names[] = {"api", "export", "file", "script", "agent"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(json::Value(static_cast<Via>(i)), names[i]);
}

TEST_F(StoreTest, OutboxClaimIsFirstComeOnly) {
  auto first = store->claim_sent("msg-1", "run-a");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  // Losing the claim is a normal answer, false, not an error. The row read below still names
  // run-a, so the second call changed nothing.
  auto second = store->claim_sent("msg-1", "run-b");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  auto rows = store->sqlite().read([](sqlite::Connection& c) -> Outcome<std::string> {
    auto s = c.prepare("SELECT key || ' ' || run_id || ' ' || length(sent_at) FROM _velmo_sent");
    (void)s->step();
    return std::string(s->view(0));
  });
  // A length of 20 means whole seconds and a Z: 10 for the date, 1 for the T, 8 for the time and 1
  // for the Z.
  EXPECT_EQ(*rows, "msg-1 run-a 20");  // "2026-01-02T03:04:05Z"
}

TEST_F(StoreTest, VersionRecordsInNumberOrder) {
  EXPECT_TRUE(store->version_records()->empty());
  // Ten is inserted first, and as text "10" also sorts before "2", so getting two first needs a
  // numeric sort.
  exec("INSERT INTO _velmo_versions VALUES (10, 'ten', 'm', 's'), (2, 'two', 'm', 's')");
  EXPECT_EQ(*store->version_records(), (std::vector<std::string>{"two", "ten"}));
}

TEST_F(StoreTest, CountRowsQuotesTheName) {
  // The table's name holds a space and a pair of quotes. In SQL each inner quote is doubled, while
  // `count_rows` below gets the bare name and has to do the doubling itself.
  exec(R"(CREATE TABLE "odd ""name""" (id TEXT PRIMARY KEY);
          INSERT INTO "odd ""name""" VALUES ('a'), ('b'))");
  auto n = store->count_rows("odd \"name\"");
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, std::optional<std::int64_t>(2));
  auto missing = store->count_rows("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, Code::internal);
}

// The count of "t" as `c` sees it.
Outcome<std::int64_t> count_on(sqlite::Connection& c) {
  // Both errors and the count travel as `Outcome`, so the read jobs below can use VELMO_TRY on it.
  auto s = c.prepare(R"(SELECT count(*) FROM "t")");
  if (!s.ok()) return err(Error::from(s.error()));
  auto row = s->step();
  if (!row.ok()) return err(Error::from(row.error()));
  auto n = s->integer(0);
  if (!n.ok()) return err(Error::from(n.error()));
  return *n;
}

TEST_F(StoreTest, ReadsTogetherSeeOneMomentWhileAWriterGoesOn) {
  exec(R"(CREATE TABLE "t" ("id" INTEGER PRIMARY KEY); INSERT INTO "t" VALUES (1), (2), (3);)");
  std::vector<std::int64_t> seen;
  auto read = store->read_together([&](sqlite::Connection& c) -> Outcome<void> {
    // The first read fixes the snapshot, so it has to come before the write for the test to mean
    // anything.
    VELMO_TRY(auto before, count_on(c));
    seen.push_back(before);
    // The write commits while the read job is still running, so the two need separate connections.
    // It removes one row and adds two: 3 - 1 + 2 = 4 in the file, while the job must go on seeing
    // 3.
    exec(R"(DELETE FROM "t" WHERE "id" = 2; INSERT INTO "t" VALUES (4), (5);)");
    VELMO_TRY(auto after, count_on(c));
    seen.push_back(after);
    return {};
  });
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 3}));
  // Once the job is over, the reader sees the file as it is, out of any
  // transaction, whether the job succeeded or failed.
  auto failed = store->read_together([&](sqlite::Connection& c) -> Outcome<void> {
    VELMO_TRY(auto n, count_on(c));
    seen.push_back(n);
    return err(Error::invalid("stop"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "stop");
  auto plain = store->sqlite().read([&](sqlite::Connection& c) -> Outcome<bool> {
    VELMO_TRY(auto n, count_on(c));
    seen.push_back(n);
    // True means that the reader was given back with no transaction left open by the failed job.
    return c.autocommit();
  });
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(*plain);
  // Two counts from the first job, one from the failed job and one from the plain read. The later
  // two see 4, so the old snapshot was dropped.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 3, 4, 4}));
}

}  // namespace
}  // namespace velmo_core::store
