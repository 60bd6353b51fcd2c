#pragma once
// One finding of an app's whole check: the file it is about, its line when
// known, the sentence for the user and whether it stops anything. The same
// record carries what the typesetting worker finds in templates and what the
// local apps add of their own, and travels as JSON between them, the agents
// and the studio.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::findings {

// An error is what callers refuse to go on with; a warning stops nothing.
enum class Severity { error, warning };

// "error" or "warning".
std::string_view name(Severity s);

struct Problem {
  Severity severity = Severity::error;
  // Relative to the app: "app.json", "migrations", "migrations/<file>",
  // "templates/...", or "" for the set of files as a whole.
  std::string file;
  std::optional<std::uint32_t> line;  // counted from 1
  std::string message;

  static Problem error(std::string file, std::optional<std::uint32_t> line, std::string message);
  static Problem warning(std::string file, std::optional<std::uint32_t> line, std::string message);

  // {"severity", "file", "line" (null when none), "message"}, in this order.
  json::Value to_json() const;
  // The same object as compact JSON text.
  std::string to_text() const;

  bool operator==(const Problem&) const = default;
};

// A JSON array of the problems' objects, in order.
json::Value to_json(const std::vector<Problem>& problems);

}  // namespace velmo_core::findings

namespace velmo_core::json {
// "error" or "warning" (also {"error": null}).
template <>
struct Read<findings::Severity> {
  static void read(Reader& r, findings::Severity& out);
};
// The object in any key order (other keys skipped, "line" absent or null
// reads as none), or the array [severity, file, line, message].
template <>
struct Read<findings::Problem> {
  static void read(Reader& r, findings::Problem& out);
};
}  // namespace velmo_core::json
