#include "api/scripts/schedules.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "api/app.hpp"
#include "api/scripts/runs.hpp"
#include "api/scripts/triggers.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/time.hpp"

namespace api::scripts {

namespace vc = velmo_core;
namespace asio = boost::asio;

namespace {

// Frees a script's name in the running set when its scheduled run ends.
// Held by the run's task frame as an argument, so that a task destroyed
// before it ever ran (the runtime stopping) frees the name too.
class Freed {
 public:
  Freed(std::shared_ptr<AppState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  Freed(Freed&& other) noexcept : state_(std::move(other.state_)), name_(std::move(other.name_)) {}
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  Freed& operator=(Freed&&) = delete;
  ~Freed() {
    if (!state_) return;
    try {
      state_->runs.running.lock()->erase(name_);
    } catch (...) {
      // The lock is poisoned: the loop that would read the name has ended
      // with it, and a destructor has no one to tell.
    }
  }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<AppState> state_;
  std::string name_;
};

vc::runtime::Task<void> run_once(App app, Freed freed, Utc at) {
  auto run = app.run_script(freed.name(), scheduled_input(at), vc::store::Caller{});
  auto outcome = co_await std::move(run);
  // A run that started logged its own start and outcome.
  if (!outcome) {
    app->log(vc::logs::Entry(vc::logs::Level::error, vc::logs::Kind::script,
                             freed.name() + " didn't run: " + outcome.error().message));
  }
}

// Whether the task was asked to stop (the loop's handle aborted).
vc::runtime::Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The scripts of the app's current model due in the window; none when the
// model is not valid (the window stays looked at).
std::vector<std::string> due_now(const App& app, Utc from, Utc to) {
  auto current = app->models.current();
  const auto* model = std::get_if<std::shared_ptr<const vc::model::Model>>(&current);
  if (!model) return {};
  return due_scripts(app->runs, *model, from, to);
}

// Starts a scheduled run of each of `due` whose previous one has ended, and
// gives the names started.
vc::runtime::Task<std::vector<std::string>> start_due(App app, std::vector<std::string> due,
                                                      Utc at) {
  std::vector<std::string> started;
  // One turn of the task's strand: an abort asked for while the tick looked
  // is delivered before it, and no run starts after it.
  auto ex = co_await asio::this_coro::executor;
  auto turn = asio::post(ex, asio::use_awaitable);
  co_await std::move(turn);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return started;
  auto& runtime = vc::runtime::Runtime::of(ex);
  for (auto& name : due) {
    // Still under way: this occurrence is dropped, not queued.
    if (!app->runs.running.lock()->insert(name).second) continue;
    vc::runtime::spawn(runtime, scheduled_run(app, name, at), "the scheduled run of " + name);
    started.push_back(std::move(name));
  }
  co_return started;
}

}  // namespace

TickWindow look(Runs& runs, Utc now) {
  auto checked = runs.checked.lock();
  const Utc from = checked->value_or(now);
  *checked = now;
  return {from, now};
}

Timetable::Timetable(const vc::model::Model& model) {
  for (const auto& [name, script] : model.scripts) {
    const auto* schedule = script.trigger.as<vc::model::Trigger::Schedule>();
    if (!schedule) continue;
    auto parsed = vc::cron::Schedule::parse(schedule->cron);
    if (!parsed) continue;
    const date::time_zone* zone =
        schedule->timezone ? vc::cron::zone(*schedule->timezone) : nullptr;
    times_.emplace_back(*parsed, zone);
    names_.push_back(name);
  }
}

bool occurs(const vc::cron::Schedule& schedule, const date::time_zone* zone, Utc from, Utc to) {
  const std::int64_t after =
      std::chrono::floor<std::chrono::seconds>(from.time_since_epoch()).count();
  auto next = zone ? schedule.next(after, *zone) : schedule.next(after);
  return next && Utc(std::chrono::seconds(*next)) <= to;
}

std::vector<std::string> Timetable::due(Utc from, Utc to) {
  std::vector<std::string> out;
  // Nothing after `from` can be at or before `to`.
  if (from >= to) return out;
  // As `occurs` reads the window, through each script's kept next time.
  const std::int64_t after =
      std::chrono::floor<std::chrono::seconds>(from.time_since_epoch()).count();
  for (std::size_t i = 0; i < times_.size(); ++i) {
    auto next = times_[i].next(after);
    if (next && Utc(std::chrono::seconds(*next)) <= to) out.push_back(names_[i]);
  }
  return out;
}

std::vector<std::string> due_scripts(const vc::model::Model& model, Utc from, Utc to) {
  // Nothing after `from` can be at or before `to`: skip reading the crons.
  if (from >= to) return {};
  return Timetable(model).due(from, to);
}

std::vector<std::string> due_scripts(Runs& runs,
                                     const std::shared_ptr<const vc::model::Model>& model, Utc from,
                                     Utc to) {
  if (from >= to) return {};
  auto kept = runs.timetable.lock();
  // Owners compared as well as addresses: a model freed since keeps its
  // owner's identity while the weak reference lives, so a new model at the
  // same address is never taken for it.
  const bool same = kept->model == model.get() && !kept->owner.owner_before(model) &&
                    !model.owner_before(kept->owner);
  if (!same) {
    kept->table = Timetable(*model);
    kept->model = model.get();
    kept->owner = model;
  }
  return kept->table.due(from, to);
}

vc::json::Value scheduled_input(Utc at) {
  vc::json::Value input = vc::json::Value::object();
  input["trigger"] = "schedule";
  input["at"] =
      vc::time::format_utc(std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count());
  return input;
}

vc::runtime::Task<void> scheduled_run(App app, std::string name, Utc at) {
  Freed freed(app.state(), std::move(name));
  return run_once(std::move(app), std::move(freed), at);
}

vc::runtime::Task<std::vector<std::string>> tick(App app, Utc now) {
  const TickWindow window = look(app->runs, now);
  auto due = due_now(app, window.from, window.to);
  // The common tick finds nothing due and needs no task of its own.
  if (due.empty()) co_return due;
  auto started = start_due(std::move(app), std::move(due), window.to);
  co_return co_await std::move(started);
}

vc::runtime::Task<void> schedules_loop(App app, WallClock clock) {
  // An abort is read where it matters instead of thrown at the next wait,
  // which would print the loop's end as a failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto& runtime = vc::runtime::Runtime::of(ex);
  for (;;) {
    const Utc now = clock ? clock() : std::chrono::system_clock::now();
    auto ticked = tick(app, now);
    (void)co_await std::move(ticked);
    auto asked = cancelled();
    if (co_await std::move(asked)) co_return;
    asio::steady_timer timer(ex, runtime.clock().span(schedules_period));
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await std::move(wait);
    if (error) co_return;
  }
}

}  // namespace api::scripts

namespace api {

namespace vc = velmo_core;
namespace asio = boost::asio;

vc::runtime::Handle App::start_schedules(vc::runtime::Runtime& runtime,
                                         scripts::WallClock clock) const {
  return vc::runtime::spawn(runtime, scripts::schedules_loop(*this, std::move(clock)),
                            "the schedules of " + state_->app_id());
}

http::Task<std::vector<std::string>> App::run_schedules_between(scripts::Utc from,
                                                                scripts::Utc to) const {
  auto due = scripts::due_now(*this, from, to);
  if (due.empty()) co_return due;
  auto started = scripts::start_due(*this, std::move(due), to);
  co_return co_await std::move(started);
}

}  // namespace api
