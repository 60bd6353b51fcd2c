// The control server: starting it, its routes, the guard and the handlers.

#include "api/control/server.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

#include "api/error.hpp"
#include "api/http/json.hpp"
#include "api/http/server.hpp"
#include "api/local/apps.hpp"
#include "api/mcp/answer.hpp"
#include "api/mcp/context.hpp"
#include "api/mcp/dispatch.hpp"
#include "api/mcp/handshake.hpp"
#include "api/mcp/toolboxes.hpp"
#include "velmo_core/identity/token.hpp"
#include "velmo_core/text.hpp"

namespace api::control {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

constexpr std::string_view token_required =
    "a valid token is required: connect again from Velmo Studio (Settings… › Connect Claude Code)";
constexpr std::string_view mcp_off =
    "Claude Code is not connected: in Velmo Studio, Settings… › Connect Claude Code";

// What a request presents after "Bearer " (exactly; the rest not trimmed),
// empty for anything else.
std::string_view presented_token(const http::Headers& headers) {
  auto value = headers.first("authorization");
  if (!value || !http::visible(*value)) return {};
  constexpr std::string_view scheme = "Bearer ";
  if (!value->starts_with(scheme)) return {};
  return value->substr(scheme.size());
}

http::Response json_answer(unsigned status, const Value& value) {
  return http::Response::json(status, vc::json::dump(value));
}

// The router, set once it is built: the listener is bound before (the
// port decides what is saved) and the router is made only after the save.
class RouterSlot {
 public:
  void set(http::Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::make_shared<const http::Handler>(std::move(handler));
  }
  std::shared_ptr<const http::Handler> get() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const http::Handler> handler_;
};

http::Task<http::Response> through_slot(std::shared_ptr<const http::Handler> handler,
                                        http::Request& request) {
  // Only a request in the moment between bind and the router's making.
  if (!handler) co_return http::Response(503);
  co_return co_await (*handler)(request);
}

}  // namespace

std::string quoted_header(std::string_view value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (b == '\t' || (b >= 0x20 && b <= 0x7E)) {
      out += c;
    } else {
      out += "\\x";
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  out += '"';
  return out;
}

http::Task<http::Response> guard(std::shared_ptr<Control> control, http::Request& request,
                                 const http::Handler& next) {
  const Settings settings = control ? control->settings() : Settings{};
  // Not held while the request is answered: the control owns the server.
  control.reset();
  if (request.headers.has("origin")) co_return error(403, "requests from web pages are refused");
  if (!loopback_host(request.headers, settings.port)) {
    co_return error(403,
                    "this server answers 127.0.0.1:" + std::to_string(settings.port) + " only");
  }
  // `same` holds two empty texts equal, so an empty stored token is
  // refused before it.
  if (settings.token.empty() ||
      !vc::identity::same(presented_token(request.headers), settings.token)) {
    auto refused = error(401, token_required);
    refused.headers.set("www-authenticate", "Bearer");
    co_return refused;
  }
  co_return co_await next(request);
}

http::Task<http::Response> command_request(std::shared_ptr<const mcp::Context> context,
                                           http::Request& request) {
  auto read = co_await http::json<CommandRequest>(request);
  if (!read) co_return error(read.error().status, read.error().body_text());
  auto outcome = co_await mcp::call_tool(*context, read->tool, read->arguments, mcp::Who::Command);
  if (!outcome) {
    co_return error(404, "unknown tool " + vc::text::quoted(read->tool) +
                             ": is the command another version than the desktop app?");
  }
  Value out = Value::object();
  out["result"] = std::move(outcome->value);
  out["failed"] = outcome->failed;
  co_return json_answer(200, out);
}

http::Task<http::Response> mcp_request(std::shared_ptr<const mcp::Context> context,
                                       http::Request& request) {
  auto body = co_await http::bytes(request);
  if (!body) co_return std::move(body).error();
  bool on = false;
  if (auto control = context->control.lock()) on = control->settings().mcp;
  if (!on) co_return error(403, mcp_off);
  if (auto version = request.headers.first("mcp-protocol-version")) {
    const auto& known = mcp::protocol_versions;
    if (std::find(known.begin(), known.end(), *version) == known.end()) {
      co_return json_answer(
          400, mcp::rpc_error(nullptr, -32600,
                              "unsupported MCP protocol version: " + quoted_header(*version)));
    }
  }
  auto message = vc::json::parse(*body);
  if (!message) {
    co_return json_answer(400,
                          mcp::rpc_error(nullptr, -32700, "not JSON: " + message.error().text()));
  }
  if (message->is_array()) {
    Value answers = Value::array();
    // One after another: a batch's calls may depend on each other's effects.
    for (auto& element : *message) {
      auto answered = co_await mcp::answer(*context, std::move(element));
      if (answered) answers.push_back(std::move(*answered));
    }
    if (answers.empty()) co_return http::Response(202);
    co_return json_answer(200, answers);
  }
  auto answered = co_await mcp::answer(*context, std::move(*message));
  if (!answered) co_return http::Response(202);
  co_return json_answer(200, *answered);
}

http::Task<http::Response> no_stream(http::Request&) {
  auto out = error(405, "this server answers each request in its response: use POST");
  out.headers.set("allow", "POST");
  co_return out;
}

http::Router Control::router(const std::shared_ptr<Control>& control,
                             std::shared_ptr<local::LocalApps> apps,
                             std::shared_ptr<Desktop> desktop) {
  auto context = std::make_shared<mcp::Context>(apps, std::move(desktop), control);
  control->all_apps().set(std::make_shared<mcp::AllApps>(context));
  control->context().set(context);
  // Weakly: the local apps are the context's, and the control keeps the
  // context for as long as tools are called.
  apps->set_toolboxes([weak = std::weak_ptr<const mcp::Context>(context)](
                          const std::string& id) -> std::shared_ptr<agent::Toolbox> {
    auto held = weak.lock();
    if (!held) return nullptr;
    return std::make_shared<mcp::AppTools>(id, std::move(held));
  });

  std::shared_ptr<const mcp::Context> shared = context;
  http::Router router;
  router.add("POST", "/mcp", [shared](http::Request& r) { return mcp_request(shared, r); });
  router.add("GET", "/mcp", no_stream);
  router.add("DELETE", "/mcp", no_stream);
  router.add("POST", "/command", [shared](http::Request& r) { return command_request(shared, r); });
  // Last, so that it is the outermost layer: unknown paths and other methods
  // are answered only after it.
  router.layer(
      [weak = std::weak_ptr<Control>(control)](http::Request& r, const http::Handler& next) {
        return guard(weak.lock(), r, next);
      });
  return router;
}

vc::runtime::Task<vc::Result<std::uint16_t, std::string>> Control::serve(
    std::shared_ptr<Control> control, std::shared_ptr<local::LocalApps> apps,
    std::shared_ptr<Desktop> desktop) {
  auto& runtime = vc::runtime::Runtime::of(co_await boost::asio::this_coro::executor);
  const std::uint16_t saved = control->settings().port;
  auto slot = std::make_shared<RouterSlot>();
  http::Handler handler = [slot](http::Request& r) { return through_slot(slot->get(), r); };
  auto started = http::Server::start(runtime, handler, saved, {}, "control server");
  if (!started && saved != 0)
    started = http::Server::start(runtime, handler, 0, {}, "control server");
  if (!started) co_return vc::err(std::move(started).error());
  std::unique_ptr<http::Server> server = std::move(*started);
  const std::uint16_t port = server->port();
  if (port != saved) {
    control->lock()->port = port;
    // A failed save drops the server with its listener: a port that
    // `control.json` doesn't name reaches no client.
    if (auto saved_port = control->save(); !saved_port) {
      co_return vc::err(std::move(saved_port).error());
    }
  }
  slot->set(router(control, std::move(apps), std::move(desktop)).build());
  std::lock_guard lock(control->serving_);
  control->server_ = std::move(server);
  co_return port;
}

}  // namespace api::control

namespace velmo_core::json {

void Read<api::control::CommandRequest>::read(Reader& r, api::control::CommandRequest& out) {
  r.record("CommandRequest", Unknown::skip, required("tool", out.tool),
           defaulted("arguments", out.arguments));
}

}  // namespace velmo_core::json
