#pragma once
// The control server's guard and routes: POST `/command` for the
// command-line tool, one command per connection, and POST `/mcp` for
// outside coding agents speaking MCP. Every request passes the guard first:
// no web page (any `Origin`), only the loopback Host with the server's port
// (DNS rebinding), and the bearer token of the control settings.

#include <memory>
#include <string>
#include <string_view>

#include "api/control/control.hpp"
#include "api/http/router.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

namespace api::mcp {
class Context;
}

namespace api::control {

// The body of POST `/command`. Other keys are ignored; a key given twice
// is refused.
struct CommandRequest {
  std::string tool;
  // Null when the key is missing.
  velmo_core::json::Value arguments;
};

// Refuses, from the headers alone and before any body is read, a request
// with an `Origin` (403), a Host other than the loopback address with the
// settings' port (403), or without "Bearer " and the stored token (401,
// with `www-authenticate`); an empty stored token matches nothing. The
// settings are copied once per request, so a new token or MCP switch acts
// on the very next one. A control that is gone counts as empty settings.
http::Task<http::Response> guard(std::shared_ptr<Control> control, http::Request& request,
                                 const http::Handler& next);

// Calls the named tool as the command-line tool: 200 {"result", "failed"},
// the reading's refusal with its status, or 404 for a name no tool bears.
// The MCP switch plays no part.
http::Task<http::Response> command_request(std::shared_ptr<const mcp::Context> context,
                                           http::Request& request);
// Answers one JSON-RPC message or a batch, element after element; 202 and
// no body when nothing needs an answer. 403 while MCP is off, whatever the
// message; a version header we don't speak, or a body that is not JSON,
// is a JSON-RPC error with a null id and status 400. Never an event stream.
http::Task<http::Response> mcp_request(std::shared_ptr<const mcp::Context> context,
                                       http::Request& request);
// GET and DELETE `/mcp`: 405, `allow: POST`; there is no stream to open.
http::Task<http::Response> no_stream(http::Request& request);

// The header's value in double quotes: `"` as `\"`, every byte neither
// visible ASCII nor a tab as `\x` and two lower-case hexadecimal digits.
std::string quoted_header(std::string_view value);

}  // namespace api::control

namespace velmo_core::json {
template <>
struct Read<api::control::CommandRequest> {
  static void read(Reader& r, api::control::CommandRequest& out);
};
}  // namespace velmo_core::json
