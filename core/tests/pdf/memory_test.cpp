// The cap is switched on for good, so each case runs in a forked child and
// reports through its exit code.
#include "velmo_core/memory.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace memory = velmo_core::memory;

namespace {

// The child's exit code: 0 when every check held, else the failed check's number.
template <class F>
int in_child(F checks) {
  pid_t pid = fork();
  // The child leaves by _exit, which skips the exit handlers and the buffered output it inherited
  // from the test program.
  if (pid == 0) {
    memory::switch_on();
    _exit(checks());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 100 plus its number, so an abort (6) reads as 106 and can't
  // be taken for a check's number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(Memory, TheCapAdmitsUpToItsLimit) {
  EXPECT_EQ(in_child([] {
              if (memory::LIMIT.load() != 268435456u || memory::USED.load() != 0) return 1;
              if (memory::allocate(268435457, 8) != nullptr) return 2;
              // A refused request leaves the count as it was.
              if (memory::USED.load() != 0) return 3;
              void* all = memory::allocate(268435456, 8);
              if (!all) return 4;
              if (memory::allocate(1, 8) != nullptr) return 5;
              memory::release(all, 268435456);
              if (memory::USED.load() != 0) return 6;
              if (memory::allocate(SIZE_MAX, 8) != nullptr || memory::USED.load() != 0) return 7;
              // The count may stand below zero: -100 plus 50 is -50, and the request is still
              // admitted.
              memory::USED.store(-100);
              void* small = memory::allocate(50, 8);
              if (!small || memory::USED.load() != -50) return 8;
              return 0;
            }),
            0);
}

TEST(Memory, ResizeCountsTheDifference) {
  EXPECT_EQ(
      in_child([] {
        auto* p = static_cast<char*>(memory::allocate(100, 8));
        if (!p) return 1;
        std::memset(p, 'a', 100);
        p = static_cast<char*>(memory::resize(p, 100, 8, 40));
        if (!p || memory::USED.load() != 40) return 2;
        p = static_cast<char*>(memory::resize(p, 40, 8, 40));
        if (!p || memory::USED.load() != 40) return 3;
        // 300 MB is over the cap, so the resize fails as realloc does: the old block stays valid,
        // with its 40 bytes counted and its text intact.
        if (memory::resize(p, 40, 8, 300u << 20) != nullptr) return 4;
        if (memory::USED.load() != 40 || p[39] != 'a') return 5;
        auto* aligned = static_cast<char*>(memory::allocate_zeroed(16, 32));
        if (!aligned || reinterpret_cast<std::uintptr_t>(aligned) % 32 != 0 || aligned[15] != 0)
          return 6;
        memory::release(aligned, 16);
        memory::release(p, 40);
        return memory::USED.load() == 0 ? 0 : 7;
      }),
      0);
}

TEST(Memory, OperatorNewPastTheCapSaysSoAndAborts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    memory::switch_on();
    auto* big = new char[300u << 20];
    _exit(big ? 0 : 1);
  }
  // The parent drops its own write end, or read would wait for ever on a child that died without
  // writing.
  close(fds[1]);
  // Zeroed, and read one byte short, so the text always ends in a null for the comparison.
  char buffer[256] = {};
  ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buffer, "memory allocation of 314572800 bytes failed\n");
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

// Runs in the test process itself, where the cap is still off because the other cases switch it on
// in their children.
TEST(Memory, NothingIsCountedWhileTheCapIsOff) {
  std::int64_t before = memory::USED.load();
  void* p = memory::allocate(1000, 8);
  memory::release(p, 1000);
  delete[] new char[1000];
  EXPECT_EQ(memory::USED.load(), before);
  EXPECT_FALSE(memory::LIMITED.load());
}
