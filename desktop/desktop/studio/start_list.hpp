#pragma once
// The start screen's list of apps: the registry's view of each app with one
// line that tells its state (the version last shown, Velmo Cloud, a trial
// copy), in the registry's order; the page sorts and draws it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/local/registry.hpp"
#include "desktop/desktop.hpp"
#include "velmo_core/json/value.hpp"

namespace desktop {

struct StartApp {
  api::local::registry::AppView view;
  // None when no part of the line applies.
  std::optional<std::string> state;

  // The view's keys, then "state" (null when none).
  velmo_core::json::Value to_json() const;
};

// The state line of an app: from `seen.json` and `cloud.json` in its data
// folder and whether it is trying a copy; a part that can't be read is left
// out, never reported.
std::optional<std::string> state_line(const std::filesystem::path& data_folder, bool trying);

// Every registered app, in the registry's order; starts the menus' rebuild
// so that their list of apps follows. Never fails.
std::vector<StartApp> list_apps(const App& app, Desktop& desktop);

}  // namespace desktop
