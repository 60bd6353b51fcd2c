#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "velmo_core/files.hpp"

namespace fs = std::filesystem;
using velmo_core::files::Replacement;

namespace {

struct Folder {
  fs::path root;
  Folder() {
    std::string t = (fs::temp_directory_path() / "velmo-repl-XXXXXX").string();
    root = mkdtemp(t.data());
  }
  ~Folder() { fs::remove_all(root); }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void put(const fs::path& p, const std::string& s) const {
    std::ofstream(p, std::ios::binary) << s;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }
};

}  // namespace

TEST(Replacement, OldFileSurvivesUntilCommitAndKeepsItsMode) {
  Folder f;
  fs::path target = f.root / "a.pdf";
  f.put(target, "old");
  chmod(target.c_str(), 0640);
  {
    auto r = Replacement::open(target);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->write("new bytes").ok());
    EXPECT_EQ(f.read(target), "old");
    EXPECT_EQ(f.entries(), 2u);
    ASSERT_TRUE(r->commit().ok());
  }
  EXPECT_EQ(f.read(target), "new bytes");
  EXPECT_EQ(f.entries(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Replacement, DroppedUncommittedLeavesTheOldFileAlone) {
  Folder f;
  fs::path target = f.root / "a.pdf";
  f.put(target, "old");
  {
    auto r = Replacement::open(target);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->write("half").ok());
  }
  EXPECT_EQ(f.read(target), "old");
  EXPECT_EQ(f.entries(), 1u);
}

TEST(Replacement, ALinkKeepsItsPlaceAndItsTargetIsReplaced) {
  Folder f;
  fs::path real = f.root / "real.pdf", link = f.root / "link.pdf";
  f.put(real, "old");
  fs::create_symlink("real.pdf", link);
  auto r = Replacement::open(link);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->write("new").ok());
  ASSERT_TRUE(r->commit().ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(f.read(real), "new");
}

TEST(Replacement, RefusesWhatIsNotAFile) {
  Folder f;
  fs::create_directory(f.root / "dir.pdf");
  ASSERT_EQ(mkfifo((f.root / "fifo.pdf").c_str(), 0600), 0);
  for (const char* name : {"dir.pdf", "fifo.pdf"}) {
    auto r = Replacement::open(f.root / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().find(f.root.string()), std::string::npos) << r.error();
  }
  auto missing = Replacement::open(f.root / "no" / "x.pdf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}
