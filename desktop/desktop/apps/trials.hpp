#pragma once
// Trying an app's changes on a copy of its file, keeping them or throwing
// the copy away; applying an app's new migrations; and what a definition
// changes against the one last published to a place. Each action that
// changes something asks first, and does nothing when the person declines;
// a failure is one sentence for the caller to show.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

using Acted = velmo_core::Result<void, std::string>;

// Asks, then stops the app's server, writes its trial copy and reopens its
// window (when one was open) on the copy.
velmo_core::runtime::Task<Acted> try_on_copy(App app, std::string id);
// Asks, then carries the copy's definition and new migrations over to the
// app's own file and deletes the copy; the window is reopened whatever
// came of it.
velmo_core::runtime::Task<Acted> keep_trial(App app, std::string id);
// Asks, then deletes the copy (when there is one) and reopens the window
// on the app's own file.
velmo_core::runtime::Task<Acted> discard_trial(App app, std::string id);
// The migrations waiting for the running app's data, run once the person
// agreed: the names that ran (none when none waited or the person declined).
velmo_core::runtime::Task<velmo_core::Result<std::vector<std::string>, std::string>>
apply_migrations(App app, std::string id);

// The text of what `bundle` changes against the bundle kept in `published`
// (a missing or unreadable record: everything, as a first version).
// Reads the file on the calling thread.
velmo_core::Result<std::string, std::string> what_changes(const std::filesystem::path& published,
                                                          const velmo_core::fleet::Bundle& bundle);

}  // namespace desktop
