#pragma once
// Named locks that poison. A mutex is named "<thing> lock"; when a holder
// unwinds with the lock held (a broken invariant or any other throw), the
// data may be half-changed, so every later attempt to take the lock stops its
// task with the lock's name as the statement. The reader-writer form poisons
// only through its writers: a reader sees the data as const and can't leave
// it half-changed.

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "velmo_core/broken.hpp"

namespace velmo_core::sync {

struct Empty {};

template <class T = Empty>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_(other.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    // The underlying lock, for condition variables.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner)
        : owner_(owner), lock_(owner->mutex_), unwinding_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  template <class... A>
  explicit Mutex(const char* name, A&&... args) : name_(name), value_(std::forward<A>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock; stops the task with the lock's name when it is poisoned.
  Guard lock() {
    Guard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) {
      guard.owner_ = nullptr;  // releasing must not count as a second failure
      broken(name_);
    }
    return guard;
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Many readers or one writer. `read` gives const access, `write` the only
// access; both stop the task with the lock's name once a writer unwound.
template <class T = Empty>
class SharedMutex {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class SharedMutex;
    explicit ReadGuard(SharedMutex* owner) : owner_(owner), lock_(owner->mutex_) {}
    SharedMutex* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_(other.unwinding_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

   private:
    friend class SharedMutex;
    explicit WriteGuard(SharedMutex* owner)
        : owner_(owner), lock_(owner->mutex_), unwinding_(std::uncaught_exceptions()) {}
    SharedMutex* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int unwinding_;
  };

  template <class... A>
  explicit SharedMutex(const char* name, A&&... args)
      : name_(name), value_(std::forward<A>(args)...) {}
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Shares the lock with other readers; stops the task when it is poisoned.
  ReadGuard read() {
    ReadGuard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) broken(name_);
    return guard;
  }
  // Takes the lock alone; stops the task when it is poisoned.
  WriteGuard write() {
    WriteGuard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) {
      guard.owner_ = nullptr;  // releasing must not count as a second failure
      broken(name_);
    }
    return guard;
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace velmo_core::sync
