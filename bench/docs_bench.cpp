// The documentation's search and the MCP answer of "tools/list", each
// beside the least work it could be, taken in turn call after call so that
// both meet the same load of the machine (bare_p50_us, p50_us, ratio):
//
// - `docs::search` of a query over the real pages, beside lower-casing
//   every page with ICU alone: the floor of a search that keeps no index,
//   since it must read all the pages' text in lower case at every call;
// - `answer` of "tools/list", written as the route writes it, beside
//   `json::dump` of the same entries built once.
//   docs_bench --benchmark_filter='Search|ToolsList'

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "api/control/control.hpp"
#include "api/control/desktop.hpp"
#include "api/docs/docs.hpp"
#include "api/local/apps.hpp"
#include "api/mcp/answer.hpp"
#include "api/mcp/catalogue.hpp"
#include "timing.hpp"
#include "velmo_core/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::json::Value;
using Clock = std::chrono::steady_clock;

using velmo_bench::percentile;

template <class A, class B>
void alternate(benchmark::State& state, int n, A bare, B measured) {
  std::vector<double> first, second;
  for (int i = 0; i < n; ++i) {
    auto begin = Clock::now();
    bare();
    auto middle = Clock::now();
    measured();
    first.push_back(std::chrono::duration<double, std::micro>(middle - begin).count());
    second.push_back(std::chrono::duration<double, std::micro>(Clock::now() - middle).count());
  }
  velmo_bench::side_by_side(state, first, second);
}

const char* const queries[] = {"publish", "how do I roll back a version", "velmocli exit codes",
                               "trying changes on a copy of the app"};

void BM_SearchBesideLowerCasing(benchmark::State& state) {
  const std::string query = queries[state.range(0)];
  state.SetLabel(query);
  auto lower_all = [] {
    std::size_t bytes = 0;
    for (const auto& page : api::docs::PAGES) bytes += vc::text::lower(page.text).size();
    benchmark::DoNotOptimize(bytes);
  };
  auto search = [&query] {
    auto got = api::docs::search(query, 5);
    if (got.empty()) throw std::runtime_error("the search found nothing");
    benchmark::DoNotOptimize(got);
  };
  for (auto _ : state) alternate(state, 300, lower_all, search);
}

// No windows: the benchmark opens none.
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

void BM_ToolsListBesideTheDump(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "velmo-docs-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  {
    vc::runtime::Runtime runtime;
    auto apps = *api::local::LocalApps::make(dir / "data");
    auto control = *api::control::Control::load(dir / "data");
    api::mcp::Context context(apps, std::make_shared<NoWindows>(), control);
    Value built = Value::object();
    built["jsonrpc"] = "2.0";
    built["id"] = 1;
    built["result"] = Value::object();
    built["result"]["tools"] = api::mcp::tools();
    if (built["result"]["tools"].size() != 28) throw std::runtime_error("28 tools");
    const Value message = Value::parse(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})");

    // Both inside one task on the runtime, so that the answer's time holds
    // no hand-over between threads.
    auto both = [&]() -> vc::runtime::Task<std::pair<std::vector<double>, std::vector<double>>> {
      std::vector<double> bare, measured;
      for (int i = 0; i < 300; ++i) {
        auto begin = Clock::now();
        benchmark::DoNotOptimize(vc::json::dump(built));
        auto middle = Clock::now();
        auto got = co_await api::mcp::answer(context, message);
        if (!got) throw std::runtime_error("no answer");
        benchmark::DoNotOptimize(vc::json::dump(*got));
        bare.push_back(std::chrono::duration<double, std::micro>(middle - begin).count());
        measured.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - middle).count());
      }
      co_return std::pair{std::move(bare), std::move(measured)};
    };
    for (auto _ : state) {
      auto got = vc::runtime::block_on(runtime, both());
      if (!got) throw std::runtime_error(got.error().text);
      velmo_bench::side_by_side(state, got->first, got->second);
    }
  }
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SearchBesideLowerCasing)
    ->DenseRange(0, 3)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsListBesideTheDump)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
