/*
 * Builds a small folder tree with symbolic links on disk and checks how a Paths value turns a
 * script's path into a real one, or refuses it. The areas are set up first as fields, then
 * resolve() takes the script path and a write flag, and the tests compare either the resulting
 * path or the error's code and message. A table covers the fixed areas, and separate tests cover
 * areas that are unset or gone and a temporary folder that comes into being only when a path needs
 * it.
 */
#include "velmo_core/builtins/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/temp.hpp"

namespace velmo_core::builtins {
namespace {

namespace fs = std::filesystem;

class Resolving : public ::testing::Test {
 protected:
  // Folders come first because an ofstream does not create its parent folder, and a file it can't
  // open would go unnoticed here.
  void SetUp() override {
    const fs::path root = dir_.path();
    for (auto folder : {"files/sub", "tmp", "docs", "rw", "outside", "files2"}) {
      fs::create_directories(root / folder);
    }
    for (auto file :
         {"files/report.csv", "files/.env", "docs/a.txt", "outside/secret.txt", "files2/x"}) {
      std::ofstream(root / file) << "x";
    }
    // An absolute target, so the link leads out of the files area although its own name lies
    // inside.
    fs::create_symlink(root / "outside/secret.txt", root / "files/link_out");
    // The target is never created; making a symbolic link does not need its target to exist.
    fs::create_symlink(root / "outside/missing.txt", root / "files/dangling");
    // Relative targets are read from the link's own folder: this one means files/report.csv, and
    // ".." below means the temporary root.
    fs::create_symlink("report.csv", root / "files/link_in");
    fs::create_symlink("..", root / "files/up");
    // The target's text, ".../files2/x", begins with ".../files", so a plain string prefix
    // comparison would wrongly accept it.
    fs::create_symlink(root / "files2/x", root / "files/sibling");
    paths_.files = root / "files";
    paths_.tmp = root / "tmp";
    // The last value permits writing: docs can only be read, rw can also be written.
    paths_.granted = {{"docs", (root / "docs").string(), false},
                      {"rw", (root / "rw").string(), true}};
  }

  velmo_test::TempDir dir_;
  Paths paths_;
};

// What resolve() must give: a usable path, permission_denied, or not_found. The last is for a path
// within an area whose parent folder or link target does not exist.
enum class Outcome { path, denied, missing };

TEST_F(Resolving, ConfinesScriptPathsToTheirAreas) {
  // The path is a std::string so that it can hold an embedded NUL, and on_disk stays empty for the
  // refusals.
  struct Case {
    std::string path;
    bool write;
    Outcome outcome;
    std::string on_disk;  // under the temporary folder, for Outcome::path
  };
  // The last name need not exist, even for reading: "/files/sub//report" gives files/sub/report.
  // Empty and "." parts are dropped deeper down but refused right after the area's name, and ".."
  // is refused even where it would end inside, as in "/files/sub/../report.csv". The length 22
  // counts 17 characters, the NUL and ".txt"; without it the string would stop at the NUL and be
  // an ordinary good path.
  const std::vector<Case> cases = {
      {"/files/report.csv", false, Outcome::path, "files/report.csv"},
      {"/files/report.csv", true, Outcome::path, "files/report.csv"},
      {"/files/.env", false, Outcome::path, "files/.env"},
      {"/files/sub/new.csv", true, Outcome::path, "files/sub/new.csv"},
      {"/files/sub//report", false, Outcome::path, "files/sub/report"},
      {"/files/sub/./x", false, Outcome::path, "files/sub/x"},
      {"/files/", false, Outcome::denied, ""},
      {"/files", false, Outcome::denied, ""},
      {"/Files/report.csv", false, Outcome::denied, ""},
      {"/files//report.csv", false, Outcome::denied, ""},
      {"/files/./report.csv", false, Outcome::denied, ""},
      {"/files/.", false, Outcome::denied, ""},
      {"/files/../outside/secret.txt", false, Outcome::denied, ""},
      {"/files/sub/..", false, Outcome::denied, ""},
      {"/files/sub/../report.csv", false, Outcome::denied, ""},
      {std::string("/files/report.csv\0.txt", 22), false, Outcome::denied, ""},
      {"/etc/passwd", false, Outcome::denied, ""},
      {"/tmp", false, Outcome::denied, ""},
      {"", false, Outcome::denied, ""},
      {"/tmp/out.pdf", true, Outcome::path, "tmp/out.pdf"},
      {"/tmp/new/out.pdf", true, Outcome::missing, ""},
      {"/granted/docs/a.txt", false, Outcome::path, "docs/a.txt"},
      {"/granted/Docs/a.txt", false, Outcome::denied, ""},
      {"/granted/docs/a.txt", true, Outcome::denied, ""},
      {"/granted/rw/new.txt", true, Outcome::path, "rw/new.txt"},
      {"/granted/rw/../docs/a.txt", true, Outcome::denied, ""},
      {"/granted/docs", false, Outcome::denied, ""},
      {"/granted/none/a.txt", false, Outcome::denied, ""},
      // Links: inside the area they pass, out of it they are refused, even
      // to a sibling folder whose name only begins like the area's.
      {"/files/link_in", false, Outcome::path, "files/link_in"},
      {"/files/link_out", false, Outcome::denied, ""},
      {"/files/link_out", true, Outcome::denied, ""},
      {"/files/up/outside/secret.txt", false, Outcome::denied, ""},
      {"/files/sibling", false, Outcome::denied, ""},
      // A dangling link is there: writing must not follow it out.
      {"/files/dangling", true, Outcome::missing, ""},
      {"/files/dangling", false, Outcome::missing, ""},
  };
  for (const Case& c : cases) {
    // EXPECT does not stop the test, so each case below checks ok() again before it touches the
    // path or the error, and the remaining rows still run.
    auto r = paths_.resolve(c.path, c.write);
    switch (c.outcome) {
      case Outcome::path:
        EXPECT_TRUE(r.ok()) << c.path << ": " << (r.ok() ? "" : r.error().message);
        if (r.ok()) {
          // The link's own name is expected, not its target: "/files/link_in" gives files/link_in,
          // not files/report.csv.
          EXPECT_EQ(r->path(), dir_.path() / c.on_disk) << c.path;
        }
        break;
      case Outcome::denied:
        EXPECT_FALSE(r.ok()) << c.path << " gave " << (r.ok() ? r->path().string() : "");
        if (!r.ok()) {
          EXPECT_EQ(r.error().code, store::Code::permission_denied) << c.path;
          // The wording follows the write flag in two places: a refused write says "may write" and
          // ends in "gave it to write", a refused read says "may read" and ends in "gave it".
          EXPECT_EQ(r.error().message, c.path + ": not a file this script may " +
                                           (c.write ? "write" : "read") +
                                           ": /files, /tmp, or a folder the user gave it" +
                                           (c.write ? " to write" : ""))
              << c.path;
        }
        break;
      case Outcome::missing:
        EXPECT_FALSE(r.ok()) << c.path;
        if (!r.ok()) {
          EXPECT_EQ(r.error().code, store::Code::not_found) << c.path;
          EXPECT_EQ(r.error().message, c.path + ": no such file");
        }
        break;
    }
  }
}

TEST_F(Resolving, AnAreaTheRunLacksIsRefused) {
  Paths bare;
  EXPECT_EQ(bare.resolve("/files/report.csv", false).error().code, store::Code::permission_denied);
  EXPECT_EQ(bare.resolve("/tmp/out.pdf", true).error().code, store::Code::permission_denied);
  // An area whose folder is gone.
  Paths gone;
  // A missing area is permission_denied, unlike a missing folder within an existing area, which is
  // not_found.
  gone.tmp = dir_.path() / "removed";
  EXPECT_EQ(gone.resolve("/tmp/out.pdf", true).error().code, store::Code::permission_denied);
}

TEST_F(Resolving, TheTemporaryFolderIsMadeOnFirstUseAndGoesWithItsOwner) {
  const fs::path parent = dir_.path() / "runs";
  fs::create_directories(parent);
  // Counts afresh on each call, since a directory iterator is used up by one pass.
  auto entries = [&] {
    return std::distance(fs::directory_iterator(parent), fs::directory_iterator());
  };
  fs::path first;
  {
    Paths lazy;
    // lazy holds the only reference, so the end of this block destroys the TempOnDemand; another
    // copy of the pointer would keep it alive past the check below.
    lazy.tmp_on_demand = std::make_shared<TempOnDemand>("run-", parent);
    // Other areas make nothing.
    EXPECT_FALSE(lazy.resolve("/files/report.csv", false).ok());
    EXPECT_FALSE(lazy.tmp_on_demand->made().has_value());
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(lazy.resolve("/tmp/../x", true).error().code, store::Code::permission_denied);
    EXPECT_EQ(entries(), 1);  // the area was needed to judge the path
    EXPECT_TRUE(lazy.tmp_on_demand->made().has_value());
    auto made = lazy.resolve("/tmp/out.pdf", true);
    ASSERT_TRUE(made.ok()) << made.error().message;
    // Copied out because the folder's owner is gone by the time its removal is checked.
    first = *lazy.tmp_on_demand->made();
    EXPECT_EQ(made->path().parent_path(), first);
    // The mask keeps just the nine permission bits, which must be 0700: nobody but the owner may
    // enter.
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
    // Later paths reach the same folder.
    std::ofstream(made->path()) << "x";
    auto again = lazy.resolve("/tmp/out.pdf", false);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->path(), made->path());
    EXPECT_EQ(entries(), 1);
  }
  // The folder still held out.pdf, so its contents have to be removed with it.
  EXPECT_FALSE(fs::exists(first));

  // Never reached, nothing is made; a folder that can't be made is the
  // step's failure, not a path outside the areas.
  {
    // Asking made() must not itself create the folder.
    auto never = std::make_shared<TempOnDemand>("run-", parent);
    EXPECT_FALSE(never->made().has_value());
  }
  EXPECT_EQ(entries(), 0);
  Paths failing;
  // The parent does not exist, so the folder can't be created inside it.
  failing.tmp_on_demand = std::make_shared<TempOnDemand>("run-", dir_.path() / "no-such");
  auto failed = failing.resolve("/tmp/out.pdf", true);
  ASSERT_FALSE(failed.ok());
  // internal keeps this apart from the permission_denied that an unset area gives.
  EXPECT_EQ(failed.error().code, store::Code::internal);
  EXPECT_FALSE(failing.tmp_on_demand->made().has_value());
}

}  // namespace
}  // namespace velmo_core::builtins
