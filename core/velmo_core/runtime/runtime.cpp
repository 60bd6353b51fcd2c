#include "velmo_core/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <deque>
#include <list>
#include <thread>
#include <vector>

namespace velmo_core::runtime {

namespace asio = boost::asio;

namespace {

class RealClock : public Clock {
 public:
  Duration span(Duration asked) const override { return asked; }
};

class FasterClock : public Clock {
 public:
  explicit FasterClock(unsigned times) : times_(std::max(1u, times)) {}
  Duration span(Duration asked) const override {
    if (asked <= Duration::zero()) return asked;
    return std::max<Duration>(asked / times_, std::chrono::microseconds(1));
  }

 private:
  unsigned times_;
};

// Which runtime, if any, the calling thread works for.
thread_local const Runtime* worker_of = nullptr;

void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

// Lets a coroutine find the runtime that runs it from its executor alone.
class Registry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Registry(asio::execution_context& ctx) : service(ctx) {}
  Runtime* runtime = nullptr;

 private:
  void shutdown() override {}
};

asio::execution_context::id Registry::id;

// Yields the processor until `done` or the end of `window`: a thread that
// looks out for an answer a short while lets a busy machine's other threads
// run meanwhile.
template <class Done>
void spin_until(Done done, std::chrono::microseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace

std::shared_ptr<const Clock> real_clock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

std::shared_ptr<const Clock> faster_clock(unsigned times) {
  return std::make_shared<FasterClock>(times);
}

namespace detail {

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "a task failed";
  }
}

// Often enough that work the worker holds waits a few short jobs at most.
bool turn_due() {
  constexpr unsigned answers_per_turn = 16;
  thread_local unsigned taken = 0;
  if (++taken < answers_per_turn) return false;
  taken = 0;
  return true;
}

}  // namespace detail

// The blocking pool. States of one thread: busy (running a job), idle
// (waiting for one, counted in `idle`), finished (its handle in `ended`,
// joined by the next submit or by stop). Holds: threads.size() counts busy
// and idle threads; a job is queued only when no thread is idle and the cap
// is reached, or while an idle thread has been woken for it.
class Pool {
 public:
  Pool(std::size_t cap, std::chrono::milliseconds keep_alive, const Runtime* owner)
      : cap_(std::max<std::size_t>(cap, 1)), keep_alive_(keep_alive), owner_(owner) {}

  void submit(detail::Job job) {
    std::list<std::thread> finished;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished.splice(finished.end(), ended_);
      if (stopping_) {
        dropped = true;  // nothing will run it
      } else {
        jobs_.push_back(std::move(job));
        owed_.fetch_add(1, std::memory_order_relaxed);
        if (idle_ > woken_) {
          woken_.store(woken_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
          // Threads still looking out for work take it without a wake-up.
          if (woken_.load(std::memory_order_relaxed) > looking_) wake_.notify_one();
        } else if (threads_.size() < cap_) {
          threads_.emplace_back();
          auto self = std::prev(threads_.end());
          *self = std::thread([this, self] { work(self); });
        }
      }
    }
    // Threads that ended while the pool stops are joined here too: a
    // joinable thread left to its destructor ends the process.
    for (auto& t : finished) t.join();
    // Out of the lock: a dropped job answers its awaiter as it goes.
    if (dropped) job = detail::Job();
  }

  void stop() {
    std::list<std::thread> all;
    std::deque<detail::Job> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      dropped.swap(jobs_);
      owed_.fetch_sub(dropped.size(), std::memory_order_relaxed);
      wake_.notify_all();
    }
    dropped.clear();
    // Threads move themselves to `ended_` as they finish; wait for all.
    std::unique_lock<std::mutex> lock(mutex_);
    gone_.wait(lock, [&] { return threads_.empty(); });
    all.splice(all.end(), ended_);
    lock.unlock();
    for (auto& t : all) t.join();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }

  // Whether some job handed in has not ended yet: read without the lock by
  // workers deciding whether an answer may be on its way.
  bool owing() const { return owed_.load(std::memory_order_acquire) > 0; }
  // How many jobs have ended so far: a job hands its answer over before it
  // counts here, so a change means an answer may wait in the loop's queue.
  std::uint64_t done() const { return done_.load(std::memory_order_acquire); }

 private:
  void work(std::list<std::thread>::iterator self) {
    name_thread("blocking");
    worker_of = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        detail::Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = detail::Job();  // its captures go before the lock is taken again
        done_.fetch_add(1, std::memory_order_release);
        owed_.fetch_sub(1, std::memory_order_release);
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      if (look_out(lock)) {
        --idle_;
        woken_.store(woken_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        continue;
      }
      bool woke = wake_.wait_for(lock, keep_alive_, [&] { return woken_ > 0 || stopping_; });
      --idle_;
      if (woke && woken_ > 0) {
        woken_.store(woken_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        continue;
      }
      if (!woke && jobs_.empty()) break;  // idle for the keep-alive time
    }
    ended_.splice(ended_.end(), threads_, self);
    if (threads_.empty()) gone_.notify_all();
  }

  // A thread that has just ended a job looks out for the next one a short
  // while before it sleeps: an awaiter that hands over one short job after
  // another (claims, reads) then finds a thread awake, and the futex wake-up
  // and the scheduling latency behind it (tens of microseconds on a busy
  // machine) are saved. It yields the processor between looks, so a busy
  // machine's other threads keep it. Called and returning with `lock` held,
  // the thread counted idle; true when a job was handed to it.
  bool look_out(std::unique_lock<std::mutex>& lock) {
    if (!jobs_.empty() && woken_ > 0) return true;
    ++looking_;
    lock.unlock();
    spin_until([&] { return woken_.load(std::memory_order_acquire) > 0; }, look_out_for);
    lock.lock();
    --looking_;
    return woken_ > 0 && !stopping_;
  }

  static constexpr std::chrono::microseconds look_out_for{50};

  const std::size_t cap_;
  const std::chrono::milliseconds keep_alive_;
  [[maybe_unused]] const Runtime* owner_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<detail::Job> jobs_;
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;
  std::size_t idle_ = 0;
  // Idle threads that owe a job; changed under `mutex_` only, read without
  // it by threads looking out for work.
  std::atomic<std::size_t> woken_{0};
  std::size_t looking_ = 0;  // idle threads looking out, not asleep
  // Jobs queued or running; changed as they come and go.
  std::atomic<std::size_t> owed_{0};
  std::atomic<std::uint64_t> done_{0};
  bool stopping_ = false;
};

struct Runtime::Inner {
  Inner(const Options& o, const Runtime* owner)
      : clock(o.clock ? o.clock : real_clock()),
        work(asio::make_work_guard(io)),
        pool(o.blocking_cap, o.keep_alive, owner) {}

  // The loop, whose end (destroying every handler it still holds, and so
  // every task suspended on it) the runtime calls while it is still whole.
  struct Loop : asio::io_context {
    void end() { shutdown(); }
  };

  Loop io;
  std::shared_ptr<const Clock> clock;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  unsigned worker_count = 0;
  // Workers lent to a wait of their own (`Runtime::lend`).
  std::atomic<unsigned> lent{0};
  Pool pool;
  std::atomic<bool> stopping{false};

  // One worker's loop until the loop stops. A worker that has just run
  // handlers while blocking jobs are out looks out a short while for their
  // answers before it sleeps: a task that awaits one short job after another
  // (claims, reads) then resumes without the futex wake-up and the
  // scheduling latency behind it. Between looks at the loop's queue, whose
  // lock the answering thread needs, it watches the pool's count of ended
  // jobs, and it yields, as the pool's threads do, so a busy machine's other
  // threads keep the processor. Work from elsewhere (timers, sockets, other
  // threads' posts) waits at most a few looks when every worker looks out.
  void serve() {
    for (;;) {
      if (io.run_one() == 0) return;  // stopped
      // With nothing owed, looking costs the loop a lock and a wake-up.
      if (!pool.owing()) continue;
      auto until = std::chrono::steady_clock::now() + look_out_for;
      for (;;) {
        const std::uint64_t seen = pool.done();
        if (io.poll() > 0) {
          until = std::chrono::steady_clock::now() + look_out_for;
          continue;
        }
        if (io.stopped()) return;
        // An answer handed over once the pool owes nothing is in the queue
        // already: run_one takes it without sleeping.
        if (!pool.owing() || std::chrono::steady_clock::now() >= until) break;
        for (int look = 0; look < looks_between_polls && pool.done() == seen; ++look) {
          std::this_thread::yield();
        }
      }
    }
  }

  static constexpr std::chrono::microseconds look_out_for{50};
  static constexpr int looks_between_polls = 8;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : inner_(std::make_unique<Inner>(options, this)) {
  asio::use_service<Registry>(inner_->io).runtime = this;
  unsigned n = options.workers;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  inner_->worker_count = n;
  for (unsigned i = 0; i < n; ++i) {
    inner_->workers.emplace_back([this] {
      name_thread("runtime");
      worker_of = this;
      // A handler that throws must not take the worker with it.
      for (;;) {
        try {
          inner_->serve();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "runtime: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "runtime: a handler failed\n");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  inner_->stopping = true;
  inner_->work.reset();
  inner_->io.stop();
  for (auto& t : inner_->workers) t.join();
  inner_->pool.stop();
  // The tasks still waiting are destroyed now, while the pool (which their
  // destructors may hand jobs to) and the registry are whole.
  inner_->io.end();
}

asio::any_io_executor Runtime::executor() const {
  return inner_->io.get_executor();
}

const Clock& Runtime::clock() const {
  return *inner_->clock;
}

void Runtime::submit(detail::Job job) {
  inner_->pool.submit(std::move(job));
}

Runtime& Runtime::of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<Registry>(ctx)) broken("the task runs on a runtime");
  Runtime* rt = asio::use_service<Registry>(ctx).runtime;
  if (!rt) broken("the task runs on a runtime");
  return *rt;
}

bool Runtime::on_worker() const {
  return worker_of == this;
}

bool Runtime::stopping() const {
  return inner_->stopping.load();
}

std::size_t Runtime::blocking_threads() const {
  return inner_->pool.size();
}

// The awaiter looks out a short while, yielding between looks as the pool's
// threads do: a task that awaits one short job after another (claims,
// reads) then goes on without suspending, and the answer needs no post, no
// wake-up of a worker and no trip through the loop's queue. One worker at
// least never looks out here, so the loop's other work always finds one.
void Runtime::look_out(const std::atomic<bool>& answered) {
  if (answered.load(std::memory_order_acquire) || !lend()) return;
  const Inner& in = *inner_;
  spin_until(
      [&] {
        return answered.load(std::memory_order_acquire) ||
               in.stopping.load(std::memory_order_relaxed);
      },
      Inner::look_out_for);
  give_back();
}

bool Runtime::lend() {
  if (!on_worker()) return false;
  Inner& in = *inner_;
  if (in.lent.fetch_add(1, std::memory_order_acq_rel) + 1 >= in.worker_count) {
    in.lent.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

void Runtime::give_back() {
  inner_->lent.fetch_sub(1, std::memory_order_acq_rel);
}

Runtime& shared() {
  static Runtime runtime;
  return runtime;
}

Task<void> sleep(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, Runtime::of(ex).clock().span(d));
  co_await timer.async_wait(asio::use_awaitable);
}

struct Handle::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

void Handle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool Handle::finished() const {
  return !state_ || state_->finished.load();
}

Handle spawn(Runtime& rt, Task<void> task, std::string subject) {
  Handle h;
  h.state_ = std::make_shared<Handle::State>(rt.executor());
  asio::co_spawn(h.state_->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     h.state_->signal.slot(),
                     [s = h.state_, subject = std::move(subject)](std::exception_ptr e) {
                       s->finished = true;
                       if (!e) return;
                       std::string text = detail::describe(e);
                       std::fprintf(stderr, "%s: %s\n", subject.c_str(), text.c_str());
                     }));
  return h;
}

}  // namespace velmo_core::runtime
