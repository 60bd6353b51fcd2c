// What a run costs beyond its flow, and what a record script costs a write.
//
// - `App::run_sending` of a one-step flow beside `flows::run::run` of the same
//   steps with the same services (goal: under 1 ms added), as runs a second
//   with 16 callers on the app's 4 permits, and the longest a runtime worker
//   stalled meanwhile (a 1 ms ticker's worst lateness).
// - A create with one `beforeCreate` script beside the same create on a table
//   without scripts (goal: under 2 ms added).
//
// As a server for bench/wrk/runs:
//   app_runs_bench --serve [workers]
// makes the app file in a new temporary folder, copies it for the Node peer,
// and serves the app (every layer of the app router plus the loopback Host
// check in front) on a free 127.0.0.1 port, with the button scripts `one`
// (returns 1) and `add` (creates one record in `plain`, then returns 1). It
// prints the port and the copy's path, one a line, and serves until SIGTERM
// or SIGINT.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "api/app.hpp"
#include "api/control/control.hpp"
#include "api/error.hpp"
#include "api/http/server.hpp"
#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/builtins/services.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace vc = velmo_core;
namespace fs = std::filesystem;
using vc::json::Value;

constexpr const char* app_json = R"json({
  "format": 1,
  "app": { "name": "Bench", "defaultScreen": "home" },
  "data": { "tables": {
    "plain": { "label": "Plain", "fields": { "title": { "type": "text", "label": "Title" } } },
    "scripted": { "label": "Scripted", "fields": { "title": { "type": "text", "label": "Title" } } }
  } },
  "scripts": {
    "one": { "trigger": { "type": "button" }, "steps": [{ "return": "=input" }] },
    "add": { "trigger": { "type": "button" }, "steps": [
      { "create": { "table": "plain", "values": { "title": "=input.title" } } }, { "return": 1 }] },
    "stamp": { "trigger": { "type": "record", "table": "scripted", "events": ["beforeCreate"] },
               "steps": [{ "return": { "values": { "title": "=record.title + '!'" } } }] }
  },
  "screens": { "home": { "title": "Home", "body": [{ "id": "i", "type": "text", "content": "Hi" }] } }
})json";

constexpr const char* one_step = R"([{ "return": "=input" }])";

struct Bench {
  fs::path dir;
  vc::runtime::Runtime runtime{[] {
    vc::runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
  std::shared_ptr<vc::store::Store> store;
  std::shared_ptr<vc::logs::Logs> logs;
  std::optional<api::App> app;

  Bench() {
    std::string pattern = (fs::temp_directory_path() / "velmo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    vc::fleet::Bundle bundle;
    bundle.files["app.json"] = app_json;
    bundle.files["migrations/0001_tables.sql"] =
        "CREATE TABLE \"plain\" (\"id\" TEXT PRIMARY KEY, \"title\" TEXT);\n"
        "CREATE TABLE \"scripted\" (\"id\" TEXT PRIMARY KEY, \"title\" TEXT);\n";
    auto made = vc::appfile::create_with(dir / "bench.velmodb", bundle);
    if (!made) std::abort();
    store = *made;
    auto l = vc::logs::Logs::open(dir / "logs", 1ull << 30, 30);
    if (!l) std::abort();
    logs = *l;
    api::Options o;
    o.files = dir / "files";
    o.policy = std::make_shared<vc::store::Unrestricted>();
    o.logs = logs;
    o.endpoints = std::make_shared<const vc::builtins::Endpoints>(
        vc::builtins::Endpoints::with(*vc::http::Client::make(runtime)));
    o.runtime = &runtime;
    app = api::App::from_file(store, std::move(o));
  }
  ~Bench() {
    app.reset();
    logs.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The whole process's CPU time (every thread: workers, blocking pool, log
// writer), steadier than wall time on a busy machine.
double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Sets "process_cpu_us", the process's CPU time per iteration since `from`.
void cpu_per_iteration(benchmark::State& state, double from) {
  if (state.iterations() == 0) return;
  state.counters["process_cpu_us"] =
      (process_cpu_us() - from) / static_cast<double>(state.iterations());
}

Value button_input() {
  return Value{{"trigger", "button"}, {"input", {{"n", 1}}}};
}

// The bare interpreter: the same steps and services, made once.
void BM_FlowRunBare(benchmark::State& state) {
  auto& b = bench();
  auto parsed = vc::flows::parse("/scripts/one/steps", Value::parse(one_step));
  auto m = vc::appfile::model(*b.store);
  auto model = std::make_shared<const vc::model::Model>(std::move(*m));
  vc::services::Network::Seams seams;
  seams.runtime = &b.runtime;
  vc::services::Services services{
      vc::services::DbContext{b.store, model, (*b.app)->policy, vc::store::Caller{}, nullptr},
      std::nullopt,
      vc::services::Network({}, {}, std::move(seams)),
      vc::builtins::Allowed("one", {}),
      vc::builtins::Answers(),
      nullptr,
      std::make_shared<vc::builtins::Paths>(),
      b.logs,
      "run",
      std::nullopt,
      nullptr};
  const double cpu = process_cpu_us();
  for (auto _ : state) {
    auto ran = vc::runtime::block_on(
        b.runtime,
        vc::flows::run::run(parsed.steps, "/scripts/one/steps", button_input(), services, {}, {}));
    benchmark::DoNotOptimize(ran);
  }
  cpu_per_iteration(state, cpu);
}
BENCHMARK(BM_FlowRunBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole run: checks, permit, id, services, session, temporary folder,
// log entry.
void BM_RunSending(benchmark::State& state) {
  auto& b = bench();
  api::App& app = *b.app;
  const double cpu = process_cpu_us();
  for (auto _ : state) {
    auto ran = vc::runtime::block_on(
        b.runtime,
        app.run_sending("one", button_input(), vc::store::Caller{}, app->policy, 0, true, false));
    if (!ran || !*ran || !(*ran)->result) {
      state.SkipWithError("the run failed");
      return;
    }
  }
  cpu_per_iteration(state, cpu);
  b.logs->flush();
}
BENCHMARK(BM_RunSending)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Runs a second with 16 callers at once on the 4 permits, and the worst
// lateness of a 1 ms ticker on the same runtime while they run.
void BM_RunSendingAtFourPermits(benchmark::State& state) {
  auto& b = bench();
  api::App& app = *b.app;
  std::atomic<bool> ticking{true};
  std::atomic<std::int64_t> worst_us{0};
  std::promise<void> ticker_done;
  auto ticker = [&]() -> vc::runtime::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    while (ticking) {
      const auto asked = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      timer.expires_at(asked);
      co_await timer.async_wait(boost::asio::use_awaitable);
      const auto late = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - asked)
                            .count();
      if (late > worst_us) worst_us = late;
    }
    ticker_done.set_value();
  };
  boost::asio::co_spawn(b.runtime.executor(), ticker(), boost::asio::detached);
  constexpr int callers = 16;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::atomic<int> left{callers};
    std::promise<void> all;
    for (int i = 0; i < callers; ++i) {
      auto caller = [&]() -> vc::runtime::Task<void> {
        auto task = app.run_sending("one", button_input(), vc::store::Caller{}, app->policy, 0,
                                    true, false);
        (void)co_await std::move(task);
        if (--left == 0) all.set_value();
      };
      boost::asio::co_spawn(b.runtime.executor(), caller(), boost::asio::detached);
    }
    all.get_future().get();
    runs += callers;
  }
  ticking = false;
  ticker_done.get_future().get();
  state.counters["runs/s"] =
      benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
  state.counters["worst_stall_us"] = static_cast<double>(worst_us.load());
  b.logs->flush();
}
BENCHMARK(BM_RunSendingAtFourPermits)->Unit(benchmark::kMillisecond)->UseRealTime();

// A create as the data routes make it, on a thread that is no worker, with
// the app's own triggers: on a table without scripts, and on one with a
// `beforeCreate` script.
void create_on(benchmark::State& state, const char* table) {
  auto& b = bench();
  auto m = vc::appfile::model(*b.store);
  auto model = std::make_shared<const vc::model::Model>(std::move(*m));
  api::App& app = *b.app;
  vc::store::Caller caller;
  vc::store::Actor actor{*model, *app->policy, caller, app->triggers, vc::store::Via::api};
  const Value values = Value{{"title", "t"}};
  const double cpu = process_cpu_us();
  for (auto _ : state) {
    auto made = b.store->create(actor, table, values);
    if (!made) {
      state.SkipWithError(made.error().message.c_str());
      return;
    }
  }
  cpu_per_iteration(state, cpu);
  b.logs->flush();
}
void BM_CreateWithoutScripts(benchmark::State& state) {
  create_on(state, "plain");
}
void BM_CreateWithBeforeScript(benchmark::State& state) {
  create_on(state, "scripted");
}
BENCHMARK(BM_CreateWithoutScripts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CreateWithBeforeScript)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The loopback Host check the desktop puts in front of each app's router.
api::http::Task<api::http::Response> runs_check_host(
    std::shared_ptr<const std::atomic<std::uint16_t>> port, api::http::Request& request,
    const api::http::Handler& next) {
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
  // The runtime of the benchmarks' app is replaced by the one asked for.
  vc::runtime::Runtime::Options options;
  if (argc > 2) options.workers = static_cast<unsigned>(std::stoul(argv[2]));
  auto rt = std::make_unique<vc::runtime::Runtime>(options);
  Bench& b = bench();
  const fs::path copy = b.dir / "node.velmodb";
  auto copied = b.store->sqlite().snapshot(copy.string());
  if (!copied) {
    std::cerr << "the copy: " << copied.error().message << "\n";
    return 1;
  }
  api::Options o;
  o.files = b.dir / "files";
  o.policy = std::make_shared<vc::store::Unrestricted>();
  o.logs = b.logs;
  o.runtime = rt.get();
  api::App app = api::App::from_file(b.store, std::move(o));
  auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
  api::http::Handler inner = app.router();
  api::http::Handler outer = [port, inner](api::http::Request& r) {
    return runs_check_host(port, r, inner);
  };
  auto started = api::http::Server::start(*rt, std::move(outer));
  if (!started) {
    std::cerr << "the server: " << started.error() << "\n";
    return 1;
  }
  port->store((*started)->port());
  std::cout << (*started)->port() << "\n" << copy.string() << std::endl;
  int got = 0;
  sigwait(&stop, &got);
  (void)vc::runtime::block_on(*rt, (*started)->shutdown());
  started->reset();
  b.logs->flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--serve") return serve_mode(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
