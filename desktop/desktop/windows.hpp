#pragma once
// The windows: the studio's own (the start screen "main", "new-app",
// "settings") and one per open app ("app-{id}"), which shows the app's
// loopback server and hands its page the studio key; links an app page opens
// in a new window; the dark paper; and the DOM event "velmo:studio" that
// tells pages of changes. Also the window bridge through which the control
// server's tools reach the windows.
//
// Functions taking `shell::Shell&` run on the shell's main thread; those
// giving a Task run on the runtime and hop to the main thread themselves.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/control/desktop.hpp"
#include "api/local/registry.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell/shell.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

using Done = velmo_core::Result<void, std::string>;

// Shows the app's pages at `address` in "app-{id}": an open window is only
// focused; a new one (1100 × 760, titled with the name, or "{} (trying on a
// copy)" while a trial copy exists) stamps the app as opened, hides the
// start screen, keeps the session and refreshes the menus. "{address}:
// {parser's message}" for an address that isn't a URL; else the shell's
// sentence.
velmo_core::runtime::Task<Done> open_window(App app, std::string id, std::string name,
                                            std::string address);

// main: the studio window with that label, raised when open, else built
// with the page of the program's own, the inner size, the minimum size
// min(width, 480) × min(height, 360) and, in the dark theme, the paper.
Done own_window(shell::Shell& shell, const std::string& label, const std::string& page, int width,
                int height, const std::string& title);
// main: the start screen, shown (unminimised, shown, focused) or built
// again from the configuration.
Done start_screen(shell::Shell& shell);
// main: the Settings window, at `part` when one is given.
Done settings(shell::Shell& shell, const std::optional<std::string>& part);
// main: asks "app-{id}" to close when it is open.
void close_window(shell::Shell& shell, std::string_view id);
// main: closes the calling window when it is "new-app" or "settings";
// every other window stays.
void close_own(shell::Shell& shell, const std::string& label);
// main: the window that last gained the focus, when it is still open.
std::optional<std::string> focused_window(shell::Shell& shell);
// The registry's view of one app.
std::optional<api::local::registry::AppView> view_of(Desktop& desktop, std::string_view id);
// main: the paper behind the window and its webview in the dark theme.
void paper(shell::Shell& shell, const std::string& label);
// main: focuses "app-{id}" and dispatches the DOM event there; nothing when
// it isn't open.
void tell(shell::Shell& shell, std::string_view id, const velmo_core::json::Value& detail);
// main: the DOM event in one given window, without focusing it.
void dispatch(shell::Shell& shell, const std::string& label, const velmo_core::json::Value& detail);

// Whether a URL is one for the system browser: "http://", "https://" or
// "mailto:" at its start, in any letter case.
bool is_web_link(std::string_view url);
// A page's new-window request: a web link goes to the browser; no window
// is ever made.
void on_new_window(const std::string& label, const std::string& url);

// Starts the rebuild of the menu bars whose context changed; returns at once.
void refresh_menus(const App& app);

// The window bridge of the control server's tools. It holds the shell
// weakly: the shell keeps the state that keeps the control that keeps this.
class Windows final : public api::control::Desktop {
 public:
  explicit Windows(std::weak_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}

  velmo_core::runtime::Task<Done> open_window(api::local::registry::LocalApp app,
                                              std::string address) override;
  // An open window gets the request as the DOM event {"editor": "agent",
  // "ask": request} and keeps its page; otherwise the window opens at
  // "{address}?velmo-ask={request, percent-encoded}".
  velmo_core::runtime::Task<Done> hand_over(api::local::registry::LocalApp app,
                                            std::string address, std::string request) override;
  std::optional<std::filesystem::path> apps_folder() override;
  velmo_core::runtime::Task<Done> close_window(api::local::registry::LocalApp app) override;

 private:
  App shell();
  std::weak_ptr<shell::Shell> shell_;
};

}  // namespace desktop
