#include "velmo_core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "velmo_core/broken.hpp"

namespace velmo_core::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A gate that jobs wait at until it opens, with a bound so that a fault
// fails the test instead of hanging it.
class Gate {
 public:
  bool wait(std::chrono::milliseconds within = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, within, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

Runtime::Options small() {
  Runtime::Options o;
  o.workers = 2;
  return o;
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndGivesItsValueOrItsFailure) {
  Runtime rt(small());
  auto got = block_on(rt, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto on_worker = co_await blocking([&] { return rt.on_worker(); });
    out.push_back(on_worker.ok() && !*on_worker ? "off the workers" : "on a worker");
    auto value = co_await blocking([] { return 42; });
    out.push_back(value.ok() ? std::to_string(*value) : value.error().text);
    auto broke = co_await blocking([]() -> int { broken("writer lock"); });
    out.push_back(broke.ok() ? "no failure" : broke.error().text);
    auto threw = co_await blocking([] { throw std::runtime_error("disk on fire"); });
    out.push_back(threw.ok() ? "no failure" : threw.error().text);
    auto odd = co_await blocking([] { throw 7; });
    out.push_back(odd.ok() ? "no failure" : odd.error().text);
    co_return out;
  }());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"off the workers", "42", "writer lock", "disk on fire",
                                            "a task failed"}));
}

// A pool of fixed size deadlocks when every thread waits for a job queued
// behind it; this pool starts a thread for each job that finds none idle.
TEST(Runtime, TheBlockingPoolGrowsWhileEveryThreadWaits) {
  Runtime rt(small());
  constexpr int n = 48;
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  auto got = block_on(rt, [&]() -> Task<int> {
    auto all = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(n);
    auto done = std::make_shared<Gate>();
    auto one = [&, all, left, done]() -> Task<void> {
      auto r = co_await blocking([&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++running;
        cv.notify_all();
        return cv.wait_for(lock, 10s, [&] { return running == n; });
      });
      if (r.ok() && *r) ++*all;
      if (--*left == 0) done->open();
    };
    // Started together so that all wait at once.
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < n; ++i) boost::asio::co_spawn(ex, one(), boost::asio::detached);
    auto until_done = [done] { done->wait(); };  // named: see the note on blocking
    co_await blocking(until_done);
    co_return all->load();
  }());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, n);
  EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(n));
}

// Jobs handed over one after another, from several threads at once, land
// on threads that have just ended a job and are about to sleep: a job lost
// in that hand-over would never run, and its awaiter would wait forever.
TEST(Runtime, JobsHandedOverOneAfterAnotherFromManyThreadsAllRun) {
  Runtime rt(small());
  constexpr int submitters = 4, each = 1500;
  std::atomic<int> ran{0}, lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < submitters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        auto done = std::make_shared<Gate>();
        rt.submit([&ran, done] {
          ++ran;
          done->open();
        });
        if (!done->wait(10s)) ++lost;
      }
    });
  }
  // And one awaiter on the runtime doing the same through `blocking`.
  auto awaited = block_on(rt, [&]() -> Task<int> {
    int sum = 0;
    for (int i = 0; i < each; ++i) {
      auto r = co_await blocking([i] { return i % 7; });
      sum += r.ok() ? *r : -1000;
    }
    co_return sum;
  }());
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(ran.load(), submitters * each);
  int expected = 0;
  for (int i = 0; i < each; ++i) expected += i % 7;
  ASSERT_TRUE(awaited.ok());
  EXPECT_EQ(*awaited, expected);
}

// A lone worker whose task awaits a job that does not end must still run
// everything else: timers, posts from other threads, a handler that throws,
// and short jobs of other tasks; the long job's answer then comes back too.
TEST(Runtime, AWorkerAwaitingALongJobStillRunsEverythingElse) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> long_answer{-1};
  Runtime::Options o;
  o.workers = 1;
  Runtime rt(o);
  auto waits = [](std::shared_ptr<Gate> gate, std::atomic<int>& out) -> Task<void> {
    auto job = [gate] { return gate->wait() ? 1 : 0; };
    auto got = co_await blocking(job);
    out = got.ok() ? *got : -2;
  };
  auto long_task = spawn(rt, waits(gate, long_answer), "long");

  auto posted = std::make_shared<Gate>();
  boost::asio::post(rt.executor(), [] { throw std::runtime_error("a handler's fault"); });
  boost::asio::post(rt.executor(), [posted] { posted->open(); });
  EXPECT_TRUE(posted->wait());
  auto others = block_on(rt, []() -> Task<int> {
    int sum = 0;
    for (int i = 0; i < 50; ++i) {
      co_await sleep(1ms);
      auto r = co_await blocking([i] { return i; });
      sum += r.ok() ? *r : -1000;
    }
    co_return sum;
  }());
  ASSERT_TRUE(others.ok());
  EXPECT_EQ(*others, 49 * 50 / 2);
  EXPECT_EQ(long_answer.load(), -1);
  EXPECT_FALSE(long_task.finished());

  gate->open();
  auto ended = block_on(rt, [](Handle h) -> Task<bool> {
    for (int i = 0; i < 10'000 && !h.finished(); ++i) co_await sleep(1ms);
    co_return h.finished();
  }(long_task));
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(*ended);
  EXPECT_EQ(long_answer.load(), 1);
}

// A store write on a blocking thread runs a trigger, which waits on a run,
// whose step waits on the store again, and so on.
TEST(Runtime, NestedWaitsFromBlockingThreadsComplete) {
  Runtime rt(small());
  std::function<int(int)> nest = [&](int depth) -> int {
    if (depth == 0) return 0;
    auto r = block_on(rt, [&, depth]() -> Task<int> {
      auto inner = co_await blocking([&, depth] { return nest(depth - 1); });
      co_return inner.ok() ? *inner + 1 : -1000;
    }());
    return r.ok() ? *r : -1000;
  };
  auto got = block_on(rt, [&]() -> Task<int> {
    auto r = co_await blocking([&] { return nest(12); });
    co_return r.ok() ? *r : -1;
  }());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 12);
}

TEST(Runtime, ACancelledAwaiterStopsWaitingWhileTheJobRunsToItsEnd) {
  Runtime rt(small());
  Gate release;
  std::atomic<bool> job_ended{false};
  auto got = block_on(rt, [&]() -> Task<std::string> {
    auto raced = co_await (blocking([&] {
                             release.wait();
                             job_ended = true;
                             return 1;
                           }) ||
                           sleep(1ms));
    co_return raced.index() == 1 ? "the sleep won" : "the job won";
  }());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "the sleep won");
  EXPECT_FALSE(job_ended);
  release.open();
  for (int i = 0; i < 1000 && !job_ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(job_ended);
}

TEST(Runtime, BlockOnOnAWorkerIsABrokenInvariantAndFailuresComeBackAsText) {
  Runtime rt(small());
  auto on_worker = block_on(rt, [&]() -> Task<int> {
    auto inner = block_on(rt, []() -> Task<int> { co_return 1; }());
    co_return inner.ok() ? 1 : 2;
  }());
  ASSERT_FALSE(on_worker.ok());
  EXPECT_EQ(on_worker.error().text, "block_on runs off the runtime's workers");

  auto threw = block_on(rt, []() -> Task<void> {
    throw std::runtime_error("no luck");
    co_return;
  }());
  ASSERT_FALSE(threw.ok());
  EXPECT_EQ(threw.error().text, "no luck");
  EXPECT_TRUE(block_on(rt, []() -> Task<void> { co_return; }()).ok());
}

TEST(Runtime, AFasterClockShortensEveryWaitAndKeepsTheirOrder) {
  auto options = small();
  options.clock = faster_clock(10'000);
  Runtime rt(options);
  EXPECT_EQ(rt.clock().span(10s), std::chrono::milliseconds(1));
  EXPECT_EQ(real_clock()->span(10s), std::chrono::seconds(10));
  auto got = block_on(rt, []() -> Task<int> {
    co_await sleep(std::chrono::minutes(10));  // 60 ms on this clock
    // Far apart, so a loaded machine cannot swap them.
    auto first = co_await (sleep(std::chrono::minutes(30)) || sleep(10s));
    co_return static_cast<int>(first.index());
  }());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1);
}

TEST(Runtime, AnAbortedTaskEndsAtItsNextWait) {
  Runtime rt(small());
  std::atomic<bool> reached_end{false};
  Handle h = spawn(
      rt,
      [&]() -> Task<void> {
        co_await sleep(std::chrono::hours(1));
        reached_end = true;
      }(),
      "test task");
  EXPECT_FALSE(h.finished());
  h.abort();
  for (int i = 0; i < 1000 && !h.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(reached_end);
}

TEST(Runtime, StoppingTheRuntimeEndsBlockOnCallsThatWouldNeverFinish) {
  std::atomic<bool> ended{false};
  std::string text;
  {
    Runtime rt(small());
    Gate started;
    rt.submit([&] {
      started.open();
      auto r = block_on(rt, []() -> Task<void> { co_await sleep(std::chrono::hours(1)); }());
      text = r.ok() ? "finished" : r.error().text;
      ended = true;
    });
    ASSERT_TRUE(started.wait());
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(text, "the runtime stopped");
}

}  // namespace
}  // namespace velmo_core::runtime
