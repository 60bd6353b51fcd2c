#include "api/mcp/calls.hpp"

#include "api/mcp/arguments.hpp"
#include "velmo_core/logs/logs.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using vc::json::Value;

vc::runtime::Task<vc::Result<ServedApp, std::string>> served(local::LocalApps& apps,
                                                             const Value& arguments) {
  auto app = string(arguments, "app");
  if (!app) co_return vc::err(std::move(app).error());
  auto entry = apps.find(*app);
  if (!entry) co_return vc::err(std::move(entry).error());
  auto server = co_await apps.serve(entry->id);
  if (!server) co_return vc::err(std::move(server).error());
  co_return ServedApp{std::move(*entry), std::move(*server)};
}

vc::runtime::Task<vc::Result<ServedApp, std::string>> served(const Context& context,
                                                             const Value& arguments) {
  co_return co_await served(*context.apps, arguments);
}

vc::runtime::Task<vc::Result<std::shared_ptr<vc::logs::Logs>, std::string>> logs(
    const Context& context, const Value& arguments) {
  auto app = co_await served(context, arguments);
  if (!app) co_return vc::err(std::move(app).error());
  std::shared_ptr<vc::logs::Logs> log = app->server.app->logs;
  if (!log) co_return vc::err(std::string("this app has no logs here"));
  co_return log;
}

vc::runtime::Task<void> log_call(const Context& context, std::string_view tool,
                                 const Value& arguments, const Value& value, Who who, bool failed) {
  const Value& app = member(arguments, "app");
  if (!app.is_string()) co_return;
  auto entry = context.apps->find(app.get_ref<const std::string&>());
  if (!entry) co_return;
  // Never serving: a call on an app that isn't running leaves no trace.
  auto running = co_await context.apps->running(entry->id);
  if (!running) co_return;
  std::shared_ptr<vc::logs::Logs> log = running->app->logs;
  if (!log) co_return;

  Value details = Value::object();
  details["tool"] = std::string(tool);
  // The app is the log's own: the other arguments keep their order.
  Value rest = arguments;
  if (rest.is_object()) rest.erase("app");
  details["arguments"] = std::move(rest);
  details["failed"] = failed;
  const Value& error = member(value, "error");
  details["error"] = error;
  std::string message = std::string(text(who)) + " called " + std::string(tool);
  log->log(vc::logs::Entry(failed ? vc::logs::Level::warning : vc::logs::Level::info,
                           vc::logs::Kind::agent, message)
               .details(details));
}

}  // namespace api::mcp
