#pragma once
// The apps on this computer: the registry and the folder grants, the hooks
// the desktop (and the control server) put in, the paths derived for an app,
// opening an app's store, and the app servers that run on loopback.
//
// Locks: "version turns lock" (the table of the per-app turns that make
// versions one at a time, held only to find a turn); "registry lock" (the list, held for each
// registry step and its save), "grants lock" (inside the grants), never held together; the servers'
// turn, asynchronous, held by `serve` from its lookup across the opening of the store and the
// binding of the port to the keeping of the server, so serves run one at a time; "servers lock"
// only around copying or changing the table.
// "model turns lock": as "version turns lock", for the turns of app.json's changes.
// "switch turns lock": as "version turns lock", for the per-app switch turns (`switch_turn`),
// which are taken before the servers' turn, never while holding it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent/settings.hpp"
#include "api/app.hpp"
#include "api/control/control.hpp"
#include "api/http/server.hpp"
#include "api/local/grants.hpp"
#include "api/local/open_stores.hpp"
#include "api/local/registry.hpp"
#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/check/problem.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/app_data.hpp"
#include "velmo_core/store/sqlite/descriptors.hpp"
#include "velmo_core/sync.hpp"
#include "velmo_core/versions/versions.hpp"

namespace velmo_core::store {
class Store;
namespace assignments {
class Vault;
}
}  // namespace velmo_core::store

namespace api::local {

using registry::LocalApp;

// A running app server as it is handed out.
struct Served {
  std::string url;  // "http://127.0.0.1:{port}/"
  App app;
};

// The record of one running server. Dropping it aborts the app's schedules,
// then starts the graceful shutdown of its HTTP server: requests already
// taken are answered, no new connection is.
class Server {
 public:
  Server(Served served, std::unique_ptr<http::Server> http, velmo_core::runtime::Runtime& runtime)
      : served(std::move(served)), http_(std::move(http)), runtime_(&runtime) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Served served;
  // The app's schedules loop (`App::start_schedules`), aborted with the record.
  velmo_core::runtime::Handle schedules;

  std::uint16_t port() const { return http_->port(); }
  // The listener ended on its own (not by a shutdown): the URL is dead.
  bool failed() const { return !http_->accepting(); }

 private:
  std::shared_ptr<http::Server> http_;
  velmo_core::runtime::Runtime* runtime_;
};

// An asynchronous lock handed over in order of asking.
class Turn {
 public:
  class Held {
   public:
    explicit Held(Turn* turn) : turn_(turn) {}
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Held(const Held&) = delete;
    ~Held() {
      if (turn_) turn_->release();
    }

   private:
    Turn* turn_;
  };
  http::Task<Held> take();

 private:
  void release();
  std::mutex mutex_;
  bool held_ = false;
  std::vector<std::function<void()>> waiting_;  // in order of asking
};

using VaultFactory =
    std::function<std::shared_ptr<velmo_core::store::assignments::Vault>(const std::string& id)>;
using StudioRequests =
    std::function<http::Task<velmo_core::Result<velmo_core::json::Value, std::string>>(
        const std::string& id, velmo_core::json::Value request)>;
using ToolboxFactory = std::function<std::shared_ptr<agent::Toolbox>(const std::string& id)>;
// The studio's account, as the account provider answers it.
using Account =
    std::function<http::Task<velmo_core::Result<velmo_core::json::Value, std::string>>()>;

class LocalApps {
 public:
  // Loads `apps.json`, then `grants.json` of the data directory and makes
  // the studio key; writes nothing. (`new` is a C++ keyword.)
  static velmo_core::Result<std::shared_ptr<LocalApps>, std::string> make(
      std::filesystem::path data);

  // ---- Write-once hooks: the first value wins, later ones are dropped.
  void set_vaults(VaultFactory factory);
  void set_folder_dialog(std::shared_ptr<grants::FolderDialog> dialog);
  void set_ui_dir(std::filesystem::path folder);
  void set_studio_requests(StudioRequests hook);
  // Filled by the control server's router.
  void set_toolboxes(ToolboxFactory factory);
  // How the assistants' model requests connect (CAs besides the system's, a
  // resolver); none: the system's own. Read as each app is served.
  void set_agent_reach(std::shared_ptr<const agent::Reach> reach);
  void set_account(Account hook);
  // The account hook, none until the desktop installs it.
  std::shared_ptr<const Account> account() const { return account_.get(); }

  std::optional<velmo_core::builtins::StudioSession> agent_session() const;
  // Replaces the studio session as a whole; none means signed out.
  void set_agent_session(std::optional<velmo_core::builtins::StudioSession> session);
  const std::string& studio_key() const { return *key_; }

  // ---- Paths. An id is one path component, percent-escaped where it
  // could name something else ("/", "%", NUL; "", ".", "..").
  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path data_dir(std::string_view id) const;
  std::filesystem::path trial_path(std::string_view id) const;
  bool trying(std::string_view id) const;
  // Deletes the trial copy and its -wal and -shm once every store on the
  // copy has closed; failures pass unreported, and a copy still open after
  // `close_wait` stays.
  http::Task<void> forget_trial(std::string id);

  // ---- The apps.
  std::optional<LocalApp> get(std::string_view id);
  // By id, else by the canonical path of its file: "no app {}: give an
  // app's id or file, and open the file in the desktop app first".
  velmo_core::Result<LocalApp, std::string> find(std::string_view app);
  // find's path, else an unlisted existing app file as given.
  velmo_core::Result<std::filesystem::path, std::string> path(std::string_view app);
  std::vector<registry::AppView> views();
  velmo_core::Result<LocalApp, std::string> create(const std::filesystem::path& path,
                                                   std::string_view name);
  // Refuses a path where a new file would replace one of the listed apps'
  // own: an app's file or its trial copy (or their -wal and -shm), told by
  // device and inode, at the name itself or where a link there points: "{}
  // is already in the list". A path that names nothing passes.
  velmo_core::Result<void, std::string> not_listed(const std::filesystem::path& path);
  velmo_core::Result<LocalApp, std::string> restore(registry::Removed removed);
  velmo_core::Result<void, std::string> mark_opened(std::string_view id);
  velmo_core::sync::Mutex<registry::Registry>::Guard registry() { return registry_.lock(); }
  std::vector<grants::GrantedFolder> granted_folders(std::string_view id);
  velmo_core::Result<void, std::string> revoke_folder(std::string_view id, std::size_t index);

  // ---- Stores and servers (on the runtime).
  // The app's store, opened from its trial copy while one exists, migrated,
  // with its vault. A store still open on the file under another of its
  // names (moved, relocated from) is waited for first; refused once the
  // stores are closing.
  http::Task<velmo_core::Result<std::shared_ptr<velmo_core::store::Store>, std::string>> open_store(
      LocalApp app);
  http::Task<velmo_core::Result<Served, std::string>> serve(std::string id);
  http::Task<std::optional<Served>> running(std::string id);
  // Checkpoints the store, then drops the server.
  http::Task<void> stop(std::string id);
  // Registry first: a failed save leaves the server running. Then the
  // server, if any, is dropped without a checkpoint.
  http::Task<velmo_core::Result<std::optional<registry::Removed>, std::string>> remove(
      std::string id);
  http::Task<void> close_all();
  // The end of the program: ends every server and waits, up to
  // `close_wait`, until every store the local apps opened (and every run
  // log) has closed, its connections the run sessions kept included, so
  // that each file is checkpointed and its -wal and -shm are gone. No store
  // opens once it has begun. Gives a sentence for each file whose last
  // changes could not all be written into it (another program reading it).
  http::Task<std::vector<std::string>> close_stores();
  // After a `close_stores` whose end did not come (the program could not be
  // started again after an update): stores open again.
  void reopen_stores();
  // Whether the stores are closing: `close_stores` has begun.
  bool closing() const { return closing_.load(); }
  std::vector<std::string> served_ids();
  // The server out (no checkpoint), then, once every store of the app has
  // closed, the registry pointed at the file; "{name}'s file is still in
  // use: try again in a moment" when one stays open past `close_wait`.
  // The app is not served again.
  http::Task<velmo_core::Result<void, std::string>> relocate(std::string id,
                                                             std::filesystem::path path);
  // The entry of that app file: the one already listed for it, or a new
  // one. A listed file moved here is relocated as `relocate` does, and
  // served again when it was served.
  http::Task<velmo_core::Result<LocalApp, std::string>> add(std::filesystem::path path);

  // ---- Reaching stores and trial copies (stores.cpp).
  // The running server's store, none when the app isn't served.
  http::Task<std::shared_ptr<velmo_core::store::Store>> running_store(std::string id);
  // The running server's store, else one opened for the caller.
  http::Task<velmo_core::Result<std::shared_ptr<velmo_core::store::Store>, std::string>> store_of(
      LocalApp app);
  http::Task<velmo_core::Result<velmo_core::fleet::Bundle, std::string>> definition(std::string id);
  // Stops the app's server and writes its trial copy.
  http::Task<velmo_core::Result<void, std::string>> try_on_copy(std::string id);
  // Carries the copy's definition and new migrations over to the app's own
  // file, then deletes the copy: the migrations applied, in order.
  http::Task<velmo_core::Result<std::vector<std::string>, std::string>> keep_trial(std::string id);

  // ---- Versions and migrations (versions.cpp). Versions of one app are
  // made one at a time.
  http::Task<velmo_core::Result<velmo_core::versions::Versions, std::string>> versions(
      std::string id);
  http::Task<velmo_core::Result<velmo_core::versions::Version, std::string>> create_version(
      std::string id, std::optional<std::string> by, std::optional<std::string> note);
  http::Task<velmo_core::Result<std::vector<velmo_core::versions::Change>, std::string>>
  draft_changes(std::string id);
  // None while the app isn't served.
  http::Task<velmo_core::Result<std::vector<std::string>, std::string>> pending_migrations(
      std::string id);
  http::Task<velmo_core::Result<std::vector<std::string>, std::string>> apply_migrations(
      std::string id);
  // The definition only; the data and its migrations stay.
  http::Task<velmo_core::Result<std::vector<velmo_core::versions::Change>, std::string>> rollback(
      std::string id, std::uint32_t number);
  http::Task<velmo_core::Result<void, std::string>> set_access(std::string id,
                                                               std::optional<std::string> signed_in,
                                                               std::optional<std::string> public_);

  // The turn that orders the changes of one app's app.json: each change
  // reads the stored document, checks it and writes it whole while holding
  // it, so two that overlap can't lose one of them. Kept for as long as the
  // local apps are.
  std::shared_ptr<Turn> model_turn(std::string_view id);
  // The turn that orders the switches of the file an app is served from
  // (to its trial copy and back): held from the server's stop until the
  // new file is in place or the copy is gone, and by `serve` from before
  // its lookup until the server is kept, so no server is started on the file
  // being left. Kept for as long as the local apps are.
  std::shared_ptr<Turn> switch_turn(std::string_view id);

  // ---- The whole-app check (checks.cpp), by id or app file; never writes
  // to the app's file.
  http::Task<velmo_core::Result<std::vector<velmo_core::check::Problem>, std::string>> check(
      std::string query);

  // ---- Exports (exports.cpp). (`export` is a C++ keyword.)
  // A copy of the app file without its secret values at `destination`.
  http::Task<velmo_core::Result<void, std::string>> export_(std::string id,
                                                            std::filesystem::path destination);
  // An app of before (a folder) made into an app file at `destination`.
  http::Task<velmo_core::Result<LocalApp, std::string>> convert(std::string id,
                                                                std::filesystem::path destination);
  http::Task<velmo_core::Result<velmo_core::store::app_data::AppData, std::string>> app_data(
      std::string id);
  // The same data written as it is sent (Store::written_data): kept only
  // when its text takes at most `limit` bytes, with `room` at its end.
  http::Task<velmo_core::Result<velmo_core::store::app_data::Written, std::string>> written_data(
      std::string id, std::uint64_t limit, std::size_t room);
  http::Task<velmo_core::Result<velmo_core::store::app_data::DataSummary, std::string>>
  data_summary(std::string id);

  LocalApps(std::filesystem::path data, registry::Registry registry,
            std::shared_ptr<grants::Grants> grants, std::string key);

 private:
  // The check of `not_listed`; without `own_files`, against the trial
  // copies alone.
  velmo_core::Result<void, std::string> refuse_listed(const std::filesystem::path& path,
                                                      bool own_files);
  // `relocate`, then, with `serve_again`, the app served again when it was.
  // The old name's journals follow the file.
  http::Task<velmo_core::Result<void, std::string>> move_to(std::string id,
                                                            std::filesystem::path path,
                                                            bool serve_again);
  using Servers = std::map<std::string, std::shared_ptr<Server>, std::less<>>;
  // Takes out the record of an id, or those whose listener died.
  std::shared_ptr<Server> take(std::string_view id);
  void reap();
  Options options(const LocalApp& app, std::shared_ptr<velmo_core::logs::Logs> logs);

  // Every listed app's file and trial copy, refused to scripts and tools
  // whether served or not: kept current by the registry's change hook.
  void relist(const registry::Registry& registry);

  std::filesystem::path data_;
  velmo_core::store::sqlite::Listing listing_;
  velmo_core::sync::Mutex<registry::Registry> registry_;
  std::shared_ptr<OpenStores> open_ = std::make_shared<OpenStores>();
  std::atomic<bool> closing_{false};
  Turn turn_;
  velmo_core::sync::Mutex<Servers> servers_;
  std::shared_ptr<grants::Grants> grants_;
  control::Once<grants::FolderDialog> dialog_;
  control::Once<const std::filesystem::path> ui_;
  std::shared_ptr<control::Once<const ToolboxFactory>> toolboxes_;
  std::shared_ptr<velmo_core::builtins::SharedSession> session_;
  std::shared_ptr<control::Once<const StudioRequests>> requests_;
  std::shared_ptr<const std::string> key_;
  control::Once<const VaultFactory> vaults_;
  control::Once<const Account> account_;
  control::Once<const agent::Reach> reach_;
  // One turn per app for making its versions.
  std::shared_ptr<Turn> version_turn(std::string_view id);
  velmo_core::sync::Mutex<std::map<std::string, std::shared_ptr<Turn>, std::less<>>> version_turns_{
      "version turns lock"};
  velmo_core::sync::Mutex<std::map<std::string, std::shared_ptr<Turn>, std::less<>>> model_turns_{
      "model turns lock"};
  velmo_core::sync::Mutex<std::map<std::string, std::shared_ptr<Turn>, std::less<>>> switch_turns_{
      "switch turns lock"};
};

// The database's view of an app: its applied migrations against their
// files, then its tables (after the pending migrations, on a preview copy)
// against its model, the preview copy in a scratch folder of the data
// folder `data`. Runs on the blocking pool; never fails.
http::Task<std::vector<velmo_core::check::Problem>> check_database(
    std::shared_ptr<velmo_core::store::Store> store, std::filesystem::path data);
// A warning for each service the scripts use whose secrets are set neither
// in the vault (when given) nor in the file. Never fails.
http::Task<std::vector<velmo_core::check::Problem>> unset_secrets(
    std::shared_ptr<velmo_core::store::Store> store,
    std::shared_ptr<velmo_core::store::assignments::Vault> vault);
// Model problems found against the data's structure as check problems:
// errors on "app.json", in their order.
std::vector<velmo_core::check::Problem> check_problems(
    const std::vector<velmo_core::model::Problem>& problems);

// The settings of an app's assistant: none without a session; else the
// gateway's, with the app's cloud id from `{directory}/cloud.json`.
std::optional<agent::Settings> session_settings(
    const std::optional<velmo_core::builtins::StudioSession>& session,
    const std::filesystem::path& directory);
// The "app" string of `{directory}/cloud.json`; none on any failure.
std::optional<std::string> cloud_app(const std::filesystem::path& directory);
// Each problem's text, joined with "; ".
std::string in_a_line(const std::vector<velmo_core::model::Problem>& problems);
// An id as one path component.
std::string component(std::string_view id);

}  // namespace api::local
