// The data folder's lock: one holder at a time across processes, its pid in
// the file, close-on-exec (a child started while it is held doesn't keep
// it), and paths that are not a plain file refused.

#include "desktop/startup/lock.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop_fixture.hpp"

extern char** environ;

namespace desktop::testing {
namespace {

// Runs the program to its end: its exit status.
int run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LockTest : public DesktopTest {};

TEST_F(LockTest, OneHolderAtATimeWithItsPid) {
  auto first = lock::take(data_);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ(text_of(lock::path(data_)), std::to_string(::getpid()) + "\n");
  auto second = lock::take(data_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  // Another process sees it taken too.
  EXPECT_EQ(run_program({"flock", "-n", lock::path(data_).string(), "true"}), 1);
  first->reset();
  EXPECT_EQ(run_program({"flock", "-n", lock::path(data_).string(), "true"}), 0);
  auto again = lock::take(data_);
  ASSERT_TRUE(again && *again);
}

TEST_F(LockTest, AChildStartedMeanwhileDoesntKeepIt) {
  auto held = lock::take(data_);
  ASSERT_TRUE(held && *held);
  std::string program = "sleep", seconds = "60";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  held->reset();
  // Had the descriptor reached the child, the lock would live on with it for
  // the child's minute. (A moment's wait covers a process that another
  // thread forks meanwhile and that holds it until its own exec.)
  std::string failed;
  const bool free_again = eventually(
      [&] {
        auto again = lock::take(data_);
        if (!again) failed = again.error();
        return !again || *again;
      },
      std::chrono::seconds(5));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(failed, "");
  EXPECT_TRUE(free_again);
}

TEST_F(LockTest, OnlyAPlainFileServes) {
  fs::create_directories(data_);
  const fs::path path = lock::path(data_);
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_symlink(temp_->path() / "elsewhere", path); },
       path.string() + ": Too many levels of symbolic links"},
      {"a folder", [&] { fs::create_directory(path); }, path.string() + ": Is a directory"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       path.string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path);
    c.make();
    auto taken = lock::take(data_);
    ASSERT_FALSE(taken) << c.what;
    EXPECT_EQ(taken.error(), c.error) << c.what;
  }
  EXPECT_FALSE(fs::exists(temp_->path() / "elsewhere"));
}

TEST_F(LockTest, TheFolderIsMadeWhenMissing) {
  const fs::path deep = temp_->path() / "not" / "yet";
  auto held = lock::take(deep);
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(fs::is_regular_file(lock::path(deep)));
}

}  // namespace
}  // namespace desktop::testing
