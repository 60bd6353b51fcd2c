// Schedules on a real app file: the window rule on a clock the test sets
// (an app served after the time, an occurrence at a tick's end, a sleeping
// computer, a clock set back, zones in summer and winter, a night a zone
// repeats or skips an hour, model order), an invalid model losing its
// occurrences, a run still under way skipped, a script gone before its run
// started, and the loop itself: aborted in the middle of a tick, ticking on,
// and ended by its server's stop.

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "../local/local_fixture.hpp"
#include "api/scripts/schedules.hpp"
#include "fixture.hpp"
#include "velmo_core/logs/logs.hpp"

namespace api::testing {
namespace {

using scripts::Utc;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Names = std::vector<std::string>;

// An instant of a day of 2026, in UTC.
Utc at(int month, int day, int hour, int minute, int second, int millis = 0) {
  const date::sys_days d = date::year(2026) / month / day;
  return Utc(d) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millis);
}

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return done();
}

// Every scheduled script writes a note with its run's time, as the
// scripts-only role (a scheduled run has no caller to act as).
std::string scheduled(std::string_view cron, std::optional<std::string_view> zone = {}) {
  Value trigger = {{"type", "schedule"}, {"cron", std::string(cron)}};
  if (zone) trigger["timezone"] = std::string(*zone);
  Value script = {
      {"trigger", trigger},
      {"runAs", "robot"},
      {"steps", Value::array({json_of(
                    R"j({"create": {"table": "notes", "values": {"text": "=string(now)"}}})j")})}};
  return script.dump();
}

// A tick at `now` and the scripts it should start.
struct Tick {
  Utc now;
  Names started;
};

class SchedulesTest : public RunsFixture {
 protected:
  // One tick at `now` awaited from the test's thread, then the end of every
  // run it started: the names it started.
  Names tick(Utc now) {
    auto done = vc::runtime::block_on(runtime, scripts::tick(app(), now));
    EXPECT_TRUE(done) << done.error().text;
    EXPECT_TRUE(eventually([&] { return app()->runs.running.lock()->empty(); }));
    return done ? *done : Names{};
  }
  std::vector<std::string> notes() {
    auto got = column(R"(SELECT "text" FROM "notes" ORDER BY "text")");
    return got;
  }
};

// Each case is a fresh app state, as an app served anew: ticks at the given
// instants, the scripts each started, and the runs' times in the end.
TEST_F(SchedulesTest, WindowRule) {
  struct Case {
    const char* what;
    std::string scripts;
    std::vector<Tick> ticks;
    std::vector<std::string> notes;
  };
  const std::string daily = R"({"daily": )" + scheduled("0 8 * * *") + "}";
  const std::string paris = R"({"monday": )" + scheduled("0 8 * * 1", "Europe/Paris") + "}";
  const Case cases[] = {
      {"served after the time: the first run is the next day's, timed by its tick",
       daily,
       {{at(6, 1, 8, 0, 5), {}},
        {at(6, 1, 8, 0, 25), {}},
        {at(6, 2, 7, 59, 55), {}},
        {at(6, 2, 8, 0, 15, 900), {"daily"}},
        {at(6, 2, 8, 0, 35), {}}},
       {"2026-06-02T08:00:15Z"}},
      {"an occurrence at a tick's end runs in that tick only",
       daily,
       {{at(6, 1, 7, 59, 40), {}}, {at(6, 1, 8, 0, 0), {"daily"}}, {at(6, 1, 8, 0, 20), {}}},
       {"2026-06-01T08:00:00Z"}},
      {"after three hours asleep an hourly script runs once",
       R"({"hourly": )" + scheduled("0 * * * *") + "}",
       {{at(6, 1, 10, 0, 10), {}}, {at(6, 1, 13, 0, 30), {"hourly"}}, {at(6, 1, 13, 0, 50), {}}},
       {"2026-06-01T13:00:30Z"}},
      {"a clock set back runs nothing, then counts from the new time",
       R"({"half": )" + scheduled("30 9 * * *") + "}",
       {{at(6, 1, 9, 29, 50), {}},
        {at(6, 1, 9, 30, 10), {"half"}},
        {at(6, 1, 9, 0, 0), {}},
        {at(6, 1, 9, 30, 5), {"half"}}},
       {"2026-06-01T09:30:05Z", "2026-06-01T09:30:10Z"}},
      {"Paris in summer: 06:00 UTC, not 08:00",
       paris,
       {{at(6, 1, 5, 59, 50), {}},
        {at(6, 1, 6, 0, 10), {"monday"}},
        {at(6, 1, 7, 59, 50), {}},
        {at(6, 1, 8, 0, 10), {}}},
       {"2026-06-01T06:00:10Z"}},
      {"Paris in winter: 07:00 UTC",
       paris,
       {{at(1, 5, 6, 0, 10), {}},
        {at(1, 5, 6, 0, 30), {}},
        {at(1, 5, 6, 59, 50), {}},
        {at(1, 5, 7, 0, 10), {"monday"}}},
       {"2026-01-05T07:00:10Z"}},
      {"Paris's repeated hour: 02:30 runs at its first pass only, then the next night",
       R"({"night": )" + scheduled("30 2 * * *", "Europe/Paris") + "}",
       {{at(10, 25, 0, 29, 50), {}},
        {at(10, 25, 0, 30, 10), {"night"}},
        {at(10, 25, 1, 29, 50), {}},
        {at(10, 25, 1, 30, 10), {}},
        {at(10, 26, 1, 29, 50), {}},
        {at(10, 26, 1, 30, 10), {"night"}}},
       {"2026-10-25T00:30:10Z", "2026-10-26T01:30:10Z"}},
      {"Paris's skipped hour: 02:30 runs when the clock reaches 03:00",
       R"({"night": )" + scheduled("30 2 * * *", "Europe/Paris") + "}",
       {{at(3, 28, 23, 0, 0), {}},
        {at(3, 29, 0, 59, 50), {}},
        {at(3, 29, 1, 0, 10), {"night"}},
        {at(3, 29, 1, 30, 10), {}},
        {at(3, 30, 0, 29, 50), {}},
        {at(3, 30, 0, 30, 10), {"night"}}},
       {"2026-03-29T01:00:10Z", "2026-03-30T00:30:10Z"}},
      {"several due in one window start in the model's order; other triggers never",
       R"({"b": )" + scheduled("0 8 * * *") + R"(, "go": {"trigger": {"type": "button"},
           "steps": [{"return": 1}]}, "a": )" +
           scheduled("*/5 * * * *") + "}",
       {{at(6, 1, 7, 59, 50), {}}, {at(6, 1, 8, 0, 10), {"b", "a"}}, {at(6, 1, 8, 5, 0), {"a"}}},
       {"2026-06-01T08:00:10Z", "2026-06-01T08:05:00Z", "2026-06-01T08:00:10Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = notes();
    scripts(c.scripts);
    app_.reset();
    for (const auto& t : c.ticks) {
      EXPECT_EQ(tick(t.now), t.started) << date::format("%F %T", t.now);
    }
    auto after = notes();
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    auto want = c.notes;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(added, want);
  }
}

// A misspelled zone in any script makes the model invalid: no scheduled
// script runs, and mending it does not bring the lost occurrences back.
TEST_F(SchedulesTest, InvalidModelLosesOccurrences) {
  const std::string good = scheduled("0 8 * * *");
  scripts(R"({"daily": )" + good + R"(, "other": )" + scheduled("0 9 * * *", "Europe/Pariss") +
          "}");
  auto& a = app();
  auto invalid = a.valid_model();
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().message.find("Europe/Pariss"), std::string::npos);
  EXPECT_EQ(tick(at(6, 1, 7, 59, 50)), Names{});
  EXPECT_EQ(tick(at(6, 1, 8, 0, 10)), Names{});
  scripts(R"({"daily": )" + good + R"(, "other": )" + scheduled("0 9 * * *", "Europe/Paris") + "}");
  ASSERT_TRUE(a.valid_model());
  EXPECT_EQ(tick(at(6, 1, 8, 0, 30)), Names{});
  // The day's 08:00 does not come back; `other`'s 09:00 in Paris is 07:00 UTC.
  EXPECT_EQ(tick(at(6, 1, 23, 0, 0)), Names{});
  EXPECT_EQ(tick(at(6, 2, 8, 0, 10)), (Names{"daily", "other"}));
  EXPECT_EQ(notes(), (std::vector<std::string>{"2026-06-02T08:00:10Z", "2026-06-02T08:00:10Z"}));
}

// The crons are read once per model: a definition changed between two ticks
// is read anew, on the very next tick, whatever of the script changed.
TEST_F(SchedulesTest, ChangedDefinitionIsReadAgain) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    // Ticked before the change, then after it.
    std::vector<Tick> ticks_before;
    std::vector<Tick> ticks_after;
  };
  const Case cases[] = {
      {"a new hour",
       R"({"job": )" + scheduled("0 8 * * *") + "}",
       R"({"job": )" + scheduled("0 9 * * *") + "}",
       {{at(6, 1, 7, 0, 0), {}}, {at(6, 1, 7, 59, 50), {}}},
       {{at(6, 1, 8, 0, 10), {}}, {at(6, 1, 8, 59, 50), {}}, {at(6, 1, 9, 0, 10), {"job"}}}},
      {"a zone added: 08:00 in Paris is 06:00 UTC in summer",
       R"({"job": )" + scheduled("0 8 * * *") + "}",
       R"({"job": )" + scheduled("0 8 * * *", "Europe/Paris") + "}",
       {{at(6, 1, 5, 0, 0), {}}, {at(6, 1, 5, 59, 50), {}}},
       {{at(6, 1, 6, 0, 10), {"job"}}, {at(6, 1, 7, 59, 50), {}}, {at(6, 1, 8, 0, 10), {}}}},
      {"a zone taken away",
       R"({"job": )" + scheduled("0 8 * * *", "America/New_York") + "}",
       R"({"job": )" + scheduled("0 8 * * *") + "}",
       {{at(6, 1, 7, 0, 0), {}}, {at(6, 1, 7, 59, 50), {}}},
       {{at(6, 1, 8, 0, 10), {"job"}}, {at(6, 1, 12, 0, 10), {}}}},
      {"a script renamed, another added before it",
       R"({"job": )" + scheduled("0 8 * * *") + "}",
       R"({"early": )" + scheduled("0 8 * * *") + R"(, "renamed": )" + scheduled("0 8 * * *") + "}",
       {{at(6, 1, 7, 0, 0), {}}, {at(6, 1, 7, 59, 50), {}}},
       {{at(6, 1, 8, 0, 10), {"early", "renamed"}}}},
      {"a schedule that became a button",
       R"({"job": )" + scheduled("0 8 * * *") + "}",
       R"({"job": {"trigger": {"type": "button"}, "steps": [{"return": 1}]}})",
       {{at(6, 1, 7, 0, 0), {}}, {at(6, 1, 7, 59, 50), {}}},
       {{at(6, 1, 8, 0, 10), {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scripts(c.before);
    app_.reset();
    for (const auto& t : c.ticks_before) {
      EXPECT_EQ(tick(t.now), t.started) << date::format("%F %T", t.now);
    }
    scripts(c.after);
    for (const auto& t : c.ticks_after) {
      EXPECT_EQ(tick(t.now), t.started) << date::format("%F %T", t.now);
    }
  }
}

// A scheduled run held back by the app's permits keeps its name: its next
// occurrence is dropped; the one after its end runs.
TEST_F(SchedulesTest, RunStillUnderWayIsSkipped) {
  scripts(R"({"minute": )" + scheduled("* * * * *") + "}");
  auto& a = app();
  std::vector<scripts::Permits::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(a->runs.permits.try_take());
  ASSERT_TRUE(held.back());
  auto once = [&](Utc now) {
    auto done = vc::runtime::block_on(runtime, scripts::tick(a, now));
    EXPECT_TRUE(done) << done.error().text;
    return done ? *done : Names{};
  };
  EXPECT_EQ(once(at(6, 1, 7, 59, 50)), Names{});
  EXPECT_EQ(once(at(6, 1, 8, 0, 10)), Names{"minute"});
  ASSERT_TRUE(eventually([&] { return a->runs.permits.waiting() == 1; }));
  EXPECT_EQ(once(at(6, 1, 8, 1, 10)), Names{});
  EXPECT_EQ(*a->runs.running.lock(), std::set<std::string>{"minute"});
  held.clear();
  ASSERT_TRUE(eventually([&] { return a->runs.running.lock()->empty(); }));
  EXPECT_EQ(tick(at(6, 1, 8, 2, 10)), Names{"minute"});
  EXPECT_EQ(notes(), (std::vector<std::string>{"2026-06-01T08:00:10Z", "2026-06-01T08:02:10Z"}));
}

// A script gone from the model between the tick and its run's start.
TEST_F(SchedulesTest, ScriptGoneBeforeItsRun) {
  scripts(R"({"daily": )" + scheduled("0 8 * * *") + "}");
  auto& a = app();
  a->runs.running.lock()->insert("gone");
  auto done = vc::runtime::block_on(runtime, scripts::scheduled_run(a, "gone", at(6, 1, 8, 0, 10)));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(a->runs.running.lock()->empty());
  std::vector<std::string> errors;
  for (const auto& e : all_entries()) {
    if (e.level() == vc::logs::Level::error && e.kind() == vc::logs::Kind::script) {
      errors.emplace_back(e.message());
      EXPECT_FALSE(e.run_id());
      EXPECT_FALSE(e.user_id());
    }
  }
  EXPECT_EQ(errors, Names{"gone didn't run: no script `gone` in the app's model"});
  EXPECT_TRUE(notes().empty());
}

// A wall clock whose every reading the test hands over; a reading waits
// until there is one (or the clock is closed: the last again).
class Scripted {
 public:
  Utc operator()() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait_for(lock, seconds(30), [&] { return !next_.empty() || closed_; });
    if (!next_.empty()) {
      last_ = next_.front();
      next_.pop_front();
    }
    return last_;
  }
  void push(Utc t) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_.push_back(t);
    changed_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Waits until the clock was read `n` times (false past a bound).
  bool read(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(30), [&] { return calls_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Utc> next_;
  Utc last_{};
  int calls_ = 0;
  bool closed_ = false;
};

scripts::WallClock wall(const std::shared_ptr<Scripted>& clock) {
  return [clock] { return (*clock)(); };
}

// The abort comes while the tick reads its clock, after the window has an
// occurrence to find: with it no run starts, without it the run does.
TEST_F(SchedulesTest, AbortInTheMiddleOfATick) {
  scripts(R"({"daily": )" + scheduled("0 8 * * *") + "}");
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "aborted" : "not aborted");
    app_.reset();
    auto& a = app();
    *a->runs.checked.lock() = at(6, 1, 7, 59, 50);
    auto clock = std::make_shared<Scripted>();
    auto handle = a.start_schedules(runtime, wall(clock));
    ASSERT_TRUE(clock->read(1));
    if (abort) handle.abort();
    clock->push(at(6, 1, 8, 0, 10));
    if (abort) {
      ASSERT_TRUE(eventually([&] { return handle.finished(); }));
      EXPECT_TRUE(a->runs.running.lock()->empty());
      EXPECT_TRUE(notes().empty());
    } else {
      ASSERT_TRUE(eventually([&] { return notes().size() == 1; }));
      EXPECT_FALSE(handle.finished());
      handle.abort();  // in its sleep
      ASSERT_TRUE(eventually([&] { return handle.finished(); }));
    }
    // The window was looked at either way.
    EXPECT_EQ(*a->runs.checked.lock(), at(6, 1, 8, 0, 10));
    clock->close();
  }
  EXPECT_EQ(notes(), std::vector<std::string>{"2026-06-01T08:00:10Z"});
}

// On a runtime whose waits are shortened: the first tick's window is empty,
// the next starts where it ended, and a run under way outlives the loop.
TEST_F(SchedulesTest, LoopTicksOnAndLeavesItsRuns) {
  vc::runtime::Runtime fast{[] {
    vc::runtime::Runtime::Options o;
    o.workers = 2;
    o.clock = vc::runtime::faster_clock(100);
    return o;
  }()};
  scripts(R"({"daily": )" + scheduled("0 8 * * *") + "}");
  auto& a = app();
  std::vector<scripts::Permits::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(a->runs.permits.try_take());
  auto clock = std::make_shared<Scripted>();
  clock->push(at(6, 1, 8, 0, 0, 500));  // served just after the time
  clock->push(at(6, 2, 7, 59, 59));
  clock->push(at(6, 2, 8, 0, 19));
  auto handle = a.start_schedules(fast, wall(clock));
  ASSERT_TRUE(eventually([&] { return a->runs.permits.waiting() == 1; }));
  ASSERT_TRUE(clock->read(4));  // the tick after the run's
  handle.abort();
  clock->close();
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  EXPECT_EQ(*a->runs.running.lock(), std::set<std::string>{"daily"});
  held.clear();
  ASSERT_TRUE(eventually([&] { return a->runs.running.lock()->empty(); }));
  EXPECT_EQ(notes(), std::vector<std::string>{"2026-06-02T08:00:19Z"});
}

}  // namespace
}  // namespace api::testing

namespace api::local::testing {
namespace {

// Serving an app starts its loop, which looks at once; stopping the server
// ends it, and with it the loop's hold on the app.
TEST_F(LocalAppsTest, StoppedServerEndsTheSchedules) {
  auto app = add("Tasks");
  std::weak_ptr<AppState> state;
  {
    auto served = serve(app.id);
    state = served.app.state();
    EXPECT_TRUE(
        api::testing::eventually([&] { return served.app->runs.checked.lock()->has_value(); }));
    run(apps_->stop(app.id));
  }
  EXPECT_TRUE(api::testing::eventually([&] { return state.expired(); }));
}

}  // namespace
}  // namespace api::local::testing
