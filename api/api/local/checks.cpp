// The whole-app check of an app on this computer: its definition, its
// templates' samples, what its database says of its migrations and tables,
// and the secrets its scripts need that nobody set. It never applies a
// migration to the app's own file nor installs a vault on a store it opens.

#include <sys/stat.h>

#include <system_error>

#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/local/scratch.hpp"
#include "velmo_core/builtins/needs.hpp"
#include "velmo_core/check/check.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/migrations/migration.hpp"
#include "velmo_core/pdf/samples.hpp"
#include "velmo_core/store/assignments.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/store.hpp"

namespace api::local {

namespace vc = velmo_core;
namespace fs = std::filesystem;
namespace rt = velmo_core::runtime;
using vc::check::Problem;
using vc::store::Store;
using Problems = std::vector<Problem>;

std::vector<Problem> check_problems(const std::vector<vc::model::Problem>& problems) {
  Problems out;
  out.reserve(problems.size());
  for (const auto& p : problems) out.push_back(Problem::error("app.json", std::nullopt, p.text()));
  return out;
}

namespace {

// The tables as they will be once the pending migrations ran: on a copy in
// a scratch folder, none when the copy can't be made, opened or migrated.
std::shared_ptr<const vc::store::schema::DbSchema> previewed(
    Store& store, const std::vector<vc::migrations::Migration>& files, const fs::path& data) {
  auto scratch = Scratch::make(data);
  if (!scratch) return nullptr;
  const fs::path copy_path = scratch->path() / "preview.velmodb";
  // On one of the store's readers: a served app keeps answering. The copy
  // goes before the check answers, so it is never flushed to disk.
  if (!store.scratch_snapshot(copy_path)) return nullptr;
  auto copy = Store::open_file(copy_path);
  if (!copy) return nullptr;
  if (!(*copy)->migrate(files)) return nullptr;
  return (*copy)->schema();
}

Problems database_problems(Store& store, const fs::path& data) {
  Problems out;
  auto files = vc::appfile::migrations(store);
  // The definition check reports migration files that aren't usable.
  if (!files) return out;
  auto applied = store.applied_migrations();
  if (applied) {
    out = vc::check::applied(*files, *applied);
  } else {
    out.push_back(Problem::error("migrations", std::nullopt, applied.error().message));
  }
  auto model = vc::appfile::model(store);
  if (!model) return out;
  auto again = store.applied_migrations();
  auto pending =
      vc::migrations::pending(*files, again ? *again : std::vector<vc::migrations::Applied>());
  std::shared_ptr<const vc::store::schema::DbSchema> tables;
  if (pending && !pending->empty()) {
    tables = previewed(store, *files, data);
    // The definition check reports a migration that fails.
    if (!tables) return out;
  } else {
    tables = store.schema();
  }
  auto found = check_problems(vc::store::schema::check_model(model->data.tables, *tables));
  out.insert(out.end(), found.begin(), found.end());
  return out;
}

Problems secret_problems(Store& store, vc::store::assignments::Vault* vault) {
  auto model = vc::appfile::model(store);
  if (!model) return {};
  auto unset = [&store, vault](std::string_view name) {
    if (vault) {
      auto held = vault->get(name);
      if (held && *held) return false;
    }
    auto stored = store.secret(name);
    return !(stored && *stored);
  };
  return vc::builtins::unset_secrets(*model, unset);
}

}  // namespace

http::Task<Problems> check_database(std::shared_ptr<Store> store, fs::path data) {
  auto work = [store, data] { return database_problems(*store, data); };
  auto done = co_await rt::blocking(work);
  if (!done) co_return Problems();
  co_return std::move(*done);
}

http::Task<Problems> unset_secrets(std::shared_ptr<Store> store,
                                   std::shared_ptr<vc::store::assignments::Vault> vault) {
  auto work = [store, vault] { return secret_problems(*store, vault.get()); };
  auto done = co_await rt::blocking(work);
  if (!done) co_return Problems();
  co_return std::move(*done);
}

http::Task<vc::Result<Problems, std::string>> LocalApps::check(std::string query) {
  using Opened = vc::Result<std::shared_ptr<Store>, std::string>;
  std::shared_ptr<Store> store;
  std::shared_ptr<vc::store::assignments::Vault> vault;
  if (auto found = find(query)) {
    store = co_await running_store(found->id);
    if (auto factory = vaults_.get()) vault = (*factory)(found->id);
  }
  if (!store) {
    auto path = this->path(query);
    if (!path) co_return vc::err(std::move(path).error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      co_return vc::err("File not found: " + path->string());
    }
    // Opened as it is: no migration runs on the app's own file.
    auto open = [file = *path]() -> Opened {
      auto opened = Store::open_file(file);
      if (!opened) return vc::err(opened.error().message);
      return std::shared_ptr<Store>(std::move(*opened));
    };
    auto opened = co_await on_pool(open);
    if (!opened) co_return vc::err(std::move(opened).error());
    store = std::move(*opened);
  }
  auto read = [store]() -> vc::Result<vc::fleet::Bundle, std::string> {
    auto bundle = store->definition();
    if (!bundle) return vc::err(bundle.error().message);
    return std::move(*bundle);
  };
  auto bundle = co_await on_pool(read);
  if (!bundle) co_return vc::err(std::move(bundle).error());

  // The definition check migrates a scratch store: on the pool too.
  auto checked = [b = *bundle] { return vc::check::definition(b); };
  auto defined = co_await rt::blocking(checked);
  if (!defined) co_return vc::err(std::move(defined).error().text);
  Problems problems = std::move(*defined);

  auto typeset = [files = std::move(bundle->files)] {
    return vc::builtins::pdf::check_samples(files);
  };
  auto samples = co_await rt::blocking(typeset);
  if (!samples) co_return vc::err(std::move(samples).error().text);
  problems.insert(problems.end(), samples->begin(), samples->end());

  auto database = co_await check_database(store, data_);
  problems.insert(problems.end(), database.begin(), database.end());
  auto secrets = co_await unset_secrets(store, vault);
  problems.insert(problems.end(), secrets.begin(), secrets.end());
  // A store opened here is closed before the answer is given.
  store.reset();
  co_return problems;
}

}  // namespace api::local
