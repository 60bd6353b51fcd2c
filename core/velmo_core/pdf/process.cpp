#include "velmo_core/pdf/process.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <seccomp.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace velmo_core::builtins::pdf::process {

namespace {

constexpr std::size_t kErrTail = 4096;

std::string system_text(int error) {
  return std::strerror(error);
}

// The confinement's filter, compiled once in the parent: building it in the
// child, which shares the parent's memory, could deadlock on the allocator.
struct Filter {
  std::vector<sock_filter> program;
  std::string failure;
};

const Filter& filter() {
  static const Filter built = [] {
    Filter f;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) {
      f.failure = "the sandbox's filter can't be built";
      return f;
    }
    int rc = 0;
    for (int family : {AF_INET, AF_INET6}) {
      rc = rc
               ?: seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                                   SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)));
    }
    // io_uring can open sockets without the socket call.
    rc = rc ?: seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
    int fd = rc ? -1 : memfd_create("velmo-seccomp", MFD_CLOEXEC);
    if (fd >= 0 && seccomp_export_bpf(ctx, fd) == 0) {
      off_t size = lseek(fd, 0, SEEK_END);
      if (size > 0 && size % sizeof(sock_filter) == 0) {
        f.program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
        if (pread(fd, f.program.data(), static_cast<std::size_t>(size), 0) != size)
          f.program.clear();
      }
    }
    if (fd >= 0) close(fd);
    if (f.program.empty()) f.failure = "the sandbox's filter can't be built";
    seccomp_release(ctx);
    return f;
  }();
  return built;
}

void close_quietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The child is not instrumented by the address checker: it runs on a stack
// the checker does not know, with its parent's thread state.
#define VELMO_CHILD_CODE __attribute__((no_sanitize("address")))

// Tells the parent why the child could not start, and ends it.
[[noreturn]] VELMO_CHILD_CODE void child_fails(int report, int error) {
  ssize_t ignored = write(report, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// Only async-signal-safe calls from here to exec, which touch nothing of the
// memory it shares with its parent but its own stack: the parent may have
// threads that hold locks.
[[noreturn]] VELMO_CHILD_CODE void in_child(const Spawn& spawn, char** argv, char** envp, int in,
                                            int out, int err, int report, pid_t parent,
                                            const Filter* confine) {
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) child_fails(report, errno);
  if (spawn.group_leader && setpgid(0, 0) != 0) child_fails(report, errno);
  if (confine) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(report, errno);
    if (getppid() != parent) _exit(127);
    rlimit data{kSandboxData, kSandboxData};
    if (setrlimit(RLIMIT_DATA, &data) != 0) child_fails(report, errno);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fails(report, errno);
    sock_fprog prog{static_cast<unsigned short>(confine->program.size()),
                    const_cast<sock_filter*>(confine->program.data())};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) child_fails(report, errno);
  }
  // Whatever else the parent holds open stays out of the child; the report
  // pipe moves to 3 and closes itself at exec.
  if (report != 3) {
    if (dup2(report, 3) < 0) child_fails(report, errno);
    report = 3;
  }
  if (fcntl(report, F_SETFD, FD_CLOEXEC) != 0) child_fails(report, errno);
  if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 1024; ++fd) close(fd);
  }
  execve(spawn.program.c_str(), argv, envp);
  child_fails(report, errno);
  _exit(127);
}

// How a confined child starts: what in_child needs, and the signal mask of
// the thread that starts it.
struct Start {
  const Spawn* spawn;
  char** argv;
  char** envp;
  int in, out, err, report;
  pid_t parent;
  const Filter* confine;
  sigset_t mask;
};

// The first step of a confined child, on a stack of its own in this
// process's memory. It came with every signal blocked, so no handler of this
// process can run in it: each handled signal goes back to its default, as an
// exec would leave it, before the caller's mask is restored.
VELMO_CHILD_CODE int start_confined(void* arg) {
  const Start& start = *static_cast<const Start*>(arg);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0) continue;
    if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) sigaction(sig, &plain, nullptr);
  }
  sigprocmask(SIG_SETMASK, &start.mask, nullptr);
  in_child(*start.spawn, start.argv, start.envp, start.in, start.out, start.err, start.report,
           start.parent, start.confine);
}

// A confined child starts as posix_spawn starts one, sharing this process's
// memory until its exec (the caller's thread waits until then), since
// posix_spawn cannot set up the confinement: a fork would copy the page
// tables of every library this program maps, and the exec would throw the
// copy away, milliseconds of each cold typesetting. Gives the child's id, or
// -1 with errno.
pid_t clone_confined(Start& start) {
  // in_child's few calls, and room to spare.
  constexpr std::size_t kStack = 64 * 1024;
  void* stack =
      mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // A stack an earlier child left in the checker's records is clean again.
  ASAN_UNPOISON_MEMORY_REGION(stack, kStack);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &start.mask);
  const pid_t pid = clone(start_confined, static_cast<char*>(stack) + kStack,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
  ASAN_UNPOISON_MEMORY_REGION(stack, kStack);
  munmap(stack, kStack);
  errno = error;
  return pid;
}

// A child without confinement starts through posix_spawn, which shares this
// process's memory until the exec: a large parent's pages are neither copied
// nor left write-protected, as a fork would leave them. Its exec's failure
// comes back as the result, as the report pipe brings a forked child's. The
// child keeps its three pipes only; `pid` is set on success.
int spawn_plain(const Spawn& spawn, char** argv, char** envp, int in, int out, int err,
                pid_t& pid) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  int rc = posix_spawn_file_actions_adddup2(&actions, in, 0);
  rc = rc ?: posix_spawn_file_actions_adddup2(&actions, out, 1);
  rc = rc ?: posix_spawn_file_actions_adddup2(&actions, err, 2);
  rc = rc ?: posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spawn.group_leader) {
    rc = rc ?: posix_spawnattr_setpgroup(&attributes, 0);
    rc = rc ?: posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  rc = rc ?: posix_spawn(&pid, spawn.program.c_str(), &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

std::string trimmed_tail(const std::string& tail) {
  std::string text;
  // Invalid UTF-8 becomes U+FFFD, so the text can travel in JSON and messages.
  std::size_t i = 0;
  auto bytes = reinterpret_cast<const unsigned char*>(tail.data());
  while (i < tail.size()) {
    unsigned char c = bytes[i];
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool ok = len > 0 && i + len <= tail.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok && len == 3) {
      unsigned cp = ((c & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F);
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      unsigned cp = ((c & 0x07) << 18) | ((bytes[i + 1] & 0x3F) << 12) |
                    ((bytes[i + 2] & 0x3F) << 6) | (bytes[i + 3] & 0x3F);
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (ok) {
      text.append(tail, i, len);
      i += len;
    } else {
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  auto space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace

std::string Exit::text() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  std::string out = "signal: " + std::to_string(code);
  if (const char* abbrev = sigabbrev_np(code)) out += std::string(" (SIG") + abbrev + ")";
  if (core) out += " (core dumped)";
  return out;
}

Ran run(const Spawn& spawn, const std::string& input, std::optional<Duration> deadline) {
  Ran ran;
  auto cannot_start = [&](int error) {
    ran.end = Ran::End::failed;
    ran.failure = "its process can't start, " + spawn.program + ": " + system_text(error);
    return ran;
  };
  const Filter* confine = nullptr;
  if (spawn.sandbox) {
    confine = &filter();
    if (!confine->failure.empty()) {
      ran.failure = "its process can't start, " + spawn.program + ": " + confine->failure;
      return ran;
    }
  }
  std::vector<std::string> owned_args;
  owned_args.push_back(spawn.program);
  owned_args.insert(owned_args.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (auto& a : owned_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> owned_env = spawn.env ? *spawn.env : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : owned_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      close_quietly(p[0]);
      close_quietly(p[1]);
    }
  };
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) ||
      pipe2(report, O_CLOEXEC)) {
    int e = errno;
    close_all();
    return cannot_start(e);
  }
  char** const environment = spawn.env ? envp.data() : environ;
  pid_t pid = -1;
  if (!confine) {
    if (const int e = spawn_plain(spawn, argv.data(), environment, in[0], out[1], err[1], pid)) {
      close_all();
      return cannot_start(e);
    }
  } else {
    Start start{&spawn, argv.data(), environment, in[0],   out[1],
                err[1], report[1],   getpid(),    confine, {}};
    pid = clone_confined(start);
    if (pid < 0) {
      int e = errno;
      close_all();
      return cannot_start(e);
    }
  }
  ran.pid = pid;
  close_quietly(in[0]);
  close_quietly(out[1]);
  close_quietly(err[1]);
  close_quietly(report[1]);
  int child_error = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close_quietly(report[0]);
  if (got == sizeof child_error) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return cannot_start(child_error);
  }
  ran.started = true;

  // A child that has gone makes the write fail with EPIPE: that must not
  // end this process.
  std::thread writer([fd = in[1], &input] {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::size_t at = 0;
    while (at < input.size()) {
      ssize_t n = write(fd, input.data() + at, input.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The signal this thread was sent is taken, not left pending.
        if (errno == EPIPE) {
          timespec zero{0, 0};
          sigtimedwait(&pipe_set, nullptr, &zero);
        }
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    close(fd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  in[1] = -1;
  std::string tail;
  // The output reader stops at one byte past the bound and wakes the wait
  // below, which kills the child; without the wake-up the wait still sees
  // the flag within 10 ms.
  std::atomic<bool> overflowed{false};
  const bool bounded = spawn.out_limit || spawn.err_whole;
  const int wake = bounded ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  auto overflow = [&overflowed, wake] {
    overflowed = true;
    if (wake >= 0) {
      const std::uint64_t one = 1;
      ssize_t ignored = write(wake, &one, sizeof one);
      (void)ignored;
    }
  };
  std::thread out_reader([fd = out[0], &ran, &overflow, limit = spawn.out_limit] {
    char buffer[65536];
    for (;;) {
      std::size_t room = sizeof buffer;
      if (limit) room = std::min(room, *limit + 1 - ran.out.size());
      ssize_t n = read(fd, buffer, room);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ran.out.append(buffer, static_cast<std::size_t>(n));
      if (limit && ran.out.size() > *limit) {
        overflow();
        break;
      }
    }
    close(fd);
  });
  out[0] = -1;
  std::thread err_reader([fd = err[0], &tail, &overflow, whole = spawn.err_whole] {
    char buffer[8192];
    for (;;) {
      std::size_t room = sizeof buffer;
      if (whole) room = std::min(room, *whole + 1 - tail.size());
      ssize_t n = read(fd, buffer, room);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      tail.append(buffer, static_cast<std::size_t>(n));
      if (whole) {
        if (tail.size() > *whole) {
          overflow();
          break;
        }
      } else if (tail.size() > 2 * kErrTail) {
        tail.erase(0, tail.size() - kErrTail);
      }
    }
    close(fd);
  });
  err[0] = -1;

  auto kill_child = [&] {
    if (spawn.group_leader) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // A plain time and a flag, not an optional time: GCC's optimiser takes an
  // optional's time for unset where it is read (-Wmaybe-uninitialized).
  const bool timed = deadline.has_value();
  const auto until = timed ? std::chrono::steady_clock::now() + *deadline
                           : std::chrono::steady_clock::time_point::max();
  // The child's end is awaited on a descriptor of its own, so the call goes
  // on the moment it has gone; a kernel without one is asked every 10 ms.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ran.end = Ran::End::exited;
      if (WIFSIGNALED(status)) {
        ran.exit = {true, WTERMSIG(status), static_cast<bool>(WCOREDUMP(status))};
      } else {
        ran.exit = {false, WEXITSTATUS(status), false};
      }
      // What the child started in its group dies with it.
      if (spawn.group_leader) kill(-pid, SIGKILL);
      break;
    }
    if (r < 0 && errno != EINTR) {
      ran.end = Ran::End::failed;
      ran.failure = system_text(errno);
      kill_child();
      break;
    }
    if (overflowed) {
      ran.end = Ran::End::overflowed;
      kill_child();
      break;
    }
    if (timed && std::chrono::steady_clock::now() >= until) {
      ran.end = Ran::End::timed_out;
      kill_child();
      break;
    }
    const bool ticking = ended < 0 || (bounded && wake < 0);
    int wait_ms = ticking ? 10 : -1;
    if (timed) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const int most = ticking ? 10 : 60'000;
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, most));
    }
    // Woken early (a signal) or late, the loop looks again either way.
    pollfd watched[2];
    nfds_t count = 0;
    if (ended >= 0) watched[count++] = {ended, POLLIN, 0};
    if (wake >= 0) watched[count++] = {wake, POLLIN, 0};
    poll(watched, count, wait_ms);
  }
  if (ended >= 0) close(ended);
  writer.join();
  out_reader.join();
  err_reader.join();
  if (wake >= 0) close(wake);
  // A child that wrote past the bound and ended before it was seen to has
  // overflowed all the same: its output is cut.
  if (overflowed && ran.end == Ran::End::exited) ran.end = Ran::End::overflowed;
  if (ran.end == Ran::End::overflowed) std::string().swap(ran.out);
  if (spawn.err_whole) {
    if (ran.end == Ran::End::overflowed) tail.clear();
    ran.err = std::move(tail);
    return ran;
  }
  if (tail.size() > kErrTail) tail.erase(0, tail.size() - kErrTail);
  ran.err = trimmed_tail(tail);
  return ran;
}

}  // namespace velmo_core::builtins::pdf::process
