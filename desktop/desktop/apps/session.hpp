#pragma once
// The session: which app windows are open, kept in `session.json` of the
// data folder (a compact JSON array of app ids) so that the apps open at the
// next start as they were. Rewritten whenever an app window opens or goes,
// except while the program quits: the windows that close on the way out stay
// listed. Also the window-set questions the window events ask, the start
// screen brought back, and an app's window made again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/shell/shell.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

// The app ids of the labels that are app windows' and not `except`, in the
// labels' order.
std::vector<std::string> session_ids(const std::vector<std::string>& labels,
                                     std::optional<std::string_view> except);
// The ids `session.json` lists; none when it is missing, unreadable, not a
// JSON array of strings, or not a plain file.
std::vector<std::string> read_session(const std::filesystem::path& data);

// main: writes the open app windows but `except` into `session.json`;
// nothing while quitting. A failed write is "{path}: {error}" on standard
// error. The writes are made one at a time, each with the windows of its
// moment, so the file always holds the last complete list.
void keep_session(shell::Shell& shell, std::optional<std::string_view> except);
// main: whether an app window other than `except` is open.
bool apps_open(shell::Shell& shell, std::optional<std::string_view> except);

// Reopens the app windows the session lists, one after the other: whether
// at least one opened. An app that can't be served is "{name}: {error}" on
// standard error; unknown ids, folder apps and missing files are skipped.
velmo_core::runtime::Task<bool> restore_session(App app);
// Shows the start screen; "the start screen: {}" on standard error when it
// can't be.
velmo_core::runtime::Task<void> show_start_screen(App app);
// Starts `show_start_screen` as a task of its own.
void start_screen_task(const App& app);
// Waits until the windows asked to close have gone (a close is carried out
// on a later turn of the shell's loop, not when it is asked for); false when
// one is still there after 10 s.
velmo_core::runtime::Task<bool> windows_gone(App app, const std::vector<std::string>& labels);
// Closes the app's window and opens it again on the app served anew once the
// old one has gone; an app without a window is not opened. The start screen
// stays away meanwhile.
velmo_core::runtime::Task<void> reopen(App app, std::string id);

}  // namespace desktop
