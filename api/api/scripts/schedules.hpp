#pragma once
// The schedules of one served app: a loop that wakes every 20 seconds, looks
// at the window since its previous wake-up and starts one run of each
// `schedule` script with an occurrence in it, through the app's ordinary run
// path.
//
// Windows: each begins exactly where the previous one ended, so every instant
// between two ticks belongs to one window; the first has no previous one and
// is empty. A window holds at most one run per script, however many
// occurrences fall in it, and a script whose scheduled run is still under
// way is skipped (the occurrence is dropped, not queued).
//
// Clocks: tick times come from a wall clock the caller may replace; the
// sleep between ticks is the runtime's, which a test's runtime shortens.
//
// Reading: a tick reads no cron text. The expressions and zones of a model
// are read once, the first time a tick sees that model, and kept until the
// model is replaced (a changed definition is a new model object), each with
// the next time it comes: a tick before every kept time searches nothing.
//
// Threads: the loop and each scheduled run are tasks of their own on the
// runtime. "schedules lock" is held only to read and write the last look, to
// add or remove one name, or to find the due scripts of the kept reading,
// never across a wait. A tick waits on nothing but one turn of its own
// strand before it starts runs, so that an abort asked for while it looked
// is honoured before any run starts.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmo_core/cron.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api {
class App;
}

namespace api::scripts {

struct Runs;

using Utc = std::chrono::system_clock::time_point;
// The wall clock of the ticks; empty: the system clock.
using WallClock = std::function<Utc()>;

// The time between the end of one tick and the start of the next.
inline constexpr std::chrono::seconds schedules_period{20};

// One tick's window: what lies after `from` and at or before `to`.
struct TickWindow {
  Utc from;
  Utc to;
  bool operator==(const TickWindow&) const = default;
};

// Records `now` as the schedules' last look and gives the window since the
// previous one (an empty window at `now` when there was none). A clock set
// back gives a window whose `from` lies after its `to`: nothing is due in it.
TickWindow look(Runs& runs, Utc now);

// Whether `schedule`, in the local time of `zone` (UTC when null), names a
// time strictly after `from` (cut to whole seconds) that is not later than
// `to`: the one rule of when a schedule is due.
bool occurs(const velmo_core::cron::Schedule& schedule, const date::time_zone* zone, Utc from,
            Utc to);

// The `schedule` scripts of one model with their expressions read and their
// zones found. A cron text that doesn't read is never due (it is left out);
// a zone the cron module doesn't know counts as UTC.
class Timetable {
 public:
  Timetable() = default;
  explicit Timetable(const velmo_core::model::Model& model);

  // The scripts with an occurrence after `from` and at or before `to`, in
  // the model's order: those whose first time strictly after `from` (cut to
  // whole seconds) is not later than `to`. Each script's next time is kept
  // for the following windows, so that a window before it costs no search.
  std::vector<std::string> due(Utc from, Utc to);

 private:
  // Apart from the names, so that a window's pass reads only small entries
  // side by side.
  std::vector<velmo_core::cron::Kept> times_;
  std::vector<std::string> names_;
};

// The timetable of the model a tick last saw, kept in the app's `Runs`.
struct KeptTimetable {
  // Which model it was read from. The weak reference keeps the identity
  // unique: no other model can take the place of one it still observes.
  const velmo_core::model::Model* model = nullptr;
  std::weak_ptr<const velmo_core::model::Model> owner;
  Timetable table;
};

// The `schedule` scripts of `model` with an occurrence in the window, in the
// model's order.
std::vector<std::string> due_scripts(const velmo_core::model::Model& model, Utc from, Utc to);

// The same through the reading kept in `runs`, read anew when `model` is not
// the model it was read from.
std::vector<std::string> due_scripts(Runs& runs,
                                     const std::shared_ptr<const velmo_core::model::Model>& model,
                                     Utc from, Utc to);

// {"trigger": "schedule", "at": `at` cut to whole seconds, in UTC with a Z}.
velmo_core::json::Value scheduled_input(Utc at);

// Runs the script once as a caller with no user and no roles (who it acts as
// is its `runAs`), logs "{name} didn't run: {why}" at level error when it
// could not be started, and frees the name in the running set however it
// ends, cancellation included. The caller put the name there.
velmo_core::runtime::Task<void> scheduled_run(App app, std::string name, Utc at);

// One tick at `now`: the window since the last look, then the runs due in it.
// Gives the names of the runs it started.
velmo_core::runtime::Task<std::vector<std::string>> tick(App app, Utc now);

// Ticks until aborted: at once, then `schedules_period` after the end of
// each tick. Ends without a tick once cancelled.
velmo_core::runtime::Task<void> schedules_loop(App app, WallClock clock);

}  // namespace api::scripts
