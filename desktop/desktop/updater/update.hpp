#pragma once
// Updates as the studio offers them: the program's version, the check for a
// newer release (kept in the desktop state's update slot), and the install
// of the release found, which closes the app windows, stops the app servers
// after checkpointing their stores, swaps the release in and restarts the
// program. An install that fails after the windows closed brings them back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/studio/page_commands.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

// How the program's stores end as the program does, by a quit or for the
// restart after an update: every app server stopped, every store closed
// (waited for as long as the local apps wait), each file checkpointed; a
// line on standard error for each file whose last changes could not all be
// written into it.
velmo_core::runtime::Task<void> end_stores(std::shared_ptr<api::local::LocalApps> apps);

// The percentages one download reports: a chunk gives one when the total
// is known (and not 0) and the whole-number percentage moved since the last
// one, so a download reports at most 101 times.
class UpdateProgress {
 public:
  std::optional<std::uint8_t> add(std::size_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::optional<std::uint8_t> last_;
};

// The program's version, as semantic versioning prints it.
std::string app_version(const shell::Shell& shell);

// Asks the manifest for a newer release and keeps what it found (or none)
// in the update slot: its version, none, or the failure's text (the slot
// then as it was).
velmo_core::runtime::Task<velmo_core::Result<std::optional<std::string>, std::string>> check_update(
    App app, std::shared_ptr<Desktop> desktop);

// Installs the update in the slot; gives the failure's text, or never
// returns: the program restarts. `progress` gets each percentage of the
// download. When `asker` (the asking window's label) is gone at the failure,
// the failure is also shown in a "Velmo Studio" message dialog.
velmo_core::runtime::Task<std::string> update_now(App app, std::shared_ptr<Desktop> desktop,
                                                  std::function<void(std::uint8_t)> progress,
                                                  std::optional<std::string> asker = std::nullopt);

// update_now, with each percentage sent as a number on the page's channel.
velmo_core::runtime::Task<std::string> install_update(App app, std::shared_ptr<Desktop> desktop,
                                                      shell::Channel progress);

// The rows "app_version", "check_update" and "install_update".
std::span<const commands::Entry> update_commands();

}  // namespace desktop
