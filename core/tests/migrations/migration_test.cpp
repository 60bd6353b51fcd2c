/*
 * Tests the way of a migration from a file to the list of those still to be run. Migration::create
 * checks the name and evens out the line ends, and from_files sorts the migrations and refuses
 * repeats and gaps. The same rules apply to files taken from a bundle with of() or from a folder
 * with read(). The resulting set is then compared with the records of applied migrations, by
 * pending() to choose what to run and by listed() to show the state. Many checks compare the full
 * error sentence, so a change of wording breaks them.
 */
#include "velmo_core/migrations/migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "velmo_core/fleet/bundle.hpp"

namespace velmo_core::migrations {
namespace {

TEST(MigrationName, WellFormedNamesGiveTheirNumber) {
  // The number is what stands before the first underscore, with at least four digits. Leading
  // zeros add nothing, so "00000042" is 42, and 4294967295 is the most that 32 bits hold.
  struct Case {
    const char* name;
    std::uint32_t number;
  } cases[] = {
      {"0001_init.sql", 1},
      {"0002_status.sql", 2},
      {"12345_big.sql", 12345},
      {"00000042_x.sql", 42},
      {"4294967295_max.sql", 4294967295u},
      {"0003_a_b.sql", 3},  // the first "_" ends the number
  };
  for (const auto& c : cases) {
    auto m = Migration::create(c.name, "SELECT 1;");
    ASSERT_TRUE(m.ok()) << c.name;
    EXPECT_EQ(m->number, c.number) << c.name;
    EXPECT_EQ(m->name, c.name);
  }
}

TEST(MigrationName, MalformedNamesAreRefusedWithTheRule) {
  // Each name breaks the rule in its own way: three digits, nothing after the underscore, a suffix
  // in capitals, a letter among the digits. 4294967296 is one more than 32 bits hold and must be
  // refused, not wrapped round to 0.
  for (const char* name :
       {"001_x.sql", "init.sql", "0001_.sql", "0001-init.sql", "0001_init.SQL", "abcd_x.sql",
        "99999999999_x.sql", "4294967296_x.sql", ".sql", "0001_init.sq", "0001_init", "0a01_x.sql",
        "_0001_x.sql", "0001_init.sql.bak"}) {
    auto m = Migration::create(name, "");
    ASSERT_FALSE(m.ok()) << name;
    EXPECT_EQ(m.error().kind, Error::Kind::file);
    EXPECT_EQ(m.error().text(), std::string("migrations/") + name +
                                    ": the name must be NNNN_<name>.sql, e.g. 0002_status.sql");
  }
}

TEST(MigrationText, CrLfReadsAsLfAndTheChecksumFollowsTheText) {
  // The checksum is taken after CRLF has become LF. Were it taken from the raw bytes, a file saved
  // with other line ends would look changed after it was applied.
  auto lf = Migration::create("0001_a.sql", "CREATE TABLE t (x);\nINSERT INTO t VALUES (1);\n");
  auto crlf =
      Migration::create("0001_a.sql", "CREATE TABLE t (x);\r\nINSERT INTO t VALUES (1);\r\n");
  auto other = Migration::create("0001_a.sql", "CREATE TABLE t (y);\nINSERT INTO t VALUES (1);\n");
  ASSERT_TRUE(lf.ok() && crlf.ok() && other.ok());
  EXPECT_EQ(crlf->sql, lf->sql);
  EXPECT_EQ(crlf->checksum, lf->checksum);
  EXPECT_NE(other->checksum, lf->checksum);
  // A lone CR is text, not a line end.
  auto lone = Migration::create("0001_a.sql", "a\rb");
  EXPECT_EQ(lone->sql, "a\rb");
  // Known SHA-256 values.
  EXPECT_EQ(Migration::create("0001_a.sql", "")->checksum,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Migration::create("0001_a.sql", "abc")->checksum,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Migration::create("0001_a.sql", "abc\r\n")->checksum,
            Migration::create("0001_a.sql", "abc\n")->checksum);
}

TEST(MigrationError, EachKindShowsItsSentence) {
  EXPECT_EQ(Error::statement("0002_x.sql", 3, "no such table: t").text(),
            "migrations/0002_x.sql, line 3: no such table: t");
  // Without a line number the sentence leaves out the ", line N" part altogether.
  EXPECT_EQ(Error::statement("0002_x.sql", std::nullopt, "2 record(s) link").text(),
            "migrations/0002_x.sql: 2 record(s) link");
  EXPECT_EQ(Error::outside("the database is busy: try again").text(),
            "migrations/: the database is busy: try again");
  // The name given is shown below "migrations/", so a failure of the folder itself reads as
  // "migrations/migrations".
  EXPECT_EQ(Error::file_failure("migrations", "Permission denied").text(),
            "migrations/migrations: Permission denied");
  EXPECT_EQ(Error::set("migration 0002 is missing, before 0003_status.sql").text(),
            "migrations: migration 0002 is missing, before 0003_status.sql");
  EXPECT_EQ(Error::missing("0002_x.sql").text(),
            "the database has migration 0002_x.sql, which is not in migrations/: was the app "
            "changed from another copy?");
  EXPECT_EQ(Error::changed("0001_init.sql").text(),
            "migrations/0001_init.sql was changed after it was applied: undo the change, and add "
            "a new migration instead");
}

using Files = std::vector<std::pair<std::string, std::string>>;

TEST(MigrationSet, SortedByNumberAndCheckedForGapsAndRepeats) {
  // Given out of order on purpose: the result must be sorted by number, not left as it came.
  auto ok = from_files({{"0002_b.sql", "b"}, {"0001_a.sql", "a"}, {"0003_c.sql", "c"}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].name, "0001_a.sql");
  EXPECT_EQ((*ok)[2].name, "0003_c.sql");

  // A gap is told by the missing number and the file after it, and a set that starts at 0002 has
  // its gap at 0001. In the repeat case 2, 1, 2 sorts to 0001_a, 0002_z, 0002_b, so 0002_z is
  // named first. The last set also lacks 0002 to 0004, yet the bad name is what gets reported.
  struct Case {
    Files files;
    const char* text;
  } cases[] = {
      {{{"0001_a.sql", ""}, {"0003_status.sql", ""}},
       "migrations: migration 0002 is missing, before 0003_status.sql"},
      {{{"0001_a.sql", ""}, {"0002_b.sql", ""}, {"0004_d.sql", ""}},
       "migrations: migration 0003 is missing, before 0004_d.sql"},
      {{{"0002_b.sql", ""}}, "migrations: migration 0001 is missing, before 0002_b.sql"},
      // The stable sort keeps the given order of equal numbers.
      {{{"0002_z.sql", ""}, {"0001_a.sql", ""}, {"0002_b.sql", ""}},
       "migrations: 0002_z.sql and 0002_b.sql have the same number"},
      {{{"0000_zero.sql", ""}, {"0001_a.sql", ""}},
       "migrations: 0000_zero.sql has the number 0: the first migration is 0001"},
      // A bad name is found before the set is looked at.
      {{{"0001_a.sql", ""}, {"0005_x.txt.sql.SQL", ""}},
       "migrations/0005_x.txt.sql.SQL: the name must be NNNN_<name>.sql, e.g. 0002_status.sql"},
  };
  for (const auto& c : cases) {
    auto r = from_files(c.files);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // No files at all is a valid set, not a gap before 0001.
  EXPECT_TRUE(from_files({})->empty());
}

TEST(MigrationSet, ABundleGivesOnlyItsTopLevelSqlMigrations) {
  fleet::Bundle b;
  // Only paths directly in migrations/ that end in .sql count. The others are passed over without
  // an error, even 0003_x.txt, whose name would break the rule.
  b.files = {{"app.json", "{}"},
             {"migrations/0001_init.sql", "CREATE TABLE t (x);\r\n"},
             {"migrations/0002_b.sql", "b"},
             {"migrations/sub/0003_x.sql", "x"},
             {"migrations/0003_x.txt", "x"},
             {"scripts/0003_x.sql", "x"}};
  auto r = of(b);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "0001_init.sql");
  EXPECT_EQ((*r)[0].sql, "CREATE TABLE t (x);\n");
  EXPECT_EQ((*r)[1].name, "0002_b.sql");
  // Two names with one number are refused in path (byte) order.
  b.files["migrations/0002_a.sql"] = "a";
  EXPECT_EQ(of(b).error().text(), "migrations: 0002_a.sql and 0002_b.sql have the same number");
}

// Gives each test a new folder that stands for the app's. It has no "migrations" in it until
// write() is first called, so a test can also start from the case where there is none.
class MigrationFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("velmo-migrations-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights back first, since a folder without them could not be emptied.
    // The error code keeps both calls from throwing, for instance when "migrations" was never
    // made.
    std::filesystem::permissions(dir_ / "migrations", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "migrations");
    // Binary mode keeps line ends and odd bytes just as given. The stream is a temporary, so the
    // file is flushed and closed before the next statement reads it.
    std::ofstream(dir_ / "migrations" / name, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(MigrationFolder, ReadsSqlFilesAndSkipsTheRest) {
  EXPECT_TRUE(read(dir_)->empty());  // no folder: no migrations
  write("0002_b.sql", "b\r\n");
  write("0001_a.sql", "a");
  write(".0003_hidden.sql", "h");
  write("notes.txt", "n");
  // A folder with the name of a migration must be skipped as well, so the kind of the entry counts
  // and not its name alone.
  std::filesystem::create_directories(dir_ / "migrations" / "0003_dir.sql");
  auto r = read(dir_);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "0001_a.sql");
  EXPECT_EQ((*r)[1].sql, "b\n");
  // Equal numbers go by name, whatever order the folder lists them in.
  write("0002_a.sql", "a2");
  EXPECT_EQ(read(dir_).error().text(),
            "migrations: 0002_a.sql and 0002_b.sql have the same number");
}

TEST_F(MigrationFolder, AFolderOrFileThatCannotBeReadIsAFileFailure) {
  write("0001_a.sql", "a");
  // Neither byte can occur in UTF-8. One such file fails the whole read, though 0001_a.sql is
  // fine.
  write("0002_b.sql", "\xff\xfe");
  EXPECT_EQ(read(dir_).error().text(),
            "migrations/0002_b.sql: the file is not UTF-8 text: save it as UTF-8");
  // A "migrations" that cannot be listed names itself as the file.
  std::filesystem::remove_all(dir_ / "migrations");
  // A plain file in the place of the folder: it exists, so this is not the "no folder" case that
  // gives an empty set.
  std::ofstream(dir_ / "migrations") << "not a folder";
  auto listed = read(dir_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), Error::file_failure("migrations", "Not a directory"));
  EXPECT_EQ(listed.error().text(), "migrations/migrations: Not a directory");
  // The plain file has to go before write() can make a folder of that name again.
  std::filesystem::remove(dir_ / "migrations");
  // File modes do not hold root back, so the last check would fail there. The skip leaves the test
  // at once, which is why the checks that work for every user come before it.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("0001_a.sql", "a");
  ::chmod((dir_ / "migrations" / "0001_a.sql").c_str(), 0);
  EXPECT_EQ(read(dir_).error().text(), "migrations/0001_a.sql: Permission denied");
}

// Takes the value without looking for an error, so it is only for names known to be well formed.
Migration make(const char* name, const char* sql) {
  return *Migration::create(name, sql);
}

TEST(MigrationPending, OnlyTheUnappliedRunAndAppliedOnesMustStayAsTheyWere) {
  std::vector<Migration> files = {make("0001_a.sql", "a"), make("0002_b.sql", "b"),
                                  make("0003_c.sql", "c")};
  // The checksums are taken from the files themselves, so both records match and only 0003 is left
  // to run.
  std::vector<Applied> applied = {{1, "0001_a.sql", files[0].checksum},
                                  {2, "0002_b.sql", files[1].checksum}};
  auto p = pending(files, applied);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].name, "0003_c.sql");
  EXPECT_EQ(pending(files, {})->size(), 3u);

  // Names are not compared, only numbers and checksums.
  std::vector<Applied> renamed = {{1, "0001_old.sql", files[0].checksum}};
  // Number 1 counts as applied in spite of its other name, which leaves 2 and 3.
  EXPECT_EQ(pending(files, renamed)->size(), 2u);

  // A hole below the highest applied number is still pending.
  std::vector<Applied> holed = {{2, "0002_b.sql", files[1].checksum}};
  auto h = pending(files, holed);
  // Left are 1 and 3: each number is looked up by itself, and the highest applied one is not taken
  // as a mark below which all is done.
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].number, 1u);

  // Put together by hand, since from_files would refuse a set with this gap. An applied number
  // without a file is an error even though 0003 could still be run.
  std::vector<Migration> gap = {files[0], files[2]};
  EXPECT_EQ(pending(gap, applied).error(), Error::missing("0002_b.sql"));
  // With no files both records lack theirs, and the first of them is the one named.
  EXPECT_EQ(pending({}, applied).error(), Error::missing("0001_a.sql"));

  // The record still holds the checksum of "a", so the edited text no longer matches it, and this
  // is reported instead of a list with 0003 in it.
  std::vector<Migration> edited = {make("0001_a.sql", "a edited"), files[1]};
  EXPECT_EQ(pending(edited, applied).error(), Error::changed("0001_a.sql"));
  // The same text with other line ends is the same migration.
  std::vector<Migration> crlf = {make("0001_a.sql", "a"), make("0002_b.sql", "b")};
  EXPECT_TRUE(pending(crlf, applied)->empty());
}

TEST(MigrationJson, AppliedAndListedAsTheAgentToolsShowThem) {
  std::vector<Migration> files = {make("0001_a.sql", "a"), make("0002_b.sql", "b"),
                                  make("0003_c.sql", "c")};
  // Applied by number: 0001 under an older name, 0003 with another text.
  std::vector<Applied> applied = {{1, "0001_old.sql", files[0].checksum}, {3, "0003_c.sql", "x"}};
  // The checksum is left out of the JSON, and the file name is the one on record, not the present
  // one.
  EXPECT_EQ(json::dump(json::Value(applied)),
            R"([{"number":1,"file":"0001_old.sql"},{"number":3,"file":"0003_c.sql"}])");
  // Here the names come from the files, so 0001 shows its present one. Only the number decides
  // whether a migration is applied: 0003 counts as applied although its checksum differs, where
  // pending() would report a change.
  EXPECT_EQ(
      listed(files, applied),
      (std::vector<Listed>{{"0001_a.sql", true}, {"0002_b.sql", false}, {"0003_c.sql", true}}));
  EXPECT_EQ(json::dump(json::Value(listed(files, {}))),
            R"([{"file":"0001_a.sql","applied":false},{"file":"0002_b.sql","applied":false},)"
            R"({"file":"0003_c.sql","applied":false}])");
  // The list follows the files, so applied records without a file do not appear in it and cause no
  // error, unlike in pending().
  EXPECT_TRUE(listed({}, applied).empty());
}

}  // namespace
}  // namespace velmo_core::migrations
