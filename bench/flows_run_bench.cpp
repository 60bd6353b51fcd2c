// The flows interpreter beside what it is built on: a loop of 1,000 items
// with 5 CEL steps each against the same 5,000 evaluations on compiled
// programs (goal: at most 3 times as long, under 100 ms), and the trace's
// `traced` and the value limit's `size` against `json::dump` of the same
// value (goal: at most as long). The loop also runs with 0 and 1 steps an
// item: what the items cost on their own, and a round with its trace.
// The loop runs on the runtime's worker and the programs on the calling
// thread: on a virtual machine whose processors run at different speeds,
// pin the program to one (`taskset -c N`) and compare the smallest of
// several repetitions.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>

#include "velmo_core/builtins/services.hpp"
#include "velmo_core/cel/parser.hpp"
#include "velmo_core/cel/program.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/flows/values.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace {

using namespace velmo_core;
using json::Value;

const char* const expressions[] = {
    "item.amount * 2", "a + item.qty", "total + b", "item.name + '!'", "count + 1",
};

Value items() {
  Value out = Value::array();
  for (int i = 0; i < 1000; ++i) {
    out.push_back({{"amount", i}, {"qty", 3}, {"name", "item " + std::to_string(i)}});
  }
  return out;
}

Value loop_flow(int steps) {
  Value body = Value::array();
  const char* names[] = {"a", "b", "total", "label", "count"};
  for (int i = 0; i < steps; ++i) {
    body.push_back({{"set", {{names[i], std::string("=") + expressions[i]}}}});
  }
  return Value::array({Value{{"set", {{"total", 0}, {"count", 0}}}},
                       Value{{"forEach", {{"in", "=input.items"}, {"as", "item"}, {"do", body}}}}});
}

runtime::Runtime& one_worker() {
  static runtime::Runtime rt([] {
    runtime::Runtime::Options o;
    o.workers = 1;
    return o;
  }());
  return rt;
}

// The processor time of the calling thread, in seconds.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run and the end of its outcome, timed on the worker that runs it:
// handing the run over between threads is the harness's cost, not the
// interpreter's. The time is the worker's processor time (the run never
// waits), so that, like the programs' CPU column, it leaves out the time a
// busy machine keeps the thread waiting to be scheduled.
runtime::Task<double> timed_run(const flows::Steps& steps, const Value& event,
                                services::Services& services, bool& ok) {
  // The run takes its event: the caller's copy of it is not the run's cost
  // (as the programs below are given their items converted). It is made
  // here, on the worker that runs the flow, as a server reads a request on
  // the worker that serves it: the items are in this worker's caches and in
  // its own heap, as the programs' items are in theirs.
  Value given = event;
  const double start = thread_seconds();
  {
    auto task = flows::run::run(steps, "/scripts/bench/steps", std::move(given), services, {}, {});
    flows::run::Outcome out = co_await std::move(task);
    ok = out.result.ok();
    benchmark::DoNotOptimize(out.trace.size());
  }
  co_return thread_seconds() - start;
}

void BM_ForEachOfCelSteps(benchmark::State& state) {
  auto parsed = flows::parse("/scripts/bench/steps", loop_flow(static_cast<int>(state.range(0))));
  if (!parsed.problems.empty()) {
    state.SkipWithError(parsed.problems.front().message.c_str());
    return;
  }
  auto& rt = one_worker();
  services::Network::Seams seams;
  seams.runtime = &rt;
  services::Services services{services::DbContext{},
                              std::nullopt,
                              services::Network({}, {}, std::move(seams)),
                              builtins::Allowed("bench", {}),
                              builtins::Answers(),
                              nullptr,
                              nullptr,
                              nullptr,
                              "run",
                              std::nullopt};
  const Value event{{"input", {{"items", items()}}}};
  for (auto _ : state) {
    bool ok = false;
    auto took = runtime::block_on(rt, timed_run(parsed.steps, event, services, ok));
    if (!took || !ok) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime(*took);
  }
}
BENCHMARK(BM_ForEachOfCelSteps)
    ->Arg(5)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same 5,000 evaluations, each result bound for the next as the loop
// binds it, without the interpreter around them.
void BM_SameEvaluationsOnPrograms(benchmark::State& state) {
  std::vector<cel::Program> programs;
  for (const char* e : expressions) programs.push_back(cel::Program::compile(**cel::parse(e)));
  const char* names[] = {"a", "b", "total", "label", "count"};
  const Value list = items();
  std::vector<cel::Value> converted;
  for (const auto& item : list) converted.push_back(flows::values::from_json(item));
  for (auto _ : state) {
    cel::Bindings vars(&flows::values::functions());
    vars.set("total", cel::Value::int_(0));
    vars.set("count", cel::Value::int_(0));
    for (const auto& item : converted) {
      vars.set("item", item);
      for (std::size_t i = 0; i < programs.size(); ++i) {
        vars.set(names[i], programs[i].evaluate(vars));
      }
    }
    benchmark::DoNotOptimize(vars.find("total"));
  }
}
BENCHMARK(BM_SameEvaluationsOnPrograms)->Unit(benchmark::kMillisecond);

// A page of 1,000 records of about 1 KiB each, as a list step gives it.
Value page() {
  Value records = Value::array();
  for (int i = 0; i < 1000; ++i) {
    records.push_back({{"id", "r" + std::to_string(i)},
                       {"title", "record number " + std::to_string(i)},
                       {"amount", i * 1.25},
                       {"done", i % 2 == 0},
                       {"notes", std::string(950, 'n')}});
  }
  return Value{{"records", std::move(records)}, {"next", 1000}};
}

Value value_of(int which) {
  if (which == 0) return page();
  return page()["records"][0];
}

void BM_Traced(benchmark::State& state) {
  const Value v = value_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(flows::run::traced(v));
}
BENCHMARK(BM_Traced)->Arg(0)->Arg(1);

void BM_Size(benchmark::State& state) {
  const Value v = value_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(flows::run::size(v));
}
BENCHMARK(BM_Size)->Arg(0)->Arg(1);

void BM_Dump(benchmark::State& state) {
  const Value v = value_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::dump(v));
}
BENCHMARK(BM_Dump)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
