// Files inside an area, resolved to descriptors: what a link swapped under a
// running step, a name replaced before the rename, and an app file that is
// listed but not open can and can't do.

#include "velmo_core/area.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/temp.hpp"
#include "testing/programs.hpp"
#include "velmo_core/builtins/paths.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/sqlite/descriptors.hpp"

namespace velmo_core::files {
namespace {

namespace fs = std::filesystem;

class InArea : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "area" / "sub");
    fs::create_directories(root() / "outside");
    std::ofstream(root() / "area" / "sub" / "a.txt") << "inside";
    std::ofstream(root() / "outside" / "b.txt") << "outside";
    paths_.granted = {{"rw", area().string(), true}};
  }
  fs::path root() const { return dir_.path(); }
  fs::path area() const { return dir_.path() / "area"; }
  std::string said(const std::string& path, bool write) const {
    auto r = paths_.resolve(path, write);
    if (!r) return r.error().message;
    auto read = r->read(1 << 20);
    if (!read) return read.error().refused.empty() ? "unreadable" : read.error().refused;
    return *read;
  }

  velmo_test::TempDir dir_;
  builtins::Paths paths_;
};

// Links are followed by hand, hop by hop, and every hop stays in the area:
// relative and absolute ones inside pass, and so do links on the way.
TEST_F(InArea, LinksAreFollowedByHandInsideTheArea) {
  fs::create_symlink("sub", area() / "to-sub");
  fs::create_symlink(area() / "sub" / "a.txt", area() / "absolute");
  fs::create_symlink("to-sub/a.txt", area() / "chain");
  fs::create_symlink("../sub/a.txt", area() / "sub" / "up-and-in");
  fs::create_symlink("../outside/b.txt", area() / "out");
  fs::create_symlink("loop", area() / "loop");
  struct Case {
    std::string path, said;
  } cases[] = {
      {"/granted/rw/to-sub/a.txt", "inside"},
      {"/granted/rw/absolute", "inside"},
      {"/granted/rw/chain", "inside"},
      {"/granted/rw/sub/up-and-in", "inside"},
      {"/granted/rw/out",
       "/granted/rw/out: not a file this script may read: /files, /tmp, or a "
       "folder the user gave it"},
      {"/granted/rw/loop", "/granted/rw/loop: no such file"},
  };
  for (const auto& c : cases) EXPECT_EQ(said(c.path, false), c.said) << c.path;
}

// The name a replacement goes to is judged again right before the rename:
// a file put there meanwhile that is an app's own is never renamed over.
TEST_F(InArea, AReplacementIsJudgedAgainBeforeItsRename) {
  const std::string db = (area() / "app.velmodb").string();
  auto c = store::sqlite::connect(db, false);
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE(c->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  std::ofstream(area() / "harmless.txt") << "old";
  auto target = paths_.resolve("/granted/rw/harmless.txt", true);
  ASSERT_TRUE(target.ok()) << target.error().message;
  auto file = Replacement::open(*target);
  ASSERT_TRUE(file.ok()) << file.error().words;
  ASSERT_TRUE(file->write("new").ok());
  // Another program puts a second name of the app file where the new file
  // will go.
  fs::remove(area() / "harmless.txt");
  fs::create_hard_link(db, area() / "harmless.txt");
  auto done = file->commit();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().why, Failed::Why::refused);
  EXPECT_EQ(done.error().words,
            "/granted/rw/harmless.txt is the file of an open app: scripts and tools can't read or "
            "change it");
  // A read through the name is refused on what it opens, too.
  EXPECT_EQ(target->read(1 << 20).error().refused, done.error().words);
  EXPECT_FALSE(target->remove().ok());
  ASSERT_TRUE(c->exec("INSERT INTO t VALUES (2)").ok());
  auto check = velmo_testing::run_program({"sqlite3", db, "SELECT count(*) FROM t;"}, true);
  EXPECT_EQ(check.out, "2\n");
}

// In a child: one thread swaps a link in the granted folder between a
// harmless file and the open app file, as fast as it can, while the main
// thread writes and reads through the link and commits a record after each
// round, telling the parent each count committed. The parent kills the
// child with SIGKILL after a while: the app file is the same file, whole,
// and holds every record the child called committed.
TEST_F(InArea, ALinkSwappedUnderTheStepsNeverReachesTheAppFile) {
  const fs::path db = area() / "shop.velmodb";
  {
    auto c = store::sqlite::connect(db.string(), false);
    ASSERT_TRUE(c.ok()) << c.error().message;
    ASSERT_TRUE(c->exec("CREATE TABLE t (x)").ok());
  }
  std::ofstream(area() / "harmless.txt") << "harmless";
  struct stat before {};
  ASSERT_EQ(::stat(db.c_str(), &before), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto c = store::sqlite::connect(db.string(), false);
    if (!c.ok()) std::_Exit(3);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const fs::path link = area() / "swap", next = area() / "swap.next";
      for (bool to_app = false; !stop.load(); to_app = !to_app) {
        std::error_code ec;
        fs::remove(next, ec);
        fs::create_symlink(to_app ? "shop.velmodb" : "harmless.txt", next, ec);
        fs::rename(next, link, ec);
      }
    });
    for (std::uint32_t n = 1;; ++n) {
      if (auto t = paths_.resolve("/granted/rw/swap", true)) {
        if (auto f = Replacement::open(*t)) {
          if (f->write("not a database").ok()) (void)f->commit();
        }
      }
      if (auto t = paths_.resolve("/granted/rw/swap", false)) (void)t->read(1 << 20);
      if (!c->exec("INSERT INTO t VALUES (" + std::to_string(n) + ")").ok()) std::_Exit(4);
      if (::write(pipe_fds[1], &n, sizeof n) != sizeof n) std::_Exit(5);
    }
  }
  ::close(pipe_fds[1]);
  std::uint32_t committed = 0, got = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until &&
         ::read(pipe_fds[0], &got, sizeof got) == sizeof got) {
    committed = got;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  while (::read(pipe_fds[0], &got, sizeof got) == sizeof got) committed = got;
  ::close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
  EXPECT_GT(committed, 10u);

  struct stat after {};
  ASSERT_EQ(::stat(db.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the app file was replaced";
  auto check = velmo_testing::run_program(
      {"sqlite3", db.string(),
       "PRAGMA integrity_check; SELECT count(*) >= " + std::to_string(committed) + " FROM t;"},
      true);
  EXPECT_EQ(check.out, "ok\n1\n") << check.out;
}

// A listed app's file is refused while no store has it open, and so are its
// journals and its trial copy; the refusal goes with the list.
TEST_F(InArea, AListedAppsFilesAreRefusedOpenOrNot) {
  const fs::path db = area() / "listed.velmodb", trial = area() / "trial.velmodb";
  {
    auto c = store::sqlite::connect(db.string(), false);
    ASSERT_TRUE(c.ok()) << c.error().message;
    ASSERT_TRUE(c->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  }
  std::ofstream(trial) << "a trial";
  // A journal left by a crash, holding committed data.
  std::ofstream(area() / "listed.velmodb-wal") << "frames";
  const std::string words = ": scripts and tools can't read or change it";
  auto list = std::make_unique<store::sqlite::Listing>();
  list->set({{db, file_id(db)}, {trial, std::nullopt}});
  struct Case {
    std::string path;
    bool write;
    std::string refusal;
  } cases[] = {
      {"/granted/rw/listed.velmodb", true, " is the file of an app in the list"},
      {"/granted/rw/listed.velmodb", false, " is the file of an app in the list"},
      {"/granted/rw/listed.velmodb-wal", true, " is a journal of the file of an app in the list"},
      {"/granted/rw/listed.velmodb-journal", true,
       " is a journal of the file of an app in the list"},
      {"/granted/rw/trial.velmodb", true, " is the file of an app in the list"},
  };
  for (const auto& c : cases) {
    auto r = paths_.resolve(c.path, c.write);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().code, store::Code::permission_denied);
    EXPECT_EQ(r.error().message, c.path + c.refusal + words);
  }
  // Another name of the file is the same file.
  fs::create_hard_link(db, area() / "second.velmodb");
  EXPECT_FALSE(paths_.resolve("/granted/rw/second.velmodb", true).ok());
  list.reset();
  auto freed = paths_.resolve("/granted/rw/listed.velmodb", true);
  ASSERT_TRUE(freed.ok()) << freed.error().message;
}

}  // namespace
}  // namespace velmo_core::files
