#pragma once
// Turns bound how many PDFs a script may have typeset at once: one per app
// file at a time, and n across the process (the processors, at most 8; 2
// when their number is unknown). An app waits for its own turn before it
// asks for a shared one, so it never holds a shared turn while it waits
// behind its own earlier typesetting. Waiters are served in the order they
// asked.

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::builtins::pdf {

// A counting semaphore whose waits are asynchronous and can be dropped.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  // Waits for a permit; a dropped (cancelled) wait takes none.
  runtime::Task<void> acquire();
  void release();

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

// A held permit, given back when it goes.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Semaphore> of) : of_(std::move(of)) {}
  Permit(Permit&& o) noexcept = default;
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      if (of_) of_->release();
      of_ = std::move(o.of_);
    }
    return *this;
  }
  ~Permit() {
    if (of_) of_->release();
  }

 private:
  std::shared_ptr<Semaphore> of_;
};

struct Pair {
  Permit app;
  Permit shared;
};

class Turns {
 public:
  explicit Turns(std::size_t shared);
  std::shared_ptr<Semaphore> of_app(const std::string& path);
  const std::shared_ptr<Semaphore>& shared() const { return shared_; }

 private:
  std::shared_ptr<Semaphore> shared_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Semaphore>> apps_;
};

// min(processors, 8), or 2 when unknown.
std::size_t shared_turns(long processors);

// The process's turns, made on first use.
Turns& TURNS();

// The app's turn, then a shared one.
runtime::Task<Pair> turn(Turns& turns, std::string app_path);

}  // namespace velmo_core::builtins::pdf
