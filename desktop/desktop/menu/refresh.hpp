#pragma once
// Which menu bar each window has: the context of a window computed from the
// registry, the windows and the app's records, and the refresh that rebuilds
// only the bars whose context changed. Anything that may change a context
// asks for a refresh (`refresh_menus`, windows.hpp); the refresh decides.

#include <optional>
#include <string>
#include <vector>

#include "api/local/registry.hpp"
#include "desktop/desktop.hpp"
#include "desktop/menu/menu.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

// What a context reads of the shell's windows, taken in one hop to the main
// thread.
struct WindowFacts {
  std::vector<std::string> labels;
  std::optional<bool> start_visible;  // none: no "main", or unknown
};
// main: the facts now.
WindowFacts window_facts(shell::Shell& shell);

// Whether a window gets a menu bar: the start screen and the app windows.
bool has_menu_bar(std::string_view label);

// The recent apps: existing app files (no folder apps), the latest opened
// first, never opened last, ties in reverse registry order.
std::vector<menu::Listed> recent_apps(const std::vector<api::local::registry::AppView>& views);

// The context of the window `label` from facts and views already taken;
// reads the app's cloud record and panel file (blocking: the disk).
menu::Context menu_context_from(const Desktop& desktop, const WindowFacts& facts,
                                const std::vector<api::local::registry::AppView>& views,
                                const std::optional<std::string>& label);

// The context of the window with that label, none for no window.
velmo_core::runtime::Task<menu::Context> menu_context_for(App app,
                                                          std::optional<std::string> label);
// The context of the focused window.
velmo_core::runtime::Task<menu::Context> menu_context(App app);

// The refresh itself, which `refresh_menus` starts as a task: builds each
// bar whose context differs from the one it was last built from, each in one
// hop to the main thread. A bar that can't be built or set is "menus: {}" on
// standard error and tried again at the next refresh. Once the program is
// quitting, a refresh that finds the shell's loop ended ends quietly; the
// loop's end at any other time stops the task as usual.
velmo_core::runtime::Task<void> refresh_task(App app);

}  // namespace desktop
