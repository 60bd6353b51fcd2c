// The tools the dispatch carries out itself, beside the agent tools: the
// apps of this computer, an app's address and whole-app check, its roles,
// and three readers of its run log. None changes an app's files or data.
// Argument checks come first, so a call refused for its arguments serves
// nothing; the reads run on the blocking pool, each with a shared handle.

#include "api/control/desktop.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/mcp/calls.hpp"
#include "api/mcp/dispatch.hpp"
#include "velmo_core/check/problem.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/assignments.hpp"
#include "velmo_core/store/store.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using vc::json::Value;
using Task = vc::runtime::Task<Body>;

namespace {

// Entries as the log tools answer them, under `key`.
Value listed(std::string_view key, const std::vector<vc::logs::Entry>& entries) {
  Value list = Value::array();
  for (const auto& e : entries) list.push_back(e);
  Value out = Value::object();
  out[std::string(key)] = std::move(list);
  return out;
}

// A log read on the blocking pool, its entries answered under `key`.
template <class Read>
vc::runtime::Task<Body> read_log(Read read, std::string_view key) {
  auto job = [read = std::move(read), key]() -> Body {
    auto entries = read();
    if (!entries) return vc::err(std::move(entries).error());
    return Outcome{listed(key, *entries), false};
  };
  co_return co_await local::on_pool(job);
}

// A whole number written without sign, fraction or exponent: what a parsed
// text gives as an integer that is not negative.
std::optional<std::uint64_t> whole(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// A view as `AppView::to_json` writes it, its texts moved and no key looked
// up: the list of every app is the dispatch's one answer that grows with
// the computer.
Value view_json(local::registry::AppView&& v) {
  Value out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  members.reserve(8);
  members.emplace_back("id", std::move(v.id));
  members.emplace_back("name", std::move(v.name));
  members.emplace_back("path", std::move(v.path));
  members.emplace_back("found", v.found);
  members.emplace_back("folder", v.folder);
  members.emplace_back("grantedFolders", v.granted_folders);
  members.emplace_back("opened", v.opened ? Value(std::move(*v.opened)) : Value(nullptr));
  members.emplace_back("trying", v.trying);
  return out;
}

}  // namespace

Task list_apps(const Context& context, const Value&) {
  auto job = [apps = context.apps]() -> Body {
    auto views = apps->views();
    Value list = Value::array();
    list.get_ref<Value::array_t&>().reserve(views.size());
    for (auto& v : views) list.push_back(view_json(std::move(v)));
    Value out = Value::object();
    out["apps"] = std::move(list);
    return Outcome{std::move(out), false};
  };
  co_return co_await local::on_pool(job);
}

Task app_url(const Context& context, const Value& arguments) {
  const bool open = member(arguments, "open") == Value(true);
  auto app = co_await served(context, arguments);
  if (!app) co_return vc::err(std::move(app).error());
  if (open) {
    auto opened = co_await context.desktop->open_window(app->entry, app->server.url);
    if (!opened) co_return vc::err(std::move(opened).error());
  }
  Value out = Value::object();
  out["url"] = app->server.url;
  out["open"] = open;
  co_return Outcome{std::move(out), false};
}

Task check_app(const Context& context, const Value& arguments) {
  auto app = string(arguments, "app");
  if (!app) co_return vc::err(std::move(app).error());
  auto problems = co_await context.apps->check(std::move(*app));
  if (!problems) co_return vc::err(std::move(problems).error());
  std::uint64_t errors = 0, warnings = 0;
  for (const auto& p : *problems) {
    (p.severity == vc::check::Severity::error ? errors : warnings) += 1;
  }
  Value out = Value::object();
  out["problems"] = vc::check::to_json(*problems);
  out["errors"] = errors;
  out["warnings"] = warnings;
  co_return Outcome{std::move(out), errors > 0};
}

Task recent_errors(const Context& context, const Value& arguments) {
  std::uint32_t limit = 20;
  if (auto given = whole(member(arguments, "limit"))) {
    limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(*given, vc::logs::listing_bound));
  }
  auto log = co_await logs(context, arguments);
  if (!log) co_return vc::err(std::move(log).error());
  auto read = [log = std::move(*log), limit] { return log->recent_errors(limit); };
  co_return co_await read_log(std::move(read), "entries");
}

Task list_roles(const Context& context, const Value& arguments) {
  auto app = co_await served(context, arguments);
  if (!app) co_return vc::err(std::move(app).error());
  auto job = [store = app->server.app->store]() -> Body {
    auto model = vc::appfile::model(*store);
    if (!model) {
      return vc::err("the model (app.json) is not valid: " + local::in_a_line(model.error()));
    }
    const Value& document = model->document;
    Value out = Value::object();
    out["roles"] = member(document, "roles");
    out["access"] = member(document, "access");
    auto owner = store->owner();
    if (!owner) return vc::err(std::move(owner).error().message);
    out["owner"] = *owner ? Value(**owner) : Value(nullptr);
    auto assignments = store->assignments();
    if (!assignments) return vc::err(std::move(assignments).error().message);
    out["assignments"] = Value::array();
    for (const auto& a : *assignments)
      out["assignments"].push_back(vc::store::assignments::to_json(a));
    auto invitations = store->invitations();
    if (!invitations) return vc::err(std::move(invitations).error().message);
    out["invitations"] = Value::array();
    for (const auto& i : *invitations)
      out["invitations"].push_back(vc::store::assignments::to_json(i));
    return Outcome{std::move(out), false};
  };
  co_return co_await local::on_pool(job);
}

Task search_logs(const Context& context, const Value& arguments) {
  Value filters = arguments;
  if (filters.is_object()) filters.erase("app");
  auto search = vc::json::from_value<vc::logs::Search>(filters);
  if (!search) co_return vc::err("the search: " + search.error().text());
  auto log = co_await logs(context, arguments);
  if (!log) co_return vc::err(std::move(log).error());
  auto read = [log = std::move(*log), search = std::move(*search)] { return log->search(search); };
  co_return co_await read_log(std::move(read), "entries");
}

Task get_run(const Context& context, const Value& arguments) {
  auto run = string(arguments, "runId");
  if (!run) co_return vc::err(std::move(run).error());
  auto log = co_await logs(context, arguments);
  if (!log) co_return vc::err(std::move(log).error());
  auto read = [log = std::move(*log), run = std::move(*run)] { return log->run(run); };
  auto got = co_await read_log(std::move(read), "entries");
  if (got && got->value["entries"].empty()) {
    co_return vc::err(std::string("no such run in the logs: they keep 30 days"));
  }
  co_return got;
}

Task add_app(const Context& context, const Value& arguments) {
  auto file = string(arguments, "file");
  if (!file) co_return vc::err(std::move(file).error());
  auto entry = co_await context.apps->add(std::filesystem::path(*file));
  if (!entry) co_return vc::err(std::move(entry).error());
  // The view looks at the disk.
  auto job = [apps = context.apps, id = entry->id]() -> Body {
    return Outcome{view(*apps, id), false};
  };
  co_return co_await local::on_pool(job);
}

}  // namespace api::mcp
