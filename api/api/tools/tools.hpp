#pragma once
// The agent tools: the catalogue of the tools that read and change one app,
// their dispatch, and how a tool finds the app its `app` argument names.
//
// Most tools work on the app while it is served, on the store its server
// uses (a trial copy's while one is in force), so that what a tool changes
// is what the app's window sees at once; a few need only its registration.
// No tool registers an app. The dispatch keeps nothing and logs nothing:
// its caller, `mcp::call_tool`, writes the call log.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/local/apps.hpp"
#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::store {
class Store;
}

namespace api::tools {

// The app a tool works on while it is served: its registration, the store
// of its running server and that server's state (its model cache among
// it), held until the tool ends.
struct Opened {
  local::LocalApp app;
  std::shared_ptr<velmo_core::store::Store> store;
  std::shared_ptr<AppState> state;
};

// Carries out the tool of exactly that name on the context's local apps:
// none when no agent tool bears it (nothing read, served or changed); else
// the tool's outcome or refusal, unchanged.
velmo_core::runtime::Task<std::optional<mcp::Body>> call(const mcp::Context& context,
                                                         std::string name,
                                                         const velmo_core::json::Value& arguments);

// The app named by `app`, served (its server started when it isn't
// running): `mcp::served`'s refusals, unchanged.
velmo_core::runtime::Task<velmo_core::Result<Opened, std::string>> open(
    local::LocalApps& apps, const velmo_core::json::Value& arguments);
// The app named by `app`, found without serving it or opening its store.
velmo_core::Result<local::LocalApp, std::string> local(local::LocalApps& apps,
                                                       const velmo_core::json::Value& arguments);

// The command-line tool's `new`: the app file made at "file" exactly as
// given, named "name" as given, and registered; {"app": its view or null}.
// "{} is required, as a string" for either, or the creation's sentence.
velmo_core::runtime::Task<mcp::Body> new_app(const mcp::Context& context,
                                             const velmo_core::json::Value& arguments);

// The definitions of the app-model tools, {name, title, description,
// inputSchema} each, in the catalogue's order; `app` (the schema of the
// `app` argument) is copied unchanged as the first property of every tool
// that takes an app. A new list at each call; any thread, any time.
std::vector<velmo_core::json::Value> tools(const velmo_core::json::Value& app);

// The JSON Schema of app.json, whatever the arguments.
mcp::Body get_app_schema();

}  // namespace api::tools
