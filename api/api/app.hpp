#pragma once
// One served app: the state every handler, guard, run and schedule of its
// server shares (`AppState`), the cheap handle to it (`App`), what the
// embedder asks for (`Options`) and the model cache.
//
// The state is built once by `App::from_file` and never replaced; what
// changes inside it changes behind its own locks ("model lock" in the model
// cache). It lives until the last `App` copy goes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/http/files.hpp"
#include "api/http/router.hpp"
#include "api/scripts/runs.hpp"
#include "api/signin/identities.hpp"
#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/folders/grants.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::store {
class Store;
class Policy;
}  // namespace velmo_core::store
namespace velmo_core::logs {
class Logs;
class Entry;
}  // namespace velmo_core::logs
namespace velmo_core::store::records {
class Triggers;
}
namespace velmo_core::outbox {
class Sender;
}
namespace velmo_core::builtins {
struct Endpoints;
}

namespace api {

namespace agent {
class Toolbox;
struct Settings;
struct Reach;
// How the assistant of one app gets its tools and its model settings; both
// are asked afresh at every use. Either gives none while it has nothing
// (no toolbox maker installed, no console session).
struct Hook {
  std::function<std::shared_ptr<Toolbox>()> toolbox;
  std::function<std::shared_ptr<const Settings>()> settings;
  // How the answers' client connects to the model endpoint (CAs besides the
  // system's, a resolver, the longest silence); none: the system's own.
  std::shared_ptr<const Reach> reach;
};
}  // namespace agent

namespace backups {
class Backups;
}

namespace guard {
class RateLimit;
}

namespace scripts {
class ScriptTriggers;
}

// How a run asks for a folder of this computer.
class FolderAsker {
 public:
  virtual ~FolderAsker() = default;
  // The folders granted to the app now, in the order they were granted.
  virtual std::vector<velmo_core::folders::GrantedFolder> granted() = 0;
  // Lets the person choose a folder: the new grant, none when refused, or
  // a failure text.
  virtual http::Task<
      velmo_core::Result<std::optional<velmo_core::folders::GrantedFolder>, std::string>>
  ask(velmo_core::folders::FolderRequest request) = 0;
};

// The studio's hooks for one app.
struct Editing {
  // A studio request of the app's page to its answer or a failure text.
  std::function<http::Task<velmo_core::Result<velmo_core::json::Value, std::string>>(
      velmo_core::json::Value)>
      requests;
  // The studio key the app's window sends with its studio requests.
  std::shared_ptr<const std::string> key;
};

using Senders =
    std::map<velmo_core::builtins::BuiltIn, std::shared_ptr<const velmo_core::outbox::Sender>>;

struct Options {
  std::filesystem::path files;
  std::shared_ptr<const velmo_core::store::Policy> policy;
  std::shared_ptr<velmo_core::logs::Logs> logs;
  std::shared_ptr<FolderAsker> asker;
  std::optional<std::filesystem::path> ui;
  std::optional<agent::Hook> agent;
  std::optional<Editing> editing;
  std::optional<signin::Identities> identities;
  std::optional<std::filesystem::path> data;
  Senders senders;
  std::shared_ptr<const velmo_core::builtins::Endpoints> endpoints;
  std::optional<std::string> app_id;
  std::shared_ptr<backups::Backups> backups;
  std::optional<std::uint32_t> client_limit;
  std::optional<std::uint32_t> app_limit;
  // Where the record scripts of writes that no run makes (the data routes,
  // imports) run; none: the process's runtime, which serves the apps.
  velmo_core::runtime::Runtime* runtime = nullptr;
};

// The app's model, read again only when the definition changed.
class ModelCache {
 public:
  using Problems = std::vector<velmo_core::model::Problem>;
  using Value = std::variant<std::shared_ptr<const velmo_core::model::Model>,
                             std::shared_ptr<const Problems>>;

  ModelCache(std::shared_ptr<velmo_core::store::Store> store,
             std::shared_ptr<velmo_core::logs::Logs> logs);

  // The current model or its problems. Reads the definition (on the calling
  // thread: callers are on the blocking pool or accept a store read) under
  // "model lock" when its generation moved; a new valid model hands its
  // sensitive field names to the run log.
  Value current();

 private:
  struct Cached {
    std::optional<std::uint64_t> generation;
    Value value;
  };
  std::shared_ptr<velmo_core::store::Store> store_;
  velmo_core::sync::Mutex<Cached> cached_;
  std::shared_ptr<velmo_core::logs::Logs> logs_;
};

// The sensitive fields' names of every table, table after table in model
// order, repeats kept.
std::vector<std::string> sensitive_names(const velmo_core::model::Model& model);

struct UiFolder {
  std::filesystem::path folder;
  http::Files files;
};

struct AppState {
  std::optional<UiFolder> ui;
  std::filesystem::path files;
  std::shared_ptr<velmo_core::store::Store> store;
  std::shared_ptr<const velmo_core::store::Policy> policy;
  ModelCache models;
  std::shared_ptr<FolderAsker> asker;
  std::shared_ptr<velmo_core::logs::Logs> logs;
  scripts::Runs runs;
  // The rate limiters, per client and for the whole app; none: not limited.
  std::shared_ptr<guard::RateLimit> client_limit;
  std::shared_ptr<guard::RateLimit> app_limit;
  std::optional<Editing> editing;
  std::optional<agent::Hook> agent;
  std::optional<signin::Identities> identities;
  std::optional<std::filesystem::path> data;
  Senders senders;
  std::shared_ptr<const velmo_core::builtins::Endpoints> endpoints;
  std::optional<std::string> app_id_;
  std::shared_ptr<backups::Backups> backups;
  // What starts the app's record scripts when a request writes records
  // (`App::triggers` on the runtime of `Options::runtime`). It reaches the
  // state through a weak reference, so that it keeps nothing alive.
  std::shared_ptr<velmo_core::store::records::Triggers> triggers;

  // Hands the entry to the run log; dropped when the app has none.
  void log(velmo_core::logs::Entry entry) const;
  // The app's id, or "app" without one.
  std::string app_id() const;
};

class App {
 public:
  // Builds the state; never fails (an unreadable definition is the model
  // cache's problem list, not a failure here).
  static App from_file(std::shared_ptr<velmo_core::store::Store> store, Options options);

  // The current model, or failed-precondition "the app's model (app.json)
  // is not valid: {}" with every problem joined by "; ".
  velmo_core::store::Outcome<std::shared_ptr<const velmo_core::model::Model>> valid_model() const;

  // The app server's whole HTTP interface over this state.
  http::Handler router() const;

  // ---- script runs (api/scripts/)

  // Runs the script `name` of the current model: checks, admission (depth 0
  // waits for one of the app's four permits), the flow run, the run's log
  // entry, the standard-error line of a failed run and the `after*` scripts
  // of the writes it kept. Errors: an invalid model, no such script, a flow
  // run that could not be prepared, a failed task of `after*` scripts; the
  // run's own failure is the `Run`'s result.
  http::Task<velmo_core::store::Outcome<scripts::Run>> run_sending(
      std::string name, velmo_core::json::Value input, velmo_core::store::Caller caller,
      std::shared_ptr<const velmo_core::store::Policy> policy, std::uint32_t depth,
      bool own_session, bool test) const;
  // An agent's try of the script: `run_sending` at depth 0 with a run
  // session of its own, so its writes are kept only when it succeeds.
  http::Task<velmo_core::store::Outcome<scripts::Run>> try_script(
      velmo_core::store::Caller caller, velmo_core::json::Value trigger, std::string name,
      std::shared_ptr<const velmo_core::store::Policy> policy, bool test) const;
  // `run_sending`, never a test run.
  http::Task<velmo_core::store::Outcome<scripts::Run>> run_with(
      std::string name, velmo_core::json::Value input, velmo_core::store::Caller caller,
      std::shared_ptr<const velmo_core::store::Policy> policy, std::uint32_t depth,
      bool own_session) const;
  // `run_with` as the app itself: its own policy, depth 0, own session.
  http::Task<velmo_core::store::Outcome<scripts::Run>> run_script(
      std::string name, velmo_core::json::Value input, velmo_core::store::Caller caller) const;
  // One run's flow: prepared, run (again after each folder question, at most
  // five), raced against the stop signal, committed or rolled back, its
  // messages delivered, shown or dropped. The caller admitted the run.
  http::Task<velmo_core::store::Outcome<scripts::Flowed>> run_flow(scripts::FlowRun run) const;

  // The record triggers of writes that no run makes: depth 0, the app's own
  // policy, no current script, not a test. Its runs are awaited on `ex`
  // from the store's blocking thread.
  std::shared_ptr<velmo_core::store::records::Triggers> triggers(
      boost::asio::any_io_executor ex) const;

  // ---- schedules (api/scripts/schedules.cpp)

  // Spawns the app's schedules loop on `runtime`, its ticks timed by `clock`
  // (empty: the system clock). The loop holds a copy of the app until it
  // ends; aborting the handle ends it at its next wait, and a tick under way
  // then starts no run. Scheduled runs already started go on.
  velmo_core::runtime::Handle start_schedules(
      velmo_core::runtime::Runtime& runtime,
      std::function<std::chrono::system_clock::time_point()> clock = {}) const;
  // Starts, without waiting for them, one scheduled run of each `schedule`
  // script with an occurrence after `from` and at or before `to` whose
  // previous scheduled run has ended. Nothing when the model is not valid.
  // Gives the names started, in model order.
  http::Task<std::vector<std::string>> run_schedules_between(
      std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) const;

  // The handle of a state made by `from_file` (handlers hold the state).
  static App of(std::shared_ptr<AppState> state) { return App(std::move(state)); }

  const std::shared_ptr<AppState>& state() const { return state_; }
  AppState* operator->() const { return state_.get(); }

 private:
  // Record triggers reach the state weakly and make a handle while they run.
  friend class scripts::ScriptTriggers;
  explicit App(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  std::shared_ptr<AppState> state_;
};

}  // namespace api
