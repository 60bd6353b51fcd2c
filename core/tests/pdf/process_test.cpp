// What a child started by process::run inherits, for an unconfined child (the
// worker) and a confined one (the engine host): its three pipes and nothing
// else of this process, its own process group when it leads one, and the
// environment it is given.

#include "velmo_core/pdf/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <chrono>
#include <string>

namespace process = velmo_core::builtins::pdf::process;
using namespace std::chrono_literals;

namespace {

// A descriptor of this process without close-on-exec, which no child may see.
class Leaky {
 public:
  Leaky() : fd_(dup(2)) {}
  ~Leaky() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(PdfProcess, ChildKeepsItsPipesItsGroupAndItsEnvironment) {
  const Leaky leaky;
  ASSERT_GE(leaky.fd(), 3);
  // The descriptors of ls itself (3 is the folder it reads), the group of cut,
  // the environment, and the input handed back.
  const std::string script =
      "ls /proc/self/fd | tr '\\n' ' '; echo; cut -d' ' -f5 /proc/self/stat; "
      "echo \"$VELMO_PROBE\"; cat";
  for (const bool sandbox : {false, true}) {
    for (const bool leader : {false, true}) {
      SCOPED_TRACE(std::string(sandbox ? "confined" : "unconfined") +
                   (leader ? ", group leader" : ""));
      process::Spawn s{"/bin/sh",
                       {"-c", script},
                       std::vector<std::string>{"PATH=/usr/bin:/bin", "VELMO_PROBE=there"},
                       leader,
                       sandbox};
      const auto ran = process::run(s, "the input", 20s);
      ASSERT_EQ(ran.end, process::Ran::End::exited) << ran.failure;
      EXPECT_EQ(ran.exit.text(), "exit status: 0") << ran.err;
      const std::string group = std::to_string(leader ? ran.pid : getpgrp());
      EXPECT_EQ(ran.out, "0 1 2 3 \n" + group + "\nthere\nthe input");
    }
  }
}

TEST(PdfProcess, OutputPastItsBoundKillsTheChild) {
  struct Case {
    const char* script;
    process::Ran::End end;
    std::size_t out;
  } cases[] = {
      {"head -c 4096 /dev/zero", process::Ran::End::exited, 4096},
      {"head -c 4097 /dev/zero; sleep 60", process::Ran::End::overflowed, 0},
      // Writes on after its pipe has gone, and would never end by itself.
      {"trap '' PIPE; while :; do cat /dev/zero; done 2>/dev/null", process::Ran::End::overflowed,
       0},
  };
  for (const bool sandbox : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.script) + (sandbox ? ", confined" : ""));
      process::Spawn s{"/bin/sh", {"-c", c.script}, std::nullopt, true, sandbox, 4096};
      // The deadline only ends a child that the bound failed to stop.
      const auto ran = process::run(s, "", 50s);
      EXPECT_EQ(ran.end, c.end) << ran.failure;
      EXPECT_EQ(ran.out.size(), c.out);
    }
  }
}

// Kept whole, standard error comes back byte for byte: longer than the
// tail, with its spaces and bytes that are not UTF-8; past its own bound
// the child is killed as for its output.
TEST(PdfProcess, StandardErrorKeptWholeAndBounded) {
  struct Case {
    const char* script;
    process::Ran::End end;
    std::string err;
  } cases[] = {
      {"printf '  a\\377 \\n' >&2; head -c 6000 /dev/zero | tr '\\0' x >&2",
       process::Ran::End::exited, "  a\xff \n" + std::string(6000, 'x')},
      {"head -c 8193 /dev/zero >&2; sleep 60", process::Ran::End::overflowed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    process::Spawn s{"/bin/sh", {"-c", c.script}, std::nullopt, true};
    s.err_whole = 8192;
    const auto ran = process::run(s, "", 50s);
    EXPECT_EQ(ran.end, c.end) << ran.failure;
    EXPECT_EQ(ran.err, c.err);
  }
}

// A confined child's signal mask is its starter's, and what this process
// ignores it ignores too, as a fork and an exec leave them, though its start
// blocks every signal while it shares this process's memory.
TEST(PdfProcess, ChildTakesItsStartersSignalMask) {
  auto lines = [](const std::string& status) {
    std::string out;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
    }
    return out;
  };
  struct sigaction ignore {
  }, before_ignore{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGURG, &ignore, &before_ignore);
  struct sigaction handled {
  }, before_handled{};
  handled.sa_handler = [](int) {};
  sigaction(SIGUSR1, &handled, &before_handled);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  std::ifstream self("/proc/thread-self/status");
  const std::string expected = lines(std::string(std::istreambuf_iterator<char>(self), {}));
  process::Spawn s{"/bin/cat", {"/proc/self/status"}, std::nullopt, false, true};
  const auto ran = process::run(s, "", 20s);
  EXPECT_EQ(ran.end, process::Ran::End::exited) << ran.failure;
  EXPECT_EQ(lines(ran.out), expected);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGUSR1, &before_handled, nullptr);
  sigaction(SIGURG, &before_ignore, nullptr);
}

TEST(PdfProcess, AProgramThatCannotStart) {
  for (const bool sandbox : {false, true}) {
    process::Spawn s{"/nonexistent/program", {}, std::nullopt, true, sandbox};
    const auto ran = process::run(s, "", 5s);
    EXPECT_EQ(ran.end, process::Ran::End::failed);
    EXPECT_FALSE(ran.started);
    EXPECT_EQ(ran.failure,
              "its process can't start, /nonexistent/program: No such file or directory");
  }
}

}  // namespace
