// The URL parser on the 10,000 addresses of the URL test's corpus (plain
// service addresses, and one in four built from the forms where readers
// differ), each parsed and written back whole; then, in the same run, Node's
// WHATWG `URL` on the same list (`new URL(text).href`, bench/node/url), and
// the two times per address side by side.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/url/corpus.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/url/url.hpp"

using namespace velmo_core;

namespace {

const std::vector<std::string>& list() {
  static const std::vector<std::string> all = velmo_test::url::corpus();
  return all;
}

void parse_all(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& text : list()) {
      auto u = url::parse(text);
      bytes += u.ok() ? u->href().size() : 1;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list().size()));
}
BENCHMARK(parse_all)->Unit(benchmark::kMillisecond);

// The plain kind alone: https, a name, a path and a query.
void parse_plain(benchmark::State& state) {
  const std::string text = "https://api.example.org/v3/items/12345?page=3&sort=name";
  for (auto _ : state) {
    auto u = url::parse(text);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(parse_plain);

class Reporter : public benchmark::ConsoleReporter {
 public:
  double ns_per_address = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Its run, or the median of its repetitions.
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type == Run::RT_Iteration || median) && !r.error_occurred &&
          r.run_name.function_name == "parse_all") {
        // Adjusted time is per iteration, in the benchmark's unit (ms).
        ns_per_address = r.GetAdjustedRealTime() * 1e6 / static_cast<double>(list().size());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Node's time per address, or 0 when node can't run.
double node_ns() {
  auto dir = std::filesystem::temp_directory_path() / "velmo-url-bench";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "addresses.json").string();
  std::ofstream(file) << json::Value(list()).dump();
  const std::string script = std::string(VELMO_SOURCE_DIR) + "/bench/node/url/url.mjs";
  const std::string command = "node '" + script + "' time '" + file + "' 2000 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return 0;
  double ns = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    auto j = json::Value::parse(line, nullptr, false);
    if (j.is_object() && j.contains("ns")) {
      ns = j["ns"].get<double>();
    } else {
      std::printf("node: %s", line);
    }
  }
  pclose(p);
  std::filesystem::remove_all(dir);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double theirs = node_ns();
  std::printf("\nns per address, %zu addresses\n", list().size());
  std::printf("%-10s %10.1f\n", "ours", reporter.ns_per_address);
  if (theirs > 0) {
    std::printf("%-10s %10.1f\n", "node URL", theirs);
    std::printf("ours / node: %.2f (the aim: at most 2)\n", reporter.ns_per_address / theirs);
  } else {
    std::printf("(no Node figure: node did not run)\n");
  }
  return 0;
}
