// The record list of the data API, on a table of 10,000 records.
//
// As a benchmark program (no arguments): one page of 50 records read by
// `Store::list` called directly (the tree alone, and dumped as the answer's
// text), by `Store::list_text` (the text written from the rows), against the same read through the
// data routes' spine, `Request::create` and one `Request::run` hop to the blocking pool, awaited
// from this thread (aim: under 100 us added), and through the one job the record routes hand the
// pool (the context and the read together); as the developer and as a test user whose role filters
// the rows and hides a field.
//
// As a server for bench/wrk/data:
//   data_routes_bench --serve [workers]
// makes the app file in a new temporary folder, copies it (checkpointed)
// for the Node peer, and serves the app with every layer of the app router
// plus the loopback Host check in front, on a free 127.0.0.1 port. It prints
// the port, the copy's path and the test user's `x-velmo-as` value, one a
// line, and serves until SIGTERM or SIGINT.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "api/app.hpp"
#include "api/control/control.hpp"
#include "api/data/request.hpp"
#include "api/error.hpp"
#include "api/http/server.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"
#include "velmo_core/store/store.hpp"

using namespace velmo_core;
namespace fs = std::filesystem;
namespace http = api::http;

namespace {

constexpr std::string_view products_app = R"json({
  "format": 1,
  "app": { "name": "Products", "defaultScreen": "home" },
  "data": { "tables": {
    "products": { "label": "Product", "fields": {
      "name": { "type": "text", "label": "Name" },
      "price": { "type": "number", "label": "Price", "integer": true },
      "owner": { "type": "text", "label": "Owner" },
      "cost": { "type": "number", "label": "Cost", "integer": true }
    } }
  } },
  "roles": {
    "viewer": { "tables": { "products": { "ops": ["read"], "filter": "record.owner == user.id",
                                          "fields": { "hidden": ["cost"] } } } }
  },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

constexpr std::string_view products_table = R"sql(
CREATE TABLE "products" ("id" INTEGER PRIMARY KEY, "name" TEXT, "price" INTEGER, "owner" TEXT,
                         "cost" INTEGER);
)sql";

// Ten owners, u0 to u9, a tenth of the rows each.
constexpr std::string_view products_rows = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO "products" SELECT i, 'product ' || i, i % 100, 'u' || (i % 10), i * 3 FROM n;
)sql";

constexpr std::string_view test_user = R"({"id":"u1","roles":["viewer"]})";

fs::path folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("velmo-data-routes-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::shared_ptr<store::Store> products(const fs::path& dir) {
  fleet::Bundle bundle;
  bundle.files["app.json"] = std::string(products_app);
  bundle.files["migrations/0001_products.sql"] = std::string(products_table);
  auto made = appfile::create_with(dir / "products.velmodb", bundle);
  if (!made) fail("the app file: " + made.error());
  auto filled = (*made)->sqlite().write([](store::sqlite::Connection& c) -> store::Outcome<void> {
    if (auto rows = c.exec(products_rows); !rows) {
      return err(store::Error::internal(rows.error().message));
    }
    if (auto done = c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !done) {
      return err(store::Error::internal(done.error().message));
    }
    return {};
  });
  if (!filled) fail("the rows: " + filled.error().message);
  return std::move(*made);
}

api::App app_of(std::shared_ptr<store::Store> store, runtime::Runtime& rt) {
  api::Options o;
  o.files = folder() / "files";
  o.policy = std::make_shared<store::Unrestricted>();
  o.runtime = &rt;
  return api::App::from_file(std::move(store), std::move(o));
}

// The loopback Host check the desktop puts in front of each app's router.
http::Task<http::Response> check_host(std::shared_ptr<const std::atomic<std::uint16_t>> port,
                                      http::Request& request, const http::Handler& next) {
  const std::uint16_t p = port->load();
  if (!api::control::loopback_host(request.headers, p)) {
    co_return api::error(403, "this server answers 127.0.0.1:" + std::to_string(p) + " only");
  }
  co_return co_await next(request);
}

int serve_mode(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  runtime::Runtime::Options options;
  if (argc > 2) options.workers = static_cast<unsigned>(std::stoul(argv[2]));
  runtime::Runtime rt(options);
  auto store = products(folder());
  const fs::path copy = folder() / "node.velmodb";
  fs::copy_file(folder() / "products.velmodb", copy);
  auto app = app_of(store, rt);
  auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
  http::Handler inner = app.router();
  http::Handler outer = [port, inner](http::Request& r) { return check_host(port, r, inner); };
  auto started = http::Server::start(rt, std::move(outer));
  if (!started) fail("the server: " + started.error());
  port->store((*started)->port());
  std::cout << (*started)->port() << "\n" << copy.string() << "\n" << test_user << std::endl;
  int got = 0;
  sigwait(&stop, &got);
  (void)runtime::block_on(rt, (*started)->shutdown());
  started->reset();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}

// The page read both ways.

struct Fixture {
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<store::Store> store;
  std::optional<api::App> app;
  std::shared_ptr<const model::Model> model;
  store::records::ListQuery query;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture made;
    made.rt = std::make_unique<runtime::Runtime>();
    made.store = products(folder());
    made.app = app_of(made.store, *made.rt);
    auto model = made.app->valid_model();
    if (!model) fail("the model: " + model.error().message);
    made.model = *model;
    made.query.limit = 50;
    return made;
  }();
  return f;
}

// How a direct read makes its page: the tree alone, the tree dumped as the
// answer's text (the routes' former way), or the text written from the rows.
enum class Form { tree, tree_dumped, text };

void direct(benchmark::State& state, bool as_test_user, Form form) {
  Fixture& f = fixture();
  store::Unrestricted developer;
  permissions::RolePolicy roles;
  store::Caller caller;
  if (as_test_user) {
    caller.user = store::User{"u1", std::nullopt, std::nullopt};
    caller.roles = {"viewer"};
    caller.test_user = true;
  }
  const store::Policy& policy = as_test_user ? static_cast<const store::Policy&>(roles) : developer;
  store::Actor actor{*f.model, policy, caller, (*f.app)->triggers, store::Via::api};
  for (auto _ : state) {
    if (form == Form::text) {
      auto page = f.store->list_text(actor, "products", f.query);
      if (!page || page->ids.size() != 50) {
        state.SkipWithError("the page is not 50 records");
        return;
      }
      benchmark::DoNotOptimize(page);
      continue;
    }
    auto page = f.store->list(actor, "products", f.query);
    if (!page || page->records.size() != 50) {
      state.SkipWithError("the page is not 50 records");
      return;
    }
    if (form == Form::tree_dumped) {
      std::string text = json::dump(json::Value(std::move(*page)));
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(page);
  }
}

http::Task<store::Outcome<store::records::Page>> through_context(
    std::shared_ptr<api::AppState> state, const http::Headers& headers,
    const store::records::ListQuery& query) {
  auto making = api::data::Request::create(std::move(state), headers);
  auto context = co_await std::move(making);
  if (!context) co_return err(std::move(context.error()));
  auto work = [&query](store::Store& store, const store::Actor& actor) {
    return store.list(actor, "products", query);
  };
  auto running = std::move(*context).run(std::move(work));
  co_return co_await std::move(running);
}

// As the data routes make it: the context and the read in one job.
http::Task<store::Outcome<store::records::Page>> in_one_job(
    std::shared_ptr<api::AppState> state, const http::Headers& headers,
    const store::records::ListQuery& query) {
  auto job = [state = std::move(state), &headers,
              &query]() -> store::Outcome<store::records::Page> {
    auto context = api::data::Request::create_now(state, headers);
    if (!context) return err(std::move(context.error()));
    return std::move(*context).run_now([&query](store::Store& store, const store::Actor& actor) {
      return store.list(actor, "products", query);
    });
  };
  auto running = runtime::blocking(std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return err(store::Error::internal(std::move(done.error().text)));
  co_return std::move(*done);
}

void context(benchmark::State& state, bool as_test_user, bool one_job) {
  Fixture& f = fixture();
  http::Headers headers;
  headers.add("host", "127.0.0.1");
  if (as_test_user) headers.add("x-velmo-as", std::string(test_user));
  for (auto _ : state) {
    auto task = one_job ? in_one_job((*f.app).state(), headers, f.query)
                        : through_context((*f.app).state(), headers, f.query);
    auto done = runtime::block_on(*f.rt, std::move(task));
    if (!done || !*done || (*done)->records.size() != 50) {
      state.SkipWithError("the page is not 50 records");
      return;
    }
    benchmark::DoNotOptimize(done);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--serve") return serve_mode(argc, argv);
  for (bool as : {false, true}) {
    const std::string who = as ? "test_user" : "developer";
    benchmark::RegisterBenchmark(("Store::list/" + who).c_str(), direct, as, Form::tree)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Store::list+dump/" + who).c_str(), direct, as, Form::tree_dumped)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Store::list_text/" + who).c_str(), direct, as, Form::text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Request::create+run/" + who).c_str(), context, as, false)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("create_now+run_now_one_job/" + who).c_str(), context, as, true)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture& f = fixture();
  f.app.reset();
  f.store.reset();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
