// Flow values: a page of 1,000 records (about 1 MiB of JSON) converted to
// CEL and back, beside the JSON library reading and writing the same page.
// A flow converts each variable once, when it is bound, and each CEL result
// once; the goal is that both conversions together cost at most twice what
// reading and writing the page's text costs. Each figure is the median of
// three measurements; the closing table gives the ratio and the load.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "velmo_core/flows/values.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

using namespace velmo_core;

namespace {

// 1,000 records of a dozen fields each: texts, integers, fractions, a flag,
// a null, a list of tags and a nested owner, as a list query gives them.
const std::string& page_text() {
  static const std::string text = [] {
    json::Value records = json::Value::array();
    for (int i = 0; i < 1000; ++i) {
      json::Value r = json::Value::object();
      r["id"] = "rec" + std::to_string(100000 + i) + "abcdefghijklm";
      r["createdAt"] = "2026-11-07T14:30:00Z";
      r["updatedAt"] = "2026-11-08T09:15:00Z";
      r["name"] = "Customer number " + std::to_string(i) + " of the north-western region";
      r["email"] = "customer" + std::to_string(i) + "@example.com";
      r["amount"] = 1234.5 + i * 0.25;
      r["quantity"] = i * 7;
      r["paid"] = i % 3 == 0;
      r["notes"] =
          i % 5 == 0 ? json::Value(nullptr) : json::Value(std::string(830 + (i % 7) * 10, 'n'));
      r["tags"] = json::Value::array({"alpha", "beta", "gamma" + std::to_string(i % 10)});
      r["owner"] = {{"id", "usr" + std::to_string(i % 50)}, {"name", "Kate Example"}, {"age", 40}};
      r["status"] = i % 2 ? "open" : "won";
      records.push_back(std::move(r));
    }
    json::Value page = json::Value::object();
    page["records"] = std::move(records);
    page["next"] = "1000";
    return json::dump(page);
  }();
  return text;
}

const json::Value& page() {
  static const json::Value parsed = *json::parse(page_text());
  return parsed;
}

void json_parse_dump(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(page_text());
    std::string out = json::dump(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

void from_to_json(benchmark::State& state) {
  for (auto _ : state) {
    cel::Value c = flows::values::from_json(page());
    auto back = flows::values::to_json(c);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

void from_json(benchmark::State& state) {
  for (auto _ : state) {
    cel::Value c = flows::values::from_json(page());
    benchmark::DoNotOptimize(c);
  }
}

void to_json(benchmark::State& state) {
  cel::Value c = flows::values::from_json(page());
  for (auto _ : state) {
    auto back = flows::values::to_json(c);
    benchmark::DoNotOptimize(back);
  }
}

void json_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(page_text());
    benchmark::DoNotOptimize(v);
  }
}

void json_dump(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = json::dump(page());
    benchmark::DoNotOptimize(out);
  }
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        ns[r.run_name.function_name] = r.GetAdjustedRealTime();
      else if (r.run_type == Run::RT_Iteration && !ns.contains(r.run_name.function_name))
        ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } const benches[] = {{"json_parse_dump", json_parse_dump},
                       {"from_to_json", from_to_json},
                       {"json_parse", json_parse},
                       {"json_dump", json_dump},
                       {"from_json", from_json},
                       {"to_json", to_json}};
  for (const auto& b : benches)
    benchmark::RegisterBenchmark(b.name, b.fn)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double ours = reporter.ns["from_to_json"], theirs = reporter.ns["json_parse_dump"];
  std::printf("\npage of 1,000 records, %zu bytes (times in us)\n", page_text().size());
  std::printf("from_json + to_json %10.1f\njson::parse + dump  %10.1f\n", ours, theirs);
  if (ours > 0 && theirs > 0)
    std::printf("ratio ours / theirs %10.2f (goal: at most 2)\n", ours / theirs);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average: %.2f, %.2f, %.2f\n", load[0], load[1], load[2]);
  return 0;
}
