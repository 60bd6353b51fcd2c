#pragma once
// The app a tool call names, its run log, and the call's entry in that log.
// Each runs in the task of the tool call; none keeps anything. A server
// that `served` starts belongs to the local apps and outlasts the call.

#include <memory>
#include <string>
#include <string_view>

#include "api/local/apps.hpp"
#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::logs {
class Logs;
}

namespace api::mcp {

// The named app's registry entry and its running server.
struct ServedApp {
  local::LocalApp entry;
  local::Served server;
};

// `app` read as a string ("{} is required, as a string"), found by id, else
// by its file's canonical path (the look-up's sentence), and served: the
// running server, else one started now, without a window (the serving's
// sentence). The first failing step gives the refusal.
velmo_core::runtime::Task<velmo_core::Result<ServedApp, std::string>> served(
    const Context& context, const velmo_core::json::Value& arguments);
velmo_core::runtime::Task<velmo_core::Result<ServedApp, std::string>> served(
    local::LocalApps& apps, const velmo_core::json::Value& arguments);

// The served app's run log, shared with its server: `served`'s refusal, or
// "this app has no logs here".
velmo_core::runtime::Task<velmo_core::Result<std::shared_ptr<velmo_core::logs::Logs>, std::string>>
logs(const Context& context, const velmo_core::json::Value& arguments);

// Queues one entry of kind agent in the run log of the app that the
// arguments name, when its server runs: level info, warning when failed;
// "{who} called {tool}"; details {"tool", "arguments" (an object loses its
// "app", the rest keep their order), "failed", "error" (the value's "error"
// member as it is, else null)}. Starts no server, never waits on the log's
// writer and never fails: a call it can't log is passed over.
velmo_core::runtime::Task<void> log_call(const Context& context, std::string_view tool,
                                         const velmo_core::json::Value& arguments,
                                         const velmo_core::json::Value& value, Who who,
                                         bool failed);

}  // namespace api::mcp
