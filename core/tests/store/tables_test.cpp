// Opening app files: new, old (each upgrade step), newer but readable, and
// refused files whose bytes stay as they were.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {
namespace {

// Kept in name order, since `velmo_objects` sorts by name and the vectors are compared whole. A
// new system table belongs here and in the STRICT count of 9 below.
const std::vector<std::string> system_tables = {
    "_velmo_definition", "_velmo_files",    "_velmo_invitations",
    "_velmo_logins",     "_velmo_people",   "_velmo_role_assignments",
    "_velmo_sent",       "_velmo_settings", "_velmo_versions"};

// A plain connection for setting up and looking at files.
sqlite::Connection plain(const std::string& path) {
  // Opens the file without going through `Store`, so no upgrade step runs and the test sees the
  // file as it is. A missing file is created.
  auto c = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

std::vector<std::string> texts(sqlite::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto s = c.prepare(sql);
  EXPECT_TRUE(s.ok()) << sql;
  while (*s->step()) out.emplace_back(s->view(0));
  return out;
}

// An underscore is a wildcard in LIKE, so it is escaped to match itself. Without that, a name such
// as "xvelmo_a" would match too.
std::vector<std::string> velmo_objects(sqlite::Connection& c, const char* type) {
  return texts(c, std::string("SELECT name FROM sqlite_schema WHERE type = '") + type +
                      "' AND name LIKE '\\_velmo\\_%' ESCAPE '\\' ORDER BY name");
}

// Holds one path that tests open again and again in different states. `path` is built from `dir`,
// so `dir` has to be declared first.
class OpenFile : public ::testing::Test {
 protected:
  velmo_test::TempDir dir;
  std::string path = dir.file("app.velmodb");
  // Makes a full file, then leaves it with `version` and without `drop`.
  void make(int version, const std::vector<std::string>& drop) {
    // A test may call this more than once, so the side files go too: a journal left from the
    // earlier file must not be paired with the new one.
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
    {
      auto s = Store::open_file(path);
      ASSERT_TRUE(s.ok()) << s.error().message;
      // Moves the journal's content into the main file. The store is then closed at the end of
      // this block, before the plain connection changes the file behind its back.
      ASSERT_TRUE((*s)->checkpoint().ok());
    }
    auto c = plain(path);
    for (const auto& t : drop) ASSERT_TRUE(c.exec("DROP TABLE \"" + t + "\"").ok());
    ASSERT_TRUE(c.exec("PRAGMA user_version = " + std::to_string(version)).ok());
  }
  std::int32_t version_of() {
    auto c = plain(path);
    return *tables_version(c);
  }
};

TEST_F(OpenFile, NewFileGetsEveryStep) {
  auto s = Store::open_file(path);
  ASSERT_TRUE(s.ok()) << s.error().message;
  auto c = plain(path);
  EXPECT_EQ(*tables_version(c), 3);
  EXPECT_EQ(velmo_objects(c, "table"), system_tables);
  // The indexes SQLite makes for primary keys have names starting with sqlite_autoindex, so they
  // don't match the prefix and just the one explicit index is left.
  EXPECT_EQ(velmo_objects(c, "index"), std::vector<std::string>{"_velmo_logins_email"});
  // The value is the lowest reader version the file accepts; the tests of newer files below show
  // how it is used.
  EXPECT_EQ(texts(c, "SELECT key || '=' || value FROM _velmo_settings"),
            std::vector<std::string>{"tables.readableFrom=1"});
  EXPECT_EQ(texts(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Every system table is STRICT.
  EXPECT_EQ(texts(c,
                  "SELECT count(*) FROM pragma_table_list WHERE name LIKE '\\_velmo\\_%' "
                  "ESCAPE '\\' AND strict = 1"),
            std::vector<std::string>{"9"});
  // The system tables are not part of the app's schema, so a new file shows none.
  EXPECT_TRUE((*s)->schema()->tables.empty());
  EXPECT_EQ((*s)->dir(), dir.path());
}

TEST_F(OpenFile, OldFilesGetOnlyTheMissingSteps) {
  // Version 2 without the people table: step 3 runs, step 2 does not.
  make(2, {"_velmo_people", "_velmo_logins"});
  ASSERT_TRUE(Store::open_file(path).ok());
  {
    auto c = plain(path);
    EXPECT_EQ(*tables_version(c), 3);
    auto tables = velmo_objects(c, "table");
    // Step 2 makes this table. A file that says version 2 is taken at its word, so the missing
    // table is not noticed and not made again; `_velmo_logins`, from step 3, is.
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "_velmo_people"), 0);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "_velmo_logins"), 1);
  }
  // Version 1: steps 2 and 3.
  make(1, {"_velmo_people", "_velmo_logins"});
  ASSERT_TRUE(Store::open_file(path).ok());
  {
    auto c = plain(path);
    EXPECT_EQ(*tables_version(c), 3);
    EXPECT_EQ(velmo_objects(c, "table"), system_tables);
  }
  // Version 3: no step, not even the setting is written again.
  {
    auto c = plain(path);
    // A marker no step would write. Had the open run a step again, the value would be back at 1.
    // It also shows that a version 3 file opens whatever this setting says.
    ASSERT_TRUE(c.exec("UPDATE _velmo_settings SET value = 'left' WHERE key = "
                       "'tables.readableFrom'")
                    .ok());
  }
  ASSERT_TRUE(Store::open_file(path).ok());
  auto c = plain(path);
  EXPECT_EQ(texts(c, "SELECT value FROM _velmo_settings"), std::vector<std::string>{"left"});
}

TEST_F(OpenFile, VersionZeroOrNegativeWithSomeTablesUpgrades) {
  // A version of zero or below counts as a file that has had no step, so all three run.
  for (int version : {0, -5}) {
    // Some system tables are gone and others still stand, so the first step has to add the missing
    // ones without failing on those that exist.
    make(version, {"_velmo_files", "_velmo_sent", "_velmo_logins"});
    {
      auto c = plain(path);
      // With the row deleted, the "1" found at the end must have been written by the upgrade.
      ASSERT_TRUE(c.exec("DELETE FROM _velmo_settings").ok());
    }
    auto s = Store::open_file(path);
    ASSERT_TRUE(s.ok()) << s.error().message;
    auto c = plain(path);
    EXPECT_EQ(*tables_version(c), 3);
    EXPECT_EQ(velmo_objects(c, "table"), system_tables);
    EXPECT_EQ(texts(c, "SELECT value FROM _velmo_settings"), std::vector<std::string>{"1"});
  }
}

TEST_F(OpenFile, FailingStepIsRolledBackAndEarlierStepsStay) {
  make(1, {"_velmo_people", "_velmo_logins"});
  {
    // A table holding the index's name: the index of step 3 can't be made.
    auto c = plain(path);
    // Tables and indexes share one set of names in SQLite. Step 3 can make its table, which the
    // index needs first, and then fails on the index.
    ASSERT_TRUE(c.exec("CREATE TABLE _velmo_logins_email (a)").ok());
  }
  auto s = Store::open_file(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error(Code::internal, "there is already a table named _velmo_logins_email"));
  auto c = plain(path);
  // Version 2 shows that steps commit one by one: step 2 and its number stay, although the open as
  // a whole failed.
  EXPECT_EQ(*tables_version(c), 2);
  auto tables = velmo_objects(c, "table");
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "_velmo_people"), 1);
  // The table made earlier within step 3 went with the rollback, so a later open finds no
  // half-done step.
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "_velmo_logins"), 0);
}

// A file a newer program wrote, as that program would leave it (rollback
// journal, so the bytes are all in the one file).
void newer_file(const std::string& path, int version, std::optional<std::string> from) {
  auto c = plain(path);
  ASSERT_TRUE(c.exec("CREATE TABLE _velmo_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                     "CREATE TABLE notes (id TEXT PRIMARY KEY)")
                  .ok());
  // Without a value no row is written, which is a different case from an empty string.
  if (from) {
    auto r = c.execute("INSERT INTO _velmo_settings VALUES ('tables.readableFrom', ?1)", *from);
    ASSERT_TRUE(r.ok());
  }
  ASSERT_TRUE(c.exec("PRAGMA user_version = " + std::to_string(version)).ok());
}

TEST_F(OpenFile, NewerButReadableOpensUnchanged) {
  // The file is at version 4, above the 3 known here, but it accepts readers from 2 on. Since 2 <=
  // 3, it opens.
  newer_file(path, 4, "2");
  auto s = Store::open_file(path);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ((*s)->schema()->tables.count("notes"), 1u);
  // Replacing the outcome drops the last reference to the store, so its connections are closed
  // before the file is inspected.
  s = Outcome<std::shared_ptr<Store>>(nullptr);
  auto c = plain(path);
  EXPECT_EQ(*tables_version(c), 4);
  EXPECT_EQ(texts(c, "SELECT value FROM _velmo_settings"), std::vector<std::string>{"2"});
  // The file began with one system table and still has just that one: no upgrade step ran on it.
  EXPECT_EQ(velmo_objects(c, "table"), std::vector<std::string>{"_velmo_settings"});
}

TEST_F(OpenFile, UnreadableFilesAreRefusedWithTheirBytesKept) {
  // "4" is a number, but above 3. The rest don't parse as a 32-bit integer or are absent: " 2" has
  // a leading space, "+-1" has two signs, and 2147483648 is one past the largest value.
  std::optional<std::string> settings[] = {"4", std::nullopt, "x", "", " 2", "+-1", "2147483648"};
  int i = 0;
  for (const auto& from : settings) {
    std::string p = dir.file("newer" + std::to_string(i++) + ".velmodb");
    newer_file(p, 7, from);
    // Taken before the open, so the comparison covers the entire file, header included. The
    // version has to be judged before anything is written.
    std::string before = velmo_test::bytes_of(p);
    auto s = Store::open_file(p);
    ASSERT_FALSE(s.ok()) << from.value_or("(none)");
    EXPECT_EQ(s.error(), Error(Code::failed_precondition,
                               p + ": this app's file is from a newer Velmo: its tables are "
                                   "version 7, and this Velmo reads up to 3 and files that say "
                                   "it reads them. Update Velmo Studio, or the server, to open "
                                   "it: nothing was written to it."));
    EXPECT_EQ(velmo_test::bytes_of(p), before);
    // A journal file here would mean the refused open had switched the file to write-ahead
    // logging.
    EXPECT_FALSE(std::filesystem::exists(p + "-wal"));
  }
}

TEST_F(OpenFile, NotADatabase) {
  {
    std::ofstream out(path, std::ios::binary);
    out << "this is no SQLite file, just text that is long enough to have a header......";
  }
  std::string before = velmo_test::bytes_of(path);
  auto s = Store::open_file(path);
  ASSERT_FALSE(s.ok());
  // This refusal comes from SQLite reading the content, hence `internal`; files refused for what
  // they are, in the next test, give `invalid_argument`.
  EXPECT_EQ(s.error().code, Code::internal);
  EXPECT_EQ(s.error().message, "file is not a database");
  EXPECT_EQ(velmo_test::bytes_of(path), before);
}

TEST_F(OpenFile, WhatIsNoAppFileIsRefusedBeforeSqliteOpensIt) {
  namespace fs = std::filesystem;
  // The store is a temporary and closes at the end of this statement, which folds its journal in.
  // The bytes read next are then the complete app file.
  ASSERT_TRUE(Store::open_file(path).ok());
  const std::string app = velmo_test::bytes_of(path);
  const std::string pipe = dir.file("pipe.velmodb"), folder = dir.file("folder.velmodb"),
                    empty = dir.file("empty.velmodb"), dangling = dir.file("dangling.velmodb"),
                    link = dir.file("link.velmodb"), side = dir.file("side.velmodb");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directory(folder);
  std::ofstream(empty, std::ios::binary).flush();
  fs::create_symlink(dir.file("nowhere.velmodb"), dangling);
  fs::create_symlink(path, link);
  fs::copy_file(path, side);
  // The side file itself is a good copy of the app. Only the place of its journal is taken, so the
  // check has to look beyond the path it is given.
  ASSERT_EQ(::mkfifo((side + "-wal").c_str(), 0600), 0);
  struct {
    std::string path, message;
  } cases[] = {
      // SQLite would wait for a writer for ever.
      {pipe, pipe + " is a named pipe, not an app file"},
      // SQLite answers "disk I/O error".
      {folder, folder + " is a folder, not an app file"},
      // SQLite would take it for an empty database and fill it.
      {empty, empty + " is empty, not an app file"},
      // SQLite would create the file it points to.
      {dangling, dangling + " is a link to " + dir.file("nowhere.velmodb") + ", which isn't there"},
      // SQLite keeps the journal beside the target, where no reader looks.
      {link, link + " is a link to " + path + ", not an app file: open the file it leads to"},
      {side, side + "-wal is a named pipe: SQLite keeps the journal of " + side +
                 " there, so it is a plain file or nothing"},
  };
  for (const auto& c : cases) {
    auto s = Store::open_file(c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    // The messages are compared in full, as each tells the user which path is at fault and what
    // stands there.
    EXPECT_EQ(s.error(), Error(Code::invalid_argument, c.message));
  }
  // Nothing was written, made or followed.
  EXPECT_EQ(fs::file_size(empty), 0u);
  // `symlink_status` looks at the name itself without following it, so anything made under that
  // name would be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("nowhere.velmodb"))));
  EXPECT_EQ(velmo_test::bytes_of(path), app);
  // SQLite makes a -shm file when it opens a database in write-ahead mode, so its absence shows
  // that the refusal came first. The pipe at side's -wal is the test's own, which is why -wal is
  // checked separately.
  for (const auto& name : {empty, link, path, side}) {
    EXPECT_FALSE(fs::exists(name + "-shm")) << name;
  }
  EXPECT_FALSE(fs::exists(empty + "-wal"));
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(Readable, TheSettingDecides) {
  velmo_test::TempDir dir;
  auto c = plain(dir.file("a.db"));
  // Versions up to 3 need no setting, not even the table.
  for (int v : {-1, 0, 3}) EXPECT_TRUE(readable(c, v));
  // A missing table or row counts as no permission, so a newer file is refused rather than
  // reported as an SQL error.
  EXPECT_FALSE(readable(c, 4));  // no settings table
  ASSERT_TRUE(c.exec("CREATE TABLE _velmo_settings (key TEXT PRIMARY KEY, value)").ok());
  EXPECT_FALSE(readable(c, 4));  // no row
  // The whole text must be one integer, with an optional sign, and at most 3. So "+3" and "-2"
  // pass, "3 " fails for its trailing space, and 99999999999 is too large to parse.
  std::pair<const char*, bool> cases[] = {
      {"1", true},  {"3", true}, {"+3", true},  {"-2", true}, {"0", true},  {"4", false},
      {"x", false}, {"", false}, {"3 ", false}, {"-", false}, {"+", false}, {"99999999999", false}};
  for (auto [value, want] : cases) {
    // Replacing on the primary key keeps a single row, so each case overwrites the one before.
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO _velmo_settings VALUES "
                          "('tables.readableFrom', ?1)",
                          value)
                    .ok());
    // Version 9 is above 3, so the setting decides and nothing else does.
    EXPECT_EQ(readable(c, 9), want) << value;
  }
}

// A bare name has no parent path, and the store answers "." for it instead of an empty path.
TEST(Dir, BareFileNameIsDot) {
  velmo_test::TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto s = Store::open_file("bare.velmodb");
  // The working folder belongs to the whole process. It is put back before the first assertion,
  // since a failed one returns at once and would leave later tests in a folder that is about to be
  // deleted.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ((*s)->dir(), std::filesystem::path("."));
}

}  // namespace
}  // namespace velmo_core::store
