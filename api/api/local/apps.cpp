/*
 * Lookups, creation and path checks of the local apps go through the registry, under its lock and
 * for as short a time as possible, with results copied out before the lock is let go. Each change
 * the registry reports rebuilds the listing of app files and trial copies. Hooks and the studio
 * session are kept beside the registry and can be filled in after construction. The asynchronous
 * turn, which passes from one waiting coroutine to the next, and the shutdown of a dropped server
 * are implemented here too.
 */
#include "api/local/apps.hpp"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

#include "api/error.hpp"
#include "api/local/json_file.hpp"
#include "api/local/scratch.hpp"
#include "api/pages.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace api::local {

namespace vc = velmo_core;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace rt = velmo_core::runtime;

// ---- Turn ----------------------------------------------------------------

http::Task<Turn::Held> Turn::take() {
  // Runs when the coroutine suspends, with the handler that will resume it. It captures the turn
  // by address, so a turn must outlive everyone waiting for it.
  auto init = [this](auto handler) {
    // The handler can only be moved, while std::function needs a callable that can be copied; the
    // shared pointer bridges the two.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [held] {
      auto ex = asio::get_associated_executor(*held);
      // Posted, not called, so the waiter continues on its own executor and never inside the stack
      // of whoever released the turn.
      asio::post(ex, std::move(*held));
    };
    std::unique_lock lock(mutex_);
    if (!held_) {
      held_ = true;
      lock.unlock();
      resume();
      return;
    }
    // Still under the mutex: a release can't slip in between the look at held_ and this line and
    // leave the waiter queued with nobody to wake it.
    waiting_.push_back(std::move(resume));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                         asio::use_awaitable);
  co_await std::move(op);
  co_return Held(this);
}

// Called by the destructor of Held. With A holding and B and C waiting, A's release wakes B and
// leaves held_ true, B's wakes C, and C's finds the queue empty and sets held_ to false. A take
// arriving in between joins the queue and can't overtake.
void Turn::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    // The turn passes straight to the next in line; it is never free between.
    next = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
  }
  // Called after the mutex is let go, so that no foreign executor code runs under it.
  next();
}

// ---- Server ----------------------------------------------------------------

namespace {

// The pointer is taken by value, so the coroutine itself keeps the server alive until its shutdown
// has finished.
rt::Task<void> drain(std::shared_ptr<http::Server> server) {
  co_await server->shutdown();
}

}  // namespace

Server::~Server() {
  schedules.abort();
  // A destructor can't await, so the graceful shutdown goes on as a task of its own. A runtime
  // that is stopping gets no new task; the server is then simply dropped with the record.
  if (http_ && !runtime_->stopping()) {
    rt::spawn(*runtime_, drain(std::move(http_)), "app server");
  }
}

// ---- Paths -------------------------------------------------------------------

std::string component(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, unsigned char c) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  // A lone "%" can't come from another id, since a real "%" is written as "%25".
  if (id.empty()) return "%";
  // These two would name the folder itself or its parent, so they become "%2E" and "%2E%2E". Dots
  // within longer ids stay as they are.
  if (id == "." || id == "..") {
    std::string out;
    for (char c : id) escape(out, static_cast<unsigned char>(c));
    return out;
  }
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // Escaping "%" as well keeps different ids apart: "a/b" gives "a%2Fb", while an id that
    // already reads "a%2Fb" gives "a%252Fb".
    if (c == '/' || c == '%' || c == '\0') {
      escape(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// ---- Construction and hooks ----------------------------------------------------

LocalApps::LocalApps(fs::path data, registry::Registry registry,
                     std::shared_ptr<grants::Grants> grants, std::string key)
    : data_(std::move(data)),
      registry_("registry lock", std::move(registry)),
      servers_("servers lock"),
      grants_(std::move(grants)),
      toolboxes_(std::make_shared<control::Once<const ToolboxFactory>>()),
      session_(std::make_shared<vc::builtins::SharedSession>("the session")),
      requests_(std::make_shared<control::Once<const StudioRequests>>()),
      key_(std::make_shared<const std::string>(std::move(key))) {
  auto held = registry_.lock();
  // The registry lives and dies with this object, so its hook may hold it.
  held->on_change([this](const registry::Registry& r) { relist(r); });
  // The hook hears only of later changes, so the apps just loaded are listed once here.
  relist(*held);
}

// Works on the registry it is handed and must not lock registry_ itself: the constructor calls it
// with that lock held.
void LocalApps::relist(const registry::Registry& registry) {
  std::vector<vc::store::sqlite::ListedFile> files;
  files.reserve(registry.apps().size() * 2);
  for (const LocalApp& app : registry.apps()) {
    // An app that is still a folder has no app file to list.
    if (app.is_folder()) continue;
    files.push_back({app.path, registry.identity(app)});
    // A trial copy is its app's file: it becomes the app's own when kept.
    files.push_back({trial_path(app.id), std::nullopt});
  }
  listing_.set(std::move(files));
}

vc::Result<std::shared_ptr<LocalApps>, std::string> LocalApps::make(fs::path data) {
  // Each step returns its error at once, so leftovers are removed only after both files have
  // loaded and the key is made. The path is moved away last, as the steps before it still read it.
  VELMO_TRY(auto registry, registry::Registry::load(data / "apps.json"));
  VELMO_TRY(auto grants, grants::Grants::load(data / "grants.json"));
  VELMO_TRY(auto key, control::new_token());
  // What a studio killed in the middle of a migration's trial left.
  remove_left_scratch(data);
  return std::make_shared<LocalApps>(std::move(data), std::move(registry), std::move(grants),
                                     std::move(key));
}

void LocalApps::set_vaults(VaultFactory factory) {
  vaults_.set(std::make_shared<const VaultFactory>(std::move(factory)));
}
void LocalApps::set_folder_dialog(std::shared_ptr<grants::FolderDialog> dialog) {
  dialog_.set(std::move(dialog));
}
void LocalApps::set_ui_dir(fs::path folder) {
  ui_.set(std::make_shared<const fs::path>(std::move(folder)));
}
void LocalApps::set_studio_requests(StudioRequests hook) {
  requests_->set(std::make_shared<const StudioRequests>(std::move(hook)));
}
void LocalApps::set_toolboxes(ToolboxFactory factory) {
  // The slot is shared, so a holder of the slot taken earlier sees the factory as soon as it is
  // set.
  toolboxes_->set(std::make_shared<const ToolboxFactory>(std::move(factory)));
}
void LocalApps::set_agent_reach(std::shared_ptr<const agent::Reach> reach) {
  reach_.set(std::move(reach));
}
void LocalApps::set_account(Account hook) {
  account_.set(std::make_shared<const Account>(std::move(hook)));
}

std::optional<vc::builtins::StudioSession> LocalApps::agent_session() const {
  // The copy is made while the read guard still lives, so the caller holds a session that later
  // changes don't touch.
  return *session_->read();
}

void LocalApps::set_agent_session(std::optional<vc::builtins::StudioSession> session) {
  *session_->write() = std::move(session);
}

fs::path LocalApps::data_dir(std::string_view id) const {
  return data_ / "apps" / component(id);
}

fs::path LocalApps::trial_path(std::string_view id) const {
  return data_ / "trials" / (component(id) + ".velmodb");
}

bool LocalApps::trying(std::string_view id) const {
  std::error_code ec;
  // With the error code nothing is thrown: a path that can't be looked at counts as having no
  // trial copy.
  return fs::is_regular_file(trial_path(id), ec);
}

// ---- The apps ----------------------------------------------------------------------

std::optional<LocalApp> LocalApps::get(std::string_view id) {
  auto registry = registry_.lock();
  if (const LocalApp* app = registry->get(id)) return *app;
  return std::nullopt;
}

vc::Result<LocalApp, std::string> LocalApps::find(std::string_view app) {
  {
    auto registry = registry_.lock();
    // The id is tried before the path, so a text that fits both gives the app with that id. A copy
    // is returned because the pointer is good only under the lock.
    if (const LocalApp* found = registry->get(app)) return *found;
    // A text with a NUL names no file.
    if (app.find('\0') == std::string_view::npos) {
      if (auto found = registry->find_path(fs::path(std::string(app)))) return *found;
    }
  }
  return vc::err("no app " + vc::text::quoted(app) +
                 ": give an app's id or file, and open the file in the desktop app first");
}

vc::Result<fs::path, std::string> LocalApps::path(std::string_view app) {
  auto found = find(app);
  if (found) return found->path;
  if (app.find('\0') == std::string_view::npos) {
    fs::path given{std::string(app)};
    std::error_code ec;
    // The file is returned as the caller wrote it and isn't added to the list. For anything else
    // the error of find is passed on.
    if (vc::appfile::is_app_file(given) && fs::is_regular_file(given, ec)) return given;
  }
  return vc::err(std::move(found).error());
}

std::vector<registry::AppView> LocalApps::views() {
  // The guard ends with this statement, so the registry lock is free before the grants take theirs
  // and before the disk is looked at for trial copies.
  std::vector<registry::AppView> out = registry_.lock()->views();
  for (auto& view : out) {
    view.granted_folders = grants_->list(view.id).size();
    view.trying = trying(view.id);
  }
  return out;
}

vc::Result<LocalApp, std::string> LocalApps::create(const fs::path& path, std::string_view name) {
  // What the list would refuse is refused before a file is made: a file made
  // first would stay behind, hidden when its name is ".velmodb" alone.
  const std::string shown = vc::text::valid_or_replaced(path.native());
  if (!vc::appfile::is_app_file(path)) return vc::err(shown + ": an app is a .velmodb file");
  if (!vc::text::valid_utf8(path.native())) return vc::err(shown + ": the path isn't UTF-8 text");
  // SQLite would only say that it is "unable to open database file".
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    const std::string where = vc::text::valid_or_replaced(folder.native());
    if (!fs::exists(status)) return vc::err(where + ": no such folder");
    if (!fs::is_directory(status)) return vc::err(where + ": not a folder");
  }
  VELMO_TRY(auto store, vc::appfile::create(path, name));
  // The store is let go before the file is listed, and so also before a refused add deletes it.
  store.reset();
  auto added = registry_.lock()->add(path);
  if (!added) {
    // The file is this call's own, just made: a refused create leaves nothing.
    std::error_code ec;
    // Failures to delete are ignored, so that the caller gets the registry's reason for refusing.
    for (const char* suffix : {"", "-wal"}) fs::remove(path.native() + suffix, ec);
  }
  return added;
}

vc::Result<void, std::string> LocalApps::not_listed(const fs::path& path) {
  return refuse_listed(path, true);
}

vc::Result<void, std::string> LocalApps::refuse_listed(const fs::path& path, bool own_files) {
  // The first identity is that of the name itself, the second that of what a link there points to.
  // With neither, nothing exists that a new file could replace.
  const auto named = registry::file_id(path, false);
  const auto pointed = registry::file_id(path);
  if (!named && !pointed) return {};
  std::vector<fs::path> own;
  {
    auto held = registry_.lock();
    own.reserve(held->apps().size() * 2);
    for (const auto& app : held->apps()) {
      if (own_files) own.push_back(app.path);
      own.push_back(trial_path(app.id));
    }
  }
  // Outside the lock: a look at each listed file must not hold up the list.
  for (const auto& file : own) {
    // The journals count as the app's own too: a destination that is an existing "-wal" of a
    // listed file is refused like the file itself.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto listed = registry::file_id(file.native() + suffix);
      // The test of listed comes first because two empty optionals compare equal: for a link that
      // points nowhere, pointed is empty, and a missing "-wal" would otherwise match it. Comparing
      // identities also catches a hard link under another name.
      if (listed && (listed == named || listed == pointed)) {
        return vc::err(vc::text::valid_or_replaced(path.native()) + " is already in the list");
      }
    }
  }
  return {};
}

vc::Result<LocalApp, std::string> LocalApps::restore(registry::Removed removed) {
  return registry_.lock()->restore(std::move(removed));
}

vc::Result<void, std::string> LocalApps::mark_opened(std::string_view id) {
  return registry_.lock()->opened(id);
}

std::vector<grants::GrantedFolder> LocalApps::granted_folders(std::string_view id) {
  return grants_->list(id);
}

vc::Result<void, std::string> LocalApps::revoke_folder(std::string_view id, std::size_t index) {
  return grants_->revoke(id, index);
}

// ---- Free functions ------------------------------------------------------------------

std::optional<std::string> cloud_app(const fs::path& directory) {
  auto bytes = read_json_file(directory / "cloud.json");
  // Both levels are checked: the read may have failed, or succeeded without giving any bytes.
  if (!bytes || !*bytes) return std::nullopt;
  auto value = vc::json::parse(**bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto at = value->find("app");
  if (at == value->end() || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<agent::Settings> session_settings(
    const std::optional<vc::builtins::StudioSession>& session, const fs::path& directory) {
  if (!session) return std::nullopt;
  auto settings = agent::Settings::from_session(session->url, session->token);
  // Read anew on each call, so a changed cloud.json counts from the next one. Without a cloud id
  // the settings are still returned, with app left empty.
  settings.app = cloud_app(directory);
  return settings;
}

std::string in_a_line(const std::vector<vc::model::Problem>& problems) {
  std::string out;
  for (const auto& p : problems) {
    // The separator goes before each text but the first, so "a" and "b" give "a; b", and no
    // problems give an empty string.
    if (!out.empty()) out += "; ";
    out += p.text();
  }
  return out;
}

}  // namespace api::local
