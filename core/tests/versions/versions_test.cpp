/*
 * Exercises the stored versions of an app against real database files in temporary folders:
 * making, listing and reading versions, and putting one back into a bundle. `Versions::create`
 * takes a folder and an open store, and also imports versions kept as numbered folders on disk, so
 * tests of the import write those folders first. The rows live in the store, so a second
 * `Versions` made over the same store sees what an earlier one inserted. Further tests read the
 * JSON record alone, walk a folder of files, and take a whole app file through an edit, a
 * comparison and a rollback.
 */
#include "velmo_core/versions/versions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../store/temp.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/versions/diff.hpp"

namespace fs = std::filesystem;
using namespace velmo_core;
using versions::Files;
using versions::Version;
using versions::Versions;

namespace {

// Binary mode keeps newlines and invalid UTF-8 as given. The stream is a temporary, so the file is
// closed by the end of the statement and can be read straight after.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keep n between 1 and 9: the day is a fixed "0" plus the number, so 2 gives
// "2026-01-02T10:00:00Z" and 10 would give the day "010".
Version version(std::uint32_t n) {
  Version v;
  v.number = n;
  v.created_at = "2026-01-0" + std::to_string(n) + "T10:00:00Z";
  v.migrations = {"0001_init.sql"};
  v.changes = n;
  return v;
}

// Members are destroyed in reverse order, so the fixture lets go of the store before `temp`,
// declared first, is destroyed.
class VersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open_file(temp.path() / "shop.velmodb");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store = *opened;
    folder = temp.path() / "versions";
  }
  // Uses EXPECT because ASSERT macros return without a value and so cannot stand in a function
  // that returns one. Each call runs the import of `folder` again.
  Versions make() {
    auto made = Versions::create(folder, store);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    return std::move(made).value();
  }
  velmo_test::TempDir temp;
  std::shared_ptr<store::Store> store;
  fs::path folder;
};

TEST_F(VersionsTest, AVersionIsMadeListedSnapshottedAndRestored) {
  Versions v = make();
  // With no versions, the list and the latest version still succeed and are merely empty; only
  // asking for a given number is an error.
  EXPECT_TRUE(v.list()->empty());
  EXPECT_FALSE(v.latest()->has_value());
  EXPECT_EQ(v.snapshot(1).error(), "no version 1");

  const std::string model = "{\"app\": {\"name\": \"Shop\"}, \"data\": {\"tables\": {}}}";
  Version first = version(1);
  first.by = "ana@example.com";
  first.conversations = {{"c1", "Add a table"}};
  ASSERT_TRUE(v.insert(first, model, {{"scripts/a.json", "{}"}, {"templates/t.typ", "x"}}).ok());
  ASSERT_TRUE(v.insert(version(2), "{\"app\": {\"name\": \"Shop 2\"}}", {}).ok());

  auto all = v.list();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // Compares the whole record, so `by` and `conversations` have to survive being stored and read
  // back.
  EXPECT_EQ((*all)[0], first);
  EXPECT_EQ((*v.latest())->number, 2u);

  auto snap = v.snapshot(1);
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_EQ(snap->model["app"]["name"], "Shop");
  EXPECT_EQ(snap->scripts, (Files{{"scripts/a.json", "{}"}, {"templates/t.typ", "x"}}));
  EXPECT_EQ(snap->migrations, std::vector<std::string>{"0001_init.sql"});

  // The stored text is kept byte for byte, and the record is compact.
  auto row = store->sqlite().read([](store::sqlite::Connection& c) -> store::Outcome<std::string> {
    // Reads the columns directly, since `snapshot` returns a parsed model and would hide a change
    // in spacing.
    auto s = c.prepare("SELECT record || '|' || model FROM _velmo_versions WHERE number = 2");
    if (!s.ok() || !*s->step()) return err(store::Error::internal("no row"));
    return *s->text(0);
  });
  // Missing `by` and `note` are written as null, whereas empty `conversations` are left out. The
  // space after each colon in the model shows that its text was not printed anew.
  EXPECT_EQ(*row,
            "{\"number\":2,\"createdAt\":\"2026-01-02T10:00:00Z\",\"by\":null,\"note\":null,"
            "\"migrations\":[\"0001_init.sql\"],\"changes\":2}|{\"app\": {\"name\": \"Shop 2\"}}");

  // Rolling back to version 1 keeps today's migrations and drops a script
  // the version did not have.
  fleet::Bundle current{{{"app.json", "{}"},
                         {"migrations/0001_init.sql", "CREATE TABLE t (id TEXT);"},
                         {"scripts/b.json", "{}"}}};
  auto back = versions::restored(current, *snap);
  // `app.json` is printed anew from the parsed model, with an indent of two and a final newline,
  // so it differs in layout from the text that was inserted.
  EXPECT_EQ(back.files,
            (Files{{"app.json",
                    "{\n  \"app\": {\n    \"name\": \"Shop\"\n  },\n  \"data\": {\n    \"tables\": "
                    "{}\n  }\n}\n"},
                   {"migrations/0001_init.sql", "CREATE TABLE t (id TEXT);"},
                   {"scripts/a.json", "{}"},
                   {"templates/t.typ", "x"}}));
}

TEST_F(VersionsTest, ASecondVersionWithTheSameNumberFailsAndKeepsTheFirst) {
  Versions v = make();
  ASSERT_TRUE(v.insert(version(1), "{\"a\": 1}", {{"scripts/x.json", "1"}}).ok());
  auto again = v.insert(version(1), "{\"a\": 2}", {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "version 1 exists already");
  // Even the very same row again is not a second version.
  EXPECT_FALSE(v.insert(version(1), "{\"a\": 1}", {{"scripts/x.json", "1"}}).ok());
  // The refused insert carried another model and no scripts; neither may have replaced what the
  // first one stored.
  auto snap = v.snapshot(1);
  EXPECT_EQ(snap->model["a"], 1);
  EXPECT_EQ(snap->scripts.size(), 1u);
}

// `publishedAt` is accepted as another name for `createdAt`, so giving both counts as a duplicate,
// reported under `createdAt`. Unknown members are ignored, and absent optional ones read as empty.
TEST(VersionJson, ReadsTheRecordForms) {
  struct Case {
    const char* text;
    const char* failure;  // none: it reads
  };
  const Case cases[] = {
      {R"({"number":1,"createdAt":"t","migrations":[],"changes":0})", nullptr},
      {R"({"changes":0,"migrations":[],"publishedAt":"t","number":1,"extra":[1]})", nullptr},
      {R"({"number":1,"publishedAt":"t","createdAt":"u","migrations":[],"changes":0})",
       "duplicate field `createdAt`"},
      {R"({"number":1,"createdAt":"t","migrations":[]})", "missing field `changes`"},
      {R"({"createdAt":"t","migrations":[],"changes":0})", "missing field `number`"},
      {R"({"number":1,"migrations":[],"changes":0})", "missing field `createdAt`"},
      {R"({"number":1,"createdAt":"t","changes":0})", "missing field `migrations`"},
      {R"([1])", "struct Version"},
  };
  for (const Case& c : cases) {
    auto read = json::from_text<Version>(c.text);
    if (!c.failure) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text();
      EXPECT_EQ(read->created_at, "t");
      EXPECT_FALSE(read->by.has_value());
      EXPECT_TRUE(read->conversations.empty());
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      // Looks for the phrase anywhere in the message, so other text around it does not matter.
      EXPECT_NE(read.error().text().find(c.failure), std::string::npos) << read.error().text();
    }
  }
}

TEST_F(VersionsTest, TheLegacyFoldersAreImportedOnceAndTheirDataSnapshotsStay) {
  // Builds one old folder: the record, the definition under `files`, and a data snapshot `app.db`.
  // The folder name and the recorded number are set apart, so that a test can make them differ.
  auto legacy = [&](const std::string& name, std::uint32_t number) {
    fs::path dir = folder / name;
    write(dir / "version.json", "{\"number\":" + std::to_string(number) +
                                    ",\"publishedAt\":\"2025-01-01T00:00:00Z\",\"migrations\":[],"
                                    "\"changes\":0}");
    write(dir / "files/app.json", "{\"app\":{\"name\":\"v" + std::to_string(number) + "\"}}");
    write(dir / "app.db", "data");
    return dir;
  };
  fs::path three = legacy("3", 3);
  legacy("007", 7);
  // The folder name only decides whether the folder is imported; the version number comes from the
  // record, so `+4` is stored as 40.
  fs::path plus = legacy("+4", 40);
  // The byte 0xff is not valid UTF-8 and is expected back as the replacement character U+FFFD, the
  // bytes ef bf bd.
  write(plus / "files/scripts/a/b.json", "{\"x\":\xff}");
  write(plus / "files/scripts/.git/config", "no");
  write(plus / "files/scripts/__pycache__/x.pyc", "no");
  // These names are not numbers that fit 32 unsigned bits: 4294967296 is one more than the
  // largest. Were one imported, 99 would show up in the list.
  for (const char* skipped : {"-3", "3a", "4294967296", ".5"}) legacy(skipped, 99);
  write(folder / "6", "a plain file");

  Versions v = make();
  auto all = v.list();
  ASSERT_TRUE(all.ok());
  std::vector<std::uint32_t> numbers;
  for (const Version& x : *all) numbers.push_back(x.number);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{3, 7, 40}));
  EXPECT_EQ((*all)[0].created_at, "2025-01-01T00:00:00Z");
  auto snap = v.snapshot(40);
  EXPECT_EQ(snap->scripts, (Files{{"scripts/a/b.json", "{\"x\":\xef\xbf\xbd}"}}));
  // Once stored, the record and the files are removed from the folder, but `app.db` stays because
  // the table does not take over the data snapshot.
  EXPECT_FALSE(fs::exists(three / "version.json"));
  EXPECT_FALSE(fs::exists(three / "files"));
  EXPECT_TRUE(fs::exists(three / "app.db"));
  EXPECT_TRUE(fs::exists(folder / "-3" / "version.json"));
  // A second pass finds nothing more to do.
  EXPECT_EQ(make().list()->size(), 3u);
}

// The inner scope ends the first `Versions` before the old folder is written, so the folder is
// first met by the next `make()`.
TEST_F(VersionsTest, TheImportKeepsAFolderWhoseNumberHoldsAnotherVersion) {
  {
    Versions v = make();
    ASSERT_TRUE(v.insert(version(5), "{\"app\":{\"name\":\"new\"}}", {}).ok());
  }
  fs::path dir = folder / "5";
  // The record equals the stored one and only the definitions differ, so the import has to compare
  // the model as well before it deletes anything.
  write(dir / "version.json", json::dump(versions::to_json(version(5))));
  write(dir / "files/app.json", "{\"app\":{\"name\":\"old\"}}");
  Versions v = make();
  // The table keeps its row and the folder, the only copy of the old
  // definition, keeps its files.
  EXPECT_EQ(v.snapshot(5)->model["app"]["name"], "new");
  EXPECT_TRUE(fs::exists(dir / "version.json"));
  EXPECT_TRUE(fs::exists(dir / "files/app.json"));

  // A folder whose row is already stored as it is (a removal that failed
  // before) is cleaned now.
  fs::path same = folder / "8";
  write(same / "version.json", json::dump(versions::to_json(version(8))));
  write(same / "files/app.json", "{}");
  // Stores just what the folder holds: the same record, the model "{}" and no scripts. The next
  // import can then tell that removing the folder loses nothing.
  ASSERT_TRUE(v.insert(version(8), "{}", {}).ok());
  make();
  EXPECT_FALSE(fs::exists(same / "version.json"));
}

// The message names the place that failed: the version folder for a bad record, its `files` folder
// when the definition cannot be read. Since the import runs inside `create`, one bad folder means
// no `Versions` at all.
TEST_F(VersionsTest, AFailingFolderStopsTheImportWithItsPath) {
  write(folder / "2/version.json", "{\"number\":2}");
  auto made = Versions::create(folder, store);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().rfind((folder / "2").string() + ": missing field `createdAt`", 0), 0u)
      << made.error();

  write(folder / "2/version.json", json::dump(versions::to_json(version(2))));
  made = Versions::create(folder, store);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().rfind((folder / "2/files").string() + ": ", 0), 0u) << made.error();
  // A failed import must leave the record behind, or the next attempt would no longer find the
  // version.
  EXPECT_TRUE(fs::exists(folder / "2/version.json"));
}

// `insert` takes the model as text and does not check it. The list needs only the record, so it
// still works; `snapshot` has to parse the model and fails there, with the version number in
// front.
TEST_F(VersionsTest, ABrokenModelColumnFailsTheSnapshotButNotTheList) {
  Versions v = make();
  ASSERT_TRUE(v.insert(version(1), "not json", {}).ok());
  EXPECT_EQ(v.list()->size(), 1u);
  auto snap = v.snapshot(1);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().rfind("version 1: ", 0), 0u) << snap.error();
}

// The way the studio makes a version of an app file, changes the app, sees
// the changes, and rolls back.
TEST(VersionsOfAnAppFile, AreMadeComparedAndRolledBack) {
  velmo_test::TempDir temp;
  auto made = appfile::create(temp.path() / "Tasks.velmodb", "Tasks");
  ASSERT_TRUE(made.ok()) << made.error();
  std::shared_ptr<store::Store> store = *made;
  auto v = Versions::create(temp.path() / "versions", store);
  ASSERT_TRUE(v.ok()) << v.error();

  auto first = store->definition();
  ASSERT_TRUE(first.ok());
  auto now = versions::snapshot_of(*first);
  ASSERT_TRUE(now.ok()) << now.error();
  auto since_nothing = versions::diff(versions::Snapshot{}, *now);
  Version one;
  one.number = 1;
  one.created_at = "2026-03-01T09:00:00Z";
  one.migrations = now->migrations;
  // Counted against the empty snapshot, as a first version has no earlier one to compare with.
  one.changes = since_nothing.size();
  // `insert` takes the scripts apart from `app.json`, so the files of both folders are picked out
  // here. Migrations go in by name only, through the record.
  Files scripts;
  for (const auto& [path, text] : first->files) {
    if (path.starts_with("scripts/") || path.starts_with("templates/")) scripts[path] = text;
  }
  ASSERT_TRUE(v->insert(one, first->files.at("app.json"), scripts).ok());
  auto kept = v->snapshot(1);
  ASSERT_TRUE(kept.ok()) << kept.error();
  // A snapshot read from the table has to equal one taken from the bundle, or an unchanged app
  // would show changes against its own version.
  EXPECT_EQ(*kept, *now);
  EXPECT_TRUE(versions::diff(*kept, *now).empty());

  // An edit: the app's name, a new script file and a migration that drops.
  fleet::Bundle edited = *first;
  auto doc = json::Value::parse(edited.files.at("app.json"));
  doc["app"]["name"] = "Chores";
  edited.files["app.json"] = doc.dump(2);
  edited.files["scripts/tidy.json"] = "{}\n";
  // The newline between DROP and COLUMN checks that any white space after the word is enough for
  // the mark.
  edited.files["migrations/0002_drop.sql"] = "ALTER TABLE tasks DROP\nCOLUMN owner;\n";
  ASSERT_TRUE(store->set_definition(edited).ok());
  auto edited_snapshot = versions::snapshot_of(edited);
  ASSERT_TRUE(edited_snapshot.ok());
  auto changes = versions::diff(*kept, *edited_snapshot);
  // Must follow `diff`, which sees only the migration's name; the SQL is looked up in the edited
  // bundle.
  versions::mark_dropping_in(changes, edited);
  std::vector<std::string> said;
  for (const auto& c : changes) said.push_back(c.summary + (c.destructive ? " !" : ""));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "The app's name changed", "The file `scripts/tidy.json`",
                      "The migration `0002_drop.sql`, applied to the data: it drops or deletes "
                      "data !"}));

  // Back to version 1: its model and scripts, today's migrations.
  auto current = store->definition();
  ASSERT_TRUE(current.ok());
  // Start from the current definition, not from `first`: the migrations are taken from the bundle
  // passed in, and `0002_drop.sql` has to stay.
  ASSERT_TRUE(store->set_definition(versions::restored(*current, *kept)).ok());
  auto back = store->definition();
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->files.contains("migrations/0002_drop.sql"));
  EXPECT_FALSE(back->files.contains("scripts/tidy.json"));
  auto back_snapshot = versions::snapshot_of(*back);
  ASSERT_TRUE(back_snapshot.ok());
  EXPECT_EQ(back_snapshot->model, kept->model);
  // After the rollback the kept migration is the one remaining difference from version 1.
  auto left = versions::diff(*kept, *back_snapshot);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "migrations/0002_drop.sql");
  store.reset();
  EXPECT_EQ(appfile::name(temp.path() / "Tasks.velmodb"), "Tasks");
}

// Keys are relative to `root`, not to the folder walked, hence "scripts/a/b.json". Names starting
// with a dot and `__pycache__` are passed over.
TEST(FolderWalk, KeysFilesByTheirPathAndPassesOverHiddenOnes) {
  velmo_test::TempDir temp;
  fs::path root = temp.path();
  write(root / "scripts/a/b.json", "1");
  write(root / "scripts/.DS_Store", "no");
  write(root / "scripts/a/.git/x", "no");
  write(root / "scripts/__pycache__/x.pyc", "no");
  // The link leads back to a folder above itself. Following it would list `b.json` again under
  // longer paths, so the single expected entry shows it is not followed.
  fs::create_directory_symlink(root / "scripts", root / "scripts/a/loop");
  Files map;
  ASSERT_TRUE(versions::files(root, root / "scripts", map).ok());
  EXPECT_EQ(map, (Files{{"scripts/a/b.json", "1"}}));
  // A folder that does not exist is no error, so an app without scripts or templates needs no
  // special case.
  EXPECT_TRUE(versions::files(root, root / "missing", map).ok());
}

}  // namespace
