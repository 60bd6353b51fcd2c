#include "api/mcp/dispatch.hpp"

#include <boost/asio/this_coro.hpp>
#include <string_view>

#include "api/mcp/calls.hpp"
#include "api/mcp/documents.hpp"
#include "api/mcp/handshake.hpp"
#include "api/tools/tools.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

using AppLevel = vc::runtime::Task<Body> (*)(const Context&, const Value&);

// The bodies that need neither the runtime nor an app, as rows.
template <Body (*body)(const Value&)>
vc::runtime::Task<Body> row_on_arguments(const Context&, const Value& arguments) {
  co_return body(arguments);
}
template <Body (*body)(const Context&)>
vc::runtime::Task<Body> row_on_context(const Context& context, const Value&) {
  co_return body(context);
}

struct Row {
  std::string_view name;
  AppLevel body;
  // The command-line tool's own: for any other caller the name is no tool.
  bool command_only;
};

constexpr Row rows[] = {
    {"list_apps", list_apps, false},
    {"app_url", app_url, false},
    {"check_app", check_app, false},
    {"recent_errors", recent_errors, false},
    {"list_roles", list_roles, false},
    {"search_logs", search_logs, false},
    {"get_run", get_run, false},
    {"run_script", run_script, false},
    {"new_app", tools::new_app, true},
    {"add_app", add_app, true},
    {"search_docs", row_on_arguments<search_docs>, false},
    {"get_doc", row_on_arguments<get_doc>, false},
    {"mcp_command", row_on_context<mcp_command>, true},
};

const Row* row(std::string_view tool, Who who) {
  for (const Row& r : rows) {
    if (r.name == tool) return r.command_only && who != Who::Command ? nullptr : &r;
  }
  return nullptr;
}

}  // namespace

vc::runtime::Task<std::optional<Outcome>> call_tool(const Context& context, std::string tool,
                                                    const Value& arguments, Who who) {
  std::optional<Body> body;
  // Whatever a tool meets (memory running out, a library that throws), the
  // call ends as a refusal and the studio and its app servers go on. A
  // caller that left still ends the call as the runtime ends it.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  auto left = [&state] { return state.cancelled() != boost::asio::cancellation_type::none; };
  try {
    if (const Row* r = row(tool, who)) {
      body = co_await r->body(context, arguments);
    } else {
      body = co_await tools::call(context, tool, arguments);
      // No tool bears the name: nothing to log.
      if (!body) co_return std::nullopt;
    }
  } catch (const std::exception& e) {
    if (left()) throw;
    body = Body(vc::err(tool + " failed: " + e.what()));
  } catch (...) {
    if (left()) throw;
    body = Body(vc::err(tool + " failed"));
  }
  Outcome outcome;
  if (*body) {
    outcome = std::move(**body);
  } else {
    outcome.value = Value::object();
    outcome.value["error"] = std::move(*body).error();
    outcome.failed = true;
  }
  try {
    co_await log_call(context, tool, arguments, outcome.value, who, outcome.failed);
  } catch (...) {
    if (left()) throw;
    // A call that can't be logged is passed over, as a full log drops it.
  }
  co_return outcome;
}

}  // namespace api::mcp
