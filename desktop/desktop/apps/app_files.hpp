#pragma once
// The start screen's work on app files: choosing one in the open and save
// dialogs, adding, creating and opening apps, copying an example, turning
// an app of before into one file, pointing the list at a moved file, and
// removing an app from the list with one undo. Each gives its result or one
// sentence for the person, which the window commands hand to the page.
//
// Dialogs are shown on the shell's main thread and awaited; the tasks run
// on the runtime, their disk work on the blocking pool.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "api/local/registry.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell/shell.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

template <class T>
using Given = velmo_core::Result<T, std::string>;
using Done = velmo_core::Result<void, std::string>;
using AppView = api::local::registry::AppView;

// The examples the program ships, by name, in their order.
struct Example {
  std::string_view name;
  std::string_view description;
};
std::span<const Example> examples();
// The name a copy of the example is offered under: its description without
// the leading "A ", its first character upper-cased ("Gift list").
std::string suggested_name(const Example& example);

// The open dialog of app files: the chosen local path, none when cancelled
// or not a file of this computer.
velmo_core::runtime::Task<std::optional<std::filesystem::path>> pick_app_file(App app,
                                                                              std::string title);
// The save dialog of app files, offering "{name}.velmodb" in `folder`; the
// answer gets ".velmodb" when it lacks the extension. Since nobody confirmed
// the name so extended, one that names something fails "{} exists already".
// A caller that replaces the file asks `LocalApps::not_listed` first.
velmo_core::runtime::Task<Given<std::optional<std::filesystem::path>>> save_app_file(
    App app, std::string title, std::string name, std::optional<std::filesystem::path> folder);

// "add_app": a file picked, listed (or found listed), served and shown; a
// failure to show it is said in a dialog, and the view still given.
velmo_core::runtime::Task<Given<std::optional<AppView>>> add_app(App app);
// "create_app": false when the save dialog was cancelled; true once the new
// app's window is open (at "?velmo-ask=" with the description, when there
// is one) and the New app window closed.
velmo_core::runtime::Task<Given<bool>> create_app(App app, std::string name,
                                                  std::string description);
// "open_app": the listed app served and its window shown or focused.
velmo_core::runtime::Task<Done> open_app(App app, std::string id);
// main: the New app window.
Done new_app(shell::Shell& shell);

// A copy of the example saved where the person chooses, listed, served and
// shown: the listed copy, none when cancelled.
velmo_core::runtime::Task<Given<std::optional<api::local::registry::LocalApp>>> copy_example(
    App app, std::string name);
// "open_example": the copy's view, none when cancelled or no longer listed.
velmo_core::runtime::Task<Given<std::optional<AppView>>> open_example(App app, std::string name);
// Copies `from` to `to` through `{to}.partial`, flushed, then renamed over
// whatever is at `to` (with the -wal and -shm that belonged to it): a
// reader of `to` sees the old file or the whole copy. "{to}: {error}".
Done copy_app_file(const std::filesystem::path& from, const std::filesystem::path& to);

// "convert_app": the app's view once it is one file; none when cancelled.
velmo_core::runtime::Task<Given<std::optional<AppView>>> convert_app(App app, std::string id);
// "relocate_app": the list pointed at the file the person picks.
velmo_core::runtime::Task<Done> relocate_app(App app, std::string id);

// Takes the app off the list (its files stay) and remembers it for one
// undo; an id not listed forgets the removal remembered before.
velmo_core::runtime::Task<Done> remove_app(App app, std::string id);
// main: puts the removal remembered back at its place; none when there is
// nothing to undo. The removal is forgotten either way.
Given<std::optional<AppView>> undo_remove(const App& app);
// main: tells the start screen that an app left the list from another
// window: the event "removed" {name, path}, which offers the undo.
void tell_removed(shell::Shell& shell, const api::local::registry::LocalApp& app);

}  // namespace desktop
