#include "desktop/apps/change_lines.hpp"

#include <cstddef>
#include <string>

namespace desktop {

namespace {

// More than this many lines and a question no longer fits a dialog.
constexpr std::size_t listed_lines = 20;

// The text without its "{{ … }}" spans, each with the blank before it; an
// opening without its close stays as it is.
std::string without_templates(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    const std::size_t close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    at = close + 2;
  }
  return out;
}

}  // namespace

std::string plain_summary(std::string_view summary) {
  std::string text = without_templates(summary);
  // A label that was a template alone: ", (`name`)" is left, the name goes in
  // its place.
  for (std::size_t at = text.find(", (`"); at != std::string::npos; at = text.find(", (`", at)) {
    const std::size_t end = text.find("`)", at + 4);
    if (end == std::string::npos) break;
    text.erase(end + 1, 1);
    text.erase(at + 2, 1);
    at = end;
  }
  // The code marks go last: the rule above reads them.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '`') out += c;
  }
  return out;
}

std::string listed(std::span<const velmo_core::versions::Change> changes) {
  std::string out;
  std::size_t lines = 0;
  auto add = [&](const velmo_core::versions::Change& change) {
    if (lines++ >= listed_lines) return;
    if (!out.empty()) out += '\n';
    out += change.destructive ? "⚠ " : "• ";
    out += plain_summary(change.summary);
  };
  for (const auto& c : changes) {
    if (c.destructive) add(c);
  }
  for (const auto& c : changes) {
    if (!c.destructive) add(c);
  }
  if (lines > listed_lines) {
    out += "\n… and " + std::to_string(lines - listed_lines) + " more";
  }
  return out;
}

}  // namespace desktop
