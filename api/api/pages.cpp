/*
 * Builds the app server's HTTP handler and serves the renderer. A request passes the limiter, the
 * header layer, `sides` and `masked`, in that order, before it meets a route. What no route takes
 * falls to `serve_page`, which sorts it into built files, the index page or a 404. Renderer
 * answers carry a `Renderer` marker, which the header layer reads on the way out to choose their
 * policy. File and store reads go through `blocking`, off the coroutine's thread.
 */
#include "api/pages.hpp"

#include <unistd.h>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/admin/routes.hpp"
#include "api/agent/routes.hpp"
#include "api/backups/backups.hpp"
#include "api/custom/routes.hpp"
#include "api/data/failure.hpp"
#include "api/data/routes.hpp"
#include "api/error.hpp"
#include "api/exchange/routes.hpp"
#include "api/guard/limited.hpp"
#include "api/guard/sides.hpp"
#include "api/http/files.hpp"
#include "api/issuer/issuer.hpp"
#include "api/sandboxed.hpp"
#include "api/scripts/routes.hpp"
#include "api/signin/routes.hpp"
#include "velmo_core/store/store.hpp"

namespace api {

namespace fs = std::filesystem;
namespace vc = velmo_core;

std::optional<fs::path> ui_dir() {
  if (const char* set = std::getenv("VELMO_UI_DIR")) return fs::path(set);
#ifdef VELMO_SOURCE_UI
  fs::path built(VELMO_SOURCE_UI);
  std::error_code ec;
  // `symlink_status` does not follow links, so an index.html that is itself a link doesn't count.
  // With `ec` given, a missing file yields false instead of an exception.
  if (fs::is_regular_file(fs::symlink_status(built / "index.html", ec))) return built;
#endif
  return std::nullopt;
}

bool is_page(std::string_view method, std::string_view path) {
  for (std::string_view reserved : {"/__velmo/admin", "/__velmo/settings"}) {
    // The character after the prefix must be a slash: "/__velmo/admin/users" is a page, while
    // "/__velmo/administrator" falls through to the "/__" test and is refused. This loop must run
    // before that test, which would refuse the reserved pages too.
    if (path == reserved || (path.starts_with(reserved) && path.size() > reserved.size() &&
                             path[reserved.size()] == '/')) {
      return method == "GET" || method == "HEAD";
    }
  }
  // "/api/" and "/hooks/" include their last slash, so a GET of plain "/api" still counts as a
  // page.
  if (path.starts_with("/api/") || path.starts_with("/hooks/") || path.starts_with("/__")) {
    return false;
  }
  return method == "GET" || method == "HEAD";
}

http::Request rewrite(http::Request request, std::string_view path) {
  std::string target(path.empty() ? "/" : path);
  // With path "/assets/a.js", a request for "/__velmo/ui/assets/a.js?v=2" gets the target
  // "/assets/a.js?v=2".
  if (auto q = request.query()) {
    target += "?";
    target += *q;
  }
  if (boost::urls::parse_origin_form(target)) request.target = std::move(target);
  return request;
}

http::Task<http::Response> health(App app) {
  auto check = [app]() -> std::optional<std::string> {
    auto model = app->models.current();
    if (std::holds_alternative<std::shared_ptr<const ModelCache::Problems>>(model)) {
      return "the app's model (app.json) isn't valid";
    }
    if (!app->store->applied_migrations()) return "the app's file can't be read";
    return std::nullopt;
  };
  auto result = co_await vc::runtime::blocking(check);
  // Two levels are folded into one: a job that failed gives its own text, and a job that ran gives
  // its finding, where none means healthy.
  std::optional<std::string> problem = result ? *result : std::optional(result.error().text);
  if (problem) {
    vc::json::Value body = vc::json::Value::object();
    body["ok"] = false;
    body["error"] = *problem;
    // The `replace` handler matters: the error text may hold bytes that aren't UTF-8, and the
    // default one would throw on them.
    co_return http::Response::json(
        503, body.dump(-1, ' ', false, vc::json::Value::error_handler_t::replace));
  }
  co_return http::Response::json(200, R"({"ok":true})");
}

namespace {

constexpr std::string_view ui_prefix = "/__velmo/ui";

http::Task<http::Response> renderer_file(App app, http::Request& request, std::string_view path) {
  if (!app->ui) co_return http::Response(404);
  // "/__velmo/ui/assets/a.js" leaves "/assets/a.js". Exactly "/__velmo/ui" leaves nothing, which
  // `rewrite` turns into "/".
  std::string rest(path.substr(ui_prefix.size()));
  auto inner = rewrite(request, rest);
  auto res = co_await app->ui->files.serve(inner);
  // Only successes may be kept for the year (31536000 seconds are 365 days); a cached 404 would
  // hide a file that appears later.
  if (rest.starts_with("/assets/") && res.status >= 200 && res.status <= 299) {
    res.headers.set("cache-control", "public, max-age=31536000, immutable");
  }
  res.markers.put(Renderer{});
  co_return res;
}

// The whole of the folder's `index.html`, found as the renderer's files are
// (no link out of the folder); the failure is the system's text.
vc::Result<std::string, std::string> read_index(const fs::path& folder) {
  auto file = http::open_in(folder, "index.html");
  if (!file) return vc::err(std::move(file).error());
  // Borrowed from `file`, which has to stay in scope until the loop is done.
  const int fd = file->descriptor->get();
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    // A signal came before any byte was read, so the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vc::err(std::string(std::strerror(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

http::Task<http::Response> page(App app) {
  if (!app->ui) {
    co_return http::Response::text(
        503,
        "The renderer isn't built: run `npm install && npm run build` in ui/, or set VELMO_UI_DIR "
        "to its files.");
  }
  fs::path index = app->ui->folder / "index.html";
  auto read = [folder = app->ui->folder]() { return read_index(folder); };
  auto got = co_await vc::runtime::blocking(read);
  http::Response res;
  // `got` tells whether the job ran, `*got` whether the index could be read, and `**got` is its
  // text.
  if (!got) {
    res = error(503, "the renderer's page " + index.string() + ": background task failed");
  } else if (!*got) {
    res = error(503, "the renderer's page " + index.string() + ": " + got->error());
  } else {
    res = http::Response(200, std::move(**got));
    res.headers.set("content-type", "text/html; charset=utf-8");
    // The browser may keep the page but must ask again before using it, so a rebuilt index that
    // names new assets is picked up.
    res.headers.set("cache-control", "no-cache");
  }
  res.markers.put(Renderer{});
  co_return res;
}

}  // namespace

http::Task<http::Response> serve_page(App app, http::Request& request) {
  std::string path(request.path());
  if (path.empty()) path = "/";
  // Must come before `is_page`, which says no to everything under "/__" but the reserved pages.
  if (path.size() >= ui_prefix.size() && path.starts_with(ui_prefix)) {
    co_return co_await renderer_file(app, request, path);
  }
  if (is_page(request.method, path)) co_return co_await page(app);
  co_return error(404, "no route " + path);
}

http::Handler App::router() const {
  // The handlers below capture this copy, so they don't depend on the object `router` was called
  // on.
  App app = *this;
  http::Router r;
  r.add("GET", "/__velmo/health", [app](http::Request&) { return health(app); });
  r.merge(data::routes(state_));
  r.merge(exchange::routes(state_));
  r.merge(backups::routes(state_));
  r.merge(admin::routes(state_));
  r.merge(custom::routes(state_));
  r.merge(scripts::routes(state_));
  r.merge(signin::routes(state_));
  r.merge(issuer::routes(state_));
  r.merge(agent::routes(state_));
  r.fallback([app](http::Request& req) { return serve_page(app, req); });
  // Each layer wraps those added before it, so changing the order of these lines changes what a
  // request meets first. `sandboxed` is added after `sides` and `masked` so that answers those two
  // make themselves get the headers too.
  r.layer(guard::masked(state_));
  r.layer(guard::sides(state_));
  r.layer(sandboxed());
  // Outermost: a refused request meets no other layer, so it costs nothing
  // more and its answer carries no security headers.
  r.layer(guard::limited(state_));
  return std::move(r).build();
}

}  // namespace api
