/*
 * Runs the scripts that a record write or a schedule calls for. A write first passes through
 * `before`, whose scripts can refuse it or change the record, and once committed goes to `after`,
 * whose scripts can no longer stop it. Both pick their scripts by table and event, then start
 * ordinary app runs and block until each has ended, so they must be called off the runtime's
 * workers. A run makes its own triggers one level deeper, and that depth ends chains of scripts
 * that write records.
 */
#include "api/scripts/triggers.hpp"

#include <fmt/format.h>

#include "api/app.hpp"
#include "api/scripts/schedules.hpp"
#include "velmo_core/broken.hpp"
#include "velmo_core/check/check.hpp"
#include "velmo_core/cron.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::scripts {

namespace asio = boost::asio;
namespace vc = velmo_core;
using vc::json::Value;
using vc::model::RecordEvent;

namespace {

// Blocks the calling thread (a blocking one) until the run has ended; a task
// that ends by an exception is an internal error with its text.
vc::store::Outcome<Run> wait_for(const asio::any_io_executor& ex,
                                 http::Task<vc::store::Outcome<Run>> run) {
  // The outer error is a task that threw; a run that was refused comes back as the inner outcome,
  // which is passed on as it is.
  auto& runtime = vc::runtime::Runtime::of(ex);
  // Waiting on a worker would stall the very loop the run needs.
  vc::expect(!runtime.on_worker(), "record scripts are awaited off the runtime's workers");
  auto done = vc::runtime::block_on(runtime, std::move(run));
  if (!done) return vc::err(vc::store::Error::internal(std::move(done.error().text)));
  return std::move(*done);
}

}  // namespace

// The app is held weakly, so triggers that outlive the server don't keep its state alive; `before`
// and `after` lock it for the length of their work.
ScriptTriggers::ScriptTriggers(Home home, std::optional<std::string> current,
                               std::weak_ptr<AppState> app,
                               std::shared_ptr<const vc::store::Policy> policy, std::uint32_t depth,
                               bool test)
    : home_(std::move(home)),
      current_(std::move(current)),
      app_(std::move(app)),
      policy_(std::move(policy)),
      depth_(depth),
      test_(test) {}

// An executor given outright wins over a runtime, and the shared runtime serves when neither is
// set.
asio::any_io_executor ScriptTriggers::executor() const {
  if (home_.ex) return *home_.ex;
  return (home_.runtime ? *home_.runtime : vc::runtime::shared()).executor();
}

// `old` is present even without a previous record, as null. The run itself later adds `script`,
// `runId` and `user` to this object.
Value ScriptTriggers::event(RecordEvent event, std::string_view table, const Value& record,
                            const std::optional<Value>& old) {
  Value out = Value::object();
  out["trigger"] = "record";
  out["event"] = vc::model::event_name(event);
  out["table"] = table;
  out["record"] = record;
  out["old"] = old ? *old : Value(nullptr);
  return out;
}

std::vector<std::string> ScriptTriggers::scripts(const vc::model::Model& model,
                                                 std::string_view table, RecordEvent event,
                                                 const std::optional<std::string>& current) {
  std::vector<std::string> out;
  for (const auto& [name, script] : model.scripts) {
    // A script's own writes don't start it again. Two scripts that trigger each other are not
    // caught here; the depth limit stops them.
    if (current && name == *current) continue;
    const auto* record = script.trigger.as<vc::model::Trigger::Record>();
    if (!record || record->table != table) continue;
    for (RecordEvent e : record->events) {
      if (e == event) {
        out.push_back(name);
        // A script that lists the same event twice is still named once.
        break;
      }
    }
  }
  return out;
}

// Checked ahead of the run because a Python script's run ends in a failed result, which `before`
// would turn into a refused write. True means logged and to be skipped.
bool ScriptTriggers::python(const AppState& app, const vc::model::Model& model,
                            std::string_view name) {
  const vc::model::Script* script = model.scripts.find(name);
  if (!script || !script->file) return false;
  app.log(vc::logs::Entry(
      vc::logs::Level::error, vc::logs::Kind::script,
      fmt::format("{} didn't run: {}", name, vc::check::python(name, *script->file))));
  return true;
}

// A write from outside any script has depth 0, so its scripts run at depth 0 and their own writes
// carry depth 1. Runs up to and including depth `deepest` start; beyond it each name is logged
// instead.
bool ScriptTriggers::too_deep(const AppState& app, const std::vector<std::string>& names) const {
  if (depth_ <= deepest) return false;
  for (const auto& name : names) {
    app.log(vc::logs::Entry(
        vc::logs::Level::warning, vc::logs::Kind::script,
        fmt::format("{} didn't run: scripts triggered scripts {} deep", name, deepest)));
  }
  return true;
}

vc::store::Outcome<void> ScriptTriggers::before(const vc::store::Actor& actor, RecordEvent event,
                                                std::string_view table, Value& record,
                                                const std::optional<Value>& previous) {
  auto names = scripts(actor.model, table, event, current_);
  if (names.empty()) return {};
  auto state = app_.lock();
  // The app's server is gone, and with it what runs the scripts that may
  // refuse or change this write: it must not go through unchecked.
  if (!state) {
    return vc::err(vc::store::Error(
        vc::store::Code::unavailable,
        fmt::format("the app's server has stopped: the script `{}` can't run, so nothing was "
                    "written",
                    names.front())));
  }
  if (too_deep(*state, names)) return {};
  App app(state);
  const auto ex = executor();
  for (const auto& name : names) {
    if (python(*state, actor.model, name)) continue;
    // `this->` is needed because the parameter `event` hides the method. The record is passed as
    // earlier scripts left it, so each script sees the changes of those before it.
    auto ran = wait_for(ex, app.run_with(name, this->event(event, table, record, previous),
                                         actor.caller, policy_, depth_, false));
    if (!ran) return vc::err(std::move(ran).error());
    if (!ran->result) {
      return vc::err(vc::store::Error(
          vc::store::Code::unavailable,
          fmt::format("the script `{}` failed: nothing was written (run {})", name, ran->id)));
    }
    const Value& output = *ran->result;
    if (!output.is_object()) continue;
    // The first refusal ends the loop, and later scripts don't run. A `refuse` that is not a
    // string is ignored.
    if (auto refuse = output.find("refuse"); refuse != output.end() && refuse->is_string()) {
      return vc::err(vc::store::Error::invalid(refuse->get<std::string>()));
    }
    auto values = output.find("values");
    if (values == output.end() || !values->is_object() || !record.is_object()) continue;
    // Merges by top-level key: {"a": 1, "b": 2} with values {"b": 3, "c": 4} becomes {"a": 1, "b":
    // 3, "c": 4}.
    for (const auto& [key, value] : values->items()) record[key] = value;
  }
  return {};
}

void ScriptTriggers::after(const vc::store::Actor& actor,
                           const vc::store::records::Written& change) {
  auto names = scripts(actor.model, change.table, change.event, current_);
  if (names.empty()) return;
  auto state = app_.lock();
  if (!state) return;
  if (too_deep(*state, names)) return;
  App app(state);
  const auto ex = executor();
  for (const auto& name : names) {
    if (python(*state, actor.model, name)) continue;
    // A failed run is the run's own to log; the write is committed already.
    (void)wait_for(
        ex, app.run_sending(name, event(change.event, change.table, change.record, change.previous),
                            actor.caller, policy_, depth_, true, test_));
  }
}

// An hourly cron is due for 09:59:50 to 10:00:10, but not for 10:00:00 to 10:00:20, since the
// start is excluded. A cron that doesn't parse is never due.
bool due(std::string_view cron, const std::optional<std::string>& zone,
         std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now) {
  auto schedule = vc::cron::Schedule::parse(cron);
  if (!schedule) return false;
  return occurs(*schedule, zone ? vc::cron::zone(*zone) : nullptr, since, now);
}

}  // namespace api::scripts

namespace api {

// For writes made outside a script: no name is left out, and depth 0 makes each triggered run wait
// for a permit of its own, which deeper runs don't.
std::shared_ptr<velmo_core::store::records::Triggers> App::triggers(
    boost::asio::any_io_executor ex) const {
  return std::make_shared<scripts::ScriptTriggers>(scripts::ScriptTriggers::Home{std::move(ex)},
                                                   std::nullopt, state_, state_->policy, 0, false);
}

}  // namespace api
