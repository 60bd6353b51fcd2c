/*
 * Builds the first files of a new app from texts compiled into the program, and hands out the
 * rules text, whole or cut to its marked section. A name is trimmed and measured before a template
 * is touched, so a bad one comes back as an error value, while a template that doesn't parse or
 * lacks its markers stops through broken. The rules functions return views into static text, so
 * nothing is copied and the views stay valid.
 */
#include "velmo_core/templates/templates.hpp"

#include "velmo_core/broken.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/app.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::templates {
namespace {

// The new-app files: the rules text, the model template, the first migration.
constexpr std::string_view rules_text =
#include "velmo_core/templates/rules.inc"
    ;

constexpr std::string_view model_template =
#include "velmo_core/templates/app_json.inc"
    ;

constexpr std::string_view first_migration =
    "-- The app's tables. A migration never changes once applied: add 0002_... instead.\n"
    "CREATE TABLE tasks (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  title TEXT NOT NULL,\n"
    "  done INTEGER NOT NULL DEFAULT 0,\n"
    "  due TEXT,\n"
    "  owner TEXT\n"
    ") STRICT;\n";

constexpr std::string_view begin_marker = "<!-- velmo:begin -->";
constexpr std::string_view end_marker = "<!-- velmo:end -->";

// Copies in one pass: from moves past each placeholder in the source, so a name that itself holds
// {{name}} isn't expanded again. "Hi {{name}}!" with "Bo" gives "Hi ", "Bo", then "!" from
// position 11.
std::string replace_name(std::string_view text, std::string_view name) {
  std::string out;
  constexpr std::string_view placeholder = "{{name}}";
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(placeholder, from)) != std::string_view::npos;) {
    out.append(text.substr(from, at - from));
    out.append(name);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>, std::string> definition(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return err(std::string("the app needs a name"));
  // The schema bounds an app's name; a longer one would give a new app that
  // fails its own validation.
  const std::size_t length = text::code_points(trimmed);
  if (length > model::app_name_max) {
    return err("the app's name is " + text::thousands(static_cast<std::uint64_t>(length)) +
               " characters long: keep it to " +
               text::thousands(static_cast<std::uint64_t>(model::app_name_max)));
  }

  json::Value model;
  try {
    model = json::Value::parse(model_template);
  } catch (const json::Value::parse_error&) {
    broken("the template's model is JSON");
  }
  // Set on the parsed value, not pasted into the text, so that quotes and backslashes in the name
  // are escaped when the model is dumped.
  model["app"]["name"] = std::string(trimmed);
  model["app"]["id"] = id::new_id();
  std::string app_json;
  try {
    app_json = model.dump(2);
  } catch (const json::Value::exception&) {
    broken("JSON serializes");
  }
  app_json += '\n';

  std::map<std::string, std::string> files;
  files.emplace("app.json", std::move(app_json));
  files.emplace("migrations/0001_init.sql", replace_name(first_migration, trimmed));
  return files;
}

std::string_view rules() {
  const std::size_t begin = rules_text.find(begin_marker);
  const std::size_t end = rules_text.find(end_marker);
  // An end before the begin must stop here, because the unsigned length below would wrap round.
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    broken("the template has the markers");
  }
  return rules_text.substr(begin, end + end_marker.size() - begin);
}

std::string_view rules_file() {
  return rules_text;
}

}  // namespace velmo_core::templates
