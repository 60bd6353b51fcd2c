#pragma once
// Carrying out what the person chose in a menu bar. Each chosen item starts
// one task of its own, which reads the focused window's context once, acts
// on the app that had the focus then (even when the focus moves while it
// waits for a dialog), and reports a failure to the person: "menus: {}" on
// standard error and a "Velmo Studio" message dialog that nothing waits for.

#include <optional>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/menu/menu.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

// The maker's pages the Help menu opens (build settings).
std::string documentation_url();
std::string new_issue_url();

// main: the menu-event handler: an id that is a command starts `on_menu`
// as a task nobody waits for; any other id (a predefined entry's) nothing.
void on_menu_event(const App& app, const std::string& id);

// The command carried out; its failure reported.
velmo_core::runtime::Task<void> on_menu(App app, menu::Command command);

// "menus: {text}" on standard error and the message dialog, not awaited.
velmo_core::runtime::Task<void> report_menu_failure(App app, std::string text);

// Takes every app whose window is not open off the list, after asking;
// nothing when there is none. Files stay where they are.
velmo_core::runtime::Task<velmo_core::Result<void, std::string>> clear_recent(App app);

// The question `clear_recent` asks about those names.
std::string clear_question(const std::vector<std::string>& names);

// Saves a copy of the app file with its data where the person chooses; the
// app's own file is refused, and so is any listed app's file or trial copy.
velmo_core::runtime::Task<velmo_core::Result<void, std::string>> export_app(App app,
                                                                            std::string id);

}  // namespace desktop
