// Reaching stores and trial copies on real app files, served and not: what
// keeping a copy carries over, what it refuses before writing, and the own
// file that must keep opening whatever the copy holds.

#include <fstream>

#include "local_fixture.hpp"

namespace api::local::testing {
namespace {

// A migration that runs on the tasks table as the fixture makes it. A keep that is refused with
// this text among the copy's files is therefore refused for something else: a later migration, or
// a gap in the numbers.
constexpr const char* add_column = "ALTER TABLE tasks ADD COLUMN notes TEXT;\n";

class TrialsTest : public LocalAppsTest {
 protected:
  // The app's own file as a fresh opening sees it: it must open.
  void own_opens(const LocalApp& app) {
    // The assertion below ends this helper alone, not the calling test, so a caller goes on after
    // a failure here.
    auto store = run(apps_->open_store(app));
    ASSERT_TRUE(store) << store.error();
  }
  // Gives the path whether or not a copy lies there: some tests use it to plant companion files
  // before a copy is made.
  fs::path trial(const LocalApp& app) { return apps_->trial_path(app.id); }
};

TEST_F(TrialsTest, TheStoreOfAServedAppIsTheServedOne) {
  auto app = add("Shop");
  // Not being served is no error here: the answer is a null pointer, while store_of on the next
  // line still opens the file.
  EXPECT_EQ(run(apps_->running_store(app.id)), nullptr);
  auto own = run(apps_->store_of(app));
  ASSERT_TRUE(own) << own.error();
  auto s = serve(app.id);
  auto running = run(apps_->running_store(app.id));
  // Pointers are compared, so this asks for the very store the served app holds, not a second
  // opening of the same file.
  EXPECT_EQ(running, s.app->store);
  auto of = run(apps_->store_of(app));
  ASSERT_TRUE(of);
  EXPECT_EQ(*of, s.app->store);
  auto bundle = run(apps_->definition(app.id));
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_TRUE(bundle->files.contains("migrations/0001_init.sql"));
  EXPECT_EQ(run(apps_->definition("nope")).error(), "no such app");
}

TEST_F(TrialsTest, WrongTrialStatesStopNothing) {
  auto app = add("Shop");
  serve(app.id);
  // The refusal names the app by its name, not its id.
  EXPECT_EQ(run(apps_->keep_trial(app.id)).error(), "Shop isn't tried on a copy");
  EXPECT_TRUE(served(app.id));
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  // Starting a trial stops the serving of the own file; the next serve opens the copy instead.
  EXPECT_FALSE(served(app.id));
  EXPECT_TRUE(apps_->trying(app.id));
  serve(app.id);
  // A second try is refused before anything is stopped: the app served since the first one must
  // still be served afterwards.
  EXPECT_EQ(run(apps_->try_on_copy(app.id)).error(), "Shop is tried on a copy already");
  EXPECT_TRUE(served(app.id));
  EXPECT_EQ(run(apps_->try_on_copy("nope")).error(), "no such app");
  EXPECT_EQ(run(apps_->keep_trial("nope")).error(), "no such app");
}

// The parameter says whether the copy is edited through the served app's store or through a file
// opened beside it.
class KeepTest : public TrialsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeepTest, TheCopysDefinitionAndNewMigrationsReachTheOwnFileItsRecordsDoNot) {
  const bool serve_copy = GetParam();
  auto app = add("Shop");
  {
    auto own = open(app.path);
    add_task(*own, "t1", "in the own file");
    put(*own, "scripts/old.js", "old");
  }
  // The block above has let its store go, so the own file is served with t1 and old.js already in
  // it.
  serve(app.id);
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  std::shared_ptr<Store> copy;
  if (serve_copy) {
    copy = serve(app.id).app->store;
  } else {
    copy = open(trial(app));
  }
  ASSERT_TRUE(copy);
  // The copy starts with the own file's records: t1 is there before t2 is added.
  EXPECT_EQ(tasks(*copy), 1);
  add_task(*copy, "t2", "only in the copy");
  put(*copy, "migrations/0002_notes.sql", add_column);
  // Putting no text removes the file, and the keep has to carry that removal over as well as the
  // additions.
  put(*copy, "scripts/old.js", std::nullopt);
  put(*copy, "templates/letter.typ", "= Letter\n");
  // The test gives up its own pointer first, so that the keep doesn't run beside a store the test
  // still holds.
  copy.reset();
  auto kept = run(apps_->keep_trial(app.id));
  ASSERT_TRUE(kept) << kept.error();
  // The answer names the migrations that are new to the own file, without their folder:
  // 0001_init.sql was there already and isn't listed.
  EXPECT_EQ(*kept, std::vector<std::string>{"0002_notes.sql"});
  EXPECT_FALSE(apps_->trying(app.id));
  // The copy goes together with SQLite's write-ahead log and shared memory files, which would
  // otherwise lie beside the next copy made at this path.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(trial(app).string() + suffix)) << suffix;
  }
  EXPECT_FALSE(served(app.id));
  auto own = open(app.path);
  auto files = own->definition();
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->files.contains("migrations/0002_notes.sql"));
  EXPECT_TRUE(files->files.contains("templates/letter.typ"));
  EXPECT_FALSE(files->files.contains("scripts/old.js"));
  // This is t1 alone. Had the copy's file simply taken the own file's place, t2 would make it two.
  EXPECT_EQ(tasks(*own), 1);
  const auto schema = own->schema();
  // A migration file in the definition isn't enough: the column has to be in the table itself, as
  // the reopened store sees it.
  bool has_notes = false;
  for (const auto& c : schema->tables.at("tasks").columns) has_notes |= c.name == "notes";
  EXPECT_TRUE(has_notes);
}

INSTANTIATE_TEST_SUITE_P(ServedOrNot, KeepTest, ::testing::Bool());

TEST_F(TrialsTest, ACopyOfScreensOnlyRunsNoMigrationAndTheRecordsStay) {
  auto app = add("Shop");
  // The temporary store lives until the end of this statement, so the file is closed again before
  // it is copied.
  add_task(*open(app.path), "t1", "kept");
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  {
    auto copy = open(trial(app));
    auto model = model_of(*copy);
    model["screens"]["tasks"]["title"] = "All tasks";
    put_model(*copy, model);
  }
  auto kept = run(apps_->keep_trial(app.id));
  ASSERT_TRUE(kept) << kept.error();
  // No migration to run is a success with an empty list, not an error.
  EXPECT_TRUE(kept->empty());
  auto own = open(app.path);
  EXPECT_EQ(model_of(*own)["screens"]["tasks"]["title"], "All tasks");
  EXPECT_EQ(tasks(*own), 1);
}

TEST_F(TrialsTest, ThrowingTheCopyAwayLeavesTheOwnFileAsItWas) {
  auto app = add("Shop");
  add_task(*open(app.path), "t1", "kept");
  // The files are copied out, as the store they come from is gone after this line.
  const auto before = open(app.path)->definition()->files;
  serve(app.id);
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  {
    auto copy = serve(app.id).app->store;
    put(*copy, "scripts/new.js", "x");
    add_task(*copy, "t2", "copy");
  }
  // The copy is being served at this point, so it is stopped before its file is thrown away.
  run(apps_->stop(app.id));
  run(apps_->forget_trial(app.id));
  // With the trial gone, serving opens the own file again: neither new.js nor t2 may show up in
  // it.
  auto again = serve(app.id).app->store;
  EXPECT_EQ(again->definition()->files, before);
  EXPECT_EQ(tasks(*again), 1);
}

// A copy whose migrations can't run on the own file: the own file keeps
// opening, its migration files are as they were, and the copy stays.
struct Refused {
  // Ends up in the test's name, where GoogleTest takes letters, digits and underscores, and no
  // name twice.
  const char* name;
  std::vector<std::pair<std::string, std::string>> copy_files;
  // Looked for inside the error, so the rest of its wording may change.
  std::string error_has;
  std::vector<std::string> own_migrations;  // the migration files afterwards
};

class RefusedTest : public TrialsTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedTest, TheOwnFileStillOpensAndTheCopyStays) {
  const Refused& c = GetParam();
  auto app = add("Shop");
  {
    auto own = open(app.path);
    // Two tasks of one title: a unique index on titles fails on this data.
    add_task(*own, "t1", "same");
    add_task(*own, "t2", "same");
  }
  // Taken before the trial starts, to be compared file by file once the keep was refused.
  const auto earlier = open(app.path)->definition()->files;
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  {
    auto copy = open(trial(app));
    for (const auto& [path, text] : c.copy_files) put(*copy, path, text);
  }
  auto kept = run(apps_->keep_trial(app.id));
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().find(c.error_has), std::string::npos) << kept.error();
  // A refused keep leaves the trial as it was, so its work can be mended and kept later.
  EXPECT_TRUE(apps_->trying(app.id));
  EXPECT_TRUE(fs::is_regular_file(trial(app)));
  // Opened as serving would open it, after the copy is gone.
  auto own = open(app.path);
  std::vector<std::string> migrations;
  const auto files = own->definition()->files;
  for (const auto& [path, _] : files)
    if (path.starts_with("migrations/")) migrations.push_back(path);
  EXPECT_EQ(migrations, c.own_migrations);
  // A file the own file had keeps its text: an applied one edited in the
  // copy would stop every opening.
  for (const auto& [path, text] : earlier) EXPECT_EQ(files.at(path), text) << path;
  // Closed first, so that own_opens really is a new opening, this time with no copy left.
  own.reset();
  run(apps_->forget_trial(app.id));
  own_opens(app);
}

// EditedApplied changes the text of a migration that has run already. FailingOnRealData fails
// because t1 and t2 share the title "same". GapInNumbers brings a 0003 where the own file ends at
// 0001.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTest,
    ::testing::Values(
        Refused{"EditedApplied",
                {{"migrations/0001_init.sql", "CREATE TABLE tasks (id TEXT PRIMARY KEY);\n"}},
                "0001_init.sql",
                {"migrations/0001_init.sql"}},
        Refused{
            "FailingOnRealData",
            {{"migrations/0002_unique.sql", "CREATE UNIQUE INDEX tasks_title ON tasks (title);\n"}},
            "0002_unique.sql",
            {"migrations/0001_init.sql"}},
        // The keep lands whole or not at all: the first new migration's run
        // goes with the second's failure, and so does its file.
        Refused{
            "SecondOfTwoFailing",
            {{"migrations/0002_notes.sql", add_column},
             {"migrations/0003_unique.sql", "CREATE UNIQUE INDEX tasks_title ON tasks (title);\n"}},
            "0003_unique.sql",
            {"migrations/0001_init.sql"}},
        Refused{"GapInNumbers",
                {{"migrations/0003_notes.sql", add_column}},
                "",
                {"migrations/0001_init.sql"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrialsTest, KeepingWithTheOwnFileGoneFailsAndKeepsTheCopy) {
  auto app = add("Shop");
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  // The copy is what is served, so it goes on when the own file is removed.
  serve(app.id);
  fs::remove(app.path);
  auto kept = run(apps_->keep_trial(app.id));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "File not found: " + app.path.string());
  // SQLite creates a missing file when it opens one by default; the keep must not leave a new,
  // empty app at this path.
  EXPECT_FALSE(fs::exists(app.path));
  EXPECT_TRUE(apps_->trying(app.id));
  EXPECT_TRUE(served(app.id));
}

TEST_F(TrialsTest, AStaleWalBesideTheTrialPathIsNotReplayedIntoTheNewCopy) {
  auto app = add("Shop");
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  const fs::path wal = trial(app).string() + "-wal";
  const fs::path saved = dir_.path() / "saved-wal";
  {
    auto copy = open(trial(app));
    add_task(*copy, "t9", "from an old copy");
    ASSERT_TRUE(fs::exists(wal));
    // Saved while the store is open, since SQLite normally removes the log when the last
    // connection closes.
    fs::copy_file(wal, saved);
  }
  run(apps_->forget_trial(app.id));
  // copy_file throws if its target exists, so this also needs the path to have been cleared
  // before.
  fs::copy_file(saved, wal);
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  // t9 was written to the old copy alone. A count of one would mean that its log was read into the
  // new file.
  EXPECT_EQ(tasks(*open(trial(app))), 0);
}

TEST_F(TrialsTest, ACompanionThatCantBeRemovedStopsTheCopy) {
  auto app = add("Shop");
  const fs::path shm = trial(app).string() + "-shm";
  // A folder with something in it can't be removed as a plain file can, whoever runs the test.
  fs::create_directories(shm / "inside");
  auto tried = run(apps_->try_on_copy(app.id));
  ASSERT_FALSE(tried);
  EXPECT_NE(tried.error().find(shm.string()), std::string::npos) << tried.error();
  EXPECT_FALSE(apps_->trying(app.id));
  // The name a copy has while it is being made must not stay behind either.
  EXPECT_FALSE(fs::exists(trial(app).string() + ".partial"));
}

}  // namespace
}  // namespace api::local::testing
