// The catalogue of the app-model tools: what an agent reads before it calls
// one. It depends on nothing but the schema of the `app` argument, so it
// reads the same at every call; the arguments each tool accepts beyond its
// schema are decided when it runs.

#include "api/mcp/entries.hpp"
#include "api/tools/tools.hpp"

namespace api::tools {

namespace vc = velmo_core;
using mcp::entries::input;
using mcp::entries::object;
using mcp::entries::tool;
using vc::json::Value;

namespace {

// Gives the schema of an argument by its JSON type alone: type("string") is {"type": "string"}. It
// suits an argument whose meaning is plain from its key and from the tool's own text.
Value type(const char* name) {
  return object({{"type", name}});
}

// As `type`, with a sentence for the agent. `name` is the JSON type here too, not the argument's
// name, which is the key the result is put under.
Value described(const char* name, const char* description) {
  return object({{"type", name}, {"description", description}});
}

// The test user whose roles a read applies.
Value user() {
  // Only `id` is required, so {"id": "u1"} is already a complete test user. `roles`, when given,
  // is a list of strings that takes the place of the roles the user has in the app.
  return object({
      {"type", "object"},
      {"description",
       R"(A test user: their roles in the app apply (filters, hidden fields), or those of `roles`. Without one, give `"developer": true`.)"},
      {"properties", object({{"id", type("string")},
                             {"email", type("string")},
                             {"name", type("string")},
                             {"roles", object({{"type", "array"}, {"items", type("string")}})}})},
      {"required", Value::array({"id"})},
  });
}

// The schema of the flag that stands opposite `user`. That one of the two is needed is told only
// in words, here and in `user`: both tools that offer them leave both out of their required names,
// so a call with neither still fits the schema.
Value developer() {
  return described(
      "boolean",
      "Without `user`: read every record, as the developer (an app without roles yet). The "
      "sensitive fields stay hidden.");
}

}  // namespace

// Builds the entries in the order of the calls below. `app` is the ready-made schema of that
// argument, copied into the properties of each tool that works on an app. The names must equal,
// byte for byte, those that `call` in dispatch.cpp knows: a tool added here also needs its row in
// `tool_rows`, or calling it finds nothing. The key names in the texts, such as `masked` or
// `withOtherRoles`, are what agents look for in the answers, so a renamed key has to change here
// as well.
std::vector<Value> tools(const Value& app) {
  // Each of the two reading tools gets its own copy.
  const Value reader = user();
  const Value as_developer = developer();
  std::vector<Value> out;
  // One place for each of the 18 entries pushed below. It only spares the vector from growing on
  // the way: a nineteenth would still fit, but the number is best kept in step.
  out.reserve(18);
  // `input` takes the properties first, then the names of the required ones. A name in the second
  // list should also be a key of the first, or the agent is asked for an argument nothing
  // describes.
  out.push_back(tool(
      "get_app_model", "The app's model",
      "The app's model, app.json, and its problems if it isn't valid. Its JSON Schema is Velmo's: "
      "get_app_schema.",
      input(object({{"app", app}}), {"app"})));
  // The one tool without `app`, since the schema is the same for every app: no properties and no
  // required names. `call` answers it before it looks at the table of tools that take an app.
  out.push_back(tool("get_app_schema", "The model's JSON Schema",
                     "The JSON Schema of app.json (2020-12), with what each property does: read it "
                     "before writing a model.",
                     input(Value::object())));
  // `model` is required here, as there is no `patch` form: a change is checked by giving the whole
  // model as it would be after it.
  out.push_back(tool(
      "validate_app_model", "Check a model",
      "Checks a model without saving it: the JSON Schema, then references, field types and CEL, "
      "then the database's tables. Returns the problems, each with its JSON pointer.",
      input(object({{"app", app}, {"model", type("object")}}), {"app", "model"})));
  // `model` and `patch` are two ways to say the same change. A plain list of required names can't
  // express "one of these", so only `app` is in it, and the text tells the agent of the choice.
  out.push_back(tool(
      "update_app_model", "Change the model",
      R"(Changes app.json: a whole `model`, or a JSON Patch (RFC 6902) `patch`, e.g. [{"op": "replace", "path": "/app/name", "value": "CRM"}]. Saved only if valid; refused with the exact problems otherwise. Tables and fields the database doesn't have yet are reported as `database` warnings: add a migration.)",
      input(object({{"app", app},
                    {"model", type("object")},
                    {"patch", object({{"type", "array"}, {"items", type("object")}})}}),
            {"app"})));
  // The pointer comes back as `path` and can start the paths of an update_app_model patch. For a
  // block at "/screens/home/body/1", its type is at "/screens/home/body/1/type" there, but at
  // "/type" in a patch given to update_block.
  out.push_back(tool(
      "get_block", "One block",
      R"(A block of the app's screens, by its id (the visual editor's "this one"): the block, its screen, and its JSON pointer in app.json.)",
      input(object({{"app", app}, {"id", type("string")}}), {"app", "id"})));
  // `block` and `patch` are both optional here, yet the call refuses both together as well as
  // neither. The id in `block` has no effect: {"id": "b9"} sent for the block `b2` is saved with
  // the id "b2".
  out.push_back(tool(
      "update_block", "Change one block",
      R"(Replaces the block `id` with `block` (its id stays), or applies `patch` (JSON Patch, relative to the block), and saves the model if it stays valid. Changes exactly one element, as "this one, change it" asks.)",
      input(object({{"app", app},
                    {"id", type("string")},
                    {"block", type("object")},
                    {"patch", type("array")}}),
            {"app", "id"})));
  out.push_back(tool(
      "describe_schema", "The database",
      "The app's SQLite tables: columns (type, not null, primary key), foreign keys, indexes; the "
      "migrations applied; and where the model and the tables disagree.",
      input(object({{"app", app}}), {"app"})));
  out.push_back(tool(
      "list_migrations", "The migrations",
      "The app's migrations (migrations/NNNN_<name>.sql), each applied or pending, and why they "
      "can't be applied if they can't.",
      input(object({{"app", app}}), {"app"})));
  // The number isn't an argument: with the name "status" the file is NNNN_status.sql. The letters
  // a name may have stand in its description, not in a `pattern`, so the schema alone lets
  // "Status" through.
  out.push_back(tool(
      "add_migration", "Add a migration",
      R"(Adds migrations/NNNN_<name>.sql (the next number) with `sql`, after trying it on a copy of the database, then applies it. A migration never changes once applied: add another to change it. SQLite: STRICT tables with `id TEXT PRIMARY KEY`, `REFERENCES other (id)` for relations. Example: {"app": "crm", "name": "status", "sql": "ALTER TABLE deals ADD COLUMN status TEXT;"}.)",
      input(object({{"app", app},
                    {"name", described("string", "lower-case letters, digits and _")},
                    {"sql", type("string")}}),
            {"app", "name", "sql"})));
  // An unknown `role` is refused with the list of the app's roles, so an agent that guessed wrong
  // learns the names from the answer. `withOtherRoles` and `flows` are the very keys
  // `explain_access` writes.
  out.push_back(tool(
      "explain_access", "What a role may do",
      "What `role` may do on `table`: each operation allowed or not, the SQL its CEL filter "
      "becomes, and its hidden and read-only fields; `withOtherRoles`: a field it hides that a "
      "user with another role too sees, on that role's records only (#251); `flows`: the flows "
      "that read or write the table with this role, as their `runAs` or as a user who has it.",
      input(object({{"app", app}, {"role", type("string")}, {"table", type("string")}}),
            {"app", "role", "table"})));
  out.push_back(tool(
      "list_scripts", "The scripts",
      "The model's scripts: a flow's trigger, role (runAs), services and what it can touch "
      "(`touches`: the tables it reads and writes, the hosts it calls, the services it uses); a "
      "Python script's file, and whether it is there.",
      input(object({{"app", app}}), {"app"})));
  out.push_back(tool(
      "get_script", "A script",
      "A script, as the model declares it: a flow's trigger, role and steps. An app made before "
      "flows may have a Python script (`file`): its source too, to rewrite it as a flow.",
      input(object({{"app", app}, {"name", type("string")}}), {"app", "name"})));
  // The three raw literals are joined into one text, so the space that opens the second and the
  // colon that opens the third are its punctuation. Within a raw literal the characters )" end it,
  // so the text can't contain them side by side. `content` and `file` stay optional because which
  // one applies depends on the kind of file `name` is.
  out.push_back(tool(
      "write_template", "Write a PDF template",
      R"(Writes templates/<name>, a file of the app's PDF templates, which its scripts typeset with `pdf.render("templates/quote.typ", data={"quote": quote}, to="/files/quotes/Q-041.pdf")`)"
      R"( (Typst markup, typeset by the Typst engine))"
      R"(: a template (`quote.typ`) or its sample data (`quote.sample.json`: check_app typesets the template with it) with `content`; an image or a font (`logo.png`, `brand.otf`) with `file`, its absolute path on this computer. A template reads its data as `sys.inputs` (`#let quote = sys.inputs.quote`), its images and fonts beside it (`#image("logo.png", width: 3cm)`), and nothing else: no packages. Each PDF is typeset in a process of its own, stopped past 30 seconds or 256 MB of memory. Returns the problems check_app finds in the templates.)",
      input(object({{"app", app},
                    {"name", described("string",
                                       "its path in templates/: `quote.typ`, "
                                       "`quote.sample.json`, `logo.png`")},
                    {"content", described("string", "a template's or a sample's text")},
                    {"file", described("string",
                                       "an image's or a font's absolute path on this computer")}}),
            {"app", "name"})));
  // The `maximum` of `limit` and the 200 rows in the text state the same bound and should change
  // together. No `default` is given, unlike in sample_rows.
  out.push_back(tool(
      "query", "Query the data",
      R"(Runs one read-only SELECT on the app's database, for debugging: as a test `user` (only the records their roles reach, their hidden fields NULL), or with `"developer": true` as the developer; one of them is needed. Through each table's view: the model's sensitive fields are always NULL, and listed in `masked` (#256). At most 200 rows and 5 seconds; writes, PRAGMA and ATTACH are refused.)",
      input(object({{"app", app},
                    {"sql", type("string")},
                    {"user", reader},
                    {"developer", as_developer},
                    {"limit", object({{"type", "integer"}, {"maximum", 200}})}}),
            {"app", "sql"})));
  // The end of the text is a rule for the agent rather than a description: no tool in this list
  // creates or publishes a version.
  out.push_back(tool(
      "list_versions", "The app's versions",
      "The app's versions (#102): number, when it was created, by whom, its note, its migrations, "
      "how many changes it made. The app's file holds the draft; the person creates its versions "
      "and publishes them, never you.",
      input(object({{"app", app}}), {"app"})));
  // Leaving out `from` or `to` is meaningful, so neither is required: {"app": "crm", "from": 3}
  // compares version 3 with the draft, and {"app": "crm", "to": 3} the latest version with version
  // 3. Numbers start at 1.
  out.push_back(tool(
      "diff_app", "What changed",
      R"(What changed between two versions, or between a version and the draft: each change with its kind (added, removed, changed), what it is about (table, field, role, screen, block, script, template, theme, migration), its JSON pointer, a sentence, and whether it can lose data or access (`destructive`). Without `from`, the latest version; without `to`, the draft. Use it to tell the person what the draft changes from the latest version. Example: {"app": "crm"}.)",
      input(object({{"app", app},
                    {"from", object({{"type", "integer"}, {"minimum", 1}})},
                    {"to", object({{"type", "integer"}, {"minimum", 1}})}}),
            {"app"})));
  // `label` may be left out: it is then made from the table's name, "Order lines" for
  // `order_lines`. The call also wants the name to start with a letter, so `2024_sales` fits this
  // schema and still fails. What comes back is only a proposal: the call reads the file and adds
  // nothing to the app.
  out.push_back(tool(
      "propose_table", "A table from a file",
      R"(Reads a CSV, Excel or OpenDocument file of this computer (`file`, its absolute path) and proposes a table for its rows: `table`, for the model's `data.tables.<name>` (label, display, its fields typed from their values: text, number, checkbox, date, datetime, a choice of a few repeated values), and `migration`, its CREATE TABLE. Review them, then add them with update_app_model and add_migration; the rows are imported in the app, as its users (a list or table block with `"import": true`). Example: {"app": "crm", "file": "/Users/me/clients.xlsx", "table": "clients", "label": "Client"}.)",
      input(object({{"app", app},
                    {"file", described("string", "the file's absolute path on this computer")},
                    {"table", described("string", "lower-case letters, digits and _")},
                    {"label", described("string",
                                        "a record of the table, in the app's language: "
                                        "`Client`")}}),
            {"app", "file", "table"})));
  // In JSON Schema a `default` only informs the reader, it fills nothing in: the 5 has to be
  // applied by the call itself. The bound of 100 is this tool's own, half that of query.
  out.push_back(tool(
      "sample_rows", "A table's first records",
      R"(The first records of a table, as the REST API gives them: as a test `user`, or with `"developer": true` as the developer; one of them is needed. The model's sensitive fields are left out, and listed in `masked` (#256).)",
      input(object({{"app", app},
                    {"table", type("string")},
                    {"limit", object({{"type", "integer"}, {"default", 5}, {"maximum", 100}})},
                    {"user", reader},
                    {"developer", as_developer}}),
            {"app", "table"})));
  return out;
}

}  // namespace api::tools
