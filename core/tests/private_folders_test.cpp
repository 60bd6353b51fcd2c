// Folders made private to their owner: every missing one on the way gets
// 0700 whatever the umask, one that exists keeps its mode, and something
// other than a folder in the way is refused.

#include "velmo_core/private_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace velmo_core::files {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class PrivateFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmo-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    ::umask(old_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  mode_t old_ = ::umask(022);
};

TEST_F(PrivateFolders, EachMissingFolderIsMadeForItsOwnerAlone) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    ::umask(mask);
    const fs::path deep = root_ / ("m" + std::to_string(mask)) / "a" / "b";
    ASSERT_FALSE(make_private_folders(deep)) << mask;
    for (const fs::path& p : {deep.parent_path().parent_path(), deep.parent_path(), deep}) {
      EXPECT_EQ(mode_of(p), 0700u) << p << " with umask " << mask;
    }
    // Again: nothing to do.
    EXPECT_FALSE(make_private_folders(deep));
  }
}

TEST_F(PrivateFolders, AFolderThatExistsKeepsItsModeAndAFileInTheWayIsRefused) {
  const fs::path own = root_ / "own";
  fs::create_directories(own);
  ::chmod(own.c_str(), 0755);
  ASSERT_FALSE(make_private_folders(own / "inside"));
  EXPECT_EQ(mode_of(own), 0755u);
  EXPECT_EQ(mode_of(own / "inside"), 0700u);

  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(make_private_folders(root_ / "file"), std::errc::not_a_directory);
  EXPECT_EQ(make_private_folders(root_ / "file" / "under"), std::errc::not_a_directory);
  // A link to a folder is the folder it names, left as it is.
  fs::create_directory_symlink(own, root_ / "link");
  EXPECT_FALSE(make_private_folders(root_ / "link"));
  EXPECT_EQ(mode_of(own), 0755u);
}

}  // namespace
}  // namespace velmo_core::files
