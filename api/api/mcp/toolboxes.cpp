/*
 * Routes the assistant's tool calls by name and carries out the studio tools. A call either runs
 * one of the studio functions, whose error `answered` turns into a refusal, or goes on to
 * `call_tool`, where an empty result means that no such tool exists. Refusals are ordinary
 * outcomes with an "error" member and the flag set, so the assistant can read them. Each call
 * first copies the shared context pointer and keeps it until it ends.
 */
#include "api/mcp/toolboxes.hpp"

#include <sys/stat.h>

#include <system_error>

#include "api/control/desktop.hpp"
#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/mcp/calls.hpp"
#include "api/mcp/catalogue.hpp"
#include "api/mcp/dispatch.hpp"
#include "velmo_core/broken.hpp"
#include "velmo_core/text.hpp"

namespace api::mcp {

namespace vc = velmo_core;
namespace fs = std::filesystem;
using vc::json::Value;

namespace {

Outcome refused(std::string message) {
  Value value = Value::object();
  value["error"] = std::move(message);
  return Outcome{std::move(value), true};
}

Outcome no_tool(std::string_view name) {
  return refused("no tool " + vc::text::quoted(name));
}

// The studio functions report failure as an error string while a toolbox must return an outcome;
// this joins the two, so a failed studio tool looks like any other refusal.
Outcome answered(Body body) {
  if (!body) return refused(std::move(body).error());
  return std::move(*body);
}

// The first of "<base>.velmodb", "<base> 2.velmodb", … of which the file
// system knows nothing; a failure to look counts as free.
fs::path free_name(const fs::path& folder, const std::string& base) {
  // With "Shop.velmodb" and "Shop 2.velmodb" present, the third round returns "Shop 3.velmodb".
  // `lstat` looks at the name itself, so a link whose target is gone still counts as taken; `stat`
  // would report it as free.
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate =
        folder / (n == 1 ? base + ".velmodb" : base + " " + std::to_string(n) + ".velmodb");
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

}  // namespace

// ---- AllApps -----------------------------------------------------------------

AllApps::AllApps(std::shared_ptr<const Context> context) : context_(std::move(context)) {
  // Tests the member because the parameter has been moved from. Calls dereference the context
  // without a further check.
  vc::expect(context_ != nullptr, "a toolbox has its context");
}

std::vector<Value> AllApps::tools() const {
  return studio_tools();
}

vc::runtime::Task<Outcome> AllApps::call(std::string name, Value arguments) const {
  // The context outlives the call even if the toolbox goes first.
  std::shared_ptr<const Context> context = context_;
  using Studio = vc::runtime::Task<Body> (*)(const Context&, const Value&);
  // The three functions share one signature, so a pointer can stand for the choice; null means the
  // name is left to the dispatch. Studio names are matched first and never reach `call_tool` from
  // here.
  Studio studio = name == "create_app"         ? create_app
                  : name == "work_on_app"      ? work_on_app
                  : name == "close_app_window" ? close_app_window
                                               : nullptr;
  if (studio) {
    // The function takes `arguments` by reference. They live in this coroutine's frame, which
    // lasts until the await is over.
    Body body = co_await studio(*context, arguments);
    co_return answered(std::move(body));
  }
  auto outcome = co_await call_tool(*context, name, arguments, Who::Assistant);
  if (!outcome) co_return no_tool(name);
  co_return std::move(*outcome);
}

// ---- AppTools -----------------------------------------------------------------

AppTools::AppTools(std::string id, std::shared_ptr<const Context> context)
    : id_(std::move(id)), context_(std::move(context)) {
  vc::expect(context_ != nullptr, "a toolbox has its context");
}

std::vector<Value> AppTools::tools() const {
  std::vector<Value> out;
  // The qualifier matters: a bare `tools()` would call this member again. The catalogue is a local
  // value, so its entries can be moved out.
  Value catalogue = mcp::tools();
  if (!catalogue.is_array()) return out;
  out.reserve(catalogue.size());
  for (auto& entry : catalogue) out.push_back(std::move(entry));
  return out;
}

// For the app "a", arguments {"app": "b", "script": "x"} go on as {"app": "a", "script": "x"}.
// Arguments that are no object pass unchanged. Studio names get no special handling here and go to
// the dispatch like other names.
vc::runtime::Task<Outcome> AppTools::call(std::string name, Value arguments) const {
  std::shared_ptr<const Context> context = context_;
  // Set in place: a key already there keeps its position, a new one goes last.
  if (arguments.is_object()) arguments["app"] = id_;
  // It would list every app of the computer to an assistant of one.
  if (name == "list_apps") co_return no_tool(name);
  auto outcome = co_await call_tool(*context, name, arguments, Who::Assistant);
  if (!outcome) co_return no_tool(name);
  co_return std::move(*outcome);
}

// ---- The studio tools -------------------------------------------------------------

vc::runtime::Task<Body> create_app(const Context& context, const Value& arguments) {
  auto given = string(arguments, "name");
  if (!given) co_return vc::err(std::move(given).error());
  // "  Shop  " becomes "Shop", and a name of nothing but blanks ends up empty and is refused
  // below.
  std::string name(vc::text::trim(*given));
  if (name.empty()) co_return vc::err(std::string("an app needs a name"));
  auto folder = context.desktop->apps_folder();
  if (!folder) co_return vc::err(std::string("apps can't be made here"));
  // The job carries its own folder, name and handle on the apps, since `context` and `arguments`
  // are only references here. The file work then runs on the pool, away from the coroutine's
  // thread.
  auto job = [apps = context.apps, folder = std::move(*folder), name = std::move(name)]() -> Body {
    std::error_code ec;
    // A folder that already exists is no error and leaves `ec` clear.
    fs::create_directories(folder, ec);
    if (ec) return vc::err(folder.string() + ": " + ec.message());
    // Between the look and the making a file may appear: the making refuses.
    fs::path path = free_name(folder, file_name(name));
    // The number goes into the file's name only: a second "Shop" may lie in "Shop 2.velmodb" while
    // the name passed on is still "Shop".
    auto entry = apps->create(path, name);
    if (!entry) return vc::err(std::move(entry).error());
    return Outcome{view(*apps, entry->id), false};
  };
  co_return co_await local::on_pool(job);
}

vc::runtime::Task<Body> work_on_app(const Context& context, const Value& arguments) {
  auto given = string(arguments, "request");
  if (!given) co_return vc::err(std::move(given).error());
  std::string request(vc::text::trim(*given));
  if (request.empty()) co_return vc::err(std::string("say what the person wants"));
  // Comes after the request's check, so a blank request starts no server. The hand-over needs the
  // server's URL as well as the entry.
  auto app = co_await served(context, arguments);
  if (!app) co_return vc::err(std::move(app).error());
  auto handed = co_await context.desktop->hand_over(app->entry, app->server.url, request);
  if (!handed) co_return vc::err(std::move(handed).error());
  Value out = Value::object();
  out["app"] = app->entry.name;
  out["handedOver"] = true;
  co_return Outcome{std::move(out), false};
}

vc::runtime::Task<Body> close_app_window(const Context& context, const Value& arguments) {
  auto app = string(arguments, "app");
  if (!app) co_return vc::err(std::move(app).error());
  // A lookup is enough to close a window, so no server is started for it. The entry stays in this
  // frame because its name is read after the await.
  auto entry = context.apps->find(*app);
  if (!entry) co_return vc::err(std::move(entry).error());
  auto closed = co_await context.desktop->close_window(*entry);
  if (!closed) co_return vc::err(std::move(closed).error());
  Value out = Value::object();
  out["app"] = entry->name;
  out["closed"] = true;
  co_return Outcome{std::move(out), false};
}

}  // namespace api::mcp
