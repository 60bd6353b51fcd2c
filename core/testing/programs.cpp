/*
 * Starts other programs with posix_spawnp and talks to them through pipes. One function gathers
 * all that a program prints, then its exit status; the class keeps a sqlite3 process waiting on an
 * open input pipe, so the transaction it was told to begin lasts between calls. The pipes are
 * close-on-exec, so a child keeps just the ends duplicated onto its standard descriptors.
 */
#include "testing/programs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace velmo_testing {

Ran run_program(const std::vector<std::string>& argv, bool with_errors) {
  Ran ran;
  if (argv.empty()) return ran;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  if (with_errors) posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the reading: while the parent holds a write end itself, read never reports
  // the end of the output.
  close(pipefd[1]);
  if (spawned != 0) {
    close(pipefd[0]);
    return ran;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipefd[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal is not ok either, though what it printed until then stays in
  // `out`.
  ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ran;
}

HeldRead::HeldRead(const std::string& file) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string name = "sqlite3", path = file;
  char* args[] = {name.data(), path.data(), nullptr};
  // A failed spawn may leave the pid unspecified; -1 makes `begin` return at once and `end` skip
  // the wait.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

HeldRead::~HeldRead() {
  end();
}

std::string HeldRead::begin(const std::string& query) {
  if (pid_ < 0) return "";
  const std::string ask = "BEGIN;\n" + query + "\n";
  if (write(to_, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return "";
  std::string line;
  char c = 0;
  while (read(from_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void HeldRead::end() {
  // Its input closed, the command ends, and its transaction with it.
  if (to_ >= 0) close(std::exchange(to_, -1));
  // The exchange to -1 lets `end` run again from the destructor without closing a descriptor
  // twice.
  if (from_ >= 0) close(std::exchange(from_, -1));
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace velmo_testing
