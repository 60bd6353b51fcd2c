// The agent tools' dispatch, and how a tool finds its app.

#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/mcp/calls.hpp"
#include "api/tools/blocks.hpp"
#include "api/tools/history.hpp"
#include "api/tools/model.hpp"
#include "api/tools/reads.hpp"
#include "api/tools/schema.hpp"
#include "api/tools/scripts.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/model/model.hpp"

namespace api::tools {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

using ToolBody = vc::runtime::Task<mcp::Body> (*)(local::LocalApps&, const Value&);

// One tool's name and the function that runs it. The names are string literals, which live as long
// as the program, so a view of them is enough and the table can be constexpr.
struct ToolRow {
  std::string_view name;
  ToolBody body;
};

// The tools that work on an app, each beginning with `open` or `local`.
constexpr ToolRow tool_rows[] = {
    {"get_app_model", get_app_model},
    {"validate_app_model", validate_app_model},
    {"update_app_model", update_app_model},
    {"get_block", get_block},
    {"update_block", update_block},
    {"query", query},
    {"sample_rows", sample_rows},
    {"explain_access", explain_access},
    {"describe_schema", describe_schema},
    {"list_migrations", list_migrations},
    {"add_migration", add_migration},
    {"list_scripts", list_scripts},
    {"get_script", get_script},
    {"write_template", write_template},
    {"list_versions", list_versions},
    {"diff_app", diff_app},
    {"propose_table", propose_table},
};

}  // namespace

// Gives the tool's own answer, or nullopt when no tool has the name, which keeps an unknown tool
// apart from a tool that refused. `context` and `arguments` are references held across the awaits:
// the caller must keep both alive until the task is done.
vc::runtime::Task<std::optional<mcp::Body>> call(const mcp::Context& context, std::string name,
                                                 const Value& arguments) {
  // Exactly, byte for byte: no case folding, trimming, alias or prefix.
  if (name == "get_app_schema") co_return get_app_schema();
  for (const ToolRow& r : tool_rows) {
    if (r.name == name) co_return co_await r.body(*context.apps, arguments);
  }
  co_return std::nullopt;
}

// Gives a tool what it works with: the app's entry, its store and the state as it is at this
// moment. The tools move these into their pool job, which so holds them for as long as it runs.
vc::runtime::Task<vc::Result<Opened, std::string>> open(local::LocalApps& apps,
                                                        const Value& arguments) {
  auto app = co_await mcp::served(apps, arguments);
  if (!app) co_return vc::err(std::move(app).error());
  co_return Opened{std::move(app->entry), app->server.app->store, app->server.app.state()};
}

// Finds the app without `served` and without waiting, for tools that don't need its state.
vc::Result<local::LocalApp, std::string> local(local::LocalApps& apps, const Value& arguments) {
  auto app = mcp::string(arguments, "app");
  if (!app) return vc::err(std::move(app).error());
  return apps.find(*app);
}

// Both arguments are checked before any work goes to the pool, `file` first. It has no row in
// `tool_rows`, so `call` never reaches it.
vc::runtime::Task<mcp::Body> new_app(const mcp::Context& context, const Value& arguments) {
  auto file = mcp::string(arguments, "file");
  if (!file) co_return vc::err(std::move(file).error());
  auto name = mcp::string(arguments, "name");
  if (!name) co_return vc::err(std::move(name).error());
  // Making the file is store work; the view stats the apps' files.
  auto job = [apps = context.apps, file = std::move(*file),
              name = std::move(*name)]() -> mcp::Body {
    auto entry = apps->create(std::filesystem::path(file), name);
    if (!entry) return vc::err(std::move(entry).error());
    return mcp::Outcome{mcp::view(*apps, entry->id), false};
  };
  co_return co_await local::on_pool(job);
}

mcp::Body get_app_schema() {
  auto schema = vc::json::parse(vc::model::schema_text());
  // The text comes with the program, not from the caller, so a failure to parse is a broken
  // program and not a refusal to answer with.
  vc::expect(schema.ok(), "the app schema is JSON");
  return mcp::Outcome{std::move(*schema), false};
}

}  // namespace api::tools
