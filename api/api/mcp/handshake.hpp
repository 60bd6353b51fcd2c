#pragma once
// What ties the MCP server to its clients: the answer to "initialize", and
// the `mcp_command` tool by which the command-line tool switches MCP on and
// learns how Claude Code registers the studio.

#include <array>
#include <string_view>

#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"

namespace api::mcp {

// The protocol versions the server speaks, newest (and the default) first.
inline constexpr std::array<std::string_view, 3> protocol_versions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26"};

// {"protocolVersion", "capabilities", "serverInfo", "instructions"}: the
// client's "protocolVersion" when it is one of ours byte for byte, else the
// newest (never a refusal); nothing else of `params` is read. The
// instructions are the introduction below, a blank line, and the rules
// section of a new app's CLAUDE.md without its marker lines. Pure: each
// call builds it afresh.
velmo_core::json::Value initialize(const velmo_core::json::Value& params);

// What the instructions say before the rules section.
std::string_view introduction();

// Switches MCP on and saves `control.json`, then gives {"command": the
// Claude Code registration line}, which carries the bearer token. When the
// save fails, its sentence ("{path}: {system error}") and no command; the
// switch stays on in memory. Takes "settings lock" in short steps, never
// twice at once; writes the file synchronously.
Body mcp_command(const Context& context);

}  // namespace api::mcp
