#pragma once
// An app's definition files as one value: app.json, the migrations, the
// scripts and the templates, keyed by their path inside the app folder. It is
// the unit in which a definition is stored in an app file, in which new and
// converted app files begin, and in which a published app travels as JSON.
// Pure values and pure functions: safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::model {

struct Bundle {
  // Path ("/"-separated, relative to the app folder) to the file's whole
  // text, in ascending byte order of the paths.
  std::map<std::string, std::string> files;

  // The check every stored bundle passes: none when it passes, else the
  // message. Without "app.json": "a version without its app.json"; else the
  // first path in path order that valid_path refuses: "{path}: not a file of
  // an app". Reads only the paths, never the texts.
  std::optional<std::string> check() const;

  bool operator==(const Bundle&) const = default;
};

// Whether a bundle may hold a file at `path`: exactly "app.json", or a path
// under "migrations/", "scripts/" or "templates/" made only of plain names
// (no root, no "..", no leading "."), without a backslash. A bare folder
// prefix such as "scripts/" passes.
bool valid_path(std::string_view path);

// {"files": {path: text, ...}} with the paths in the map's order.
json::Value to_json(const Bundle& bundle);

}  // namespace velmo_core::model

namespace velmo_core::json {
// Reads {"files": {...}} (other members skipped) or [{...}].
template <>
struct Read<model::Bundle> {
  static void read(Reader& r, model::Bundle& out);
};
}  // namespace velmo_core::json
