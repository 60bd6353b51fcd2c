// Exports, conversions and the data of publishing, on real app files:
// exports that would overwrite the app's own files, failed copies that
// must keep the old destination, and secrets that never leave.

#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "local_fixture.hpp"

namespace api::local::testing {
namespace {

// A file that can't be opened reads as the empty string, so a comparison with the expected text
// fails for a missing file as it does for a changed one.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The tests put known data into an app's file through a store of their own, act through `apps_`,
// and then open the resulting files directly, so that they check what is on disk and not only what
// a call answered.
class ExportsTest : public LocalAppsTest {
 protected:
  // One secret and one task: the counts of 1 in the tests below rest on this. `own` goes out of
  // scope on return, before a test serves or exports the app.
  LocalApp with_secret(const std::string& name) {
    auto app = add(name);
    auto own = open(app.path);
    plain_secret(*own, "FIRECRAWL_API_KEY", "fc-secret");
    add_task(*own, "t1", "one");
    return app;
  }
  // An optional without a value never equals "", so a test that expects "" also demands that a
  // value was found.
  static std::optional<std::string> secret(const fs::path& file) {
    return stored_secret(file, "FIRECRAWL_API_KEY");
  }
};

TEST_F(ExportsTest, AnExportReplacesAFileAndHoldsNoSecretValue) {
  for (bool served_app : {false, true}) {
    SCOPED_TRACE(served_app);
    auto app = with_secret(served_app ? "Served" : "Closed");
    if (served_app) serve(app.id);
    const fs::path dest = dir_.path() / (app.name + "-export.velmodb");
    // The old content is no database, so counting tasks in `dest` afterwards works only if the
    // file was replaced whole.
    std::ofstream(dest) << "old";
    ASSERT_TRUE(run(apps_->export_(app.id, dest)));
    EXPECT_EQ(secret(dest), "");
    EXPECT_EQ(tasks(*open(dest)), 1);
    EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
    // The value is blanked in the export alone; the app's own file keeps it.
    EXPECT_EQ(secret(app.path), "fc-secret");
  }
  EXPECT_EQ(run(apps_->export_("nope", dir_.path() / "x")).error(), "no such app");
}

TEST_F(ExportsTest, AnExportOntoAFolderFails) {
  auto app = add("Shop");
  const fs::path folder = dir_.path() / "folder";
  fs::create_directories(folder / "inside");
  auto done = run(apps_->export_(app.id, folder));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), folder.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

TEST_F(ExportsTest, TheAppsOwnFilesAreRefusedAndStayIntact) {
  auto app = with_secret("Shop");
  serve(app.id);
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  // Serving after `try_on_copy` gives the store of the trial copy. Holding `copy` keeps that store
  // open, so its `-wal` and `-shm` files exist during the loop.
  auto copy = serve(app.id).app->store;
  add_task(*copy, "t2", "in the copy");
  const fs::path trial = apps_->trial_path(app.id);
  const fs::path link = dir_.path() / "link.velmodb";
  fs::create_symlink(app.path, link);
  const fs::path hard = dir_.path() / "hard.velmodb";
  // The links are other names for files of the app, one for its own file and one for the trial
  // copy. Resolving symbolic links would not reveal the hard link, as its path is as real as the
  // first.
  fs::create_hard_link(trial, hard);
  for (const fs::path& dest : {app.path, trial, fs::path(trial.string() + "-wal"),
                               fs::path(trial.string() + "-shm"), link, hard}) {
    SCOPED_TRACE(dest);
    ASSERT_TRUE(fs::exists(dest));
    const auto size = fs::file_size(dest);
    auto done = run(apps_->export_(app.id, dest));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), dest.string() + ": that is the app's own file");
    EXPECT_EQ(fs::file_size(dest), size);
  }
  // The copy began with the one task and got `t2`, which makes 2. The app's own file still has 1,
  // as nothing was kept from the copy.
  EXPECT_EQ(tasks(*copy), 2);
  run(apps_->stop(app.id));
  EXPECT_EQ(secret(app.path), "fc-secret");
  EXPECT_EQ(tasks(*open(app.path)), 1);
}

TEST_F(ExportsTest, AFailedCopyKeepsTheOldDestinationAndLeavesNoPartial) {
  auto app = with_secret("Shop");
  {
    auto own = open(app.path);
    // About 200,000 bytes of titles make the app file large enough that a tenth of it can't hold a
    // copy.
    for (int i = 0; i < 200; ++i) add_task(*own, "x" + std::to_string(i), std::string(1000, 'x'));
  }
  const fs::path dest = dir_.path() / "export.velmodb";
  std::ofstream(dest) << "the old export";
  // Files this process writes can't grow past a tenth of the app file.
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = fs::file_size(app.path) / 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit is lifted right after this call and before any assertion, since an ASSERT that fails
  // returns at once and would leave it on for later tests.
  auto done = run(apps_->export_(app.id, dest));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(done);
  EXPECT_EQ(read(dest), "the old export");
  for (const char* suffix : {".partial", ".partial-journal", ".partial-wal"}) {
    EXPECT_FALSE(fs::exists(dest.string() + suffix)) << suffix;
  }
}

TEST_F(ExportsTest, ConvertingAnAppOfBefore) {
  auto old = folder_app("old");
  // An app file is given back as it is, its server left running.
  auto file_app = add("Shop");
  serve(file_app.id);
  auto same = run(apps_->convert(file_app.id, dir_.path() / "other.velmodb"));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->path, file_app.path);
  EXPECT_TRUE(served(file_app.id));
  EXPECT_FALSE(fs::exists(dir_.path() / "other.velmodb"));

  const fs::path taken = dir_.path() / "taken.velmodb";
  std::ofstream(taken) << "x";
  auto refused = run(apps_->convert(old.id, taken));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), taken.string() + " exists already");
  // A refused conversion leaves the app listed under its old path and the file in the way
  // untouched.
  EXPECT_EQ(apps_->get(old.id)->path, old.path);
  EXPECT_EQ(read(taken), "x");
  const fs::path made = dir_.path() / "old.velmodb";
  auto converted = run(apps_->convert(old.id, made));
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(converted->path, made);
  // The id stays the same while its path now names the new file, so serving by the old id must
  // work.
  EXPECT_EQ(apps_->get(old.id)->path, made);
  EXPECT_TRUE(serve(old.id).url.starts_with("http://127.0.0.1:"));
}

TEST_F(ExportsTest, DataAndItsSummary) {
  auto app = with_secret("Shop");
  auto summary = run(apps_->data_summary(app.id));
  ASSERT_TRUE(summary) << summary.error();
  // The one task is the one record; the stored secret adds nothing to the count.
  EXPECT_EQ(summary->records(), 1u);
  auto data = run(apps_->app_data(app.id));
  ASSERT_TRUE(data) << data.error();
  ASSERT_EQ(data->tables["tasks"].size(), 1u);
  EXPECT_EQ(data->tables["tasks"][0]["title"], "one");
  {
    auto own = open(app.path);
    // The model is broken in the file itself, behind the back of `apps_`, so both calls must read
    // the file again to notice, and both must give the same error naming the field.
    auto model = model_of(*own);
    model["data"]["tables"]["tasks"]["fields"]["due"]["type"] = "no such type";
    put_model(*own, model);
  }
  auto bad = run(apps_->app_data(app.id));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("/data/tables/tasks/fields/due"), std::string::npos) << bad.error();
  EXPECT_EQ(run(apps_->data_summary(app.id)).error(), bad.error());
}

}  // namespace
}  // namespace api::local::testing
