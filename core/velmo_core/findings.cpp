/*
 * Carries problems to JSON and back. On the way out the file and message are first made valid
 * UTF-8, and a list is written by converting its problems one by one. On the way in, the `Read`
 * specialisations at the end rebuild a problem from the same keys, so the two directions have to
 * change together.
 */
#include "velmo_core/findings.hpp"

#include <array>
#include <utility>

#include "velmo_core/text.hpp"

namespace velmo_core::findings {
namespace {

// A database's message may quote bytes of a file that are not UTF-8; JSON
// carries them as U+FFFD rather than failing to write.
std::string valid(const std::string& s) {
  if (text::valid_utf8(s)) return s;
  std::string out;
  // `next_code_point` moves `i` forward itself, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) text::append_utf8(out, text::next_code_point(s, i));
  return out;
}

}  // namespace

std::string_view name(Severity s) {
  // These words are matched again when a severity is read back, in `Read<findings::Severity>`.
  return s == Severity::error ? "error" : "warning";
}

Problem Problem::error(std::string file, std::optional<std::uint32_t> line, std::string message) {
  return Problem{Severity::error, std::move(file), line, std::move(message)};
}

Problem Problem::warning(std::string file, std::optional<std::uint32_t> line, std::string message) {
  return Problem{Severity::warning, std::move(file), line, std::move(message)};
}

json::Value Problem::to_json() const {
  json::Value v = json::Value::object();
  v["severity"] = std::string(name(severity));
  v["file"] = valid(file);
  // The key is written even without a line, as null.
  v["line"] = line ? json::Value(*line) : json::Value(nullptr);
  v["message"] = valid(message);
  return v;
}

std::string Problem::to_text() const {
  return json::dump(to_json());
}

json::Value to_json(const std::vector<Problem>& problems) {
  json::Value out = json::Value::array();
  for (const Problem& p : problems) out.push_back(p.to_json());
  return out;
}

}  // namespace velmo_core::findings

namespace velmo_core::json {

void Read<findings::Severity>::read(Reader& r, findings::Severity& out) {
  static constexpr std::array<std::string_view, 2> names = {"error", "warning"};
  // The position in `names` becomes the enum value, 0 for error and 1 for warning, so the array
  // must keep the enum's order.
  out = static_cast<findings::Severity>(r.variant(names));
}

void Read<findings::Problem>::read(Reader& r, findings::Problem& out) {
  // The order of the fields counts: the array form is read by position.
  r.record("Problem", Unknown::skip, required("severity", out.severity), required("file", out.file),
           optional("line", out.line), required("message", out.message));
}

}  // namespace velmo_core::json
