// The folders the local apps make in the data folder: private to their
// owner whatever the umask, a folder the person made left as it is, and the
// scratch folders of migration trials, which a new start removes once no
// running program holds them.

#include <sys/stat.h>

#include "api/local/scratch.hpp"
#include "local_fixture.hpp"

namespace api::local::testing {
namespace {

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The process's umask for the length of a test.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FoldersTest : public LocalAppsTest {};

TEST_F(FoldersTest, WhatTheStudioMakesInTheDataFolderOnlyItsOwnerEnters) {
  Umask usual(022);
  const fs::path data = dir_.path() / "fresh" / "data";
  apps_ = *LocalApps::make(data);
  auto app = add("Shop");
  serve(app.id);
  ASSERT_TRUE(run(apps_->try_on_copy(app.id)));
  for (const fs::path& folder :
       {data.parent_path(), data, data / "apps", apps_->data_dir(app.id), data / "trials"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
}

TEST_F(FoldersTest, AFolderThePersonMadeKeepsItsMode) {
  Umask usual(022);
  const fs::path data = dir_.path() / "own";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0750);
  apps_ = *LocalApps::make(data);
  auto app = add("Shop");
  serve(app.id);
  EXPECT_EQ(mode_of(data), 0750u);
  EXPECT_EQ(mode_of(apps_->data_dir(app.id)), 0700u);
}

TEST_F(FoldersTest, ScratchFoldersLiveInTheDataFolderAndGoWhenNothingHoldsThem) {
  const fs::path data = dir_.path() / "data";
  auto held = Scratch::make(data);
  ASSERT_TRUE(held) << held.error();
  const fs::path path = held->path();
  EXPECT_EQ(path.parent_path(), data / "trials");
  EXPECT_TRUE(path.filename().native().starts_with("scratch-"));
  EXPECT_EQ(mode_of(path), 0700u);
  std::ofstream(path / "trial.velmodb") << "a copy";
  // What a studio killed in the middle of a trial leaves: no lock on it.
  const fs::path left = data / "trials" / "scratch-left1";
  fs::create_directories(left);
  std::ofstream(left / "trial.velmodb") << "a copy";
  // A trial copy of an app is no scratch folder.
  std::ofstream(data / "trials" / "scratch-x.velmodb") << "an app's copy";
  ASSERT_TRUE(LocalApps::make(data));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(path / "trial.velmodb"));
  EXPECT_TRUE(fs::exists(data / "trials" / "scratch-x.velmodb"));
  {
    auto moved = std::move(*held);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace api::local::testing
