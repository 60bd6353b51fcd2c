#pragma once
// Opening an app: from an app file (named on the command line, or chosen in
// a dialog), which is added to the list when new, or from the list by its
// id. Both end with the app served and its window showing the server's
// pages, and both tell the person of a failure in a message dialog titled
// "Velmo Studio" that nothing waits for.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

// The program's arguments after its own path that name app files (the
// extension "velmodb" in any letter case), as the system gave them; the
// others are dropped without a word.
std::vector<std::filesystem::path> app_files(int argc, char** argv);

// Starts a task that adds the file, serves the app and opens its window; a
// failure shows "{path} can't be opened: {why}".
void open_file(const App& app, std::filesystem::path path);
// The task itself.
velmo_core::runtime::Task<void> open_file_now(App app, std::filesystem::path path);
// Serves the listed app and opens its window, at `page` of its server when
// given; a failure shows "The app can't be opened: {why}".
velmo_core::runtime::Task<void> open_listed(App app, std::string id,
                                            std::optional<std::string> page);

// The server's root address followed by the page less its leading slashes.
std::string page_address(const std::string& root, const std::optional<std::string>& page);

// Shows "Velmo Studio"'s information dialog with `text`; nothing waits for
// the answer.
velmo_core::runtime::Task<void> say(App app, std::string text);

}  // namespace desktop
