/*
 * Runs the whole check of an app's files through `definition` and compares the problems it
 * reports, in their order. Migrations are really executed, in a scratch place under TMPDIR and
 * within the deadline and size cap of `Bounds`, so their errors carry SQLite's own words. The
 * tests also look at whether anything stays behind there. The last test needs no scratch folder:
 * `applied` compares migration files with the list of those a database has had.
 */
#include "velmo_core/check/check.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmo_core/templates/templates.hpp"

namespace velmo_core::check {
namespace {

namespace fs = std::filesystem;

// An app.json without problems, which many tests use as their base, so that what is reported comes
// from what they change or add. One test replaces `"defaultScreen": "home"` in it by exact text,
// so that piece has to keep its spelling.
constexpr std::string_view sound_app = R"({
  "format": 1,
  "app": {"name": "Tasks", "defaultScreen": "home"},
  "data": {"tables": {"tasks": {"label": "Task", "fields": {"title": {"type": "text", "label": "Title"}}}}},
  "roles": {"member": {"tables": {"tasks": {"ops": ["read"]}}}},
  "screens": {"home": {"title": "Home", "body": [{"type": "account", "id": "me"}]}}
})";

// Every check runs with TMPDIR set to a folder of the test's own, so that
// what the checks leave behind can be seen.
class WholeCheck : public ::testing::Test {
 protected:
  // The order matters: `temp_directory_path` reads TMPDIR itself, so the folder is worked out
  // before the variable changes. The process id keeps test programs that run side by side apart,
  // and clearing the folder first removes what an earlier process with the same id may have left.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied, because a later `setenv` may invalidate the text `getenv` points to.
    if (old != nullptr) old_tmpdir_ = old;
    tmp_ = fs::temp_directory_path() / ("velmo-check-test-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that wasn't set is removed again, since an empty TMPDIR is not the same as none.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(tmp_);
  }
  // Throws if the folder itself is gone, so a check that removed too much doesn't pass for a tidy
  // one.
  bool left_nothing() const { return fs::is_empty(tmp_); }

  static fleet::Bundle bundle(std::map<std::string, std::string> files) {
    return fleet::Bundle{std::move(files)};
  }

  fs::path tmp_;
  // None when TMPDIR wasn't set before the test.
  std::optional<std::string> old_tmpdir_;
};

TEST_F(WholeCheck, ASoundAppHasNoProblem) {
  auto starter = templates::definition("Starter");
  ASSERT_TRUE(starter.ok());
  EXPECT_EQ(definition(bundle(*starter)), std::vector<Problem>{});
  EXPECT_EQ(definition(bundle({{"app.json", std::string(sound_app)}})), std::vector<Problem>{});
  EXPECT_TRUE(left_nothing());
}

TEST_F(WholeCheck, TemplatesAreCheckedLastWithoutTypesetting) {
  auto files = templates::definition("Starter");
  ASSERT_TRUE(files.ok());
  (*files)["app.json"] = "{";
  (*files)["templates/b.typ"] = "ok\n#let x = (1,\n";
  const std::vector<Problem> found = definition(bundle(*files));
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found.front().file, "app.json");
  EXPECT_EQ(found.back().file, "templates/b.typ");
  EXPECT_EQ(found.back().line, 2u);
  EXPECT_TRUE(left_nothing());
}

// A refused set ends the check at once. The bad SQL, the two files numbered 0001 and the invalid
// JSON would be problems too, yet none of them is reported. The file name is empty because the
// refusal concerns the set as a whole.
TEST_F(WholeCheck, ARefusedSetOfFilesIsTheOnlyProblem) {
  const auto no_app = definition(bundle(
      {{"migrations/0001_a.sql", "CREATE TABLE x(y);"}, {"migrations/0001_b.sql", "nonsense"}}));
  EXPECT_EQ(no_app, std::vector<Problem>{
                        Problem::error("", std::nullopt, "a version without its app.json")});
  const auto stray = definition(bundle({{"app.json", "not json"}, {"notes/x.txt", "hi"}}));
  EXPECT_EQ(stray, std::vector<Problem>{
                       Problem::error("", std::nullopt, "notes/x.txt: not a file of an app")});
  EXPECT_TRUE(left_nothing());
}

TEST_F(WholeCheck, ABadAppJsonStillHasItsMigrationsTried) {
  const auto got =
      definition(bundle({{"app.json", "{\"format\": 1,"},
                         {"migrations/0001_init.sql", "CREATE TABLE t (x);\nnot sql"}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].file, "app.json");
  EXPECT_EQ(got[0].line, std::nullopt);
  EXPECT_EQ(got[0].severity, Severity::error);
  // `rfind` with position 0 only tries the start, so this asks whether the message begins with the
  // text; the JSON parser's wording after it stays open.
  EXPECT_EQ(got[0].message.rfind("not valid JSON, line 1: ", 0), 0u) << got[0].message;
  EXPECT_EQ(got[1], Problem::error("migrations/0001_init.sql", 2, "near \"not\": syntax error"));
  EXPECT_TRUE(left_nothing());
}

TEST_F(WholeCheck, ModelProblemsCarryTheirPointers) {
  std::string app(sound_app);
  // 23 is the length of `"defaultScreen": "home"`, quotes included, and has to change with it. If
  // the text isn't found, `replace` throws.
  app.replace(app.find("\"defaultScreen\": \"home\""), 23, "\"defaultScreen\": \"start\"");
  EXPECT_EQ(definition(bundle({{"app.json", app}})),
            std::vector<Problem>{
                Problem::error("app.json", std::nullopt,
                               "/app/defaultScreen: no screen `start`: the screens are home")});
}

// The `boss` filter follows `people.manager`, and `staff` may update `people`. The warnings are
// expected at the table of `staff`, not at the filter.
TEST_F(WholeCheck, LegacyPythonAndReportingChains) {
  const std::string app = R"json({
    "format": 1,
    "app": {"name": "Staff", "defaultScreen": "home"},
    "data": {"tables": {"people": {"label": "Person", "fields": {
      "name": {"type": "text", "label": "Name"},
      "manager": {"type": "relation", "label": "Manager", "table": "people"}}}}},
    "roles": {
      "boss": {"tables": {"people": {"ops": ["read"], "filter": "reportsTo(record.id, user.id, 'people.id', 'people.manager')"}}},
      "staff": {"tables": {"people": {"ops": ["read", "update"]}}}
    },
    "scripts": {"old": {"trigger": {"type": "button"}, "file": "scripts/old.py"}},
    "screens": {"home": {"title": "Home", "body": [{"type": "account", "id": "me"}]}}
  })json";
  const auto got = definition(bundle({{"app.json", app}, {"scripts/old.py", "print(1)"}}));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], Problem::error("app.json", std::nullopt, python("old", "scripts/old.py")));
  // The line above takes its message from `python` itself and would follow any change of wording;
  // this one pins the words.
  EXPECT_EQ(got[0].message,
            "/scripts/old/file: scripts/old.py is Python, which Velmo no longer runs: rewrite it "
            "as a flow, its `steps` in place of its `file` (its source is still in the app: "
            "get_script)");
  // The number of warnings is left open, but there must be at least one, and all come after the
  // error.
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].severity, Severity::warning);
    EXPECT_EQ(got[i].file, "app.json");
    EXPECT_EQ(got[i].message.rfind("/roles/staff/tables/people: ", 0), 0u) << got[i].message;
  }
}

// A clash of numbers belongs to neither file alone, so it is reported on the folder; a bad name is
// reported on the file. Neither has a line, since the SQL inside isn't at fault.
TEST_F(WholeCheck, MigrationFilesThatAreNoSet) {
  const std::string app(sound_app);
  const auto twice = definition(bundle({{"app.json", app},
                                        {"migrations/0001_a.sql", "CREATE TABLE a (x);"},
                                        {"migrations/0001_b.sql", "CREATE TABLE b (x);"}}));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].file, "migrations");
  EXPECT_EQ(twice[0].line, std::nullopt);
  EXPECT_EQ(twice[0].message, "0001_a.sql and 0001_b.sql have the same number");
  EXPECT_TRUE(left_nothing());
  const auto badly_named =
      definition(bundle({{"app.json", app}, {"migrations/init.sql", "CREATE TABLE a (x);"}}));
  ASSERT_EQ(badly_named.size(), 1u);
  EXPECT_EQ(badly_named[0].file, "migrations/init.sql");
  EXPECT_EQ(badly_named[0].line, std::nullopt);
}

TEST_F(WholeCheck, TheFirstFailingMigrationStopsTheOthers) {
  const auto got = definition(bundle({
      {"app.json", std::string(sound_app)},
      {"migrations/0001_init.sql", "CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT);"},
      {"migrations/0002_more.sql",
       "-- more\nALTER TABLE tasks ADD COLUMN done INTEGER;\n"
       "INSERT INTO nowhere VALUES (1);\n"},
      {"migrations/0003_later.sql", "nonsense;"},
  }));
  EXPECT_EQ(got, std::vector<Problem>{
                     Problem::error("migrations/0002_more.sql", 3, "no such table: nowhere")});
  EXPECT_TRUE(left_nothing());
}

TEST_F(WholeCheck, AnEndlessQueryIsStoppedAtTheDeadline) {
  Bounds bounds;
  // The recursive query has no end condition, so only the deadline can stop it. `interrupted` is
  // SQLite's message for a statement broken off from outside.
  bounds.deadline = std::chrono::milliseconds(200);
  const auto got = definition(
      bundle({{"app.json", std::string(sound_app)},
              {"migrations/0001_init.sql", "CREATE TABLE t (x);"},
              {"migrations/0002_loop.sql",
               "CREATE TABLE u (x);\nWITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM "
               "c) SELECT count(*) FROM c;"}}),
      bounds);
  EXPECT_EQ(got,
            std::vector<Problem>{Problem::error("migrations/0002_loop.sql", 2, "interrupted")});
  EXPECT_TRUE(left_nothing());
}

TEST_F(WholeCheck, AMigrationThatFillsTheScratchFileFails) {
  Bounds bounds;
  // 1 MiB, against 100000 rows of 1000 bytes: the insert wants about 95 times the cap.
  bounds.cap = 1 << 20;
  const auto got = definition(
      bundle({{"app.json", std::string(sound_app)},
              {"migrations/0001_big.sql",
               "CREATE TABLE t (x);\nINSERT INTO t WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL "
               "SELECT n + 1 FROM c WHERE n < 100000) SELECT randomblob(1000) FROM c;"}}),
      bounds);
  EXPECT_EQ(got, std::vector<Problem>{
                     Problem::error("migrations/0001_big.sql", 2, "database or disk is full")});
  EXPECT_TRUE(left_nothing());
}

// SQLite keeps temporary tables in a database of their own, so a limit on the main one alone
// wouldn't stop this insert.
TEST_F(WholeCheck, TemporaryTablesShareTheCap) {
  Bounds bounds;
  bounds.cap = 1 << 20;
  const auto got = definition(
      bundle({{"app.json", std::string(sound_app)},
              {"migrations/0001_big.sql",
               "CREATE TEMP TABLE t (x);\nINSERT INTO temp.t WITH RECURSIVE c(n) AS (SELECT 1 "
               "UNION ALL SELECT n + 1 FROM c WHERE n < 100000) SELECT randomblob(1000) FROM c;"}}),
      bounds);
  EXPECT_EQ(got, std::vector<Problem>{
                     Problem::error("migrations/0001_big.sql", 2, "database or disk is full")});
  EXPECT_TRUE(left_nothing());
}

TEST_F(WholeCheck, AScratchFolderThatCantBeMadeIsOneProblem) {
  ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  // TMPDIR now names a folder that doesn't exist. `TearDown` still restores the right value, as it
  // uses the one saved in `SetUp`.
  const auto got = definition(bundle(
      {{"app.json", std::string(sound_app)}, {"migrations/0001_a.sql", "CREATE TABLE a (x);"}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].file, "migrations");
  EXPECT_EQ(got[0].line, std::nullopt);
  EXPECT_EQ(got[0].message.rfind("the migrations couldn't be tried: ", 0), 0u) << got[0].message;
}

TEST(Applied, EditedAndMissingFiles) {
  auto one = migrations::Migration::create("0001_init.sql", "CREATE TABLE a (x);");
  auto two = migrations::Migration::create("0002_more.sql", "CREATE TABLE b (x);");
  // The same name as `two` with other SQL, so its checksum stands for a file that was edited after
  // it ran.
  auto edited = migrations::Migration::create("0002_more.sql", "CREATE TABLE b (x, y);");
  ASSERT_TRUE(one.ok() && two.ok() && edited.ok());
  const std::vector<migrations::Migration> files = {*one, *two};
  // The trailing underscore keeps this variable from hiding the function `applied` called below.
  const std::vector<migrations::Applied> applied_ = {
      {1, "0001_init.sql", one->checksum},
      {2, "0002_more.sql", edited->checksum},
      {3, "0003_gone.sql", one->checksum},
  };
  // The first entry matches its file and gives nothing, the second differs in its checksum, and
  // the third has no file.
  EXPECT_EQ(applied(files, applied_),
            (std::vector<Problem>{
                Problem::error("migrations/0002_more.sql", std::nullopt,
                               "changed after it was applied: undo the change, and add a new "
                               "migration instead"),
                Problem::error("migrations", std::nullopt,
                               "the database has migration 0003_gone.sql, which is not in "
                               "migrations/: was the app changed from another copy?")}));
  // Files the database hasn't had yet are no problem.
  EXPECT_EQ(applied(files, {}), std::vector<Problem>{});
}

}  // namespace
}  // namespace velmo_core::check
