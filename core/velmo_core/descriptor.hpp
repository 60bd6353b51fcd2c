#pragma once
// One owner of a file descriptor: it closes on every path out, and moving
// it hands the descriptor on rather than closing it twice.

#include <unistd.h>

#include <utility>

namespace velmo_core {

class Descriptor {
 public:
  Descriptor() = default;
  // Takes `fd` as it comes from open(2) or socket(2): a negative one (the
  // call failed) owns nothing.
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes what it owns, then owns `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace velmo_core
