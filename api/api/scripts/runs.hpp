#pragma once
// The run bookkeeping of one app server and what a run gives back.
//
// `Runs` lives in the app's shared state: the stop signal every flow run
// races against, the four permits of runs started from outside the app's
// runs, the schedules' table of running scripts, last look and kept
// reading of the crons, and the webhooks' call windows. `Run` is what a run
// that was found and admitted gives its caller; `FlowRun` and `Flowed` are
// what a run hands to the flow run and gets back from it.
//
// Threads: the permits and the stop signal are taken and waited on from any
// runtime worker; their own mutexes are held only for a queue operation,
// never while a waiter waits. The named locks are held only for one table
// operation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/scripts/schedules.hpp"
#include "velmo_core/flows/step.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/outbox/outbox.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/records/triggers.hpp"
#include "velmo_core/sync.hpp"

namespace api::scripts {

// The sending side of a watched boolean. Receivers wait until it is true or
// until the signal goes (its destructor closes it). The app server never
// sets it: it exists so that stopping an app's runs has one place to act.
class Stop {
 public:
  Stop();
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // A receiver of its own. The wait ends when the value is true or the
  // signal is gone, whichever is seen first; a cancelled wait ends at once.
  class Watch {
   public:
    velmo_core::runtime::Task<void> wait() const;
    bool stopped() const;

   private:
    friend class Stop;
    struct State;
    std::shared_ptr<State> state_;
  };

  Watch subscribe() const;
  // Sets the value and wakes the receivers when it became true.
  void send(bool value) const;

 private:
  std::shared_ptr<Watch::State> state_;
};

// A counting semaphore whose waiters are served in the order they began to
// wait. A taken permit is a token: dropping it gives the permit back (to the
// first waiter, when one waits), on every path.
class Permits {
  struct State;

 public:
  explicit Permits(std::size_t count);
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    // Whether it holds a permit (a cancelled wait gives one that doesn't).
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void give_back();
    std::shared_ptr<State> state_;
  };

  // Waits for a permit in turn. A cancelled wait leaves the queue and gives
  // an empty permit.
  velmo_core::runtime::Task<Permit> take() const;
  // A permit when one is free now, else an empty one; never queues.
  Permit try_take() const;

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// How often one hook was called in its current minute.
struct Window {
  std::chrono::steady_clock::time_point start;
  std::uint32_t calls = 0;
};

// Runs of one app started from outside its runs that may be under way at once.
inline constexpr std::size_t run_permits = 4;

struct Runs {
  Stop stop;
  Permits permits{run_permits};
  // The names of the `schedule` scripts whose scheduled run is under way.
  velmo_core::sync::Mutex<std::set<std::string>> running{"schedules lock"};
  // The per-hook call windows of the webhook route.
  velmo_core::sync::Mutex<std::map<std::string, Window>> hooks{"hooks lock"};
  // The time up to which the schedules loop has looked for due schedules.
  velmo_core::sync::Mutex<std::optional<std::chrono::system_clock::time_point>> checked{
      "schedules lock"};
  // The schedules' reading of the crons of the model they last looked at.
  velmo_core::sync::Mutex<KeptTimetable> timetable{"schedules lock"};
};

// What a run that was found and admitted gives back.
struct Run {
  std::string id;
  // In the order the run queued them; empty when it queued none or never ran.
  std::vector<velmo_core::outbox::Delivery> deliveries;
  // The flow's value, or why the run failed.
  velmo_core::Result<velmo_core::json::Value, std::string> result{velmo_core::json::Value()};
};

// The `user` object every run sees: {"id", "email", "name", "roles"} for a
// caller with a user, the same with nulls for a script's own role without a
// user, none otherwise.
std::optional<velmo_core::json::Value> user_json(const velmo_core::store::Caller& caller);

// The text a run stopped by the stop signal ends with.
inline constexpr std::string_view interrupted =
    "interrupted by a restart: nothing it wrote was kept, and it sent nothing";

// The longest a flow runs, and the limit that applies when a script sets
// none or more.
inline constexpr std::chrono::seconds longest_run{30};

// A script's `timeout` as the run's limit: below 30 s as set, else 30 s.
std::chrono::seconds run_timeout(const velmo_core::model::Script& script);

// One run's flow, as the run hands it over.
struct FlowRun {
  std::chrono::nanoseconds timeout = longest_run;
  std::string name;
  std::shared_ptr<const velmo_core::flows::Steps> steps;
  velmo_core::json::Value input;
  std::shared_ptr<const velmo_core::model::Model> model;
  std::shared_ptr<const velmo_core::model::Script> script;
  velmo_core::store::Caller caller;
  std::shared_ptr<const velmo_core::store::Policy> policy;
  std::shared_ptr<velmo_core::store::records::Triggers> triggers;
  std::string run_id;
  bool own_session = true;
  bool test = false;
};

// What a flow run gives back once it was prepared.
struct Flowed {
  // What its session committed, in write order; empty when nothing was kept.
  std::vector<velmo_core::store::records::Written> written;
  std::vector<velmo_core::outbox::Delivery> deliveries;
  std::vector<velmo_core::json::Value> trace;
  velmo_core::Result<velmo_core::json::Value, std::string> result{velmo_core::json::Value()};
};

// What becomes of an attempt's messages once its writes are settled: all
// dropped when the run failed (its writes were not kept), shown and not sent
// on a test run, else delivered one after another. Delivery goes to its end
// even when the awaiter stops waiting.
velmo_core::runtime::Task<std::vector<velmo_core::outbox::Delivery>> settle(
    const velmo_core::outbox::Post& post, std::vector<velmo_core::outbox::Outgoing> messages,
    bool failed, bool test);

// The failed run's line for standard error: "{app}: {script} failed ({run})"
// with an app id, else "{script} ({run}): {failure}". Carriage returns and
// line feeds inside the parts are written as `\r` and `\n`, so the line
// stays one line; it ends with a line feed.
std::string failure_line(const std::optional<std::string>& app_id, std::string_view script,
                         std::string_view run_id, std::string_view failure);
// Writes the line to standard error in one write, so that lines of runs
// failing at once never interleave.
void write_failure_line(std::string_view line);

}  // namespace api::scripts
