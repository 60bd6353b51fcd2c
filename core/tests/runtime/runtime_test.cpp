#include "velmo_core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "velmo_core/broken.hpp"

namespace velmo_core::runtime {
namespace {

using namespace std::chrono_literals;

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

// The answers of `blocking`, and where the awaiter finds itself after each:
// the same whether the awaiter took the answer while looking out (two
// workers, short jobs), or it came back through the loop (one worker never
// looks out; a job outlasts the look-out), on the loop and on a strand.
TEST(Runtime, AnAnswerIsTheSameWhetherTakenWhileLookingOutOrPostedBack) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    unsigned workers;
    bool strand;
    std::chrono::milliseconds job_takes;
  };
  const Case cases[] = {
      {"looking out, on the loop", 2, false, 0ms},
      {"looking out, on a strand", 2, true, 0ms},
      {"posted back, on the loop", 1, false, 0ms},
      {"posted back, on a strand", 1, true, 0ms},
      {"outlasting the look-out, on the loop", 2, false, 5ms},
      {"outlasting the look-out, on a strand", 2, true, 5ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime::Options o;
    o.workers = c.workers;
    Runtime rt(o);
    auto answers = [](Runtime& rt, bool strand,
                      std::chrono::milliseconds takes) -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      auto where = [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto* s = ex.target<asio::strand<asio::any_io_executor>>();
        bool home = rt.on_worker() && (strand ? s && s->running_in_this_thread() : !s);
        out.push_back(home ? "home" : "elsewhere");
      };
      for (int round = 0; round < 20; ++round) {
        auto value = co_await blocking([&] {
          std::this_thread::sleep_for(takes);
          return round * 3;
        });
        out.push_back(value.ok() ? std::to_string(*value) : value.error().text);
        co_await where();
        auto broke = co_await blocking([&]() -> int {
          std::this_thread::sleep_for(takes);
          broken("writer lock");
        });
        out.push_back(broke.ok() ? "no failure" : broke.error().text);
        co_await where();
        auto threw = co_await blocking([&] {
          std::this_thread::sleep_for(takes);
          throw 7;
        });
        out.push_back(threw.ok() ? "no failure" : threw.error().text);
        co_await where();
        if (takes > 0ms && round == 1) break;  // long jobs: a few rounds do
      }
      co_return out;
    };
    auto got = block_on(rt, [&]() -> Task<std::vector<std::string>> {
      if (!c.strand) co_return co_await answers(rt, false, c.job_takes);
      auto strand = asio::make_strand(rt.executor());
      co_return co_await asio::co_spawn(strand, answers(rt, true, c.job_takes),
                                        asio::use_awaitable);
    }());
    ASSERT_TRUE(got.ok());
    std::vector<std::string> expected;
    const int rounds = c.job_takes > 0ms ? 2 : 20;
    for (int round = 0; round < rounds; ++round) {
      for (std::string a :
           {std::to_string(round * 3), std::string("writer lock"), std::string("a task failed")}) {
        expected.push_back(a);
        expected.push_back("home");
      }
    }
    EXPECT_EQ(*got, expected);
  }
}

// A task that takes its answers while looking out still gives way on its
// strand at each of them, as a suspended wait would: what it posted to the
// strand before the wait has run when the wait ends, never beside the task,
// and an abort posted to the strand ends the task at its next wait.
TEST(Runtime, ATaskTakingAnswersOnItsStrandGivesWayAndCanBeAborted) {
  namespace asio = boost::asio;
  Runtime rt(small());
  constexpr int rounds_run = 300;
  std::atomic<int> beside{0}, ran{0}, late{0}, away{0};
  std::atomic<bool> inside{false}, done{false};
  auto section = [&] {
    if (inside.exchange(true)) ++beside;
    inside = false;
  };
  // Named: a spawned task outlives the statement that starts it.
  auto giving_way = [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < rounds_run; ++i) {
      asio::post(ex, [&] {
        section();
        ++ran;
      });
      auto r = co_await blocking([i] { return i; });
      if (!r.ok() || *r != i) ++away;
      auto* s = ex.target<asio::strand<asio::any_io_executor>>();
      if (!s || !s->running_in_this_thread()) ++away;
      if (ran != i + 1) ++late;
      section();
    }
    done = true;
  };
  Handle first = spawn(rt, giving_way(), "giving way");
  for (int i = 0; i < 2000 && !first.finished(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(first.finished());
  EXPECT_TRUE(done);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(beside.load(), 0);
  EXPECT_EQ(away.load(), 0);

  std::atomic<int> rounds{0};
  auto endless_rounds = [&]() -> Task<void> {
    for (;;) {
      auto r = co_await blocking([] { return 1; });
      if (!r.ok()) co_return;
      ++rounds;
    }
  };
  Handle endless = spawn(rt, endless_rounds(), "endless");
  for (int i = 0; i < 2000 && rounds < 100; ++i) std::this_thread::sleep_for(1ms);
  endless.abort();
  for (int i = 0; i < 2000 && !endless.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(endless.finished());
}

// A task on the loop that takes one answer after another without
// suspending still gives way now and then: what its worker holds for later
// (a deferred handler) runs while the task goes on.
TEST(Runtime, ATaskTakingAnswersOnTheLoopGivesWayNowAndThen) {
  namespace asio = boost::asio;
  Runtime rt(small());
  std::atomic<bool> ran{false};
  auto got = block_on(rt, [&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::defer(ex, [&] { ran = true; });
    for (int i = 0; i < 200 && !ran; ++i) {
      auto r = co_await blocking([i] { return i; });
      if (!r.ok() || *r != i) co_return false;
    }
    co_return ran.load();
  }());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
}

// Aborts that land while answers are on their way, in every phase of the
// hand-over: each task's answers before the abort are right, a wait that the
// abort ends says "the task was cancelled", every task ends, and every job
// still runs to its end.
TEST(Runtime, AbortsRacingAnswersEndEveryTaskAndLetEveryJobEnd) {
  Runtime rt(small());
  std::atomic<int> started{0}, ended{0}, wrong{0}, cancelled{0};
  constexpr int tasks = 200;
  auto racing = [&]() -> Task<void> {
    for (int i = 0;; ++i) {
      auto job = [&, i] {
        ++started;
        ++ended;
        return i;
      };
      auto r = co_await blocking(job);
      if (!r.ok()) {
        if (r.error().text == "the task was cancelled") {
          ++cancelled;
        } else {
          ++wrong;
        }
        co_return;
      }
      if (*r != i) ++wrong;
    }
  };
  for (int t = 0; t < tasks; ++t) {
    Handle h = spawn(rt, racing(), "racing");
    // Aborts at varied points of the rounds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(t % 40);
    while (std::chrono::steady_clock::now() < until) {
    }
    h.abort();
    for (int i = 0; i < 2000 && !h.finished(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(h.finished());
  }
  for (int i = 0; i < 2000 && ended < started; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended.load(), started.load());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(cancelled.load(), 0);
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
    auto job = [&] {
      release.wait();
      job_ended = true;
      return 1;
    };
    auto raced = co_await first_of(blocking(job), sleep(1ms));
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
    auto first = co_await first_of(sleep(std::chrono::minutes(30)), sleep(10s));
    co_return static_cast<int>(first.index());
  }());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1);
}

// Sets `flag` when the frame that holds it goes.
struct Mark {
  std::atomic<bool>& flag;
  ~Mark() { flag = true; }
};

Task<int> at_once(int v) {
  co_return v;
}

Task<int> after(Duration d, int v, std::atomic<bool>& gone) {
  Mark mark{gone};
  co_await sleep(d);
  co_return v;
}

Task<int> throws_now() {
  throw std::runtime_error("no luck");
  co_return 0;
}

TEST(Runtime, FirstOfGivesTheFirstValueOnceTheOtherSideHasEnded) {
  Runtime rt(small());
  struct Case {
    const char* name;
    std::function<Task<std::pair<std::size_t, int>>(std::atomic<bool>&)> race;
    std::size_t index;
    int value;
  };
  using Got = std::pair<std::size_t, int>;
  const std::vector<Case> cases = {
      {"the first side ends at once",
       [](std::atomic<bool>& gone) -> Task<Got> {
         auto r = co_await first_of(at_once(1), after(std::chrono::hours(1), 2, gone));
         co_return Got{r.index(), r.index() == 0 ? std::get<0>(r) : std::get<1>(r)};
       },
       0, 1},
      {"the second side ends at once",
       [](std::atomic<bool>& gone) -> Task<Got> {
         auto r = co_await first_of(after(std::chrono::hours(1), 1, gone), at_once(2));
         co_return Got{r.index(), r.index() == 0 ? std::get<0>(r) : std::get<1>(r)};
       },
       1, 2},
      {"a side that throws leaves the other to end",
       [](std::atomic<bool>& gone) -> Task<Got> {
         auto r = co_await first_of(throws_now(), after(5ms, 2, gone));
         co_return Got{r.index(), r.index() == 0 ? std::get<0>(r) : std::get<1>(r)};
       },
       1, 2},
  };
  for (const auto& c : cases) {
    std::atomic<bool> gone{false};
    bool gone_at_resume = false;
    auto got = block_on(rt, [&]() -> Task<Got> {
      auto r = co_await c.race(gone);
      gone_at_resume = gone;
      co_return r;
    }());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text;
    EXPECT_EQ(got->first, c.index) << c.name;
    EXPECT_EQ(got->second, c.value) << c.name;
    EXPECT_TRUE(gone_at_resume) << c.name << ": the awaiter resumed before the other side ended";
  }
  // Both sides throw: the first exception comes back.
  auto both = block_on(rt, []() -> Task<int> {
    auto r = co_await first_of(throws_now(), throws_now());
    co_return static_cast<int>(r.index());
  }());
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text, "no luck");
}

// (Spawned tasks outlive the statement that made them: what they use comes
// in as parameters, never as a lambda's captures.)
Task<void> two_long_sides(std::atomic<bool>& one, std::atomic<bool>& two,
                          std::atomic<bool>& reached_end) {
  co_await first_of(after(std::chrono::hours(1), 1, one), after(std::chrono::hours(1), 2, two));
  reached_end = true;
}

TEST(Runtime, CancellingTheAwaiterOfFirstOfEndsBothSides) {
  Runtime rt(small());
  std::atomic<bool> one{false}, two{false}, reached_end{false};
  Handle h = spawn(rt, two_long_sides(one, two, reached_end), "test race");
  std::this_thread::sleep_for(5ms);
  h.abort();
  for (int i = 0; i < 2000 && !h.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(one && two);
  EXPECT_FALSE(reached_end);
}

// Races whose first side ends at once, on another worker: the other side is
// cancelled however soon that is (else a race lasts an hour), and the
// awaiter's next wait still takes its own cancellation.
Task<void> races_then_a_wait(std::atomic<bool>& waiting, std::atomic<bool>& reached_end) {
  for (int i = 0; i < 500; ++i) {
    std::atomic<bool> gone{false};
    co_await first_of(at_once(i), after(std::chrono::hours(1), i, gone));
  }
  waiting = true;
  co_await sleep(std::chrono::hours(1));
  reached_end = true;
}

TEST(Runtime, AWaitAfterRacesThatEndAtOnceIsStillCancelled) {
  auto options = small();
  options.workers = 4;
  Runtime rt(options);
  std::atomic<bool> waiting{false}, reached_end{false};
  Handle h = spawn(rt, races_then_a_wait(waiting, reached_end), "test races");
  for (int i = 0; i < 4000 && !waiting; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(waiting);
  h.abort();
  for (int i = 0; i < 2000 && !h.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(reached_end);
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

// Counts how many of its kind are alive: every copy or move is one more,
// every destruction one fewer.
class Counted {
 public:
  explicit Counted(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  Counted(const Counted& other) : alive_(other.alive_) { ++alive_; }
  Counted(Counted&& other) : alive_(other.alive_) { ++alive_; }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --alive_; }

 private:
  std::atomic<int>& alive_;
};

// Opens a gate when the last of its moves goes: what a job holds to tell
// that the pool let go of it.
class OpensAtEnd {
 public:
  explicit OpensAtEnd(Gate& gate) : gate_(&gate) {}
  OpensAtEnd(OpensAtEnd&& other) : gate_(std::exchange(other.gate_, nullptr)) {}
  OpensAtEnd& operator=(OpensAtEnd&&) = delete;
  ~OpensAtEnd() {
    if (gate_) gate_->open();
  }

 private:
  Gate* gate_;
};

Task<void> long_side(std::atomic<int>& started) {
  ++started;
  co_await sleep(std::chrono::hours(1));
}

// (What a spawned task uses comes in as parameters, never as captures.)
Task<void> race_of_two_long_waits([[maybe_unused]] Counted held, std::atomic<int>& started) {
  co_await first_of(long_side(started), long_side(started));
}

// Awaits a job queued behind the pool's only thread, itself or as one side
// of a race against a long wait.
Task<void> await_queued_job([[maybe_unused]] Counted held, Gate& job_gone,
                            std::atomic<bool>& job_ran, std::atomic<int>& started, bool raced) {
  auto job = [gone = OpensAtEnd(job_gone), &job_ran] { job_ran = true; };
  auto queued = blocking(std::move(job));
  if (!raced) {
    ++started;
    co_await std::move(queued);
    co_return;
  }
  auto wait = [](Task<Result<void, Failure>> queued, std::atomic<int>& started) -> Task<void> {
    ++started;
    co_await std::move(queued);
  };
  co_await first_of(wait(std::move(queued), started), long_side(started));
}

TEST(Runtime, ARaceOfTwoLongWaitsGoesWithTheRuntimeAndWhatItHolds) {
  std::atomic<int> alive{0}, started{0};
  {
    Runtime rt(small());
    spawn(rt, race_of_two_long_waits(Counted(alive), started), "test race");
    for (int i = 0; i < 2000 && started < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started, 2);
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0) << "the race and its awaiter outlived the runtime";
}

TEST(Runtime, AQueuedJobThePoolDropsAtItsStopTakesItsAwaiterWithIt) {
  for (bool raced : {false, true}) {
    SCOPED_TRACE(raced ? "as a side of a race" : "awaited alone");
    std::atomic<int> alive{0}, started{0};
    std::atomic<bool> job_ran{false};
    Gate job_gone;
    {
      auto options = small();
      options.blocking_cap = 1;
      Runtime rt(options);
      // The pool's one thread is held until the queued job is let go of: it
      // never runs it, so the job goes only as the stopping pool drops it.
      Gate holding;
      rt.submit([&] {
        holding.open();
        job_gone.wait();
      });
      ASSERT_TRUE(holding.wait());
      spawn(rt, await_queued_job(Counted(alive), job_gone, job_ran, started, raced), "test job");
      const int sides = raced ? 2 : 1;
      for (int i = 0; i < 2000 && started < sides; ++i) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(started, sides);
      EXPECT_EQ(alive, 1);
    }
    EXPECT_FALSE(job_ran);
    EXPECT_EQ(alive, 0) << "the job's awaiter outlived the runtime";
  }
}

TEST(Runtime, AJobHandedInWhileThePoolStopsIsDroppedAndEveryEndedThreadJoined) {
  std::atomic<bool> late_ran{false}, handed{false};
  {
    Runtime rt(small());
    Gate both;
    std::atomic<int> running{0};
    auto wait_for_stop = [&] {
      if (++running == 2) both.open();
      both.wait();
      for (int i = 0; i < 2000 && !rt.stopping(); ++i) std::this_thread::sleep_for(5ms);
    };
    rt.submit(wait_for_stop);
    // The second job hands in another once the first one's thread has
    // ended, the pool stopping.
    rt.submit([&] {
      wait_for_stop();
      for (int i = 0; i < 2000 && rt.blocking_threads() > 1; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      rt.submit([&] { late_ran = true; });
      handed = true;
    });
    ASSERT_TRUE(both.wait());
  }
  EXPECT_TRUE(handed);
  EXPECT_FALSE(late_ran);
}

}  // namespace
}  // namespace velmo_core::runtime
