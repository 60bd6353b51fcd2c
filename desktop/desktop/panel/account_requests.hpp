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
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop::panel {

// Installs the update found, apart from the request that asked: the
// download's percentages into `window` as {"update": n}, a failure as
// {"updateFailed": text}; without a window both go nowhere.
void update_task(const App& app, std::optional<std::string> window);

// "folders", "revokeFolder", "settings", "panel", "installUpdate".
std::span<const Row> account_rows();

}  // namespace desktop::panel
