// Property schemas hold only the members given for them, in the order
// "type", "enum", "default", "maximum", "description", "items",
// "properties", "required". The defaults and maxima are those the tools
// apply when they run: a missing limit takes the default, a larger one is
// cut to the maximum.

#include "api/mcp/catalogue.hpp"

#include "api/mcp/entries.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/logs/entry.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using entries::input;
using entries::object;
using entries::tool;
using vc::json::Value;

namespace {

Value type(const char* name) {
  return object({{"type", name}});
}

Value described(const char* name, const char* description) {
  return object({{"type", name}, {"description", description}});
}

// limit(5, 20) gives {"type": "integer", "default": 5, "maximum": 20}. This only declares the
// numbers to the client; the handler applies its own, so a change must be made in both places.
Value limit(int by_default, int maximum) {
  return object({{"type", "integer"}, {"default", by_default}, {"maximum", maximum}});
}

// Builds an "enum" list from the name array of the enumeration itself, so a kind or level added
// there shows up in the schema without an edit here. The size is a template parameter because
// those arrays may differ in length.
template <std::size_t N>
Value names(const std::array<std::string_view, N>& all) {
  Value out = Value::array();
  for (auto name : all) out.push_back(std::string(name));
  return out;
}

// The schema of run_script's `user`. An object with `id` alone satisfies it; `roles`, when given,
// is an array of strings.
Value test_user() {
  return object({
      {"type", "object"},
      {"description",
       "A test user; their roles are theirs in the app unless `roles` says otherwise"},
      {"properties", object({{"id", type("string")},
                             {"email", type("string")},
                             {"name", type("string")},
                             {"roles", object({{"type", "array"}, {"items", type("string")}})}})},
      {"required", Value::array({"id"})},
  });
}

// Declares the tools; it runs and checks nothing. The handlers read their arguments again:
// check_app and get_run, for instance, take theirs through `string`, which refuses a missing one
// with its own sentence. `app` is the shared schema of the app argument, copied into each entry
// that takes one; list_apps, search_docs and get_doc do without.
std::vector<Value> app_level(const Value& app) {
  std::vector<Value> out;
  // One place for each entry below; a wrong number would cost a reallocation, not an entry.
  out.reserve(10);
  out.push_back(tool("list_apps", "List the apps",
                     "The apps of the desktop app: id, name, file, and whether the file is found.",
                     input(Value::object())));
  out.push_back(tool(
      "search_docs", "Search Velmo's documentation",
      R"(Searches Velmo Studio's documentation for its users: the account, publishing to Velmo Cloud, the versions and migrations, trying on a copy, roles and app users, the menus, connecting Claude Code, velmocli. Returns the matching sections, best first, each with its id for get_doc, its page's title, its heading and an excerpt. Search here, never the web, before answering a question about the studio itself: its name means many other things on the web. Example: {"query": "migrations"}.)",
      input(object({{"query", described("string", "The words to find")}, {"limit", limit(5, 20)}}),
            {"query"})));
  out.push_back(tool(
      "get_doc", "Read a page of Velmo's documentation",
      R"(A page of Velmo Studio's documentation, in Markdown, by its id from search_docs: a page's id, or a section's (the page's id, "#" and the section's), which gives the section's whole page. The id `index` lists the pages.)",
      input(object({{"id", type("string")}}), {"id"})));
  // `user` and `developer` are both missing from the required list because either one will do. A
  // "required" list can only name keys that are needed in each call, so the description carries
  // the rule. `input` has no "type", which leaves the button free to send any JSON value.
  out.push_back(tool(
      "run_script", "Run a script",
      R"(Runs one of the scripts of the app's model (a flow), against the app's local data: its writes are committed if it succeeds. What it sends (e-mails, messages) is returned in `messages`, not sent, unless `send` is true. As a test user (whose roles apply, filters and hidden fields included) or, with `"developer": true`, as the developer; one of them is needed. A script with `runAs` runs as that role. Returns its result (a flow's `return`), or its error at its step's JSON pointer, and the run's id: get_run gives its trace.)"
      R"( Example: {"app": "crm", "script": "follow_up", "input": {"dealId": "d-1042"}, "user": {"id": "ana@example.com", "roles": ["seller"]}}.)",
      input(
          object({
              {"app", app},
              {"script", described("string", "The script's name in the model (scripts.<name>)")},
              {"input", object({{"description", "A button's input"}})},
              {"record",
               described("object", R"(The current record, for a button: {"table", "id"})")},
              {"event",
               described(
                   "object",
                   R"(The event itself, to simulate a record event, a schedule or a webhook: {"trigger": "record", "event": "afterUpdate", "table": "deals", "record": {...}, "old": {...}})")},
              {"user", test_user()},
              {"developer",
               described("boolean",
                         "Without `user`: run it as the developer, who reads and writes "
                         "everything (an app without roles yet)")},
              {"send", object({{"type", "boolean"},
                               {"default", false},
                               {"description",
                                "Really send what the script sends: only when the user asked "
                                "for it"}})},
          }),
          {"app", "script"})));
  // The handler serves the app in either case, starting it if needed, and opens the window only
  // when `open` is the JSON value true: the string "true" counts as false, and the answer's "open"
  // then says so.
  out.push_back(tool(
      "app_url", "The app's address",
      "The app's local address, to check its pages. With open, also opens its window in the "
      "desktop app.",
      input(object({{"app", app}, {"open", object({{"type", "boolean"}, {"default", false}})}}),
            {"app"})));
  // The handler marks its answer as failed as soon as there is one error. Three warnings and no
  // error give "isError": false, with the problems still listed and counted.
  out.push_back(tool(
      "check_app", "Check the app",
      "Checks the app without running it: its model (app.json) against the JSON Schema and its "
      "references, its flows' steps, tables, fields and CEL, the migrations' numbering, its PDF "
      "templates. Returns the problems, each with its file and line; a model's problem starts "
      "with its JSON pointer.",
      input(object({{"app", app}}), {"app"})));
  // The handler holds its own 20 and takes its ceiling from vc::logs::listing_bound, so these two
  // literals must follow it. A limit that is no whole number, such as -3 or 2.5, is read as if it
  // were missing.
  out.push_back(tool(
      "recent_errors", "Recent errors",
      "The app's last errors from its logs (logs.db), newest first: failed scripts with their "
      "tracebacks, the database's errors. Each has a runId: get_run gives everything about that "
      "run.",
      input(object({{"app", app}, {"limit", limit(20, 500)}}), {"app"})));
  // The handler takes the roles from app.json and the owner, assignments and invitations from the
  // app's store. It answers with the whole set or with a refusal: a model that is not valid gives
  // no partial list.
  out.push_back(tool(
      "list_roles", "The roles and who has them",
      "The roles of the app's model (what each may do on each table) and who has which: the "
      "assignments, the owner and the invitations. Assignments are changed by the app's admins, "
      "never by you: in Velmo Studio's panel (Users), or in a `users` block on one of the app's "
      "screens.",
      input(object({{"app", app}}), {"app"})));
  // The handler removes "app" and parses the rest of the arguments as a vc::logs::Search, so the
  // property names here must be the ones that type reads. `since` includes its instant and `until`
  // excludes it, so two searches that meet at one time don't overlap.
  out.push_back(tool(
      "search_logs", "Search the logs",
      R"(The app's log entries that match, newest first. Example: {"app": "crm", "kind": "permission_denied", "since": "2026-11-07T00:00:00Z"}.)",
      input(object({{"app", app},
                    {"since", described("string", "From this UTC time, e.g. 2026-11-07T00:00:00Z")},
                    {"until", described("string", "Before this UTC time")},
                    {"kind", object({{"enum", names(vc::logs::Kind::names)}})},
                    {"level", object({{"enum", names(vc::logs::Level::names)},
                                      {"description", "This level or a more serious one"}})},
                    {"runId", type("string")},
                    {"text", described("string", "In the message or the details")},
                    {"limit", limit(50, 500)}}),
            {"app"})));
  // The handler checks `runId` before it serves the app. A run with no entries is answered as an
  // error, not as an empty list.
  out.push_back(
      tool("get_run", "One run",
           "Everything the logs have about one run (a script's, from its runId), in order: its "
           "outcome, duration, outgoing calls, and a flow's trace: each step's JSON pointer, "
           "arguments, result or error, and time.",
           input(object({{"app", app}, {"runId", type("string")}}), {"app", "runId"})));
  return out;
}

// The studio tools name an app by its id only: they reach apps the person
// sees in the studio.
Value studio_app() {
  // Differs from `app_schema` only in its description, which offers no file path.
  return object({{"type", "string"}, {"description", "The app: its id from list_apps"}});
}

}  // namespace

// `tools` hands this one schema to both lists it joins, so a change of wording here reaches the
// app-level tools and the agent tools together.
Value app_schema() {
  return object(
      {{"type", "string"},
       {"description", "The app: its .velmodb file (absolute path), or its id from list_apps"}});
}

Value tools() {
  // Fixed, so built once: a copy costs half of building it again, and
  // "tools/list" gives it at every connection of a client.
  static const Value built = [] {
    const Value app = app_schema();
    Value out = Value::array();
    // The order of the two loops is the order in which a client sees the tools: app-level ones
    // first, then the agent tools.
    for (auto& entry : app_level(app)) out.push_back(std::move(entry));
    for (auto& entry : api::tools::tools(app)) out.push_back(std::move(entry));
    return out;
  }();
  // Returned by value, so a caller may take its copy apart, as `studio_tools` does, while `built`
  // stays whole for the next call.
  return built;
}

// The same catalogue as a vector of entries, followed by three more that act on the studio itself:
// making an app, and opening or closing an app's window.
std::vector<Value> studio_tools() {
  // Goes into work_on_app and close_app_window. The entries taken from the catalogue keep the
  // wording of `app_schema`, path included.
  const Value app = studio_app();
  std::vector<Value> out;
  Value catalogue = tools();
  if (catalogue.is_array()) {
    // The 3 stands for the entries pushed after the loop; adjust it when one is added.
    out.reserve(catalogue.size() + 3);
    for (auto& entry : catalogue) out.push_back(std::move(entry));
  }
  // Takes no `app`, since this call is what brings the id into being; the other two need that id.
  out.push_back(
      tool("create_app", "A new app",
           "Creates a new app from the template, its file `<name>.velmodb` in the "
           "person's documents. Returns the app, with its id for the other tools: then "
           "write its model.",
           input(object({{"name", described("string", R"(The app's name, short: "Gift list")")}}),
                 {"name"})));
  out.push_back(tool("work_on_app", "Go on in the app's window",
                     "Opens the app's window, and asks the person's request to its built-in "
                     "agent, beside the app: the conversation goes on there.",
                     input(object({{"app", app},
                                   {"request", described("string",
                                                         "What the person wants, complete, in "
                                                         "their words")}}),
                           {"app", "request"})));
  out.push_back(tool("close_app_window", "Close an app's window",
                     "Closes the app's window, if it is open: when the person is done with it, or "
                     "asks for it. Its file and data stay.",
                     input(object({{"app", app}}), {"app"})));
  return out;
}

}  // namespace api::mcp
