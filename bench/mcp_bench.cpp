// Tool calls beside the work they wrap, each pair taken in turn call after
// call inside one task on the runtime, so that both meet the same load of
// the machine (bare_p50_us, tool_p50_us, added_us, ratio):
//
// - recent_errors through the dispatch on a served app whose log holds
//   10,000 errors, beside the same read handed to the blocking pool by hand
//   after one entry is queued: each dispatched call leaves its call-log
//   entry, which the next read stores before it reads;
// - list_apps through the dispatch with 1,000 apps, beside the local apps'
//   views taken in the task.
//
// And the two steps the dispatch adds to a log tool, finding the served app
// and logging the call, timed alone (p50_us, p90_us), with the log's queue
// idle and kept full by two threads that log without pause: the call log
// never waits for room.
//   mcp_bench --benchmark_filter='Beside|ServedAndLogged'

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "api/control/control.hpp"
#include "api/control/desktop.hpp"
#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/calls.hpp"
#include "api/mcp/dispatch.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/logs/logs.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::json::Value;
using Clock = std::chrono::steady_clock;

struct Temp {
  fs::path path;
  Temp() {
    std::string pattern = (fs::temp_directory_path() / "velmo-mcp-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Temp() { fs::remove_all(path); }
};

// No windows: the benchmarks open none.
class NoWindows final : public api::control::Desktop {
 public:
  vc::runtime::Task<vc::Result<void, std::string>> open_window(api::local::LocalApp,
                                                               std::string) override {
    co_return vc::Result<void, std::string>{};
  }
  vc::runtime::Task<vc::Result<void, std::string>> hand_over(api::local::LocalApp, std::string,
                                                             std::string) override {
    co_return vc::Result<void, std::string>{};
  }
  std::optional<fs::path> apps_folder() override { return std::nullopt; }
  vc::runtime::Task<vc::Result<void, std::string>> close_window(api::local::LocalApp) override {
    co_return vc::Result<void, std::string>{};
  }
};

template <class T>
T wait(vc::runtime::Runtime& rt, vc::runtime::Task<T> task) {
  auto r = vc::runtime::block_on(rt, std::move(task));
  if (!r) throw std::runtime_error(r.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double percentile(std::vector<double> micros, double p) {
  if (micros.empty()) return 0;
  std::sort(micros.begin(), micros.end());
  return micros[std::min(micros.size() - 1, static_cast<std::size_t>(micros.size() * p))];
}

void report(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p90_us"] = percentile(micros, 0.9);
}

// Times `step` `n` times in a row inside one task, in microseconds.
template <class Step>
vc::runtime::Task<std::vector<double>> timed(int n, Step step) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto begin = Clock::now();
    co_await step();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  co_return out;
}

struct World {
  Temp dir;
  vc::runtime::Runtime runtime;
  std::shared_ptr<api::local::LocalApps> apps;
  std::shared_ptr<api::mcp::Context> context;

  explicit World(const std::function<void(const fs::path&)>& before = {}) {
    if (before) before(dir.path / "data");
    apps = *api::local::LocalApps::make(dir.path / "data");
    auto control = *api::control::Control::load(dir.path / "data");
    context = std::make_shared<api::mcp::Context>(apps, std::make_shared<NoWindows>(), control);
  }
  ~World() { wait(runtime, apps->close_all()); }
};

// One served app whose log holds 10,000 errors.
struct Logged : World {
  api::local::LocalApp app;
  std::shared_ptr<vc::logs::Logs> logs;
  Value arguments;

  Logged() {
    const fs::path file = dir.path / "shop.velmodb";
    (void)*vc::appfile::create(file, "Shop");
    app = *apps->add(file);
    auto served = wait(runtime, apps->serve(app.id));
    logs = (*served).app->logs;
    for (int i = 0; i < 10'000; ++i) {
      logs->log(vc::logs::Entry(vc::logs::Level::error, vc::logs::Kind::script,
                                "failed " + std::to_string(i))
                    .run("run-" + std::to_string(i)));
    }
    logs->flush();
    arguments = Value::object();
    arguments["app"] = app.id;
  }
};

std::unique_ptr<Logged> the_logged;
Logged& logged() {
  if (!the_logged) the_logged = std::make_unique<Logged>();
  return *the_logged;
}

constexpr int calls = 2'000;

double stored_fillers(vc::logs::Logs& logs) {
  auto c = vc::logs::open(logs.path(), true);
  if (!c) return -1;
  auto s = c->prepare("SELECT count(*) FROM \"logs\" WHERE \"message\" = 'filler'");
  if (!s.ok() || !s->step().ok()) return -1;
  auto n = s->integer(0);
  return n.ok() ? static_cast<double>(*n) : -1;
}

// What the dispatch adds around a log tool's read: finding the served app
// and logging the call. Arg 1: the log's queue kept full meanwhile.
void BM_ServedAndLogged(benchmark::State& state) {
  Logged& w = logged();
  const bool full = state.range(0) == 1;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> offered{0};
  std::vector<std::thread> fillers;
  if (full) {
    for (int t = 0; t < 2; ++t) {
      fillers.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          w.logs->log(vc::logs::Entry(vc::logs::Level::info, vc::logs::Kind::request, "filler"));
          offered.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const Value result = Value::object();
  auto step = [&w, &result]() -> vc::runtime::Task<void> {
    auto app = co_await api::mcp::served(*w.context, w.arguments);
    if (!app) throw std::runtime_error(app.error());
    co_await api::mcp::log_call(*w.context, "recent_errors", w.arguments, result,
                                api::mcp::Who::Agent, false);
  };
  const auto begin = Clock::now();
  const std::uint64_t offered_before = offered.load();
  for (auto _ : state) report(state, wait(w.runtime, timed(calls, step)));
  if (full) {
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    stop = true;
    for (auto& t : fillers) t.join();
    w.logs->flush();
    const double sent = static_cast<double>(offered.load() - offered_before);
    state.counters["fillers_per_s"] = sent / seconds;
    // The share of the fillers the log kept: well under 1 when the queue was
    // full and dropped the rest.
    state.counters["kept"] = stored_fillers(*w.logs) / static_cast<double>(offered.load());
  }
}

// 1,000 registered apps, each file there (an empty one: the views only look
// whether it is a file).
struct Many : World {
  Many()
      : World([](const fs::path& data) {
          fs::create_directories(data);
          std::vector<api::local::LocalApp> list;
          for (int i = 0; i < 1'000; ++i) {
            const fs::path file = data.parent_path() / ("app " + std::to_string(i) + ".velmodb");
            std::ofstream(file) << "";
            list.push_back({"app" + std::to_string(i), "App " + std::to_string(i), file, {}});
          }
          std::ofstream(data / "apps.json") << vc::json::dump(api::local::registry::to_json(list));
        }) {}
};

std::unique_ptr<Many> the_many;
Many& many() {
  if (!the_many) the_many = std::make_unique<Many>();
  return *the_many;
}

// Two steps taken in turn, call after call, so that both meet the same
// load of the machine: the medians of each and their difference and ratio.
template <class A, class B>
vc::runtime::Task<std::pair<std::vector<double>, std::vector<double>>> alternating(int n, A a,
                                                                                   B b) {
  std::vector<double> first, second;
  for (int i = 0; i < n; ++i) {
    auto begin = Clock::now();
    co_await a();
    auto middle = Clock::now();
    co_await b();
    first.push_back(std::chrono::duration<double, std::micro>(middle - begin).count());
    second.push_back(std::chrono::duration<double, std::micro>(Clock::now() - middle).count());
  }
  co_return std::pair{std::move(first), std::move(second)};
}

void compare(benchmark::State& state, const std::vector<double>& bare,
             const std::vector<double>& wrapped) {
  const double b = percentile(bare, 0.5), w = percentile(wrapped, 0.5);
  state.counters["bare_p50_us"] = b;
  state.counters["tool_p50_us"] = w;
  state.counters["added_us"] = w - b;
  state.counters["ratio"] = b > 0 ? w / b : 0;
}

void BM_RecentErrorsBesideTheDispatch(benchmark::State& state) {
  Logged& w = logged();
  auto bare = [&w]() -> vc::runtime::Task<void> {
    w.logs->log(vc::logs::Entry(vc::logs::Level::info, vc::logs::Kind::agent,
                                "the agent called recent_errors"));
    auto job = [logs = w.logs]() -> vc::Result<Value, std::string> {
      auto entries = logs->recent_errors(20);
      if (!entries) return vc::err(std::move(entries).error());
      Value list = Value::array();
      for (const auto& e : *entries) list.push_back(e);
      Value out = Value::object();
      out["entries"] = std::move(list);
      return out;
    };
    auto got = co_await api::local::on_pool(job);
    benchmark::DoNotOptimize(got);
  };
  auto tool = [&w]() -> vc::runtime::Task<void> {
    auto got = co_await api::mcp::call_tool(*w.context, "recent_errors", w.arguments,
                                            api::mcp::Who::Agent);
    if (!got || got->failed) throw std::runtime_error("recent_errors failed");
    benchmark::DoNotOptimize(got);
  };
  for (auto _ : state) {
    auto [b, t] = wait(w.runtime, alternating(calls, bare, tool));
    compare(state, b, t);
  }
}

void BM_ListAppsBesideTheViews(benchmark::State& state) {
  Many& w = many();
  const Value none = Value::object();
  auto bare = [&w]() -> vc::runtime::Task<void> {
    auto views = w.apps->views();
    benchmark::DoNotOptimize(views);
    co_return;
  };
  auto tool = [&w, &none]() -> vc::runtime::Task<void> {
    auto got = co_await api::mcp::call_tool(*w.context, "list_apps", none, api::mcp::Who::Agent);
    if (!got || got->value["apps"].size() != 1'000) throw std::runtime_error("list_apps");
    benchmark::DoNotOptimize(got);
  };
  for (auto _ : state) {
    auto [b, t] = wait(w.runtime, alternating(300, bare, tool));
    compare(state, b, t);
  }
}

}  // namespace

BENCHMARK(BM_RecentErrorsBesideTheDispatch)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAppsBesideTheViews)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServedAndLogged)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
