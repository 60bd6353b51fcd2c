// `describe_schema`, `list_migrations` and `add_migration`. Every read and
// write of the store runs on the blocking pool, each job owning its handles.

#include "api/tools/schema.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/local/scratch.hpp"
#include "api/mcp/arguments.hpp"
#include "api/tools/model.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/migrations/migration.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/migrations/runner.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/store.hpp"

namespace api::tools {

namespace vc = velmo_core;
using vc::json::Value;
using Task = vc::runtime::Task<mcp::Body>;
using StorePtr = std::shared_ptr<vc::store::Store>;

namespace {

// How much a trial copy may grow.
constexpr std::uint64_t trial_growth = std::uint64_t{1} << 30;

// The test hook between a passing trial and the write, and the trial's
// time.
struct AfterTrialHook {
  std::mutex mutex;
  std::function<void(vc::store::Store&)> hook;
  std::chrono::milliseconds deadline = default_trial_deadline;
};
AfterTrialHook& after_trial_hook() {
  static AfterTrialHook slot;
  return slot;
}

bool migration_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "0004_add_status.sql": at least four digits, more once they are needed.
std::string migration_file_name(std::size_t number, std::string_view name) {
  std::string digits = std::to_string(number);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits + "_" + std::string(name) + ".sql";
}

// The fields a migration of the agent's may not read. A model that isn't
// valid still has its marks: they guard the same fields until it is fixed.
// A column whose values came from a marked field stays guarded after the
// field left the model.
vc::store::migrations::Fields guarded_fields(vc::store::Store& store) {
  vc::store::migrations::Fields out;
  if (auto model = valid_model(store)) {
    for (const auto& [table, definition] : model->data.tables) {
      (void)definition;
      for (auto& field : vc::permissions::sensitive(*model, table)) {
        out.emplace_back(table, std::move(field));
      }
    }
  } else if (auto document = model_json(store)) {
    for (auto& pair : marked_sensitive_fields(*document)) out.push_back(std::move(pair));
  }
  if (auto remembered = remembered_sensitive(store)) {
    for (auto& pair : *remembered) {
      if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(std::move(pair));
    }
  }
  return out;
}

// What the trial job hands on: the files to apply and the new one's name,
// or the trial's failure, which the agent reads as data.
struct Tried {
  std::vector<vc::migrations::Migration> list;
  std::string file;
  std::optional<std::string> failure;
};

// Applies the list to a consistent copy of the app file in a folder of its
// own under the data folder; the copy's store closes before the folder goes,
// on every path.
std::optional<std::string> trial_of(const std::filesystem::path& data, vc::store::Store& store,
                                    const std::vector<vc::migrations::Migration>& list,
                                    const vc::store::migrations::Fields& guarded) {
  auto folder = local::Scratch::make(data);
  if (!folder) return std::move(folder).error();
  const auto copy = folder->path() / "trial.velmodb";
  if (auto copied = store.snapshot(copy); !copied) return std::move(copied).error().message;
  auto opened = vc::store::Store::open_file(copy);
  if (!opened) return std::move(opened).error().message;
  // A statement that never ends (a recursive query without a stop) or that
  // fills the disk is stopped on the copy, where it fails the trial: the
  // app's model turn is held meanwhile.
  std::chrono::milliseconds allowed;
  {
    auto& slot = after_trial_hook();
    std::lock_guard lock(slot.mutex);
    allowed = slot.deadline;
  }
  const auto deadline = std::chrono::steady_clock::now() + allowed;
  std::error_code size_error;
  const std::uint64_t size = std::filesystem::file_size(copy, size_error);
  auto bounded =
      (*opened)->sqlite().write([&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
        if (auto capped = vc::store::sqlite::cap(c, size + trial_growth); !capped) return capped;
        // Once: the rollback and the schema's refresh after it still run,
        // so the failure names the statement's file and line.
        c.progress(1000, [deadline, fired = false]() mutable {
          if (fired || std::chrono::steady_clock::now() < deadline) return false;
          fired = true;
          return true;
        });
        return {};
      });
  if (!bounded) return std::move(bounded).error().message;
  auto applied = (*opened)->migrate_keeping(list, guarded);
  if (!applied) return applied.error().text();
  return std::nullopt;
}

vc::Result<Tried, std::string> try_migration(const std::filesystem::path& data,
                                             vc::store::Store& store, const std::string& name,
                                             const std::string& sql) {
  auto files = vc::appfile::migrations(store);
  if (!files) return vc::err(std::move(files).error());
  Tried out;
  out.file = migration_file_name(files->size() + 1, name);
  auto made = vc::migrations::Migration::create(out.file, sql);
  if (!made) return vc::err(made.error().text());
  out.list = std::move(*files);
  out.list.push_back(std::move(*made));
  out.failure = trial_of(data, store, out.list, guarded_fields(store));
  return out;
}

// Writes the tried file and applies it. A failed apply takes the file out
// again unless the app file recorded it, so that no later opening of the
// app meets a migration that can't be applied.
mcp::Body write_and_apply(vc::store::Store& store, const Tried& tried, const std::string& sql) {
  const std::string path = std::string(vc::migrations::folder) + "/" + tried.file;
  if (auto wrote = store.set_definition_file(path, sql); !wrote) {
    return vc::err(std::move(wrote).error().message);
  }
  auto applied = store.migrate(tried.list);
  if (!applied) {
    std::string text = applied.error().text();
    auto recorded = store.applied_migrations();
    const std::uint32_t number = tried.list.back().number;
    const bool kept = recorded && std::any_of(recorded->begin(), recorded->end(),
                                              [&](const auto& a) { return a.number == number; });
    if (!kept) {
      if (auto removed = store.set_definition_file(path, std::nullopt); !removed) {
        text += " (" + path + " stays pending: " + removed.error().message + ")";
      }
    }
    return vc::err(std::move(text));
  }
  Value names = Value::array();
  for (const auto& m : *applied) names.push_back(m.name);
  Value out = Value::object();
  out["written"] = path;
  out["applied"] = std::move(names);
  return mcp::Outcome{std::move(out), false};
}

}  // namespace

void set_trial_deadline(std::chrono::milliseconds deadline) {
  auto& slot = after_trial_hook();
  std::lock_guard lock(slot.mutex);
  slot.deadline = deadline;
}

void set_after_trial(std::function<void(vc::store::Store&)> hook) {
  auto& slot = after_trial_hook();
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(hook);
}

Task describe_schema(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto job = [store = std::move(opened->store)]() -> mcp::Body {
    auto applied = store->applied_migrations();
    if (!applied) return vc::err(std::move(applied).error().message);
    auto schema = store->schema();
    std::vector<vc::model::Problem> problems;
    if (auto model = vc::appfile::model(*store)) {
      problems = vc::store::schema::check_model(model->data.tables, *schema);
    }
    Value out = Value::object();
    out["tables"] = Value(*schema);
    out["migrations"] = Value(*applied);
    out["modelProblems"] = problems_json(problems);
    return mcp::Outcome{std::move(out), false};
  };
  co_return co_await local::on_pool(job);
}

Task list_migrations(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto job = [store = std::move(opened->store)]() -> mcp::Body {
    auto files = vc::appfile::migrations(*store);
    auto applied = store->applied_migrations();
    if (!applied) return vc::err(std::move(applied).error().message);
    Value out = Value::object();
    if (!files) {
      out["migrations"] = Value::array();
      out["error"] = std::move(files).error();
      return mcp::Outcome{std::move(out), true};
    }
    auto pending = vc::migrations::pending(*files, *applied);
    out["migrations"] = Value(vc::migrations::listed(*files, *applied));
    out["error"] = pending ? Value() : Value(pending.error().text());
    return mcp::Outcome{std::move(out), !pending.ok()};
  };
  co_return co_await local::on_pool(job);
}

Task add_migration(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto name = mcp::string(arguments, "name");
  if (!name) co_return vc::err(std::move(name).error());
  auto sql = mcp::string(arguments, "sql");
  if (!sql) co_return vc::err(std::move(sql).error());
  if (!migration_name_ok(*name)) {
    co_return vc::err(std::string("name is lower-case letters, digits and `_`: `add_status`"));
  }
  // From the read of the files to the apply, so that the next call numbers
  // after this one's file; the jobs own the turn while they run.
  auto turn = apps.model_turn(opened->app.id);
  auto held = std::make_shared<local::Turn::Held>(co_await turn->take());
  StorePtr store = opened->store;
  auto trial = [data = apps.data(), store, name = *name, sql = *sql, turn, held]() {
    return try_migration(data, *store, name, sql);
  };
  auto tried = co_await local::on_pool(trial);
  if (!tried) co_return vc::err(std::move(tried).error());
  if (tried->failure) {
    Value out = Value::object();
    out["written"] = false;
    out["error"] = std::move(*tried->failure);
    co_return mcp::Outcome{std::move(out), true};
  }
  // One job from the write to the apply (or the removal): a blocking job
  // runs to its end whether or not its caller still waits.
  auto apply = [store, tried = std::move(*tried), sql = std::move(*sql), turn,
                held = std::move(held)]() -> mcp::Body {
    std::function<void(vc::store::Store&)> hook;
    {
      auto& slot = after_trial_hook();
      std::lock_guard lock(slot.mutex);
      hook = slot.hook;
    }
    if (hook) hook(*store);
    return write_and_apply(*store, tried, sql);
  };
  co_return co_await local::on_pool(apply);
}

}  // namespace api::tools
