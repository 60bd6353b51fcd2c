/*
 * Runs the file helpers on real files in a temporary folder and looks at what is left on disk
 * afterwards: contents, mode bits, links and the number of entries. A `Folder` comes first in a
 * test and removes its tree at the end, so leftovers of one test don't reach the next.
 * Replacements go through locate, open, write and commit, and the inner blocks end early so that
 * the effect of a destructor can be seen. Failures are compared by their exact words or error
 * numbers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

#include "velmo_core/area.hpp"
#include "velmo_core/files.hpp"

namespace fs = std::filesystem;
using velmo_core::files::Replacement;
using velmo_core::files::Target;

namespace {

// Owns a fresh folder for one test. Since the destructor removes the whole tree, paths under
// `root` are only good while this object lives.
struct Folder {
  fs::path root;
  Folder() {
    // mkdtemp writes the chosen name over the six X's, so it needs a string of our own that it may
    // change.
    std::string t = (fs::temp_directory_path() / "velmo-repl-XXXXXX").string();
    root = mkdtemp(t.data());
  }
  ~Folder() { fs::remove_all(root); }
  // A replacement of `name` in the folder, by the area's own walk.
  velmo_core::Result<Replacement, std::string> replace(const std::string& name) const {
    auto target = Target::locate(root, name, {});
    // An error without words is how `locate` says that nothing is there. It becomes "missing"
    // here, so that a test can tell it from a refusal with a reason.
    if (!target)
      return velmo_core::err(target.error().words.empty() ? std::string("missing")
                                                          : target.error().words);
    auto r = Replacement::open(*target);
    if (!r) return velmo_core::err(r.error().words);
    return std::move(r).value();
  }
  // A file that can't be opened reads as an empty string, so a test that expects "" has to check
  // that the file exists as well.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The stream is a temporary and closes at the end of the statement, so the bytes are in the file
  // before the next step looks at it.
  void put(const fs::path& p, const std::string& s) const {
    std::ofstream(p, std::ios::binary) << s;
  }
  // Counts only what lies directly in the folder, which is enough to notice a temporary file left
  // beside a target.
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
  // A mode with group read but nothing for others, so that a result with 0600 or 0644 would be
  // noticed.
  chmod(target.c_str(), 0640);
  {
    auto r = f.replace(target.filename());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->write("new bytes").ok());
    EXPECT_EQ(f.read(target), "old");
    // The second entry is the pending replacement, which lies in the same folder until the commit.
    EXPECT_EQ(f.entries(), 2u);
    ASSERT_TRUE(r->commit().ok());
  }
  EXPECT_EQ(f.read(target), "new bytes");
  EXPECT_EQ(f.entries(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Replacement, DroppedUncommittedLeavesTheOldFileAlone) {
  Folder f;
  fs::path target = f.root / "a.pdf";
  f.put(target, "old");
  {
    auto r = f.replace(target.filename());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->write("half").ok());
  }
  EXPECT_EQ(f.read(target), "old");
  // Leaving the block without a commit removed the half-written file as well.
  EXPECT_EQ(f.entries(), 1u);
}

TEST(Replacement, ALinkKeepsItsPlaceAndItsTargetIsReplaced) {
  Folder f;
  fs::path real = f.root / "real.pdf", link = f.root / "link.pdf";
  f.put(real, "old");
  // The link text is relative, so it is resolved from the folder of the link and not from the
  // working directory.
  fs::create_symlink("real.pdf", link);
  auto r = f.replace(link.filename());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->write("new").ok());
  ASSERT_TRUE(r->commit().ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(f.read(real), "new");
}

TEST(Replacement, RefusesWhatIsNotAFile) {
  Folder f;
  fs::create_directory(f.root / "dir.pdf");
  // Opening a FIFO in the ordinary way can wait for the other end, so a refusal that came too late
  // would show as a test that hangs.
  ASSERT_EQ(mkfifo((f.root / "fifo.pdf").c_str(), 0600), 0);
  for (const char* name : {"dir.pdf", "fifo.pdf"}) {
    auto r = f.replace(name);
    ASSERT_FALSE(r.ok()) << name;
    // The words of the refusal must not contain the path of the folder.
    EXPECT_EQ(r.error().find(f.root.string()), std::string::npos) << r.error();
  }
  // The parent folder `no` does not exist.
  auto missing = f.replace("no/x.pdf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing");
}

// What lies at a secret's temporary name before the write: a leftover that
// anyone may read, or a link planted towards a file of the attacker's.
TEST(WriteAtomic, ASecretNeverLandsInWhatWasLeftAtItsTemporaryName) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain pointer. The folder is passed in because the
    // loop makes a new one for each case.
    void (*plant)(const Folder&, const fs::path& partial);
  };
  const Case cases[] = {
      {"a stale readable file",
       [](const Folder& f, const fs::path& partial) {
         f.put(partial, "old half");
         chmod(partial.c_str(), 0644);
       }},
      {"a link to another file",
       [](const Folder& f, const fs::path& partial) {
         // Left empty on purpose: a single byte written through the link would show in the
         // comparison below.
         f.put(f.root / "theirs", "");
         chmod((f.root / "theirs").c_str(), 0644);
         fs::create_symlink(f.root / "theirs", partial);
       }},
      {"a dangling link",
       [](const Folder& f, const fs::path& partial) {
         // The link's target does not exist, but an open that creates files and follows links
         // would make it. The last check of the loop looks for that.
         fs::create_symlink(f.root / "made-by-the-link", partial);
       }},
  };
  for (const Case& c : cases) {
    Folder f;
    fs::path target = f.root / "control.json", partial = f.root / "control.json.partial";
    c.plant(f, partial);
    auto wrote = velmo_core::files::write_atomic(target, "token", {.secret = true});
    ASSERT_TRUE(wrote.ok()) << c.what << ": " << wrote.error();
    EXPECT_EQ(f.read(target), "token") << c.what;
    struct stat st {};
    // lstat looks at the name itself. With stat, a planted link moved onto the target would pass
    // for a regular file.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    // Two of the cases plant a file with 0644, so 0600 shows that neither the leftover nor its
    // mode was taken over.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    // symlink_status is needed here because a plain `exists` follows links and would call a
    // dangling one absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial))) << c.what;
    // Only the second case plants this file.
    if (fs::exists(f.root / "theirs")) {
      EXPECT_EQ(f.read(f.root / "theirs"), "") << c.what;
    }
    EXPECT_FALSE(fs::exists(f.root / "made-by-the-link")) << c.what;
  }
}

TEST(WriteAtomic, AnOrdinaryFileIsNotWrittenThroughALinkAtItsTemporaryName) {
  Folder f;
  f.put(f.root / "theirs", "kept");
  fs::create_symlink(f.root / "theirs", f.root / "apps.json.partial");
  // Without `secret` the planted link is not cleared away: the write fails, and neither the link's
  // target nor `apps.json` is touched.
  EXPECT_FALSE(velmo_core::files::write_atomic(f.root / "apps.json", "[]").ok());
  EXPECT_EQ(f.read(f.root / "theirs"), "kept");
  EXPECT_FALSE(fs::exists(f.root / "apps.json"));
}

TEST(WriteAtomic, APlainFailureIsTheSystemsWordsAlone) {
  Folder f;
  // The folder `no` does not exist. With `plain` the error has no path and no step in front of the
  // system's words.
  auto wrote = velmo_core::files::write_atomic(f.root / "no" / "apps.json", "[]", {.plain = true});
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error(), "No such file or directory");
}

TEST(ReadBounded, WhatIsNotARegularFileOrTooLargeIsRefusedWithoutWaiting) {
  using velmo_core::files::Bounds;
  using velmo_core::files::read_bounded;
  Folder f;
  f.put(f.root / "four", "1234");
  f.put(f.root / "five", "12345");
  fs::create_symlink(f.root / "four", f.root / "link");
  fs::create_directory(f.root / "folder");
  ASSERT_EQ(::mkfifo((f.root / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    Bounds bounds;
    std::optional<std::string> bytes;  // none: refused
    // A refusal is told in one of two ways: by an errno for a link, a folder or an absent file, or
    // by a flag with errno 0 for a FIFO or a size over the cap. A folder counts as EISDIR, not as
    // `not_regular`.
    int error = 0;
    bool not_regular = false, too_large = false;
  };
  // The cap is inclusive: four bytes pass with a cap of 4 and five do not. A cap of 0 is a real
  // limit and does not mean unlimited.
  const Case cases[] = {
      {"four", {.cap = 4}, "1234"},
      {"five", {.cap = 4}, std::nullopt, 0, false, true},
      {"five", {.cap = 0}, std::nullopt, 0, false, true},
      {"link", {.cap = 4}, std::nullopt, ELOOP},
      {"link", {.cap = 4, .follow_links = true}, "1234"},
      {"folder", {.cap = 4}, std::nullopt, EISDIR},
      // A FIFO with no writer would block a plain read forever.
      {"fifo", {.cap = 4}, std::nullopt, 0, true},
      {"none", {.cap = 4}, std::nullopt, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_bounded(f.root / c.name, c.bounds);
    if (c.bytes) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.bytes);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error, c.error);
    EXPECT_EQ(got.error().not_regular, c.not_regular);
    EXPECT_EQ(got.error().too_large, c.too_large);
  }
}

TEST(ReadAll, FailuresNameTheFileAndTheStep) {
  Folder f;
  fs::create_directory(f.root / "folder");
  auto folder = velmo_core::files::read_all(f.root / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "could not read " + (f.root / "folder").string() + ": Is a directory");
  // `read_plain` gives the system's words alone, where `read_all` above puts the step and the path
  // before them.
  auto none = velmo_core::files::read_plain(f.root / "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No such file or directory");
}

TEST(TempFolder, IsNewAndOwnerOnlyAndGoesWithWhatItHoldsButNotWhatLinksPointAt) {
  using velmo_core::files::TempFolder;
  Folder f;
  f.put(f.root / "outside.txt", "kept");
  // Kept outside the block, because the path is still needed once the folder object is gone.
  fs::path made;
  {
    auto folder = TempFolder::make("velmo-work-", f.root);
    ASSERT_TRUE(folder) << folder.error();
    made = folder->path();
    EXPECT_EQ(made.parent_path(), f.root);
    EXPECT_EQ(made.filename().string().rfind("velmo-work-", 0), 0U);
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_TRUE(fs::is_empty(made));
    fs::create_directories(made / "a" / "b");
    f.put(made / "a" / "b" / "c.txt", "x");
    fs::create_symlink(f.root / "outside.txt", made / "link");
    // This link leads back to the folder that holds `made` itself. A removal that followed it
    // would take `outside.txt` and the whole test folder along.
    fs::create_directory_symlink(f.root, made / "up");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
  EXPECT_EQ(f.read(f.root / "outside.txt"), "kept");

  // Without a parent: under the system's temporary folder.
  auto system = TempFolder::make("velmo-work-");
  ASSERT_TRUE(system) << system.error();
  // This one is outside `f`, so only its own destructor removes it.
  EXPECT_EQ(system->path().parent_path(), fs::temp_directory_path());
}

TEST(TempFolder, OnlyItsLastOwnerRemovesItAndADismissedOneStays) {
  using velmo_core::files::TempFolder;
  Folder f;
  auto first = TempFolder::make("a-", f.root);
  auto second = TempFolder::make("b-", f.root);
  ASSERT_TRUE(first && second);
  // Copied before the moves, since an object that was moved from has an empty path.
  const fs::path a = first->path(), b = second->path();
  {
    TempFolder moved(std::move(*first));
    EXPECT_TRUE(first->path().empty());
    EXPECT_EQ(moved.path(), a);
    // Taking another folder's place removes the one held until then.
    moved = std::move(*second);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
  }
  // `moved` took over `b` and removed it at the end of the block, although `second` is still
  // alive.
  EXPECT_FALSE(fs::exists(b));

  fs::path c;
  {
    auto kept = TempFolder::make("c-", f.root);
    ASSERT_TRUE(kept);
    c = kept->path();
    // After this the object no longer removes the folder. The destructor of `f` clears it away at
    // the end of the test.
    kept->dismiss();
  }
  EXPECT_TRUE(fs::is_directory(c));
}

TEST(TempFolder, FailuresAreTheSystemsWords) {
  using velmo_core::files::TempFolder;
  Folder f;
  f.put(f.root / "file", "x");
  struct Case {
    const char* name;
    // A std::string and not a C string, because one prefix contains a NUL: built with the length 3
    // it keeps all of "p\0-", where a C string would end after "p".
    std::string prefix;
    fs::path parent;
    std::string words;
  };
  const Case cases[] = {
      {"no parent", "p-", f.root / "none", "No such file or directory"},
      {"a file as parent", "p-", f.root / "file", "Not a directory"},
      {"a slash", "../p-", f.root, "Invalid argument"},
      {"a NUL", std::string("p\0-", 3), f.root, "Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = TempFolder::make(c.prefix, c.parent);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.words);
  }
  // Only `file` is left, so none of the failures left a folder behind in here.
  EXPECT_EQ(f.entries(), 1U);
}
