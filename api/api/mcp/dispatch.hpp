#pragma once
// The one entry of every tool call, whoever makes it: an outside agent over
// MCP, the command-line tool through the control server, or the assistant's
// toolboxes. The name picks the body (exactly, byte for byte); a refusal
// becomes {"error": sentence} marked failed; the call is logged in the
// named app's run log when its server runs; then the outcome is given.
//
// Store and run-log work goes to the blocking pool; a job that ends without
// its result refuses with the runtime's text. No lock of the dispatch's own
// orders the calls: any number run at once, also on one app.

#include <optional>
#include <string>
#include <string_view>

#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::mcp {

// None when no tool bears the name for this caller (nothing is then served
// or logged); otherwise the outcome. `new_app` and `add_app` are the
// command-line tool's alone. The context and the arguments are borrowed
// until the task ends.
velmo_core::runtime::Task<std::optional<Outcome>> call_tool(
    const Context& context, std::string tool, const velmo_core::json::Value& arguments, Who who);

// ---- The app-level bodies the dispatch runs (app_level.cpp).

// {"apps": every registered app's view, in the registry's order}; the
// arguments are not read.
velmo_core::runtime::Task<Body> list_apps(const Context& context,
                                          const velmo_core::json::Value& arguments);
// The served app's address, its window opened when "open" is the JSON true:
// {"url", "open"}.
velmo_core::runtime::Task<Body> app_url(const Context& context,
                                        const velmo_core::json::Value& arguments);
// The whole-app check of the app named by id or file (an unregistered app
// file too), serving nothing: {"problems", "errors", "warnings"}, failed when
// any problem is an error.
velmo_core::runtime::Task<Body> check_app(const Context& context,
                                          const velmo_core::json::Value& arguments);
// The newest error entries: {"entries"}; "limit" a whole number, at most
// 500, else 20.
velmo_core::runtime::Task<Body> recent_errors(const Context& context,
                                              const velmo_core::json::Value& arguments);
// {"roles", "access", "owner", "assignments", "invitations"}; refused when
// the model isn't valid.
velmo_core::runtime::Task<Body> list_roles(const Context& context,
                                           const velmo_core::json::Value& arguments);
// The arguments but "app" as the run log's search filters, read before the
// app is looked up ("the search: {}"): {"entries"}, newest first.
velmo_core::runtime::Task<Body> search_logs(const Context& context,
                                            const velmo_core::json::Value& arguments);
// Every entry of one run, oldest first: {"entries"}; "no such run in the
// logs: they keep 30 days" when there is none.
velmo_core::runtime::Task<Body> get_run(const Context& context,
                                        const velmo_core::json::Value& arguments);
// Registers the app file "file" (the registry's sentence when it can't be):
// its view.
velmo_core::runtime::Task<Body> add_app(const Context& context,
                                        const velmo_core::json::Value& arguments);

// ---- Running a script for an agent (run_script.cpp).

// One run of `script` on the named app, as the test user or the developer
// that `tools::reader` reads from the arguments, every read masked; the
// trigger data from `event` or made for the script's trigger; a test unless
// "send" is the JSON true: {"runId", "output" | "error", "messages",
// "note"}, failed when the run failed. Refused before any run.
velmo_core::runtime::Task<Body> run_script(const Context& context,
                                           const velmo_core::json::Value& arguments);
// The script's name in a `script` argument: leading "/" dropped, then one
// "scripts/", then one ".py".
std::string script_name(std::string_view given);

}  // namespace api::mcp
