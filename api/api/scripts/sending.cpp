// The run entry points: `App::run_sending` and the two built on it. One call
// checks the model and the script, settles the run's policy and caller,
// waits for a permit at depth 0, runs the flow, writes the run's one log
// entry (and the failed run's standard-error line) and runs the `after*`
// scripts of the writes the run kept, before it gives the run back.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "api/app.hpp"
#include "api/scripts/triggers.hpp"
#include "velmo_core/check/check.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api {

namespace vc = velmo_core;
namespace rt = velmo_core::runtime;
using vc::json::Value;

namespace {

// Sets `key` where the input has it (keeping its place), else at its end.
void put(Value& input, const char* key, Value value) {
  input[key] = std::move(value);
}

Value member_or_null(const Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Value(nullptr) : *it;
}

}  // namespace

http::Task<vc::store::Outcome<scripts::Run>> App::run_sending(
    std::string name, Value input, vc::store::Caller caller,
    std::shared_ptr<const vc::store::Policy> policy, std::uint32_t depth, bool own_session,
    bool test) const {
  const App app = *this;
  AppState& state = *app.state_;

  // The model, the script and who runs it, known before anything waits: a
  // call that fails them never queues.
  auto valid = app.valid_model();
  if (!valid) co_return vc::err(std::move(valid).error());
  std::shared_ptr<const vc::model::Model> model = std::move(valid).value();
  const vc::model::Script* found = model->scripts.find(name);
  if (!found) {
    co_return vc::err(
        vc::store::Error::not_found(fmt::format("no script `{}` in the app's model", name)));
  }
  auto script = std::make_shared<const vc::model::Script>(*found);
  std::optional<vc::flows::Steps> steps = script->flow();
  const auto& services = script->services;
  if (std::find(services.begin(), services.end(), vc::builtins::BuiltIn::llm) != services.end()) {
    // A language model sees what the run reads: sensitive fields stay masked
    // whoever runs it.
    policy = std::make_shared<vc::permissions::Masked>(std::move(policy));
  }
  if (script->run_as) {
    caller = vc::store::Caller{{*script->run_as}, std::move(caller.user), true, false};
  }

  // Admission. The permit goes back when this call ends, however it ends.
  scripts::Permits::Permit permit;
  if (depth == 0) {
    auto take = state.runs.permits.take();
    permit = co_await std::move(take);
    if (!permit) co_return vc::err(vc::store::Error::internal("the task was cancelled"));
  }

  // The run's id and input (`script`, `runId`, `user`), its details and triggers.
  std::string id = vc::id::new_id();
  if (!input.is_object()) input = Value::object();
  // An object's members live in one vector, and growing it copies each one
  // whole (its keys are const, so the vector can't move them): the members
  // go to a vector with room for the three keys, their values moved, or a
  // webhook's megabyte body would be copied here.
  if (auto& members = input.get_ref<Value::object_t&>(); members.capacity() < members.size() + 3) {
    Value::object_t grown;
    grown.reserve(members.size() + 3);
    for (auto& [key, value] : members) grown.emplace_back(key, std::move(value));
    members = std::move(grown);
  }
  put(input, "script", name);
  put(input, "runId", id);
  auto user = scripts::user_json(caller);
  put(input, "user", user ? std::move(*user) : Value(nullptr));
  Value details = Value::object();
  details["trigger"] = member_or_null(input, "trigger");
  details["event"] = member_or_null(input, "event");
  const auto ex = co_await boost::asio::this_coro::executor;
  auto triggers = std::make_shared<scripts::ScriptTriggers>(scripts::ScriptTriggers::Home{ex}, name,
                                                            app.state_, policy, depth + 1, test);
  const auto started = std::chrono::steady_clock::now();

  // The flow, or the refusal of a Python script.
  scripts::Flowed flowed;
  if (!steps) {
    flowed.result = vc::err(vc::check::python(name, script->file.value_or("")));
  } else {
    scripts::FlowRun run{scripts::run_timeout(*script),
                         name,
                         std::make_shared<const vc::flows::Steps>(std::move(*steps)),
                         std::move(input),
                         model,
                         script,
                         caller,
                         policy,
                         triggers,
                         id,
                         own_session,
                         test};
    auto flow = app.run_flow(std::move(run));
    auto got = co_await std::move(flow);
    if (!got) co_return vc::err(std::move(got).error());
    flowed = std::move(got).value();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  // The run's one entry.
  const bool failed = !flowed.result.ok();
  details["durationMs"] = took.count();
  details["error"] = failed ? Value(flowed.result.error()) : Value(nullptr);
  details["trace"] = Value::array();
  for (auto& t : flowed.trace) details["trace"].push_back(std::move(t));
  vc::logs::Level level = vc::logs::Level::info;
  std::string message = fmt::format("{} ran", name);
  if (failed && flowed.result.error() == scripts::interrupted) {
    level = vc::logs::Level::warning;
    message = fmt::format("{} was interrupted by a restart", name);
  } else if (failed) {
    level = vc::logs::Level::error;
    message = fmt::format("{} failed", name);
  }
  std::optional<std::string_view> user_id;
  if (caller.user) user_id = caller.user->id;
  if (state.logs) {
    state.log(vc::logs::Entry(level, vc::logs::Kind::script, message)
                  .run(id)
                  .user(user_id)
                  .details(details));
  }

  // The failure line: one line, whatever the failure text holds.
  if (failed) {
    scripts::write_failure_line(
        scripts::failure_line(state.app_id_, name, id, flowed.result.error()));
  }

  // The `after*` scripts of the kept writes, after the run's own entry; a
  // hop to the pool only when one of them has any.
  const bool any_after =
      std::any_of(flowed.written.begin(), flowed.written.end(), [&](const auto& change) {
        return !scripts::ScriptTriggers::scripts(*model, change.table, change.event, name).empty();
      });
  if (any_after) {
    // The job owns all it reads: a caller that stops waiting frees this
    // frame, while the job goes on with the remaining scripts.
    auto after = [model, policy, caller, triggers, written = std::move(flowed.written)] {
      vc::store::Actor actor{*model, *policy, caller, triggers, vc::store::Via::script};
      for (const auto& change : written) triggers->after(actor, change);
    };
    auto job = rt::blocking(std::move(after));
    auto done = co_await std::move(job);
    if (!done) co_return vc::err(vc::store::Error::internal(std::move(done.error().text)));
  }

  // The run's id, its deliveries and its result.
  co_return scripts::Run{std::move(id), std::move(flowed.deliveries), std::move(flowed.result)};
}

http::Task<vc::store::Outcome<scripts::Run>> App::run_with(
    std::string name, Value input, vc::store::Caller caller,
    std::shared_ptr<const vc::store::Policy> policy, std::uint32_t depth, bool own_session) const {
  const App app = *this;
  auto run = app.run_sending(std::move(name), std::move(input), std::move(caller),
                             std::move(policy), depth, own_session, false);
  co_return co_await std::move(run);
}

http::Task<vc::store::Outcome<scripts::Run>> App::try_script(
    vc::store::Caller caller, Value trigger, std::string name,
    std::shared_ptr<const vc::store::Policy> policy, bool test) const {
  const App app = *this;
  auto run = app.run_sending(std::move(name), std::move(trigger), std::move(caller),
                             std::move(policy), 0, true, test);
  co_return co_await std::move(run);
}

http::Task<vc::store::Outcome<scripts::Run>> App::run_script(std::string name, Value input,
                                                             vc::store::Caller caller) const {
  const App app = *this;
  auto run = app.run_with(std::move(name), std::move(input), std::move(caller), app.state_->policy,
                          0, true);
  co_return co_await std::move(run);
}

}  // namespace api
