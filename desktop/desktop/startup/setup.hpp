#pragma once
// The desktop program's entry and its set-up: when the shell's loop is
// ready, the set-up finds the data folder, takes its lock, makes the local
// apps and the control settings, gives the local apps the desktop's hooks
// (the app vaults over the keychain, the folder dialog, the UI folder, the
// account), forgets the keychain's former key once, builds the desktop
// state and starts the background tasks (the control server, the agent
// token, one per app file named, the start-up task).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/control/control.hpp"
#include "api/local/apps.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell/shell.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

// `VELMO_DATA_DIR` as it stands (also when empty), else the shell's app
// data folder; the shell's words when it has none.
velmo_core::Result<std::filesystem::path, std::string> data_directory(const shell::Shell& shell);
// A folder of the program's resources: the variable's value when it is
// set, else `folder` when it is an existing directory, else none.
std::optional<std::filesystem::path> located(const char* variable,
                                             const std::optional<std::filesystem::path>& folder);

// main: the set-up, with the app files named on the command line. A
// failure's text ends the program ("Failed to setup app: {}"). When another
// desktop holds the data folder, the files are handed to it instead and the
// program ends once that is done.
velmo_core::Result<void, std::string> setup(const App& app, std::vector<std::filesystem::path> files);

// Serves the control router with the window bridge and records the port,
// or why there is none, in the state.
velmo_core::runtime::Task<void> control_server(App app,
                                               std::shared_ptr<api::control::Control> control,
                                               std::shared_ptr<api::local::LocalApps> apps);
// Reopens the last session's windows, then shows the start screen when
// none opened and no file was named, then checks for an update.
velmo_core::runtime::Task<void> start_up(App app, bool files_named);

// Registers the desktop's handlers with the shell: the window and run
// events, the page commands, new-window requests.
void wire(const App& app);
// Then the set-up, run with the files named when the loop is ready (in the
// run handler, which goes on handing the other run events over).
void wire_setup(const App& app, std::vector<std::filesystem::path> files);

// Ends the process once the shell's loop has ended, with `status`: the app
// servers stop first and every store closes (LocalApps::close_stores), a
// file whose last changes stay in its -wal said on standard error.
[[noreturn]] void finish(const App& app, int status);

// The process entry (`velmo-desktop`): a typesetting worker serves its job
// and ends; otherwise the window shell runs until it is asked to end. The
// exit status.
int main(int argc, char** argv);

}  // namespace desktop
