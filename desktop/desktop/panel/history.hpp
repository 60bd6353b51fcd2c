#pragma once
// The panel's requests on an app's history and schema: its state ("app"),
// its draft changes, its versions, making a version, rolling back, the
// waiting migrations and applying them, and the three trial-copy requests.
// The desktop operations behind them ask the person first where they change
// something; menus call them too.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/panel/ask.hpp"
#include "desktop/panel/views.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/versions/versions.hpp"

namespace desktop {

// The app's versions, newest first.
velmo_core::runtime::Task<velmo_core::Result<std::vector<velmo_core::versions::Version>, std::string>>
app_versions(App app, std::string id);
// Asks with the changes listed, then makes a version: none when the person
// declined; "Nothing changed since the latest version." without a change
// once a version exists.
velmo_core::runtime::Task<
    velmo_core::Result<std::optional<velmo_core::versions::Version>, std::string>>
create_version(App app, std::string id);
// Asks, then puts a version's model and scripts back: whether it did.
velmo_core::runtime::Task<velmo_core::Result<bool, std::string>> rollback_app(App app, std::string id,
                                                                              std::uint32_t number);
// The migrations waiting for the running app; never fails (the reason goes
// into the view).
velmo_core::runtime::Task<Migrations> pending_migrations(App app, std::string id);

}  // namespace desktop

namespace desktop::panel {

// The panel state: {"id", "name", "path", "trying", "version", "changed",
// "cloud", "behind", "migrations", "migrationsError", "panel"}.
velmo_core::runtime::Task<Answer> app(App app, std::string id);

// The rows "app", "changes", "versions", "createVersion", "rollBack",
// "migrations", "applyMigrations", "tryOnCopy", "keepChanges", "throwAway".
std::span<const Row> history_rows();

}  // namespace desktop::panel
