// An open database keeps its locks whoever else in the process opens and
// closes its files, and the files are known as an open database's own.

#include "velmo_core/store/sqlite/descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../temp.hpp"
#include "testing/programs.hpp"
#include "velmo_core/store/sqlite/connect.hpp"

namespace velmo_core::store::sqlite {
namespace {

namespace fs = std::filesystem;

// Whether another process sees a lock on `path`: a child asks with F_GETLK,
// as SQLite in another program does before it takes the file for itself.
bool locked_for_others(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &l) != 0) ::_exit(3);
    ::_exit(l.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "the lock probe failed";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// What a file indexer or a file dialog does with a file it lists.
void open_read_close(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  char buf[64];
  ASSERT_GE(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
}

// Another program opening the file and closing it again: the sqlite3 shell
// checkpoints and deletes the -wal when it believes it is the last user.
void outside_open_and_close(const std::string& path) {
  auto ran = velmo_testing::run_program(
      {"sqlite3", "-cmd", ".timeout 5000", path, "SELECT count(*) FROM t"}, true);
  ASSERT_TRUE(ran.ok) << ran.out;
}

std::int64_t count_rows(Connection& c) {
  auto s = c.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(s.ok());
  auto row = s->step();
  EXPECT_TRUE(row.ok() && *row);
  return s->integer(0).value();
}

Connection writer(const std::string& path) {
  auto c = connect(path, false);
  EXPECT_TRUE(c.ok()) << c.error().message;
  return std::move(c).value();
}

TEST(Descriptors, HooksAreInPlace) {
  EXPECT_TRUE(locks_kept());
}

// For each file of an open database: another descriptor of it opened and
// closed in this process leaves the database locked for other processes,
// and an outside open and close deletes nothing.
TEST(Descriptors, LocksOutliveAnotherDescriptorsClose) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(std::string("closed: app.velmodb") + suffix);
    velmo_test::TempDir dir;
    const std::string db = dir.file("app.velmodb");
    Connection c = writer(db);
    ASSERT_TRUE(c.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(locked_for_others(db));
    ASSERT_TRUE(locked_for_others(db + "-shm"));

    open_read_close(db + suffix);
    EXPECT_TRUE(locked_for_others(db));
    EXPECT_TRUE(locked_for_others(db + "-shm"));
    outside_open_and_close(db);
    EXPECT_TRUE(fs::exists(db + "-wal"));
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (2)").ok());
    EXPECT_EQ(count_rows(c), 2);
  }
}

// The last connection's close still checkpoints and removes the -wal and
// -shm, and lets the file go: the description goes with SQLite's last
// descriptor, not before.
TEST(Descriptors, TheLastCloseLetsTheFileGo) {
  velmo_test::TempDir dir;
  const std::string db = dir.file("app.velmodb");
  {
    Connection a = writer(db);
    ASSERT_TRUE(a.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
    {
      auto b = connect(db, true);
      ASSERT_TRUE(b.ok());
      EXPECT_EQ(count_rows(*b), 1);
    }
    // One of two connections gone, a foreign close, an outside user: the
    // other connection's locks hold.
    open_read_close(db);
    outside_open_and_close(db);
    EXPECT_TRUE(locked_for_others(db));
    EXPECT_TRUE(fs::exists(db + "-wal"));
    ASSERT_TRUE(a.exec("INSERT INTO t VALUES (2)").ok());
  }
  EXPECT_FALSE(locked_for_others(db));
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(fs::exists(db + "-shm"));
  Connection again = writer(db);
  EXPECT_EQ(count_rows(again), 2);
}

// What a caller was told was committed survives a kill, though an outside
// program opened and closed the file after this process had closed another
// descriptor of it. The writer is a child, so that it can be killed.
TEST(Descriptors, CommitsSurviveAKillAfterAForeignClose) {
  velmo_test::TempDir dir;
  const std::string db = dir.file("app.velmodb");
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto c = connect(db, false);
    if (!c.ok() || !c->exec("CREATE TABLE t (x)").ok()) ::_exit(2);
    int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(fd);
    char go = 0;
    if (::write(from_child[1], "r", 1) != 1 || ::read(to_child[0], &go, 1) != 1) ::_exit(2);
    // Each row is committed, then told.
    for (std::int32_t i = 0;; ++i) {
      auto s = c->prepare("INSERT INTO t VALUES (?)");
      if (!s.ok() || !s->bind(1, i).ok() || !s->run().ok()) ::_exit(3);
      if (::write(from_child[1], &i, sizeof i) != sizeof i) ::_exit(3);
    }
  }
  char ready = 0;
  ASSERT_EQ(::read(from_child[0], &ready, 1), 1);
  outside_open_and_close(db);
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  std::int32_t told = -1, i = 0;
  while (told < 300 && ::read(from_child[0], &i, sizeof i) == sizeof i) told = i;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);

  auto check = velmo_testing::run_program(
      {"sqlite3", db,
       "PRAGMA integrity_check; SELECT min(x), max(x) >= " + std::to_string(told) + " FROM t;"},
      true);
  ASSERT_TRUE(check.ok) << check.out;
  EXPECT_EQ(check.out, "ok\n0|1\n");
}

// Many connections of one file on many threads, while other descriptors of
// it open and close and an outside program reads it: nothing is lost and the
// file stays whole.
TEST(Descriptors, ConnectionsOnThreadsShareTheLocks) {
  velmo_test::TempDir dir;
  const std::string db = dir.file("app.velmodb");
  {
    Connection c = writer(db);
    ASSERT_TRUE(c.exec("CREATE TABLE t (x)").ok());
  }
  constexpr int writers = 4, rows = 150;
  std::atomic<bool> done{false};
  // Between the writers' connections the -shm may come and go.
  std::thread stranger([&] {
    while (!done) {
      for (const std::string& f : {db, db + "-shm", db + "-wal"}) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      auto c = connect(db, false);
      if (!c.ok()) {
        ++failures;
        return;
      }
      for (int i = 0; i < rows; ++i) {
        if (!c->exec("INSERT INTO t VALUES (1)").ok()) ++failures;
        auto r = connect(db, true);
        if (!r.ok() || count_rows(*r) < 1) ++failures;
      }
    });
  }
  for (int i = 0; i < 5; ++i) outside_open_and_close(db);
  for (auto& t : threads) t.join();
  done = true;
  stranger.join();
  EXPECT_EQ(failures, 0);
  auto check = velmo_testing::run_program(
      {"sqlite3", db, "PRAGMA integrity_check; SELECT count(*) FROM t;"}, true);
  EXPECT_EQ(check.out, "ok\n" + std::to_string(writers * rows) + "\n");
}

TEST(Descriptors, AnOpenDatabasesFilesAreKnownByIdentity) {
  velmo_test::TempDir dir;
  const std::string db = dir.file("app.velmodb");
  const std::string other = dir.file("other.txt");
  { std::ofstream(other) << "x"; }
  Connection c = writer(db);
  ASSERT_TRUE(c.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  fs::create_hard_link(db, dir.file("second-name.velmodb"));
  fs::create_symlink(db, dir.file("link.velmodb"));
  fs::create_directory(dir.file("sub"));

  struct Case {
    std::string path;
    bool open;
  } cases[] = {
      {db, true},
      {db + "-wal", true},
      {db + "-shm", true},
      {db + "-journal", true},  // not there: it would be, beside an open database
      {dir.file("second-name.velmodb"), true},
      {dir.file("link.velmodb"), true},
      {dir.file("sub/../app.velmodb"), true},
      {other, false},
      {dir.file("app.velmodb-other"), false},
      {dir.file("missing.velmodb-wal"), false},
      {dir.file("sub"), false},
      {"", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto found = open_database(k.path);
    ASSERT_EQ(found.has_value(), k.open);
    if (!found) {
      EXPECT_FALSE(refuse_open_database(k.path));
      continue;
    }
    EXPECT_TRUE(fs::equivalent(*found, db));
    auto refusal = refuse_open_database(k.path);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->starts_with(k.path + " ")) << *refusal;
    EXPECT_TRUE(refusal->ends_with("scripts and tools can't read or change it")) << *refusal;
  }
  EXPECT_EQ(*refuse_open_database(db),
            db + " is the file of an open app: scripts and tools can't read or change it");
  EXPECT_EQ(*refuse_open_database(db + "-wal", "/granted/docs/app.velmodb-wal"),
            "/granted/docs/app.velmodb-wal is a journal of an open app's file: scripts and "
            "tools can't read or change it");

  c = Connection();
  EXPECT_FALSE(open_database(db));
  EXPECT_FALSE(open_database(db + "-wal"));
}

// The refusal says what the open file is: an app's file, a run log, or
// another database the studio has open, and each one's journals.
TEST(Descriptors, TheRefusalNamesWhatTheFileIs) {
  velmo_test::TempDir dir;
  fs::create_directory(dir.path() / "app");
  const std::string tail = ": scripts and tools can't read or change it";
  struct Case {
    std::string file, said, journal;
  } cases[] = {
      {"shop.velmodb", " is the file of an open app", " is a journal of an open app's file"},
      {"app/logs.db", " is the run log of an open app",
       " is a journal of the run log of an open app"},
      {"app.db", " is a database the studio has open",
       " is a journal of a database the studio has open"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    const std::string path = dir.file(k.file);
    Connection c = writer(path);
    ASSERT_TRUE(c.exec("CREATE TABLE t (x)").ok());
    EXPECT_EQ(refuse_open_database(path), path + k.said + tail);
    EXPECT_EQ(refuse_open_database(path + "-wal", "/files/x-wal"),
              "/files/x-wal" + k.journal + tail);
    EXPECT_EQ(refuse_open_database(path + "-journal"), path + "-journal" + k.journal + tail);
  }
}

}  // namespace
}  // namespace velmo_core::store::sqlite
