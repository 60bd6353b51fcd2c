#pragma once
// The asynchronous runtime: one event loop run by a few worker threads, and a
// blocking pool beside it for everything that waits on the disk, SQLite, a
// dialog or a child process. Nothing blocking runs on a worker.
//
// The blocking pool grows: a job handed to it gets an idle thread, or a new
// one when none is idle (up to a high cap, past which jobs queue). Waits nest
// (a store write on a blocking thread runs a record trigger, which waits on a
// run, whose steps wait on the store again), so a pool of fixed size would
// deadlock once every thread waits on work queued behind it. Threads idle for
// the keep-alive time end.
//
// Every wait that code asks for (sleep, time-outs of the HTTP client) is
// measured on the runtime's Clock: the real one waits what is asked, a test's
// clock shortens every wait at once.
//
// Threads: `executor()` work runs on the workers; `blocking` jobs on the
// pool; `block_on` only on threads that are not this runtime's workers.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "velmo_core/result.hpp"

namespace velmo_core::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;
using Duration = std::chrono::steady_clock::duration;

// A task or blocking job that ended without its result: a broken invariant
// or another exception (its text), or cancellation. `text` is what callers
// report as the runtime's description of the failure.
struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};

// How long the runtime's waits really last.
class Clock {
 public:
  virtual ~Clock() = default;
  // The real length of a wait asked to last `asked`.
  virtual Duration span(Duration asked) const = 0;
};

// Waits what is asked.
std::shared_ptr<const Clock> real_clock();
// Every wait lasts 1/`times` of what is asked (at least 1 microsecond when
// something was asked), for tests of time-outs.
std::shared_ptr<const Clock> faster_clock(unsigned times);

namespace detail {

// A move-only job for the blocking pool.
class Job {
 public:
  Job() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F f) : body_(std::make_unique<Of<F>>(std::move(f))) {}
  void operator()() { body_->run(); }
  explicit operator bool() const { return body_ != nullptr; }

 private:
  struct Body {
    virtual ~Body() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Of : Body {
    explicit Of(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Body> body_;
};

std::string describe(std::exception_ptr e);

// Counts the answers a worker's tasks took in a row without giving way:
// true every so many, when the task should give way once.
bool turn_due();

}  // namespace detail

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;  // 0: the processors, at least 2 and at most 16
    std::size_t blocking_cap = 512;
    std::chrono::milliseconds keep_alive{10'000};
    std::shared_ptr<const Clock> clock;  // none: the real clock
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the loop, then lets running blocking jobs end (queued ones are
  // dropped, their awaiters answered with "the runtime stopped") and joins
  // every thread, then destroys what the loop still holds: every task that
  // was waiting goes, frame and all, while the pool still takes (and drops)
  // jobs. Pending `block_on` calls end with "the runtime stopped".
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  const Clock& clock() const;

  // Runs `job` on the blocking pool. Exceptions must not escape it.
  void submit(detail::Job job);

  // The runtime that runs an executor's work; broken when it is none.
  static Runtime& of(const boost::asio::any_io_executor& ex);
  // Whether the calling thread is one of this runtime's workers.
  bool on_worker() const;
  bool stopping() const;
  // Threads of the blocking pool now, busy or idle.
  std::size_t blocking_threads() const;
  // Whether the calling thread may wait a short while on its own (for a
  // blocking job's answer, for a socket) while it holds its task, instead of
  // handing the task back to the loop: true when it is one of this runtime's
  // workers and another worker stays free to run the loop meanwhile. Each
  // true is ended by one `give_back`.
  bool lend();
  void give_back();
  // For `blocking`: looks out on the calling worker a short while for
  // `answered`, when `lend` allows it.
  void look_out(const std::atomic<bool>& answered);

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

// The process's runtime, started on first use with the real clock. The
// desktop program, the servers and the default HTTP client live on it.
Runtime& shared();

namespace detail {

// One blocking job's hand-over: the job's result or the awaiter's
// cancellation, whichever comes first, resumes the awaiter. An answer that
// comes before the awaiter has armed its handler is kept for it: either the
// awaiter, looking out for it, takes it without suspending, or `arm` hands
// it on at once.
template <class R>
class Waiting {
 public:
  using Handler = std::function<void(Result<R, Failure>)>;

  void finish(Result<R, Failure> r) {
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (delivered_) return;
      if (handler_) {
        delivered_ = true;
        h = std::move(handler_);
        handler_ = nullptr;
      } else if (!kept_) {
        kept_.emplace(std::move(r));
      }
    }
    // Set once the lock is let go: the looking awaiter takes it at once.
    if (!h) {
      answered_.store(true, std::memory_order_release);
      return;
    }
    h(std::move(r));
  }
  void arm(Handler h) {
    std::optional<Result<R, Failure>> r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (delivered_) return;
      if (!kept_) {
        handler_ = std::move(h);
        return;
      }
      delivered_ = true;
      r.swap(kept_);
    }
    h(std::move(*r));
  }
  // The kept answer, when one came and no handler was armed: the awaiter
  // then never suspends.
  std::optional<Result<R, Failure>> take() {
    std::optional<Result<R, Failure>> r;
    std::lock_guard<std::mutex> lock(mutex_);
    if (delivered_ || !kept_) return r;
    delivered_ = true;
    r.swap(kept_);
    return r;
  }
  // Set, without the lock, once an answer is kept: what a looking awaiter
  // watches.
  const std::atomic<bool>& answered() const { return answered_; }

 private:
  std::mutex mutex_;
  Handler handler_;
  std::optional<Result<R, Failure>> kept_;
  bool delivered_ = false;
  std::atomic<bool> answered_{false};
};

template <class R, class F>
Result<R, Failure> run_catching(F& f) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return err(Failure{describe(std::current_exception())});
  }
}

// What `blocking` hands the pool: the job and the waiting it answers. A job
// the pool drops unrun (it is stopping) answers with the stop as it goes:
// the awaiter's handler, and with it the awaiter's frame, which holds the
// waiting, then leave the waiting for the loop's queue, where the loop's end
// destroys them, instead of holding each other for good.
template <class R, class F>
class Errand {
 public:
  Errand(std::shared_ptr<Waiting<R>> waiting, F f)
      : waiting_(std::move(waiting)), f_(std::move(f)) {}
  Errand(Errand&&) = default;
  Errand& operator=(Errand&&) = delete;
  ~Errand() {
    if (waiting_) waiting_->finish(err(Failure{"the runtime stopped"}));
  }
  void operator()() {
    auto waiting = std::move(waiting_);
    waiting->finish(run_catching<R>(f_));
  }

 private:
  std::shared_ptr<Waiting<R>> waiting_;
  F f_;
};

}  // namespace detail

// Runs `f` on the runtime's blocking pool and resumes the awaiter on its own
// executor with f's result, or with a Failure when f threw (its text) or the
// awaiter was cancelled ("the task was cancelled"; the job still runs to its
// end and its result is dropped). Must be awaited on a runtime's executor.
//
// g++ 12 destroys twice a lambda that captures by value (or any braced
// temporary with a destructor) written inside a co_await expression. Name it
// first:
//   auto read = [store, name] { return store->secret(name); };
//   auto got = co_await runtime::blocking(read);
// Lambdas that capture only by reference ([&]) are not affected.
template <class F, class R = std::invoke_result_t<F&>>
Task<Result<R, Failure>> blocking(F f) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  Runtime& rt = Runtime::of(ex);
  auto waiting = std::make_shared<detail::Waiting<R>>();
  // A cancellation that comes while the awaiter looks out, not yet
  // suspended, is seen in its task's state; one before it, the task let
  // pass.
  auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled_before = state.cancelled() != asio::cancellation_type::none;
  auto cancelled_since = [&] {
    return !cancelled_before && state.cancelled() != asio::cancellation_type::none;
  };
  detail::Errand<R, F> errand(waiting, std::move(f));
  rt.submit(std::move(errand));
  // A short job's answer is taken on this worker, without a trip through
  // the loop's queue and the wake-up of a worker behind it.
  rt.look_out(waiting->answered());
  if (auto r = waiting->take()) {
    // On a strand the task gives way at each answer, as a suspended wait
    // would: what waits on the strand (an abort, a rival's timer) runs
    // first. On the loop it gives way now and then, so that what this
    // worker holds for later runs while the task goes on.
    const bool on_loop = ex.template target<asio::io_context::executor_type>() != nullptr;
    if (!cancelled_since() && (!on_loop || detail::turn_due())) {
      auto giving_way = asio::defer(ex, asio::use_awaitable);
      co_await std::move(giving_way);
    }
    if (cancelled_since()) co_return err(Failure{"the task was cancelled"});
    co_return std::move(*r);
  }
  if (cancelled_since()) co_return err(Failure{"the task was cancelled"});
  // (g++ 12 destroys some temporaries of a co_await expression twice: the
  // operation is built in a named variable first.)
  auto init = [waiting](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto home = asio::get_associated_executor(handler);
    // std::function wants a copyable target; the handler is move-only.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<detail::Waiting<R>>(waiting)](asio::cancellation_type) {
        if (auto w = weak.lock()) w->finish(err(Failure{"the task was cancelled"}));
      });
    }
    // An answer kept already is posted at once: the handler never runs
    // inside its own initiation.
    waiting->arm([held, home](Result<R, Failure> r) mutable {
      asio::post(home, [held, r = std::move(r)]() mutable { (*held)(std::move(r)); });
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<R, Failure>)>(
      std::move(init), asio::use_awaitable);
  Result<R, Failure> result = co_await std::move(op);
  co_return result;
}

// Waits `d` on the current runtime's clock. Cancellable.
Task<void> sleep(Duration d);

namespace detail {

// What a side of `first_of` gives: its value, or std::monostate for a
// task without one.
template <class T>
using Given = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Optional, as what a task spawned by Asio ends with must be made empty
// when it throws.
template <class T>
Task<std::optional<Given<T>>> given(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

// The two sides of a `first_of`, each on a strand of its own: a side is
// cancelled on its strand, never while it runs on another thread.
template <class A, class B>
struct Race : std::enable_shared_from_this<Race<A, B>> {
  using Won = std::variant<A, B>;

  explicit Race(const boost::asio::any_io_executor& ex)
      : strands{boost::asio::make_strand(ex), boost::asio::make_strand(ex)} {}

  // A side is cancelled once it is spawned: a cancellation emitted before
  // would find no one to take it.
  void cancel(int side, boost::asio::cancellation_type type) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!spawned[side]) {
        pending[side] = type;
        return;
      }
    }
    boost::asio::dispatch(strands[side], [self = this->shared_from_this(), side, type] {
      self->stops[side].emit(type);
    });
  }

  // A side's completion. One destroyed uncalled (the loop ended with the
  // side still waiting) lets go of the resumer: the awaiter can never
  // resume, and its handler holds the awaiter's frame, which holds the race.
  template <int Side, class T>
  class Ending {
   public:
    explicit Ending(std::shared_ptr<Race> race) : race_(std::move(race)) {}
    Ending(Ending&&) = default;
    Ending& operator=(Ending&&) = delete;
    ~Ending() {
      if (race_) race_->abandoned();
    }
    void operator()(std::exception_ptr e, std::optional<T> v) {
      auto race = std::move(race_);
      std::optional<Won> won;
      if (v) won.emplace(std::in_place_index<Side>, std::move(*v));
      race->ended(Side, e, std::move(won));
    }

   private:
    std::shared_ptr<Race> race_;
  };

  // Starts a side on its strand.
  template <int Side, class T>
  void spawn(Task<std::optional<T>> task) {
    boost::asio::co_spawn(strands[Side], std::move(task),
                          boost::asio::bind_cancellation_slot(
                              stops[Side].slot(), Ending<Side, T>(this->shared_from_this())));
    started(Side);
  }

  void abandoned() {
    std::function<void()> gone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      gone.swap(resumer);
    }
    // Out of the lock: the awaiter's frame goes with it.
  }

  void started(int side) {
    std::optional<boost::asio::cancellation_type> asked;
    {
      std::lock_guard<std::mutex> lock(mutex);
      spawned[side] = true;
      asked = pending[side];
    }
    if (asked) cancel(side, *asked);
  }

  // A side's end: the first value wins and cancels the other side; the
  // awaiter resumes once both have ended.
  void ended(int side, std::exception_ptr e, std::optional<Won> value) {
    std::function<void()> resume;
    bool cancel_other = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (value && !won) {
        won = std::move(value);
        cancel_other = left == 2;
      } else if (!value && !failed) {
        failed = e;
      }
      if (--left == 0) resume = std::move(resumer);
    }
    if (cancel_other) cancel(1 - side, boost::asio::cancellation_type::terminal);
    if (resume) resume();
  }

  std::mutex mutex;
  std::optional<Won> won;
  std::exception_ptr failed;  // the first side that threw
  int left = 2;
  std::function<void()> resumer;
  bool spawned[2] = {false, false};
  std::optional<boost::asio::cancellation_type> pending[2];
  boost::asio::strand<boost::asio::any_io_executor> strands[2];
  boost::asio::cancellation_signal stops[2];
};

}  // namespace detail

// Runs both tasks side by side, each on a strand of its own over the
// awaiter's executor: the first to end with a value cancels the other, and
// the awaiter resumes with that value (its index telling whose) once both
// have ended. A side that throws leaves the other to run; when both throw,
// the first exception is rethrown. Cancelling the awaiter cancels both.
//
// Asio's `||` registers the awaiter's cancellation only after it has started
// both tasks: one that ends at once on another worker lets the awaiter go on
// to its next wait first, whose cancellation that late registration then
// replaces (and races, from another thread). Here the awaiter's cancellation
// is in place before either side starts.
template <class A, class B>
Task<std::variant<detail::Given<A>, detail::Given<B>>> first_of(Task<A> a, Task<B> b) {
  namespace asio = boost::asio;
  using GA = detail::Given<A>;
  using GB = detail::Given<B>;
  using Race = detail::Race<GA, GB>;
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  auto init = [race, &a, &b](auto handler) {
    // Once both sides have ended the awaiter may resume on another worker
    // and free this initiation, captures and all, while this thread still
    // runs it: what it needs after spawning is on this thread's stack.
    std::shared_ptr<Race> r = race;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Race>(r)](asio::cancellation_type type) {
        if (auto r = weak.lock()) {
          r->cancel(0, type);
          r->cancel(1, type);
        }
      });
    }
    auto home = asio::get_associated_executor(handler);
    // std::function wants a copyable target; the handler is move-only.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    r->resumer = [held, home] { asio::post(home, [held]() mutable { std::move (*held)(); }); };
    r->template spawn<0>(detail::given(std::move(a)));
    r->template spawn<1>(detail::given(std::move(b)));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                         asio::use_awaitable);
  co_await std::move(op);
  if (race->won) co_return std::move(*race->won);
  std::rethrow_exception(race->failed);
}

// Runs a task on the runtime and blocks the calling thread until it ends:
// its value, or a Failure when it threw or the runtime stopped first.
// Called on a runtime worker it would stall the loop: broken.
template <class T>
Result<T, Failure> block_on(Runtime& rt, Task<T> task) {
  namespace asio = boost::asio;
  expect(!rt.on_worker(), "block_on runs off the runtime's workers");
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T, Failure>> out;
  };
  auto shared = std::make_shared<Shared>();
  auto put = [shared](Result<T, Failure> r) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->out) shared->out.emplace(std::move(r));
    shared->done.notify_all();
  };
  // Awaited inside a task of its own, so that T needs no default value.
  auto run = [](Task<T> task, decltype(put) put) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      put(Result<void, Failure>{});
    } else {
      T value = co_await std::move(task);
      put(std::move(value));
    }
  };
  asio::co_spawn(rt.executor(), run(std::move(task), put), [put](std::exception_ptr e) {
    if (e) put(err(Failure{detail::describe(e)}));
  });
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (!shared->out) {
    // A stopped loop never runs the task: look now and then.
    if (shared->done.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
        !shared->out && rt.stopping()) {
      return err(Failure{"the runtime stopped"});
    }
  }
  return std::move(*shared->out);
}

// A spawned task. Dropping the handle leaves the task running; `abort`
// cancels it at its next wait.
class Handle {
 public:
  Handle() = default;
  void abort() const;
  // Whether the task has ended, however it ended.
  bool finished() const;

 private:
  friend Handle spawn(Runtime& rt, Task<void> task, std::string subject);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts a task of its own on the runtime, on a strand of its own. A task that
// ends by an exception writes "{subject}: {text}" to standard error.
Handle spawn(Runtime& rt, Task<void> task, std::string subject);

}  // namespace velmo_core::runtime
