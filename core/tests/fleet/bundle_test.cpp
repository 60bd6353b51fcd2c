/*
 * Pins down what may go into a bundle, a map from path to text that holds one app. The first tests
 * build bundles in memory and look at single paths, at the complaint check() returns, and at the
 * trip to JSON and back. The last two write real files into a temporary directory and read them
 * with bundle(). check() answers with an optional message, where nullopt means no complaint, while
 * bundle() and the JSON readers give either a value or an error.
 */
#include "velmo_core/fleet/bundle.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../store/temp.hpp"

namespace velmo_core::fleet {
namespace {

// Matching is case-sensitive and works on the path as written. A folder counts only with its
// slash, so "scripts" fails and "scripts/" passes. Empty and "." segments are let through, but
// ".." fails even in last place, and so does a backslash anywhere.
TEST(ValidPath, FollowsTheRuleOfAppFiles) {
  struct Case {
    const char* path;
    bool valid;
  } cases[] = {
      {"app.json", true},
      {"migrations/0002_status.sql", true},
      {"scripts/a/b.json", true},
      {"templates/invoice.typ", true},
      {"scripts/", true},
      {"migrations/", true},
      {"scripts//a.json", true},
      {"scripts/./a.txt", true},
      {"scripts/a/", true},
      {"App.json", false},
      {"app.json/", false},
      {"scripts", false},
      {"/scripts/a.json", false},
      {"./app.json", false},
      {"scripts/../app.json", false},
      {"migrations/../app.json", false},
      {"scripts/a/..", false},
      {"scripts\\a.json", false},
      {"scripts/a\\b.json", false},
      {"Scripts/a.json", false},
      {"CLAUDE.md", false},
      {"data/x.csv", false},
      {"notes.txt", false},
      {"", false},
      {"/app.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_path(c.path), c.valid) << c.path;
}

TEST(BundleCheck, NamesTheModelFirstThenTheFirstBadPath) {
  EXPECT_EQ(Bundle{}.check(), "a version without its app.json");
  // The model is looked for before any path is judged.
  EXPECT_EQ((Bundle{{{"notes.txt", ""}}}.check()), "a version without its app.json");
  // b.txt is listed first, yet a.txt is named: files is a map sorted by path, and the report stops
  // at the first bad one.
  EXPECT_EQ((Bundle{{{"app.json", "{}"}, {"b.txt", ""}, {"a.txt", ""}}}.check()),
            "a.txt: not a file of an app");
  EXPECT_EQ((Bundle{{{"app.json", "{}"}, {"scripts/../app.json", ""}}}.check()),
            "scripts/../app.json: not a file of an app");
  // Texts are never read: an app.json that is not JSON passes.
  EXPECT_EQ((Bundle{{{"app.json", "not json"}, {"scripts/a.json", "x"}}}.check()), std::nullopt);
}

TEST(BundleJson, WritesPathsInByteOrderAndReadsBothForms) {
  Bundle b{{{"scripts/b.json", "2"}, {"app.json", "{\"a\":1}"}, {"Z.txt", "z"}}};
  // Byte order puts 'Z' (0x5A) before 'a' (0x61). Z.txt is written out too, since only check()
  // judges paths.
  EXPECT_EQ(json::dump(to_json(b)),
            R"({"files":{"Z.txt":"z","app.json":"{\"a\":1}","scripts/b.json":"2"}})");
  auto back = json::from_text<Bundle>(json::dump(to_json(b)));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, b);

  auto skipped = json::from_text<Bundle>(R"({"name": "x", "files": {"app.json": ""}})");
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->files.size(), 1u);
  // The array form gives members by position, so the first element is the files map.
  auto array = json::from_text<Bundle>(R"([{"app.json": ""}])");
  ASSERT_TRUE(array.ok());
  EXPECT_TRUE(array->files.contains("app.json"));

  auto empty = json::from_text<Bundle>(R"({"files": {}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->check(), "a version without its app.json");
}

TEST(BundleJson, RefusesAMissingOrRepeatedFilesMember) {
  auto missing = json::from_value<Bundle>(json::Value::parse(R"({"other": 1})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing field `files`");
  // A repeated member can be seen only while reading text, because a parsed object keeps one entry
  // per key.
  auto twice = json::from_text<Bundle>(R"({"files": {}, "files": {}})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "duplicate field `files`");
  auto wrong = json::from_text<Bundle>(R"({"files": {"app.json": 1}})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "invalid type: integer `1`, expected a string");
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps "\r\n" and the stray 0xFF byte as given. The temporary stream closes at the
  // end of the statement, so the text is on disk before bundle() reads it.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FolderBundle, TakesTheModelTheMigrationsAndTheScriptsOnly) {
  velmo_test::TempDir temp;
  const auto& app = temp.path();
  write(app / "app.json", "{\"app\": {}}\n");
  write(app / "migrations/0002_status.sql", "ALTER TABLE t ADD COLUMN s TEXT;\r\n");
  write(app / "migrations/0001_init.sql", "CREATE TABLE t (id TEXT PRIMARY KEY);\n");
  write(app / "migrations/README.md", "not a migration");
  write(app / "scripts/lib/util.json", "{\"x\": \"\xff\"}");
  write(app / "scripts/.DS_Store", "hidden");
  write(app / "scripts/__pycache__/x.pyc", "cache");
  write(app / "templates/invoice.typ", "= Invoice");
  write(app / "CLAUDE.md", "# rules");
  write(app / "data/x.csv", "a,b");
  auto read = bundle(app);
  ASSERT_TRUE(read.ok()) << read.error();
  // CRLF has become LF, and the 0xFF byte, never valid in UTF-8, has become U+FFFD (EF BF BD).
  EXPECT_EQ(read->files,
            (std::map<std::string, std::string>{
                {"app.json", "{\"app\": {}}\n"},
                {"migrations/0001_init.sql", "CREATE TABLE t (id TEXT PRIMARY KEY);\n"},
                {"migrations/0002_status.sql", "ALTER TABLE t ADD COLUMN s TEXT;\n"},
                {"scripts/lib/util.json", "{\"x\": \"\xef\xbf\xbd\"}"},
            }));
  EXPECT_EQ(read->check(), std::nullopt);

  // A folder with only its model is a bundle of one file.
  velmo_test::TempDir bare;
  write(bare.path() / "app.json", "{}");
  // Absent migrations and scripts folders are not an error.
  EXPECT_EQ(bundle(bare.path())->files.size(), 1u);
}

TEST(FolderBundle, SaysWhatCouldNotBeRead) {
  velmo_test::TempDir temp;
  const auto& app = temp.path();
  // The model is read first: broken migrations are not looked at yet.
  write(app / "migrations/0002_x.sql", "");
  EXPECT_EQ(bundle(app).error(), "app.json: No such file or directory");
  std::filesystem::create_directory(app / "app.json");
  EXPECT_EQ(bundle(app).error(), "app.json: Is a directory");
  std::filesystem::remove(app / "app.json");
  // In the model a bad byte is an error, while in a script it is replaced.
  write(app / "app.json", "{\"name\": \"\xff\"}");
  EXPECT_EQ(bundle(app).error().rfind("app.json: ", 0), 0u);

  std::filesystem::remove(app / "app.json");
  write(app / "app.json", "{}");
  // With a readable model the migrations are reached at last, and the error names the file written
  // at the start.
  auto gap = bundle(app);
  ASSERT_FALSE(gap.ok());
  EXPECT_NE(gap.error().find("0002_x.sql"), std::string::npos) << gap.error();
}

}  // namespace
}  // namespace velmo_core::fleet
