#pragma once
// The Claude Code link: its state as the Settings page and the panel show
// it, finding the `claude` program, and connecting: MCP switched on, then
// (when asked) the studio registered with Claude Code by running its own
// command line, `claude mcp add ...`, each part one argument, no shell.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/studio/page_commands.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace desktop {

struct ClaudeCode {
  bool connected = false;  // MCP is on in control.json
  std::string command;     // the registration command line, for copying
  bool claude_found = false;
  // Why the control server doesn't run, once its task has settled.
  std::optional<std::string> error;

  // {"connected", "command", "claudeFound", "error"}, error null when none.
  velmo_core::json::Value to_json() const;
};

// Each `claude` run ends within this, or is killed with its group.
inline constexpr auto claude_time = std::chrono::seconds(120);

// The `claude` program: a regular file (or a link to one) named `claude`
// in PATH's folders, ~/.local/bin, ~/.claude/local, ~/.npm-global/bin,
// /opt/homebrew/bin, /usr/local/bin, the first found. Folders that are not
// absolute are skipped: they name a place in whatever folder the program
// was started from.
std::optional<std::filesystem::path> find_claude();

// The link's state now; never fails.
ClaudeCode claude_code(Desktop& desktop);

// Switches MCP on; with `run`, registers the studio with `claude` (a former
// registration removed first): claude's words, or a failure sentence.
// Blocks on the two runs, each at most `within`: for the blocking pool.
velmo_core::Result<std::string, std::string> connect_claude_code(
    Desktop& desktop, bool run, std::chrono::seconds within = claude_time);

namespace commands {
// The page commands of the command-line link, the console pages and the
// Claude Code link.
std::span<const Entry> link_entries();
}  // namespace commands

}  // namespace desktop
