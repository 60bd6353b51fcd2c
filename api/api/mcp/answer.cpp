/*
 * Turns one parsed JSON-RPC message into its response value. `answer` drops what gets no reply,
 * `rpc_outcome` picks the handler by method name, and `rpc_tool_call` unpacks the tool's name and
 * arguments for the dispatch. Handlers give a result or a Fault and know nothing of the request's
 * id; `answer` joins the id to either one.
 */
#include "api/mcp/answer.hpp"

#include "api/mcp/arguments.hpp"
#include "api/mcp/catalogue.hpp"
#include "api/mcp/dispatch.hpp"
#include "api/mcp/documents.hpp"
#include "api/mcp/handshake.hpp"
#include "velmo_core/broken.hpp"
#include "velmo_core/text.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

using RpcOutcome = vc::Result<Value, Fault>;

vc::runtime::Task<RpcOutcome> rpc_tool_call(const Context& context, const Value& params) {
  const Value& named = member(params, "name");
  // A missing or non-string name becomes the empty string and still goes to the dispatch, so it
  // has no refusal of its own here.
  std::string name = named.is_string() ? named.get<std::string>() : std::string();
  const Value& given = member(params, "arguments");
  if (!given.is_null() && !given.is_object()) {
    co_return vc::err(Fault{-32602, "arguments must be an object"});
  }
  // Absent and null arguments both become {}, while [1] or "x" was refused above.
  const Value arguments = given.is_null() ? Value::object() : given;
  auto outcome = co_await call_tool(context, name, arguments, Who::Agent);
  // No outcome is a protocol error; a tool that ran and failed does have an outcome, whose
  // `failed` goes into the result instead.
  if (!outcome) co_return vc::err(Fault{-32602, "unknown tool " + vc::text::quoted(name)});
  co_return tool_result(outcome->value, outcome->failed);
}

vc::runtime::Task<RpcOutcome> rpc_outcome(const Context& context, const std::string& method,
                                          const Value& params) {
  if (method == "ping") co_return Value::object();
  if (method == "initialize") co_return initialize(params);
  if (method == "tools/list") {
    Value out = Value::object();
    out["tools"] = tools();
    co_return out;
  }
  if (method == "tools/call") co_return co_await rpc_tool_call(context, params);
  if (method == "resources/list") {
    Value out = Value::object();
    out["resources"] = Value::array();
    for (Value& resource : doc_resources()) out["resources"].push_back(std::move(resource));
    co_return out;
  }
  if (method == "resources/read") co_return read_doc_resource(params);
  co_return vc::err(Fault{-32601, "unknown method " + method});
}

}  // namespace

Value rpc_error(Value id, std::int64_t code, std::string_view message) {
  Value error = Value::object();
  error["code"] = code;
  error["message"] = std::string(message);
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["error"] = std::move(error);
  return out;
}

Value tool_result(const Value& value, bool failed) {
  std::string text;
  try {
    // As the compact writer does: bad bytes from a tool never end the
    // request's task.
    text = value.dump(2, ' ', false, Value::error_handler_t::replace);
  } catch (const Value::exception&) {
    vc::broken("JSON serializes");
  }
  Value content = Value::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  Value out = Value::object();
  out["content"] = Value::array({std::move(content)});
  // The value as the tool gave it: the replacement of ill-formed bytes touches the text alone.
  out["structuredContent"] = value;
  out["isError"] = failed;
  return out;
}

// With id 7, "ping" gives {"jsonrpc": "2.0", "id": 7, "result": {}}; an unknown method "nope"
// gives code -32601 and "unknown method nope" under the same id.
vc::runtime::Task<std::optional<Value>> answer(const Context& context, Value message) {
  if (!message.is_object()) co_return std::nullopt;
  // The iterator stays usable across the co_await below because this coroutine owns `message` by
  // value and adds or removes no member.
  auto id = message.find("id");
  // A notification, or a request that can't be answered: the route gives
  // 202 without a body.
  if (id == message.end() || id->is_null()) co_return std::nullopt;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) co_return std::nullopt;
  auto params_at = message.find("params");
  const Value params = params_at == message.end() ? Value::object() : *params_at;

  // The callee takes the method and `params` by reference. The temporary string lives to the end
  // of this full expression, so the task must be awaited here, not stored and awaited later.
  RpcOutcome outcome = co_await rpc_outcome(context, method->get<std::string>(), params);
  if (!outcome) {
    const Fault& fault = outcome.error();
    co_return rpc_error(std::move(*id), fault.code, fault.message);
  }
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(*id);
  out["result"] = std::move(*outcome);
  co_return out;
}

}  // namespace api::mcp
