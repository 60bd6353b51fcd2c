// The one check that keeps a new file from replacing a listed app's own:
// the app files and trial copies by device and inode, through links too.

#include "local_fixture.hpp"

namespace api::local::testing {
namespace {

using ListedFilesTest = LocalAppsTest;

TEST_F(ListedFilesTest, ListedFilesAndTrialCopiesAreRefusedByInode) {
  auto shop = add("Shop");
  serve(shop.id);
  ASSERT_TRUE(run(apps_->try_on_copy(shop.id)));
  serve(shop.id);
  const fs::path trial = apps_->trial_path(shop.id);
  const fs::path link = dir_.path() / "link.velmodb";
  fs::create_symlink(shop.path, link);
  const fs::path hard = dir_.path() / "hard.velmodb";
  fs::create_hard_link(trial, hard);
  const fs::path dotted = dir_.path() / "." / "Shop.velmodb";
  std::vector<fs::path> refused{shop.path, trial, link, hard, dotted};
  // The served copy's log beside it is the copy's too.
  if (fs::exists(trial.string() + "-wal")) refused.emplace_back(trial.string() + "-wal");
  for (const fs::path& path : refused) {
    SCOPED_TRACE(path);
    auto checked = apps_->not_listed(path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), path.string() + " is already in the list");
  }
}

TEST_F(ListedFilesTest, OtherPathsPass) {
  auto shop = add("Shop");
  const fs::path other = dir_.path() / "Other.velmodb";
  ASSERT_TRUE(vc::appfile::create(other, "Other"));
  const fs::path dangling = dir_.path() / "dangling.velmodb";
  fs::create_symlink(dir_.path() / "nowhere", dangling);
  for (const fs::path& path :
       {other, dangling, dir_.path() / "new.velmodb", fs::path(shop.path.string() + ".bak")}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(apps_->not_listed(path));
  }
  // Once off the list, its file is just a file.
  ASSERT_TRUE(run(apps_->remove(shop.id)));
  EXPECT_TRUE(apps_->not_listed(shop.path));
}

}  // namespace
}  // namespace api::local::testing

namespace api::local::testing {
namespace {

// Listed as an app of its own, a trial copy would be deleted under it when
// its trial is thrown away; its own app's file is still added as before.
TEST_F(ListedFilesTest, ATrialCopyIsNeitherAddedNorMovedTo) {
  auto shop = add("Shop");
  auto other = add("Other");
  ASSERT_TRUE(run(apps_->try_on_copy(shop.id)));
  const fs::path trial = apps_->trial_path(shop.id);
  const fs::path link = dir_.path() / "trial-link.velmodb";
  fs::create_symlink(trial, link);
  for (const fs::path& path : {trial, link}) {
    SCOPED_TRACE(path);
    auto added = run(apps_->add(path));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), path.string() + " is already in the list");
    auto moved = run(apps_->relocate(other.id, path));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), path.string() + " is already in the list");
  }
  EXPECT_EQ(apps_->views().size(), 2u);
  EXPECT_TRUE(run(apps_->add(shop.path)));
}

}  // namespace
}  // namespace api::local::testing

namespace api::local::testing {
namespace {

// Scripts and tools are refused every listed app's file, its journals and
// its trial copy, whether a server has the file open or not; an app off the
// list frees its file.
TEST_F(ListedFilesTest, ScriptsAreRefusedEveryListedAppsFilesServedOrNot) {
  auto shop = add("Shop");
  auto other = add("Other");
  serve(other.id);
  ASSERT_TRUE(run(apps_->try_on_copy(shop.id)));
  const fs::path trial = apps_->trial_path(shop.id);
  const std::string tail = ": scripts and tools can't read or change it";
  struct Case {
    fs::path path;
    std::string refusal;
  } cases[] = {
      // Closed while its copy is tried.
      {shop.path, " is the file of an app in the list"},
      {shop.path.string() + "-wal", " is a journal of the file of an app in the list"},
      {shop.path.string() + "-journal", " is a journal of the file of an app in the list"},
      {trial, " is the file of an app in the list"},
      // Served: its store has it open.
      {other.path, " is the file of an open app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = vc::store::sqlite::refuse_open_database(c.path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, c.path.string() + c.refusal + tail);
  }
  auto third = add("Third");
  EXPECT_EQ(vc::store::sqlite::refuse_open_database(third.path),
            third.path.string() + " is the file of an app in the list" + tail);
  ASSERT_TRUE(run(apps_->remove(third.id)));
  EXPECT_FALSE(vc::store::sqlite::refuse_open_database(third.path));
}

}  // namespace
}  // namespace api::local::testing
