#pragma once
// Answering one MCP message (JSON-RPC 2.0) that the control server's
// `/mcp` route has parsed: "ping", "initialize", "tools/list",
// "tools/call", "resources/list" and "resources/read". The route itself
// refuses a request while MCP is off, checks the version header and splits
// batches; here each message is answered alone. Nothing is kept between
// messages: "initialize" need not come first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::mcp {

// A JSON-RPC error: its code and message.
struct Fault {
  std::int64_t code = 0;
  std::string message;

  bool operator==(const Fault&) const = default;
};

// {"jsonrpc": "2.0", "id", "error": {"code", "message"}}. The route also
// answers its own refusals with it, with a null id.
velmo_core::json::Value rpc_error(velmo_core::json::Value id, std::int64_t code,
                                  std::string_view message);

// The answer to one message, or none for a notification (no id, or a null
// one) and for a message whose "method" is no string. Only "id", "method"
// and "params" are read. A tool's failure is no JSON-RPC error: its result
// says "isError". Runs in the request's task; "tools/call" waits for the
// tool, as the outside agent. The context is borrowed until the task ends.
velmo_core::runtime::Task<std::optional<velmo_core::json::Value>> answer(
    const Context& context, velmo_core::json::Value message);

// The result of a tool call as MCP carries it: {"content": [{"type":
// "text", "text": the value as JSON indented by two}], "structuredContent":
// the value, "isError": failed}. Ill-formed UTF-8 in the value is written
// as U+FFFD in the text.
velmo_core::json::Value tool_result(const velmo_core::json::Value& value, bool failed);

}  // namespace api::mcp
