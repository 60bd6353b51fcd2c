// The selection step and the runner on the store's writer: an applied
// migration that was edited or is missing stops the run before anything
// applies; only what is pending runs.

#include <gtest/gtest.h>

#include "../temp.hpp"
#include "velmo_core/store/migrations/runner.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"

namespace velmo_core::store::migrations {
namespace {

using store::sqlite::Sqlite;

Migration make(const char* name, const char* sql) {
  return *Migration::create(name, sql);
}

// select then migrate, as a run does.
Result<std::vector<Migration>, Error> run(Sqlite& db, const std::vector<Migration>& files) {
  VELMO_TRY(auto todo, db.write([&](Connection& c) { return select(c, files); }));
  VELMO_CHECK(db.migrate(todo, {}, record));
  return todo;
}

std::int64_t tables(Sqlite& db, const char* name) {
  return db
      .write([&](Connection& c) -> store::sqlite::Res<std::int64_t> {
        auto s = c.prepare("SELECT count(*) FROM sqlite_schema WHERE name = ?1");
        if (!s.ok()) return err(s.error());
        (void)s->bind(1, name);
        (void)s->step();
        return s->integer(0);
      })
      .value();
}

TEST(Selection, OnlyPendingRunAndAChangedOrMissingOneStopsEverything) {
  velmo_test::TempDir dir;
  auto opened = Sqlite::open(dir.file("app.velmodb"));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Sqlite& db = **opened;

  std::vector<Migration> files = {make("0001_a.sql", "CREATE TABLE a (x);\r\n"),
                                  make("0002_b.sql", "CREATE TABLE b (x);")};
  auto first = run(db, files);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 2u);

  // The same files with LF line ends are the same migrations: nothing to do.
  files[0] = make("0001_a.sql", "CREATE TABLE a (x);\n");
  files.push_back(make("0003_c.sql", "CREATE TABLE c (x);"));
  auto second = run(db, files);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].name, "0003_c.sql");

  // An edited applied migration stops the run before the pending 4 applies.
  std::vector<Migration> edited = files;
  edited[1] = make("0002_b.sql", "CREATE TABLE b (x, y);");
  edited.push_back(make("0004_d.sql", "CREATE TABLE d (x);"));
  auto changed = run(db, edited);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text(),
            "migrations/0002_b.sql was changed after it was applied: undo the change, and add a "
            "new migration instead");
  EXPECT_EQ(tables(db, "d"), 0);

  // So does a missing one.
  std::vector<Migration> gone = {files[0], files[2], make("0004_d.sql", "CREATE TABLE d (x);")};
  auto missing = run(db, gone);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "the database has migration 0002_b.sql, which is not in migrations/: was the app "
            "changed from another copy?");
  EXPECT_EQ(tables(db, "d"), 0);

  auto applied = db.write([](Connection& c) { return read_applied(c); });
  ASSERT_TRUE(applied.ok());
  ASSERT_EQ(applied->size(), 3u);
  EXPECT_EQ((*applied)[2], (Applied{3, "0003_c.sql", files[2].checksum}));
}

}  // namespace
}  // namespace velmo_core::store::migrations
