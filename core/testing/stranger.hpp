#pragma once
// Another user of this machine (uid and gid 65534), played by a child
// process that does one thing on loopback: listen on a port and keep what
// it is sent, or send a request and keep the answer. Only root can become
// another user, so elsewhere `possible()` is false and the tests that need
// one skip, saying why.
//
// The child is forked from a test program whose threads may hold locks: it
// makes system calls only, on buffers made before the fork.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velmo_testing {

class Stranger {
 public:
  static constexpr uid_t uid = 65534;
  // Whether this process may become another user; the skip's words when not.
  static bool possible();
  static constexpr const char* impossible = "only root can act as another user here";

  // Listens on a free port of 127.0.0.1 (`port()`), taking one connection
  // after another and keeping every byte each sends, until `heard`.
  static Stranger listening();
  // Connects to 127.0.0.1:`port`, sends `bytes` and keeps what comes back
  // until the server closes (or 30 seconds of silence).
  static Stranger asking(std::uint16_t port, const std::string& bytes);
  // Connects to 127.0.0.1:`port`, sends `bytes` and closes at once, without
  // waiting for an answer; `heard` waits until it has.
  static Stranger leaving(std::uint16_t port, const std::string& bytes);

  Stranger(Stranger&&) noexcept;
  Stranger& operator=(Stranger&&) = delete;
  ~Stranger();

  // 0 when the child could not set itself up.
  std::uint16_t port() const { return port_; }
  // What the child heard: a listener is ended first, an asker is waited for.
  std::string heard();

 private:
  Stranger(pid_t pid, int from, bool listener);
  static Stranger sending(std::uint16_t port, const std::string& bytes, bool leave);
  pid_t pid_ = -1;
  int from_ = -1;  // the pipe the child writes what it heard to
  bool listener_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace velmo_testing
