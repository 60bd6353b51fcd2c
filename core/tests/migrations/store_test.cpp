// Migration runs on an open store: what they apply, the schema refreshed
// after every run (also a partial one), and the record they leave.

#include <gtest/gtest.h>

#include "../store/temp.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::migrations {
namespace {

Migration make(const char* name, const char* sql) {
  return *Migration::create(name, sql);
}

TEST(StoreMigrations, RunsRefreshTheSchemaAndKeepWhatCommitted) {
  velmo_test::TempDir dir;
  auto opened = store::Store::open_file(dir.file("app.velmodb"));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  store::Store& s = **opened;
  EXPECT_TRUE(s.applied_migrations()->empty());

  std::vector<Migration> files = {
      make("0001_init.sql", "CREATE TABLE contacts (id TEXT PRIMARY KEY, name TEXT) STRICT;")};
  auto first = s.migrate(files);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_NE(s.schema()->table("contacts"), nullptr);
  EXPECT_TRUE(s.migrate(files)->empty());  // nothing pending

  // A partial run: 2 commits, 3 fails; the schema shows 2's table.
  files.push_back(make("0002_orders.sql", "CREATE TABLE orders (id TEXT PRIMARY KEY) STRICT;"));
  files.push_back(make("0003_bad.sql",
                       "\n\nINSERT INTO _velmo_settings (key, value) "
                       "VALUES ('owner', 'me');"));
  auto partial = s.migrate(files);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().text(),
            "migrations/0003_bad.sql, line 3: _velmo_settings is Velmo's: a migration can't "
            "change it");
  EXPECT_NE(s.schema()->table("orders"), nullptr);
  auto applied = s.applied_migrations();
  ASSERT_TRUE(applied.ok());
  ASSERT_EQ(applied->size(), 2u);
  EXPECT_EQ((*applied)[1], (Applied{2, "0002_orders.sql", files[1].checksum}));

  // The agent's run with a protected field.
  files[2] = make("0003_copy.sql",
                  "ALTER TABLE contacts ADD COLUMN copy TEXT;\n"
                  "UPDATE contacts SET copy = name;");
  auto kept = s.migrate_keeping(files, {{"contacts", "name"}});
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().line, 2u);
  EXPECT_EQ(s.schema()->table("contacts")->columns.size(), 2u);  // rolled back, refreshed
  auto run = s.migrate(files);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(s.schema()->table("contacts")->columns.size(), 3u);
}

}  // namespace
}  // namespace velmo_core::migrations
