#include "desktop/apps/session.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "desktop/apps/opening.hpp"
#include "desktop/windows.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;

namespace {

// Far more than any list of ids: a file larger than this isn't a session.
constexpr std::size_t session_cap = 4 << 20;

// How long a window asked to close may take to go before it is made again.
constexpr auto window_wait = std::chrono::seconds(10);
constexpr auto window_poll = std::chrono::milliseconds(10);

fs::path session_path(const fs::path& data) { return data / "session.json"; }

}  // namespace

std::vector<std::string> session_ids(const std::vector<std::string>& labels,
                                     std::optional<std::string_view> except) {
  std::vector<std::string> ids;
  for (const auto& label : labels) {
    if (!is_app_label(label) || (except && label == *except)) continue;
    ids.push_back(label.substr(4));
  }
  return ids;
}

std::vector<std::string> read_session(const fs::path& data) {
  auto text = vc::files::read_bounded(session_path(data), {.cap = session_cap});
  if (!text) return {};
  auto ids = vc::json::from_text<std::vector<std::string>>(*text);
  if (!ids) return {};
  return std::move(*ids);
}

void keep_session(shell::Shell& shell, std::optional<std::string_view> except) {
  auto desktop = state_of(shell);
  if (!desktop || desktop->quitting.load()) return;
  // The list and its write under one lock: a list taken earlier can't land
  // after a later one.
  static std::mutex writing;
  std::lock_guard lock(writing);
  vc::json::Value ids = vc::json::Value::array();
  for (auto& id : session_ids(shell.labels(), except)) ids.push_back(std::move(id));
  const fs::path path = session_path(desktop->data_dir);
  auto written = vc::files::write_atomic(path, vc::json::dump(ids), {.plain = true});
  if (!written) std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().c_str());
}

bool apps_open(shell::Shell& shell, std::optional<std::string_view> except) {
  for (const auto& label : shell.labels()) {
    if (is_app_label(label) && !(except && label == *except)) return true;
  }
  return false;
}

vc::runtime::Task<bool> restore_session(App app) {
  const auto desktop = state(*app);
  bool opened = false;
  for (const auto& id : read_session(desktop->data_dir)) {
    auto entry = desktop->apps->get(id);
    if (!entry || entry->is_folder()) continue;
    std::error_code ec;
    if (!fs::is_regular_file(entry->path, ec)) continue;
    auto served = co_await desktop->apps->serve(entry->id);
    if (!served) {
      std::fprintf(stderr, "%s: %s\n", entry->name.c_str(), served.error().c_str());
      continue;
    }
    auto shown = co_await open_window(app, entry->id, entry->name, served->url);
    if (shown) opened = true;
  }
  co_return opened;
}

vc::runtime::Task<void> show_start_screen(App app) {
  auto show = [&] { return start_screen(*app); };
  auto shown = co_await shell::on_main(*app, show);
  if (!shown) std::fprintf(stderr, "the start screen: %s\n", shown.error().c_str());
}

void start_screen_task(const App& app) {
  vc::runtime::spawn(vc::runtime::shared(), show_start_screen(app), "the start screen");
}

vc::runtime::Task<bool> windows_gone(App app, const std::vector<std::string>& labels) {
  const auto until = std::chrono::steady_clock::now() + window_wait;
  while (true) {
    auto any_left = [&] {
      for (const auto& label : labels) {
        if (app->exists(label)) return true;
      }
      return false;
    };
    if (!co_await shell::on_main(*app, any_left)) co_return true;
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await vc::runtime::sleep(window_poll);
  }
}

vc::runtime::Task<void> reopen(App app, std::string id) {
  const auto desktop = state(*app);
  auto close = [&] {
    const bool existed = app->exists(app_label(id));
    // Set before the close is asked for, so its destroy brings no start
    // screen.
    desktop->reopening.store(existed);
    close_window(*app, id);
    return existed;
  };
  const bool existed = co_await shell::on_main(*app, close);
  if (existed) {
    // Opened while the old window is still there, the window would only be
    // focused, and then go with the close.
    const std::vector<std::string> closing = {app_label(id)};
    (void)co_await windows_gone(app, closing);
    std::optional<std::string> root;
    co_await open_listed(app, id, std::move(root));
  }
  desktop->reopening.store(false);
  refresh_menus(app);
}

}  // namespace desktop
