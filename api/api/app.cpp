/*
 * Builds the shared state of one served app and says what model the app has now. `App::from_file`
 * moves the embedder's options into one `AppState`, attaches the record triggers, which need the
 * finished state to point at, and loads the model a first time. Later callers reach the model
 * through the state's `ModelCache`, which loads again when the store's definition generation
 * differs from the one it remembers. `App::valid_model` turns a definition that did not load into
 * a single store error.
 */
#include "api/app.hpp"

#include <chrono>

#include "api/guard/limited.hpp"
#include "api/scripts/triggers.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace api {

namespace vc = velmo_core;

std::vector<std::string> sensitive_names(const vc::model::Model& model) {
  std::vector<std::string> out;
  for (const auto& [table, _] : model.data.tables) {
    for (auto& name : vc::permissions::sensitive(model, table)) out.push_back(std::move(name));
  }
  return out;
}

ModelCache::ModelCache(std::shared_ptr<vc::store::Store> store,
                       std::shared_ptr<vc::logs::Logs> logs)
    : store_(std::move(store)),
      cached_("model lock", Cached{std::nullopt, std::make_shared<const Problems>()}),
      logs_(std::move(logs)) {}

ModelCache::Value ModelCache::current() {
  // Read before the lock: a change that lands while we load is seen next time.
  auto generation = store_->definition_generation();
  // Held through the whole load, so callers that arrive meanwhile wait and then find the fresh
  // value instead of loading it again.
  auto cached = cached_.lock();
  // The cache starts with no generation, so the first call loads. A failed load is remembered
  // under its generation too and is not tried again until the definition changes.
  if (cached->generation != generation) {
    auto loaded = vc::appfile::model(*store_);
    if (loaded) {
      auto model = std::make_shared<const vc::model::Model>(std::move(*loaded));
      // Before the model is published: whoever receives it finds the log already told its
      // sensitive names. A failed load leaves the log's earlier names in place.
      if (logs_) logs_->set_sensitive(sensitive_names(*model));
      cached->value = std::move(model);
    } else {
      cached->value = std::make_shared<const Problems>(std::move(loaded).error());
    }
    cached->generation = generation;
  }
  return cached->value;
}

void AppState::log(vc::logs::Entry entry) const {
  if (logs) logs->log(std::move(entry));
}

std::string AppState::app_id() const {
  return app_id_.value_or("app");
}

App App::from_file(std::shared_ptr<vc::store::Store> store, Options options) {
  std::optional<UiFolder> ui;
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as no UI folder instead of
  // throwing.
  if (options.ui && std::filesystem::is_directory(*options.ui, ec)) {
    ui.emplace(UiFolder{*options.ui, http::Files(*options.ui)});
  }
  const auto made = std::chrono::steady_clock::now();
  velmo_core::runtime::Runtime* runtime = options.runtime;
  auto limiter = [made](std::optional<std::uint32_t> limit) -> std::shared_ptr<guard::RateLimit> {
    if (!limit) return nullptr;
    return std::make_shared<guard::RateLimit>(*limit, made);
  };
  // The values are positional and must follow the field order of `AppState`; `triggers`, the last
  // field, stays null until it is set below. `options.policy` is moved from here, so later steps
  // use `state->policy`.
  auto state = std::shared_ptr<AppState>(new AppState{
      std::move(ui),
      std::move(options.files),
      store,
      std::move(options.policy),
      ModelCache(store, options.logs),
      std::move(options.asker),
      options.logs,
      scripts::Runs{},
      limiter(options.client_limit),
      limiter(options.app_limit),
      std::move(options.editing),
      std::move(options.agent),
      std::move(options.identities),
      std::move(options.data),
      std::move(options.senders),
      std::move(options.endpoints),
      std::move(options.app_id),
      std::move(options.backups),
  });
  // Weakly: the state holds its triggers, which must not hold it in turn.
  state->triggers = std::make_shared<scripts::ScriptTriggers>(
      scripts::ScriptTriggers::Home{std::nullopt, runtime}, std::nullopt,
      std::weak_ptr<AppState>(state), state->policy, 0, false);
  // Fills the cache and hands the log its sensitive names before the first
  // request; a definition that does not load is no failure here.
  (void)state->models.current();
  return App(std::move(state));
}

vc::store::Outcome<std::shared_ptr<const vc::model::Model>> App::valid_model() const {
  auto value = state_->models.current();
  if (auto* model = std::get_if<std::shared_ptr<const vc::model::Model>>(&value)) return *model;
  const auto& problems = *std::get<std::shared_ptr<const ModelCache::Problems>>(value);
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text += "; ";
    text += p.text();
  }
  return vc::err(vc::store::Error(vc::store::Code::failed_precondition,
                                  "the app's model (app.json) is not valid: " + text));
}

}  // namespace api
