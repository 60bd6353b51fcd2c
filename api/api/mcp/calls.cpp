#include "api/mcp/calls.hpp"

#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/tools/model.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/logs/redact.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

// The most of one argument's JSON text that the call log keeps: a whole
// model, hundreds of KB, at every call would fill the log. With the mark
// that the cut adds it stays under the log's own string limit, which would
// cut it a second time.
constexpr std::size_t logged_argument_bytes = 4000;

// A text is left to the log, which cuts every long one with its own mark.
bool logged_whole(const Value& v) {
  if (!v.is_array() && !v.is_object()) return true;
  return vc::logs::redacted_text(v).text.size() <= logged_argument_bytes;
}

// A value too long to log whole, as the text the log would have kept of it
// (secrets redacted, the sensitive fields' values masked), cut at a
// character boundary and marked "… (truncated, {n} bytes)". Without the
// sensitive fields' names only the mark is kept.
Value logged_cut(const Value& v, const std::optional<std::vector<std::string>>& names) {
  if (!names) return vc::logs::truncate(vc::logs::redacted_text(v).text, 0);
  std::string text = vc::logs::compact_text(vc::logs::mask(vc::logs::redact(v), *names)).text;
  return vc::logs::truncate(std::move(text), logged_argument_bytes);
}

}  // namespace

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
  // The app is the log's own: the other arguments keep their order, each
  // cut to a few KB.
  Value rest;
  std::vector<std::string> cut;
  if (arguments.is_object()) {
    rest = Value::object();
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      if (it.key() == "app") continue;
      if (logged_whole(it.value())) {
        rest[it.key()] = it.value();
      } else {
        rest[it.key()] = Value();
        cut.push_back(it.key());
      }
    }
  } else if (logged_whole(arguments)) {
    rest = arguments;
  }
  const bool cut_whole = !arguments.is_object() && !logged_whole(arguments);
  if (!cut.empty() || cut_whole) {
    // The names the log masks, as app.json marks them now.
    auto read = [store =
                     running->app->store]() -> vc::Result<std::vector<std::string>, std::string> {
      auto document = tools::model_json(*store);
      if (!document) return vc::err(std::move(document).error());
      std::vector<std::string> names;
      for (auto& [table, field] : tools::marked_sensitive_fields(*document)) {
        names.push_back(std::move(field));
      }
      return names;
    };
    auto read_names = co_await local::on_pool(read);
    std::optional<std::vector<std::string>> names;
    if (read_names) names = std::move(*read_names);
    if (cut_whole) rest = logged_cut(arguments, names);
    for (const std::string& key : cut) rest[key] = logged_cut(*arguments.find(key), names);
  }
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
