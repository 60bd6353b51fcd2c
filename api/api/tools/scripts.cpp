// `list_scripts`, `get_script` and `write_template`. The store's reads and
// the write, and the read of the agent's file, run on the blocking pool.

#include "api/tools/scripts.hpp"

#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/tools/local_files.hpp"
#include "api/tools/model.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/check/problem.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/pdf/templates.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace api::tools {

namespace vc = velmo_core;
using vc::json::Value;
using Task = vc::runtime::Task<mcp::Body>;

namespace {

// The trailing slash counts: `write_template` strips and restores the whole prefix, and its filter
// on the check's problems matches it, so a path such as `templates2/x` is not taken for one in the
// folder.
constexpr std::string_view templates_folder = "templates/";
// Only words a refusal in `write_template`; `is_binary` decides which names count, so a change
// there must be repeated here by hand.
constexpr const char* binary_extensions = "png, jpg, jpeg, gif, webp, ttf, otf, ttc";

// The member as it stands, null when absent.
Value script_member(const Value& script, const char* key) {
  if (!script.is_object()) return Value();
  auto found = script.find(key);
  return found == script.end() ? Value() : *found;
}

// An array under `steps` decides the shape, even when the script has a `file` too; anything else
// gets the file shape. Members the script lacks appear as null, so each shape has the same keys
// for every script.
Value script_entry(const std::string& name, const Value& script, const vc::model::Bundle& files) {
  Value entry = Value::object();
  entry["name"] = name;
  const Value steps = script_member(script, "steps");
  if (steps.is_array()) {
    // Steps that don't parse are counted but touch nothing.
    auto parsed = vc::flows::parse("/steps", steps);
    entry["steps"] = steps.size();
    entry["trigger"] = script_member(script, "trigger");
    entry["runAs"] = script_member(script, "runAs");
    entry["description"] = script_member(script, "description");
    entry["services"] = script_member(script, "services");
    entry["touches"] = vc::flows::Touches::of(parsed.steps).to_json();
    return entry;
  }
  const Value file = script_member(script, "file");
  const std::string path = file.is_string() ? file.get<std::string>() : std::string();
  entry["file"] = path;
  entry["trigger"] = script_member(script, "trigger");
  entry["runAs"] = script_member(script, "runAs");
  entry["description"] = script_member(script, "description");
  entry["exists"] = files.files.contains(path);
  return entry;
}

// Whether a name holds a control character (Unicode Cc: NUL, line breaks,
// escape codes), which no file of an app is named with.
bool has_control(std::string_view name) {
  // `next_code_point` moves `i` itself. Whole code points are tested because the bytes of ordinary
  // letters fall in the refused range: `À` is C3 80 in UTF-8, and 80 alone would pass for a
  // control character.
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = vc::text::next_code_point(name, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// A text argument, or none when it is absent or anything else.
std::optional<std::string> text_argument(const Value& arguments, std::string_view key) {
  // Unlike `mcp::string`, absence is no refusal here, as `write_template` must first see which of
  // its two arguments came. A `content` of 5 counts as not given.
  const Value& v = mcp::member(arguments, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The file's Base64 text, or the refusal. Its bytes must be what its name
// says: an image or a font is carried on with the app file (exports,
// publishing), so no other file may travel under such a name.
vc::Result<std::string, std::string> copied_in(const std::string& given, const std::string& path) {
  auto bytes = read_local_file(given, template_file_cap);
  if (!bytes) {
    if (bytes.error().too_large) return vc::err(given + " is larger than 2 MB");
    return vc::err(std::move(bytes).error().text);
  }
  // Taken from the name in templates/, not from the file given: `photo.jpg` written as `logo.png`
  // must hold PNG bytes.
  const std::string extension = vc::builtins::pdf::extension(path);
  if (!has_signature(extension, *bytes)) {
    return vc::err(given + ": not a ." + extension + " file");
  }
  return vc::base64::encode(*bytes);
}

}  // namespace

Task list_scripts(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto job = [store = std::move(opened->store)]() -> mcp::Body {
    auto document = model_json(*store);
    if (!document) return vc::err(std::move(document).error());
    auto files = store->definition();
    if (!files) return vc::err(std::move(files).error().message);
    Value list = Value::array();
    // A model whose `scripts` is missing or not an object gives an empty list, not a refusal.
    auto scripts = document->find("scripts");
    if (scripts != document->end() && scripts->is_object()) {
      for (auto it = scripts->begin(); it != scripts->end(); ++it) {
        list.push_back(script_entry(it.key(), it.value(), *files));
      }
    }
    Value out = Value::object();
    out["scripts"] = std::move(list);
    return mcp::Outcome{std::move(out), false};
  };
  co_return co_await local::on_pool(job);
}

Task get_script(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto name = mcp::string(arguments, "name");
  if (!name) co_return vc::err(std::move(name).error());
  // The job owns the store handle and the name, so it depends on nothing in the coroutine's frame
  // while it runs on the pool.
  auto job = [store = std::move(opened->store), name = std::move(*name)]() -> mcp::Body {
    auto document = model_json(*store);
    if (!document) return vc::err(std::move(document).error());
    Value declared;
    if (auto scripts = document->find("scripts");
        scripts != document->end() && scripts->is_object()) {
      if (auto found = scripts->find(name); found != scripts->end()) declared = *found;
    }
    // A script declared as null is refused just like one that isn't there.
    if (declared.is_null()) return vc::err("no script `" + name + "` in the model");
    Value out = Value::object();
    out["name"] = name;
    // A copy, taken before `declared` is moved into the answer on the next line; read after the
    // move, the path would be lost.
    const Value file = script_member(declared, "file");
    out["declared"] = std::move(declared);
    if (!file.is_string()) return mcp::Outcome{std::move(out), false};
    const std::string path = file.get<std::string>();
    auto source = store->definition_file(path);
    if (!source) return vc::err(std::move(source).error().message);
    // Two layers: the outer result is the store failing, the inner optional a path the app holds
    // no file for.
    if (!*source) return vc::err(path + ": not in the app");
    out["source"] = std::move(**source);
    out["python"] =
        "an app made before flows: rewrite it as a flow, its `steps` in the model, and remove its "
        "`file`";
    return mcp::Outcome{std::move(out), false};
  };
  co_return co_await local::on_pool(job);
}

Task write_template(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto given_name = mcp::string(arguments, "name");
  if (!given_name) co_return vc::err(std::move(given_name).error());
  // A view into `given_name`, while `path` is a copy that the job can own. The prefix goes as
  // often as it is repeated: `quote.typ`, `templates/quote.typ` and
  // `templates/templates/quote.typ` all end as `templates/quote.typ`.
  std::string_view rest = *given_name;
  while (rest.starts_with(templates_folder)) rest.remove_prefix(templates_folder.size());
  const std::string path = std::string(templates_folder) + std::string(rest);
  // Comes before the next check, whose refusal carries the name unquoted.
  if (has_control(rest)) {
    // Quoted, so that the refusal shows the name rather than carry its NUL
    // or escape code to the agent's screen.
    co_return vc::err(vc::text::quoted(rest) +
                      ": not a file's name in templates/, such as `quote.typ`");
  }
  if (rest.empty() || !vc::builtins::pdf::valid_file(path)) {
    co_return vc::err(std::string(rest) + ": not a file's name in templates/, such as `quote.typ`");
  }
  auto content = text_argument(arguments, "content");
  auto file = text_argument(arguments, "file");
  const bool binary = vc::builtins::pdf::is_binary(path);
  // Exactly one argument, and the one that fits the name: `quote.typ` with `file`, `logo.png` with
  // `content`, or either name with both or neither is refused.
  const bool as_text = content && !file && !binary;
  const bool as_bytes = !content && file && binary;
  if (!as_text && !as_bytes) {
    co_return vc::err(path +
                      ": `content` for a template or its sample, `file` for an image or a font (" +
                      binary_extensions + ")");
  }
  // A relative path would resolve against this process's working directory, which need not be the
  // agent's.
  if (as_bytes && !std::filesystem::path(*file).is_absolute()) {
    co_return vc::err(std::string(
        "`file` is the absolute path of a file on this computer, such as `/Users/me/logo.png`"));
  }
  auto write = [store = std::move(opened->store), path, content = std::move(content),
                file = std::move(file)]() -> vc::Result<void, std::string> {
    std::string text;
    // The checks above let exactly one of the two through, so without `content` there is a `file`
    // to dereference.
    if (content) {
      text = std::move(*content);
    } else {
      // Refused before the store is touched, so an earlier file at this path stays as it was.
      auto encoded = copied_in(*file, path);
      if (!encoded) return vc::err(std::move(encoded).error());
      text = std::move(*encoded);
    }
    auto wrote = store->set_definition_file(path, text);
    if (!wrote) return vc::err(std::move(wrote).error().message);
    return {};
  };
  auto wrote = co_await local::on_pool(write);
  if (!wrote) co_return vc::err(std::move(wrote).error());
  // Runs after the write, so that the check sees the new file; neither its refusal nor the
  // problems it finds take the file out again.
  auto checked = co_await apps.check(opened->app.id);
  if (!checked) co_return vc::err(std::move(checked).error());
  std::vector<vc::check::Problem> kept;
  bool error = false;
  for (auto& p : *checked) {
    if (!p.file.starts_with(templates_folder)) continue;
    // Only problems under templates/ reach this line: an error in `app.json` alone leaves the
    // outcome unfailed and unlisted.
    error = error || p.severity == vc::check::Severity::error;
    kept.push_back(std::move(p));
  }
  Value out = Value::object();
  out["written"] = path;
  out["problems"] = vc::check::to_json(kept);
  co_return mcp::Outcome{std::move(out), error};
}

}  // namespace api::tools
