#pragma once
// The tools the studio offers coding agents, and the assistant's longer
// list. Both are fixed: they vary with no app, caller, setting or state;
// every call gives a copy of its own. Any thread, any time.

#include <vector>

#include "velmo_core/json/value.hpp"

namespace api::mcp {

// The schema of the `app` argument that every tool naming an app shares.
velmo_core::json::Value app_schema();

// The catalogue, a JSON array: the ten app-level tools (list_apps,
// search_docs, get_doc, run_script, app_url, check_app, recent_errors,
// list_roles, search_logs, get_run), then the agent tools in their order.
velmo_core::json::Value tools();

// The all-apps toolbox's list: the catalogue's entries, then create_app,
// work_on_app and close_app_window, which name an app by its id alone.
std::vector<velmo_core::json::Value> studio_tools();

}  // namespace api::mcp
