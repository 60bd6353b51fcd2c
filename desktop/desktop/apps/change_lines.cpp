#include "desktop/apps/change_lines.hpp"

#include <cstddef>

namespace desktop {

namespace {

// More than this many lines and a question no longer fits a dialog.
constexpr std::size_t listed_lines = 20;

}  // namespace

std::string listed(std::span<const velmo_core::versions::Change> changes) {
  std::string out;
  std::size_t lines = 0;
  auto add = [&](const velmo_core::versions::Change& change) {
    if (lines++ >= listed_lines) return;
    if (!out.empty()) out += '\n';
    out += change.destructive ? "⚠ " : "• ";
    out += change.summary;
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
