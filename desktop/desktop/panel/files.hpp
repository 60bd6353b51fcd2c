#pragma once
// The panel's own files in an app's data folder: `panel.json` (whether the
// panel beside the app's window is shown) and `seen.json` (the app's latest
// version as the panel last saw it, which the start screen's list reads);
// whether the definition changed since its last publication to the cloud;
// and the publication's progress told to the app's window.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/desktop.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/result.hpp"

namespace desktop::panel {

// Keeps whether the panel is shown, {"open":true} or {"open":false}; the
// folder is made when missing. The failure is the system's description.
velmo_core::Result<void, std::string> keep_panel(const std::filesystem::path& folder, bool open);
// Whether the panel is shown: true unless `panel.json` holds an object
// whose "open" is false.
bool panel_open(const std::filesystem::path& folder);
// Records the app's latest version number (none: no version) unless
// `seen.json` says so already; failures are not reported.
void see_version(const std::filesystem::path& folder, std::optional<std::uint32_t> version);
// Whether `files` differ from the bundle kept at `path`; false when the
// record can't be read or either side can't be compared.
bool unpublished(const std::filesystem::path& path, const velmo_core::fleet::Bundle& files);

// Any thread: {"progress": text} into the window labelled `label` when it
// is open; nothing without one.
void tell_progress(const App& app, const std::optional<std::string>& label, std::string text);

}  // namespace desktop::panel
