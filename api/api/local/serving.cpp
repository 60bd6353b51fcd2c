// Opening an app's store and running its server on loopback.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <system_error>

#include "api/error.hpp"
#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/pages.hpp"
#include "velmo_core/builtins/senders.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace api::local {

namespace vc = velmo_core;
namespace fs = std::filesystem;
namespace rt = velmo_core::runtime;
using vc::store::Store;

http::Task<vc::Result<std::shared_ptr<Store>, std::string>> LocalApps::open_store(LocalApp app) {
  using Out = vc::Result<std::shared_ptr<Store>, std::string>;
  if (closing_.load()) co_return vc::err(std::string("Velmo Studio is closing"));
  if (app.is_folder())
    co_return vc::err(app.name + " is an app of before: convert it to a file first");
  std::error_code ec;
  if (!fs::is_regular_file(app.path, ec)) co_return vc::err("File not found: " + app.path.string());
  fs::path file = trying(app.id) ? trial_path(app.id) : app.path;
  // The file still open under another of its names (moved, relocated
  // from): two stores of one file would keep two write-ahead logs of it.
  if (auto id = registry::file_id(file)) {
    std::function<bool()> alone = [open = open_, file, id = *id] { return !open->twin(file, id); };
    if (!co_await waited(alone)) {
      co_return vc::err(vc::text::valid_or_replaced(file.native()) +
                        " is still open under another name: try again in a moment");
    }
  }
  std::shared_ptr<vc::store::assignments::Vault> vault;
  if (auto factory = vaults_.get()) vault = (*factory)(app.id);
  auto open = [file, vault]() -> Out {
    auto opened = Store::open_file(file);
    if (!opened) return vc::err(file.string() + ": " + opened.error().message);
    // The store is let go on every failure below, so the file is closed
    // before the text is given.
    std::shared_ptr<Store> store = std::move(*opened);
    auto files = vc::appfile::migrations(*store);
    if (!files) return vc::err(std::move(files).error());
    auto migrated = store->migrate(*files);
    if (!migrated) return vc::err(migrated.error().text());
    if (vault) {
      auto set = store->set_vault(vault);
      if (!set) return vc::err(set.error().message);
    }
    return store;
  };
  auto done = co_await rt::blocking(open);
  if (!done) co_return vc::err(done.error().text);
  Out opened = std::move(*done);
  if (!opened) co_return opened;
  co_return open_->keep(std::move(*opened), app.id, file);
}

namespace {

http::Task<vc::Result<vc::json::Value, std::string>> studio_request(
    std::shared_ptr<control::Once<const StudioRequests>> cell, std::string id,
    vc::json::Value request) {
  auto hook = cell->get();
  if (!hook) co_return vc::err(std::string("Velmo Studio isn't there"));
  co_return co_await (*hook)(id, std::move(request));
}

// The Host check, outside everything else the server does: a page of
// another site that points a name of its own at 127.0.0.1 (DNS rebinding)
// never reaches the app, and neither does another user of this machine,
// whose connections the server marked when it took them (every request
// here acts for the app's developer).
http::Task<http::Response> checked(std::shared_ptr<const http::Handler> inner,
                                   std::shared_ptr<const std::atomic<std::uint16_t>> port,
                                   http::Request& request) {
  const std::uint16_t p = port->load();
  if (request.stranger || !control::loopback_host(request.headers, p)) {
    co_return error(403, "this server answers 127.0.0.1:" + std::to_string(p) + " only");
  }
  co_return co_await (*inner)(request);
}

}  // namespace

Options LocalApps::options(const LocalApp& app, std::shared_ptr<vc::logs::Logs> logs) {
  Options o;
  const fs::path folder = data_dir(app.id);
  o.files = data_ / "files" / component(app.id);
  o.policy = std::make_shared<const vc::store::Unrestricted>();
  o.logs = std::move(logs);
  if (auto dialog = dialog_.get())
    o.asker = std::make_shared<grants::AppAsker>(app, grants_, dialog);
  if (auto ui = ui_.get()) {
    o.ui = *ui;
  } else {
    o.ui = ui_dir();
  }
  o.agent = agent::Hook{[cell = toolboxes_, id = app.id]() -> std::shared_ptr<agent::Toolbox> {
                          auto maker = cell->get();
                          return maker ? (*maker)(id) : nullptr;
                        },
                        [session = session_, folder]() -> std::shared_ptr<const agent::Settings> {
                          std::optional<vc::builtins::StudioSession> current = *session->read();
                          auto settings = session_settings(current, folder);
                          if (!settings) return nullptr;
                          return std::make_shared<const agent::Settings>(std::move(*settings));
                        },
                        reach_.get()};
  o.editing = Editing{[cell = requests_, id = app.id](vc::json::Value request) {
                        return studio_request(cell, id, std::move(request));
                      },
                      key_};
  o.data = folder;
  auto endpoints = std::make_shared<vc::builtins::Endpoints>(vc::builtins::Endpoints::defaults());
  endpoints->studio = vc::builtins::Studio{session_, cloud_app(folder)};
  o.senders = vc::builtins::senders(endpoints);
  o.endpoints = std::move(endpoints);
  return o;
}

void LocalApps::reap() {
  std::vector<std::shared_ptr<Server>> dead;
  {
    auto servers = servers_.lock();
    // A server whose listener ended on its own answers nobody: its record
    // goes, so that the next serve starts a live one.
    for (auto it = servers->begin(); it != servers->end();) {
      if (it->second->failed()) {
        dead.push_back(std::move(it->second));
        it = servers->erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::shared_ptr<Server> LocalApps::take(std::string_view id) {
  auto servers = servers_.lock();
  auto at = servers->find(id);
  if (at == servers->end()) return nullptr;
  auto record = std::move(at->second);
  servers->erase(at);
  return record;
}

http::Task<vc::Result<Served, std::string>> LocalApps::serve(std::string id) {
  // A switch of the app's file runs to its end first: a server started
  // meanwhile would serve the file being left.
  auto switched = switch_turn(id);
  auto switching = co_await switched->take();
  auto held = co_await turn_.take();
  reap();
  {
    auto servers = servers_.lock();
    auto at = servers->find(id);
    if (at != servers->end()) co_return at->second->served;
  }
  auto app = get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  auto store = co_await open_store(*app);
  if (!store) co_return vc::err(std::move(store).error());
  auto folder = data_dir(id);
  auto open_logs = [folder] {
    return vc::logs::Logs::open(folder, vc::logs::default_cap, vc::logs::default_retention_days);
  };
  auto logs = co_await rt::blocking(open_logs);
  if (!logs) co_return vc::err(logs.error().text);
  if (!*logs) co_return vc::err(std::move(*logs).error());
  std::shared_ptr<vc::logs::Logs> log = std::move(**logs);
  const fs::path log_file = log->path();
  Options options = this->options(*app, open_->keep(std::move(log), id, log_file));
  // Building the state reads the definition: store work.
  auto build = [s = std::move(*store), o = std::move(options)]() mutable {
    return App::from_file(std::move(s), std::move(o));
  };
  auto built = co_await rt::blocking(build);
  if (!built) co_return vc::err(built.error().text);
  App served_app = std::move(*built);

  auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto inner = std::make_shared<const http::Handler>(served_app.router());
  http::Handler handler = [inner, port](http::Request& request) {
    return checked(inner, port, request);
  };
  auto& runtime = rt::Runtime::of(co_await boost::asio::this_coro::executor);
  auto started = http::Server::start(runtime, std::move(handler), 0, {}, "app server",
                                     http::Callers::this_user);
  if (!started) co_return vc::err(std::move(started).error());
  port->store((*started)->port());
  Served served{"http://127.0.0.1:" + std::to_string((*started)->port()) + "/", served_app};
  auto record = std::make_shared<Server>(served, std::move(*started), runtime);
  record->schedules = served_app.start_schedules(runtime);
  servers_.lock()->emplace(id, std::move(record));
  co_return served;
}

http::Task<std::optional<Served>> LocalApps::running(std::string id) {
  auto held = co_await turn_.take();
  reap();
  auto servers = servers_.lock();
  auto at = servers->find(id);
  if (at == servers->end()) co_return std::nullopt;
  co_return at->second->served;
}

std::vector<std::string> LocalApps::served_ids() {
  reap();
  std::vector<std::string> out;
  auto servers = servers_.lock();
  for (const auto& [id, _] : *servers) out.push_back(id);
  return out;
}

namespace {

http::Task<void> checkpoint(const std::shared_ptr<Server>& record) {
  auto store = record->served.app->store;
  auto work = [store] { (void)store->checkpoint(); };
  (void)co_await rt::blocking(work);
}

}  // namespace

http::Task<void> LocalApps::stop(std::string id) {
  std::shared_ptr<Server> record;
  {
    auto held = co_await turn_.take();
    record = take(id);
  }
  if (!record) co_return;
  co_await checkpoint(record);
}

http::Task<vc::Result<std::optional<registry::Removed>, std::string>> LocalApps::remove(
    std::string id) {
  auto removed = registry_.lock()->remove(id);
  // A list that could not be saved leaves the app out of it in memory all
  // the same: its server goes too, or the studio would serve an app it no
  // longer lists. The failure is still told; the file lists it until a
  // save succeeds.
  if (!removed && get(id)) co_return removed;
  std::shared_ptr<Server> record;
  {
    auto held = co_await turn_.take();
    record = take(id);
  }
  co_return removed;
}

http::Task<void> LocalApps::close_all() {
  Servers all;
  {
    auto held = co_await turn_.take();
    all = std::move(*servers_.lock());
    servers_.lock()->clear();
  }
  for (const auto& [id, record] : all) co_await checkpoint(record);
}

http::Task<std::vector<std::string>> LocalApps::close_stores() {
  closing_.store(true);
  open_->closing();
  Servers all;
  {
    auto held = co_await turn_.take();
    all = std::move(*servers_.lock());
    servers_.lock()->clear();
  }
  // Every server shuts down; the requests it took are answered first, and
  // each store closes once its last holder lets it go.
  all.clear();
  std::function<bool()> closed = [open = open_] { return open->empty(); };
  const bool all_closed = co_await waited(closed);
  std::vector<std::string> said = open_->unwritten();
  if (all_closed) co_return said;
  // Held past the wait (a run that goes on): what is committed goes into
  // the file all the same.
  auto still = open_->stores();
  auto copy = [&still] {
    std::vector<std::string> left;
    for (const auto& store : still) {
      if (auto line = copy_in(*store, Reader::studio)) left.push_back(std::move(*line));
    }
    return left;
  };
  auto copied = co_await rt::blocking(copy);
  if (copied) said.insert(said.end(), copied->begin(), copied->end());
  co_return said;
}

namespace {

bool nothing_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// What a store closed on a file moved away leaves under the file's old name
// (SQLite folds no log into a moved file as it closes, and deletes none):
// the -wal goes beside the file under its new name, unless one is there, and
// an opening folds it in, so nothing the last close could not copy is lost;
// the -shm, an index SQLite rebuilds, goes. Nothing is touched while
// anything sits at the old name: its journals would be another file's.
void carry_journals(const fs::path& from, const fs::path& to) {
  if (from == to || !nothing_at(from)) return;
  const fs::path from_wal = from.native() + "-wal";
  const fs::path to_wal = to.native() + "-wal";
  if (!nothing_at(from_wal)) {
    struct stat st {};
    if (::lstat(from_wal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::renameat2(AT_FDCWD, from_wal.c_str(), AT_FDCWD, to_wal.c_str(), RENAME_NOREPLACE) != 0) {
      return;
    }
    // What was moved is what was judged: a link put there in between is
    // never opened, so SQLite can't reset whatever it names.
    struct stat moved {};
    if (::lstat(to_wal.c_str(), &moved) != 0 || !S_ISREG(moved.st_mode) ||
        moved.st_dev != st.st_dev || moved.st_ino != st.st_ino) {
      return;
    }
    // The last connection to close folds the log into the file and deletes it.
    (void)Store::open_file(to);
  }
  ::unlink((from.native() + "-shm").c_str());
}

}  // namespace

void LocalApps::reopen_stores() {
  open_->reopened();
  closing_.store(false);
}

http::Task<vc::Result<void, std::string>> LocalApps::relocate(std::string id, fs::path path) {
  co_return co_await move_to(std::move(id), std::move(path), false);
}

http::Task<vc::Result<void, std::string>> LocalApps::move_to(std::string id, fs::path path,
                                                             bool serve_again) {
  if (auto refused = refuse_listed(path, false); !refused) co_return refused;
  bool was_served = false;
  {
    // No server starts on the file being left while its store closes.
    auto switched = switch_turn(id);
    auto switching = co_await switched->take();
    std::shared_ptr<Server> record;
    {
      auto held = co_await turn_.take();
      record = take(id);
    }
    was_served = record != nullptr;
    record.reset();
    // Pointed at another name of the same file while the old store is still
    // open, the next serve would open the file a second time, and the old
    // store would go on writing its log under the old name, where a kill
    // leaves every change since its last checkpoint out of the file.
    std::function<bool()> closed = [open = open_, id] { return !open->of_app(id); };
    if (!co_await waited(closed)) {
      auto app = get(id);
      co_return vc::err((app ? app->name : id) + "'s file is still in use: try again in a moment");
    }
    auto before = get(id);
    auto look = [this, id, path]() -> vc::Result<fs::path, std::string> {
      VELMO_CHECK(registry_.lock()->relocate(id, path));
      auto after = get(id);
      if (!after) return vc::err(std::string("no such app"));
      return after->path;
    };
    auto moved = co_await on_pool(look);
    if (!moved) co_return vc::err(std::move(moved).error());
    if (before) {
      auto carry = [from = before->path, to = *moved]() -> vc::Result<void, std::string> {
        carry_journals(from, to);
        return {};
      };
      (void)co_await on_pool(carry);
    }
  }
  // Served again where it is now; a failure here shows when it is next opened.
  if (serve_again && was_served) (void)co_await serve(id);
  co_return vc::Result<void, std::string>();
}

http::Task<vc::Result<LocalApp, std::string>> LocalApps::add(fs::path path) {
  // Registering reads the app file's name from the file itself.
  auto moved_here = [this, path]() -> vc::Result<std::optional<std::string>, std::string> {
    // A trial copy listed as an app of its own would be deleted under it
    // when its trial is thrown away.
    VELMO_CHECK(refuse_listed(path, false));
    VELMO_TRY(auto canonical, registry::app_file(path));
    return registry_.lock()->moved_here(canonical);
  };
  auto moved = co_await on_pool(moved_here);
  if (!moved) co_return vc::err(std::move(moved).error());
  if (*moved) {
    // Its server, if it runs, still writes under the old name.
    auto relocated = co_await move_to(**moved, path, true);
    if (!relocated) co_return vc::err(std::move(relocated).error());
    auto app = get(**moved);
    if (!app) co_return vc::err(std::string("no such app"));
    co_return *app;
  }
  auto listed = [this, path] { return registry_.lock()->add(path); };
  co_return co_await on_pool(listed);
}

}  // namespace api::local
