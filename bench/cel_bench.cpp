// CEL: parse + check, compile, and evaluation of a compiled program for each
// expression of shared/bench/cel-exprs.json; then, in the same run, the same
// expressions in two JavaScript evaluators on Node (bench/node/cel, installed
// by scripts/setup), and a table of our time per evaluation beside theirs,
// each figure the median of three measurements, with the load average.
//
// "eval" is the program as the system compiles it (cheap constant parts
// computed once, ahead); "eval_unfolded" computes every operation at every
// evaluation (only a list written of literals is built once), as the
// JavaScript evaluators do. The goal: unfolded, at least 3x faster than
// @marcbachmann/cel-js on every expression.

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/cel/notation.hpp"
#include "velmo_core/cel/parser.hpp"
#include "velmo_core/cel/program.hpp"
#include "velmo_core/expr/expr.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/value.hpp"

using namespace velmo_core;

namespace {

struct Case {
  std::string name, expr;
  cel::Bindings bindings;
  std::vector<std::string_view> names;
  std::vector<std::string> name_store;
};

std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

class NoTables : public expr::Tables {
 public:
  std::optional<std::optional<std::string>> field(std::string_view,
                                                  std::string_view) const override {
    return std::nullopt;
  }
};

void parse_check(benchmark::State& state, const Case* c) {
  expr::Scope scope;
  scope.plain_variables = c->names;
  NoTables tables;
  for (auto _ : state) {
    auto e = expr::Expr::parse(c->expr);
    auto findings = e->check(scope, tables);
    benchmark::DoNotOptimize(findings);
  }
}

void compile(benchmark::State& state, const Case* c) {
  auto ast = cel::parse(c->expr);
  for (auto _ : state) {
    auto p = cel::Program::compile(**ast);
    benchmark::DoNotOptimize(p);
  }
}

void eval(benchmark::State& state, const Case* c, bool fold) {
  auto ast = cel::parse(c->expr);
  auto p = cel::Program::compile(**ast, {.fold_constants = fold});
  cel::Value first = p.evaluate(c->bindings);
  if (first.is_error()) state.SkipWithError(first.message().c_str());
  state.SetLabel(cel::debug(first).substr(0, 40));
  for (auto _ : state) {
    cel::Value v = p.evaluate(c->bindings);
    benchmark::DoNotOptimize(v);
  }
}

// Keeps our figures for the closing table: the median of the repetitions
// (or the one measurement when run with a single repetition).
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

// name -> evaluator -> ns, from the Node script.
std::map<std::string, std::map<std::string, double>> javascript(const std::string& file) {
  std::map<std::string, std::map<std::string, double>> out;
  std::string script = std::string(VELMO_SOURCE_DIR) + "/bench/node/cel/bench.mjs";
  std::string modules = std::string(VELMO_SOURCE_DIR) + "/bench/node/cel/node_modules";
  if (!files::read_all(modules + "/@bufbuild/cel/package.json").ok()) {
    std::printf("\n(no JavaScript figures: scripts/setup installs them in bench/node/cel)\n");
    return out;
  }
  std::string command = "node '" + script + "' '" + file + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    auto j = json::Value::parse(line, nullptr, false);
    if (!j.is_object()) {
      std::printf("node: %s", line);
      continue;
    }
    out[j.value("name", "")][j.value("evaluator", "")] = j.value("ns", 0.0);
  }
  pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = std::string(VELMO_SHARED) + "/bench/cel-exprs.json";
  auto text = files::read_all(file);
  if (!text.ok()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 2;
  }
  auto doc = json::Value::parse(*text);
  cases().reserve(doc.size());
  for (const auto& j : doc) {
    Case& c = cases().emplace_back();
    c.name = j["name"];
    c.expr = j["expr"];
    for (const auto& [k, v] : j["bindings"].items()) {
      c.bindings.set(k, *cel::notation::read(v));
      c.name_store.push_back(k);
    }
    for (const auto& n : c.name_store) c.names.push_back(n);
  }
  for (const auto& c : cases()) {
    benchmark::RegisterBenchmark(("parse_check/" + c.name).c_str(), parse_check, &c);
    benchmark::RegisterBenchmark(("compile/" + c.name).c_str(), compile, &c);
    benchmark::RegisterBenchmark(("eval/" + c.name).c_str(), eval, &c, true)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("eval_unfolded/" + c.name).c_str(), eval, &c, false)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto js = javascript(file);
  const char* marc = "@marcbachmann/cel-js";
  const char* buf = "@bufbuild/cel";
  std::printf("\nns per evaluation (ratio = their time / ours unfolded; goal: 3x cel-js)\n");
  std::printf("%-18s %9s %9s %12s %7s %12s %7s\n", "expression", "ours", "unfolded", "cel-js",
              "ratio", "bufbuild", "ratio");
  for (const auto& c : cases()) {
    double ours = reporter.ns["eval/" + c.name];
    double unfolded = reporter.ns["eval_unfolded/" + c.name];
    double m = js[c.name][marc], b = js[c.name][buf];
    auto ratio = [&](double theirs) {
      return theirs > 0 && unfolded > 0 ? fmt::format("{:.1f}x", theirs / unfolded)
                                        : std::string("-");
    };
    std::printf("%-18s %9.1f %9.1f %12.1f %7s %12.1f %7s\n", c.name.c_str(), ours, unfolded, m,
                ratio(m).c_str(), b, ratio(b).c_str());
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average: %.2f, %.2f, %.2f\n", load[0], load[1], load[2]);
  return 0;
}
