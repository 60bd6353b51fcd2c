#pragma once
// The panel's requests about the account, the granted folders, the console's
// pages, Settings, the panel's own switch and the update found; and the
// account summary that both the panel ("account") and the studio's pages
// ("account_summary") read. Each request forwards to one operation and
// answers its result; its failure is the operation's sentence, unchanged.

#include <optional>
#include <span>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/panel/ask.hpp"
#include "desktop/studio/page_commands.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop::panel {

// The account summary {"user", "unreachable", "plan", "update",
// "claudeCode"}, in that order; never fails: an account that can't be read
// is null with "unreachable" its sentence, a plan that can't be read null.
velmo_core::runtime::Task<Json> account(App app);

// Installs the update found, apart from the request that asked: the
// download's percentages into `window` as {"update": n}, a failure as
// {"updateFailed": text}; without a window both go nowhere.
void update_task(const App& app, std::optional<std::string> window);

// "account", "signIn", "signOut", "folders", "revokeFolder", "open",
// "settings", "panel", "installUpdate".
std::span<const Row> account_rows();

}  // namespace desktop::panel

namespace desktop::commands {

// The studio pages' "account", "account_summary", "sign_in", "sign_out".
std::span<const Entry> account_entries();

}  // namespace desktop::commands
