// Reaching an app's store whether or not it is served, and the trial copy
// on which changes are tried before they reach the app's own file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "api/local/apps.hpp"
#include "api/local/copies.hpp"
#include "api/local/pool.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/migrations/migration.hpp"
#include "velmo_core/private_folders.hpp"
#include "velmo_core/store/definition.hpp"
#include "velmo_core/store/migrations/together.hpp"
#include "velmo_core/store/store.hpp"

namespace api::local {

namespace vc = velmo_core;
namespace fs = std::filesystem;
using vc::store::Store;

namespace {

std::string system_failure(const fs::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

// Nothing at `path` (a link counts as something); else the removal's failure.
vc::Result<void, std::string> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return vc::err(system_failure(path, errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return vc::err(system_failure(path, EEXIST));
  return {};
}

// The file's bytes on the disk, then its name in the folder.
vc::Result<void, std::string> flush(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return vc::err(system_failure(file, errno));
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return vc::err(system_failure(file, error));
  return {};
}

void flush_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// A consistent copy of the store at `target`, through `{target}.partial`:
// the target appears whole or not at all, and a failed copy leaves nothing.
// `without_secrets`: every secret value emptied before the rename.
vc::Result<void, std::string> copy_store(Store& store, const fs::path& target,
                                         bool without_secrets) {
  const fs::path partial = target.string() + ".partial";
  // VACUUM INTO refuses a file that exists, and a stale journal beside the
  // partial would be taken for the copy's own.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    VELMO_CHECK(remove_file(partial.string() + suffix));
  }
  auto wrote = without_secrets ? store.snapshot_without_secrets(partial) : store.snapshot(partial);
  auto give_up = [&partial] {
    // The partial may hold secret values that were not emptied yet.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(partial.string() + suffix, ec);
    }
  };
  if (!wrote) {
    give_up();
    return vc::err(wrote.error().message);
  }
  if (auto flushed = flush(partial); !flushed) {
    give_up();
    return flushed;
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    const int error = errno;
    give_up();
    return vc::err(system_failure(target, error));
  }
  flush_folder(target.parent_path());
  return {};
}

// ---- What is open --------------------------------------------------------------

std::uint64_t OpenStores::enter(std::string app, fs::path file) {
  auto id = registry::file_id(file);
  auto table = table_.lock();
  const std::uint64_t serial = ++table->next;
  table->entries.push_back(Entry{serial, std::move(app), std::move(file), id, {}});
  return serial;
}

void OpenStores::attach(std::uint64_t serial, const std::shared_ptr<Store>& store) {
  auto table = table_.lock();
  for (auto& e : table->entries) {
    if (e.serial == serial) e.store = store;
  }
}

void OpenStores::leave(std::uint64_t serial, std::optional<std::string> left) {
  auto table = table_.lock();
  std::erase_if(table->entries, [serial](const Entry& e) { return e.serial == serial; });
  if (left && table->closing) table->unwritten.push_back(std::move(*left));
}

void OpenStores::closing() {
  table_.lock()->closing = true;
}

void OpenStores::reopened() {
  auto table = table_.lock();
  table->closing = false;
  table->unwritten.clear();
}

std::vector<std::string> OpenStores::unwritten() const {
  return table_.lock()->unwritten;
}

std::optional<std::string> copy_in(Store& store, Reader reader) {
  auto left =
      store.sqlite().write([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<bool> {
        auto s = c.prepare("PRAGMA wal_checkpoint(PASSIVE)");
        if (!s.ok()) return vc::err(vc::store::Error::from(s.error()));
        auto row = s->step();
        if (!row.ok()) return vc::err(vc::store::Error::from(row.error()));
        if (!*row) return false;
        auto busy = s->integer(0), log = s->integer(1), copied = s->integer(2);
        if (!busy.ok() || !log.ok() || !copied.ok()) return true;
        return *busy != 0 || *log > *copied;
      });
  if (left.ok() && !*left) return std::nullopt;
  const std::string file = store.path().string();
  const std::string wal = store.path().filename().string() + "-wal";
  if (!left.ok()) {
    return file + ": its last changes could not be written into it as Velmo Studio ended (" +
           left.error().message + "), so they are still in " + wal +
           " beside it; keep the two together until the app is opened again.";
  }
  const std::string who =
      reader == Reader::studio
          ? "a run still going in Velmo Studio was reading it as the studio ended"
          : "another program was reading it as Velmo Studio ended";
  return file + ": " + who + ", so its last changes are still in " + wal +
         " beside it; keep the two together until the app is opened again.";
}

bool OpenStores::shared(std::uint64_t serial) const {
  auto table = table_.lock();
  const auto mine = std::find_if(table->entries.begin(), table->entries.end(),
                                 [serial](const Entry& e) { return e.serial == serial; });
  if (mine == table->entries.end()) return false;
  return std::any_of(table->entries.begin(), table->entries.end(), [&](const Entry& e) {
    return e.serial != serial && (e.file == mine->file || (e.id && e.id == mine->id));
  });
}

bool OpenStores::of_app(std::string_view app) const {
  auto table = table_.lock();
  return std::any_of(table->entries.begin(), table->entries.end(),
                     [app](const Entry& e) { return e.app == app; });
}

bool OpenStores::on(const fs::path& file) const {
  auto table = table_.lock();
  return std::any_of(table->entries.begin(), table->entries.end(),
                     [&file](const Entry& e) { return e.file == file; });
}

std::optional<fs::path> OpenStores::twin(const fs::path& file, const registry::FileId& id) const {
  auto table = table_.lock();
  for (const auto& e : table->entries) {
    if (e.id == id && e.file != file) return e.file;
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<Store>> OpenStores::stores() const {
  std::vector<std::shared_ptr<Store>> out;
  auto table = table_.lock();
  for (const auto& e : table->entries) {
    if (auto store = e.store.lock()) out.push_back(std::move(store));
  }
  return out;
}

bool OpenStores::empty() const {
  return table_.lock()->entries.empty();
}

vc::runtime::Task<bool> waited(std::function<bool()> done) {
  constexpr auto step = std::chrono::milliseconds(10);
  for (auto waited = vc::runtime::Duration::zero();; waited += step) {
    if (done()) co_return true;
    if (waited >= close_wait) co_return false;
    co_await vc::runtime::sleep(step);
  }
}

http::Task<void> LocalApps::forget_trial(std::string id) {
  const fs::path trial = trial_path(id);
  // A store still open on the copy would go on writing into the deleted
  // file and, at its close, delete by name the -wal and -shm of whatever
  // copy is made there next: the files go once it has closed.
  std::function<bool()> closed = [open = open_, trial] { return !open->on(trial); };
  if (!co_await waited(closed)) co_return;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(trial.string() + suffix, ec);
  }
}

// ---- Reaching stores -------------------------------------------------------------

http::Task<std::shared_ptr<Store>> LocalApps::running_store(std::string id) {
  auto served = co_await running(std::move(id));
  if (!served) co_return nullptr;
  co_return served->app->store;
}

http::Task<vc::Result<std::shared_ptr<Store>, std::string>> LocalApps::store_of(LocalApp app) {
  if (auto store = co_await running_store(app.id)) co_return store;
  co_return co_await open_store(std::move(app));
}

http::Task<vc::Result<vc::fleet::Bundle, std::string>> LocalApps::definition(std::string id) {
  using Out = vc::Result<vc::fleet::Bundle, std::string>;
  auto app = get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  auto opened = co_await store_of(*app);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto read = [store = std::move(*opened)]() -> Out {
    auto bundle = store->definition();
    if (!bundle) return vc::err(bundle.error().message);
    return std::move(*bundle);
  };
  co_return co_await on_pool(read);
}

std::shared_ptr<Turn> LocalApps::switch_turn(std::string_view id) {
  auto turns = switch_turns_.lock();
  auto at = turns->find(id);
  if (at == turns->end()) at = turns->emplace(std::string(id), std::make_shared<Turn>()).first;
  return at->second;
}

http::Task<vc::Result<void, std::string>> LocalApps::try_on_copy(std::string id) {
  // Held until the copy is in place: a serve in between would start on the
  // own file, and what reached the app "on the copy" would hit its data.
  auto switched = switch_turn(id);
  auto switching = co_await switched->take();
  auto app = get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  if (trying(id)) co_return vc::err(app->name + " is tried on a copy already");
  auto store = co_await store_of(*app);
  if (!store) co_return vc::err(std::move(store).error());
  co_await stop(id);
  const fs::path trial = trial_path(id);
  auto copy = [s = std::move(*store), trial]() -> vc::Result<void, std::string> {
    std::error_code ec;
    ec = vc::files::make_private_folders(trial.parent_path());
    if (ec) return vc::err(trial.parent_path().string() + ": " + ec.message());
    // A -wal left by an earlier copy would be replayed into this one.
    for (const char* suffix : {"-wal", "-shm"}) VELMO_CHECK(remove_file(trial.string() + suffix));
    return copy_store(*s, trial, false);
  };
  co_return co_await on_pool(copy);
}

namespace {

// The copy's definition carried over to the app's own file (see keep_trial):
// the files and the migrations they bring land in one transaction, so the
// own file holds either none of the copy or all of it, migrated, whatever
// moment the process ends at. Throwing the copy away then never meets one of
// its migrations waiting in the own file.
vc::Result<std::vector<std::string>, std::string> keep(const fs::path& copy_path,
                                                       const fs::path& own_path) {
  // Store::open_file would make a new empty file, into which the copy's
  // definition would go; the copy, the only data left, would be deleted next.
  struct stat st {};
  if (::stat(own_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return vc::err("File not found: " + own_path.string());
  }
  vc::fleet::Bundle copied;
  {
    auto copy = Store::open_file(copy_path);
    if (!copy) return vc::err(copy.error().message);
    auto bundle = (*copy)->definition();
    if (!bundle) return vc::err(bundle.error().message);
    copied = std::move(*bundle);
  }
  if (auto refused = copied.check()) return vc::err(std::move(*refused));
  if (!copied.files.contains("app.json")) return vc::err(std::string("an app keeps its model"));
  auto wanted = vc::migrations::of(copied);
  if (!wanted) return vc::err(wanted.error().text());

  auto opened = Store::open_file(own_path);
  if (!opened) return vc::err(own_path.string() + ": " + opened.error().message);
  Store& own = **opened;
  namespace runner = vc::store::migrations;
  const runner::First definition = [&copied](vc::store::sqlite::Connection& c) {
    auto wrote = vc::store::replace_definition(c, copied);
    if (!wrote)
      return vc::Result<void, vc::migrations::Error>(
          vc::err(vc::migrations::Error::outside(wrote.error().message)));
    return vc::Result<void, vc::migrations::Error>();
  };
  auto ran = own.sqlite().write([&](vc::store::sqlite::Connection& c) {
    return runner::apply_together(c, definition, *wanted, runner::record);
  });
  if (!ran) return vc::err(ran.error().text());
  if (auto done = own.checkpoint(); !done) return vc::err(done.error().message);
  std::vector<std::string> names;
  for (const auto& m : *ran) names.push_back(m.name);
  return names;
}

}  // namespace

http::Task<vc::Result<std::vector<std::string>, std::string>> LocalApps::keep_trial(
    std::string id) {
  // Held until the copy is gone: a serve in between would start on the copy
  // that is about to be deleted.
  auto switched = switch_turn(id);
  auto switching = co_await switched->take();
  auto app = get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  if (!trying(id)) co_return vc::err(app->name + " isn't tried on a copy");
  {
    struct stat st {};
    if (::stat(app->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      co_return vc::err("File not found: " + app->path.string());
    }
  }
  co_await stop(id);
  auto work = [copy = trial_path(id), own = app->path] { return keep(copy, own); };
  auto kept = co_await on_pool(work);
  if (!kept) co_return kept;
  co_await forget_trial(id);
  co_return kept;
}

}  // namespace api::local
