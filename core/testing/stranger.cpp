/*
 * Forks children that give up root, do one loopback exchange and pass what they receive back
 * through a pipe. A listener first sends its port number down that pipe and then the bytes of its
 * connections; an asker sends its request and relays the answer, or closes without one. The parent
 * object owns the child's pid and the pipe's read end, and `heard` empties the pipe and reaps the
 * child. The children leave through _exit, so no exit handlers or destructors of the forked test
 * program run in them.
 */
#include "testing/stranger.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmo_testing {

namespace {

// The order matters: setuid gives up the right to change groups, so the supplementary groups and
// the gid go first.
bool become_stranger() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(Stranger::uid) == 0 &&
         ::setuid(Stranger::uid) == 0;
}

// A write to a pipe or socket may take part of the data, so it goes on from where the last one
// stopped.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies what `from` sends to `to` until it ends or goes quiet.
void relay(int from, int to) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(to, buffer, static_cast<std::size_t>(n))) return;
  }
}

[[noreturn]] void listen_as_stranger(int to) {
  if (!become_stranger()) ::_exit(1);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // The port was left 0, so the kernel picks a free one at bind, and getsockname reads back which.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(s, 8) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ::_exit(1);
  }
  const std::uint16_t port = ntohs(a.sin_port);
  if (!write_all(to, reinterpret_cast<const char*>(&port), sizeof port)) ::_exit(1);
  for (;;) {
    const int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    // Connections are served one at a time: after two silent seconds the relay gives up, so that
    // an idle client can't keep the next one waiting.
    timeval quiet{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    relay(c, to);
    ::close(c);
  }
}

[[noreturn]] void ask_as_stranger(int to, std::uint16_t port, const std::string& bytes,
                                  bool leave) {
  if (!become_stranger()) ::_exit(1);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval quiet{30, 0};
  if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !write_all(s, bytes.data(), bytes.size())) {
    ::_exit(1);
  }
  if (!leave) relay(s, to);
  ::close(s);
  ::_exit(0);
}

}  // namespace

bool Stranger::possible() {
  return ::geteuid() == 0;
}

Stranger::Stranger(pid_t pid, int from, bool listener)
    : pid_(pid), from_(from), listener_(listener) {}

Stranger::Stranger(Stranger&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      from_(std::exchange(other.from_, -1)),
      listener_(other.listener_),
      port_(other.port_) {}

Stranger::~Stranger() {
  (void)heard();
}

Stranger Stranger::listening() {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return Stranger(-1, -1, true);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    listen_as_stranger(pipe[1]);
  }
  ::close(pipe[1]);
  Stranger out(pid, pipe[0], true);
  std::uint16_t port = 0;
  // Blocks until the child is listening, so the port can be connected to on return. If the child
  // exits early, the read meets the end of the pipe and the port stays 0.
  if (pid > 0 && ::read(pipe[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) {
    out.port_ = port;
  }
  return out;
}

Stranger Stranger::asking(std::uint16_t port, const std::string& bytes) {
  return sending(port, bytes, false);
}

Stranger Stranger::leaving(std::uint16_t port, const std::string& bytes) {
  return sending(port, bytes, true);
}

Stranger Stranger::sending(std::uint16_t port, const std::string& bytes, bool leave) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return Stranger(-1, -1, false);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    ask_as_stranger(pipe[1], port, bytes, leave);
  }
  ::close(pipe[1]);
  Stranger out(pid, pipe[0], false);
  out.port_ = port;
  return out;
}

// The pipe is emptied before the wait, as a child blocked on a full pipe would never exit. A
// listener is killed before the reading, since its open write end would hold off the end of the
// pipe; bytes already in the pipe survive it. A second call returns an empty string.
std::string Stranger::heard() {
  std::string out;
  // A listener never ends by itself; an asker ends when the server closes.
  if (pid_ > 0 && listener_) ::kill(pid_, SIGKILL);
  if (from_ >= 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(from_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(from_);
    from_ = -1;
  }
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return out;
}

}  // namespace velmo_testing
