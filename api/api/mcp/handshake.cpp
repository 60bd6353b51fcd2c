/*
 * Answers a client's "initialize" and turns MCP on for the command-line tool. The answer settles
 * the protocol version, states what the server offers and carries the instructions, joined from a
 * fixed introduction and the rules that the app templates hold. `mcp_command` works through the
 * control instead: it reaches it by the context's weak handle, saves the switch, and then asks for
 * the registration line.
 */
#include "api/mcp/handshake.hpp"

#include "api/control/control.hpp"
#include "velmo/version.hpp"
#include "velmo_core/templates/templates.hpp"
#include "velmo_core/text.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

constexpr std::string_view rules_begin_marker = "<!-- velmo:begin -->";
constexpr std::string_view rules_end_marker = "<!-- velmo:end -->";

// Agents act on these words, so the tools named here must keep the names that the catalogue and
// the dispatch use.
constexpr std::string_view mcp_introduction_text =
    "Velmo Studio runs the user's apps on this computer. An app is one app file, a `.velmodb` "
    "file (an SQLite database), which holds its model (`app.json`: data, roles, scripts, screens "
    "and theme, checked against a JSON Schema that `get_app_schema` gives), its scripts (flows: "
    "steps written in the model, with values in CEL), its migrations and its data.\n"
    "\n"
    "Never open, read or edit that file yourself: change the app only with the tools below, "
    "which keep the file whole.\n"
    "\n"
    "Change the model, its flows included, with `update_app_model` or `update_block`; then "
    "`check_app` must report no error.\n"
    "\n"
    "Test a flow with `run_script`. Read data with `query` or `sample_rows`, as a test user to "
    "see what that user's roles allow; `explain_access` shows a role's SQL; `recent_errors` and "
    "`get_run` give the logs and a flow's trace.\n"
    "\n"
    "There is no current app: every tool takes its app, as an id from `list_apps` or the "
    "absolute path of its file. When the user names an app, find it with `list_apps` by its "
    "name or its file, and ask which one when several fit. An app that is not listed is added "
    "by the user, with the studio's Open… command or with `velmocli add <file>`.\n"
    "\n"
    "For a question about Velmo Studio itself (the account, publishing, the versions, the "
    "menus, the command-line tool), search its built-in documentation with `search_docs`, read "
    "the page with `get_doc`, and only then answer. Don't search the web for it: there the "
    "name Velmo means many other things.";

// The rules section as a new app's CLAUDE.md holds it, less its markers.
std::string_view mcp_rules_section() {
  // A view into the template's text, narrowed without copying; `initialize` makes the copy. The
  // markers go before the trim, so that the line breaks next to them are trimmed as well.
  std::string_view rules = vc::templates::rules();
  while (rules.starts_with(rules_begin_marker)) rules.remove_prefix(rules_begin_marker.size());
  while (rules.ends_with(rules_end_marker)) rules.remove_suffix(rules_end_marker.size());
  return vc::text::trim(rules);
}

}  // namespace

std::string_view introduction() {
  return mcp_introduction_text;
}

Value initialize(const Value& params) {
  // Starts at the newest and changes only on an exact match: "2025-06-18" is answered with itself,
  // "2024-11-05" with "2025-11-25". The view points into the constant table, never into `params`.
  std::string_view version = protocol_versions.front();
  const Value* asked = nullptr;
  // `params` may be something other than an object, such as null, and then counts as naming no
  // version.
  if (params.is_object()) {
    auto at = params.find("protocolVersion");
    if (at != params.end()) asked = &*at;
  }
  if (asked && asked->is_string()) {
    const auto& text = asked->get_ref<const std::string&>();
    for (std::string_view v : protocol_versions) {
      if (text == v) version = v;
    }
  }
  Value out = Value::object();
  out["protocolVersion"] = std::string(version);
  Value capabilities = Value::object();
  // False tells the client to expect no notice of a changed list; the catalogue of tools is fixed.
  capabilities["tools"] = Value::object({{"listChanged", false}});
  capabilities["resources"] = Value::object({{"listChanged", false}});
  out["capabilities"] = std::move(capabilities);
  Value server = Value::object();
  server["name"] = "velmo";
  server["title"] = "Velmo Studio";
  server["version"] = std::string(::velmo::link_version);
  out["serverInfo"] = std::move(server);
  out["instructions"] =
      std::string(mcp_introduction_text) + "\n\n" + std::string(mcp_rules_section());
  return out;
}

Body mcp_command(const Context& context) {
  // A failed save leaves the switch on in memory: the endpoint answers
  // until the next start, which reads the file again.
  auto control = context.control.lock();
  // The lock fails once the control is gone. While `control` is held here, it stays alive through
  // both calls below.
  if (!control) return vc::err(std::string("the control server has stopped"));
  // Saving comes first, so a registration line is given only when the switch has reached the file.
  auto saved = control->set_mcp(true);
  if (!saved) return vc::err(std::move(saved).error());
  Value out = Value::object();
  out["command"] = control->claude_command();
  return Outcome{std::move(out), false};
}

}  // namespace api::mcp
