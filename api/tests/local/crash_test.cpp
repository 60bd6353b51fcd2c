// A process killed while it saves `apps.json` and `control.json` over and
// over: whatever moment the kill hits, both files load afterwards and the
// token is never in a file others may read.
//
// The saving child is this test program itself, started again with
// VELMO_TEST_SAVING naming the folder; it never reaches the tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "../served.hpp"
#include "api/control/control.hpp"
#include "api/local/registry.hpp"

extern char** environ;

namespace api::local {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void save_forever(const fs::path& dir) {
  auto control = control::Control::load(dir);
  auto registry = registry::Registry::load(dir / "apps.json");
  if (!control || !registry) std::_Exit(3);
  std::ofstream(dir / "ready") << "saving";
  for (std::size_t i = 0;; ++i) {
    if (!(*control)->regenerate_token()) std::_Exit(4);
    if (!registry->opened(registry->apps()[i % registry->apps().size()].id)) std::_Exit(5);
  }
}

// Before main: the child saves until it is killed.
const bool saving_child = [] {
  if (const char* dir = std::getenv("VELMO_TEST_SAVING")) save_forever(dir);
  return false;
}();

unsigned mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Crash, FilesSavedWhenTheProcessIsKilledStillLoad) {
  ASSERT_FALSE(saving_child);
  testing::TempDir dir;
  {
    std::ofstream apps(dir.path() / "apps.json");
    apps << "[";
    for (int i = 0; i < 200; ++i) {
      apps << (i ? "," : "") << R"({"id": "app)" << i << R"(", "name": "App )" << i
           << R"(", "path": "/apps/app)" << i << R"(.velmodb"})";
    }
    apps << "]";
  }
  std::mt19937 random(std::random_device{}());
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string env_var = "VELMO_TEST_SAVING=" + dir.path().string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_var.data());
  env.push_back(nullptr);
  for (int round = 0; round < 3; ++round) {
    fs::remove(dir.path() / "ready");
    char* argv[] = {self.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    // Bounded wait for the child to be in its loop.
    for (int i = 0; i < 3000 && !fs::exists(dir.path() / "ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(dir.path() / "ready")) << "the saving child did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    auto registry = registry::Registry::load(dir.path() / "apps.json");
    ASSERT_TRUE(registry) << registry.error();
    EXPECT_EQ(registry->apps().size(), 200u);
    EXPECT_EQ(mode(dir.path() / "control.json"), 0600u);
    // A half-written temporary may be left; it is no one else's to read.
    if (fs::exists(dir.path() / "control.json.partial")) {
      EXPECT_EQ(mode(dir.path() / "control.json.partial"), 0600u);
    }
    auto control = control::Control::load(dir.path());
    ASSERT_TRUE(control) << control.error();
    EXPECT_EQ((*control)->settings().token.size(), 64u);
  }
}

}  // namespace
}  // namespace api::local
