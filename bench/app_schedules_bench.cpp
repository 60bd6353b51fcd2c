// One schedules tick for 1,000 served apps of 5 `schedule` scripts each (the
// last look, the model, its kept reading of the crons and each one's next
// occurrence; nothing due, so no run starts) beside the cron module's own
// work for the same 5,000 schedules: the next occurrence of expressions read
// beforehand. In a running loop each tick finds the next times its previous
// tick kept, so the common tick compares instead of searching; the tick
// where every kept time is stale and each schedule is searched afresh is
// shown apart, against the same bare calls. Reading each expression before
// its next occurrence is shown too: what a tick would cost if it read every
// cron every time. Goal: at most 1.2 times the bare calls, and under 20 ms.
//
// The comparison alone: --benchmark_filter='Tick|Cron'

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "api/scripts/schedules.hpp"
#include "bench_support.hpp"
#include "velmo_core/cron.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace vc = velmo_core;
namespace fs = std::filesystem;
using Utc = std::chrono::system_clock::time_point;

constexpr std::size_t apps = 1000;

struct Schedule {
  const char* cron;
  const char* zone;  // none: UTC
};
// What small business apps schedule: a morning report, office-hours polls
// in a zone with summer time, a monthly bill, a weekly clean-up elsewhere.
constexpr Schedule schedules[] = {
    {"0 8 * * *", nullptr},
    {"*/15 9-17 * * 1-5", "Europe/Paris"},
    {"30 6 1 * *", nullptr},
    {"0 0 * * 0", "America/New_York"},
    {"5 4 * * mon-fri", "Europe/Paris"},
};

std::string app_json() {
  vc::json::Value doc = vc::json::Value::parse(R"json({
    "format": 1,
    "app": { "name": "Bench", "defaultScreen": "home" },
    "data": { "tables": {
      "notes": { "label": "Note", "fields": { "text": { "type": "text", "label": "Text" } } }
    } },
    "roles": { "robot": { "scriptsOnly": true,
                          "tables": { "notes": { "ops": ["read", "create"] } } } },
    "screens": { "home": { "title": "Home", "body": [{ "id": "i", "type": "text", "content": "Hi" }] } }
  })json");
  vc::json::Value scripts = vc::json::Value::object();
  int n = 0;
  for (const auto& s : schedules) {
    vc::json::Value trigger = {{"type", "schedule"}, {"cron", s.cron}};
    if (s.zone) trigger["timezone"] = s.zone;
    scripts["job" + std::to_string(++n)] = {
        {"trigger", trigger},
        {"runAs", "robot"},
        {"steps",
         vc::json::Value::array({vc::json::Value::parse(
             R"j({"create": {"table": "notes", "values": {"text": "=string(now)"}}})j")})}};
  }
  doc["scripts"] = scripts;
  return doc.dump();
}

// A tick's time with nothing due in the 20 seconds before it: a Wednesday,
// 12:05:07 UTC (14:05:07 in Paris, 08:05:07 in New York).
Utc tick_time() {
  const date::sys_days day = date::year(2026) / 6 / 3;
  return Utc(day) + std::chrono::hours(12) + std::chrono::minutes(5) + std::chrono::seconds(7);
}

struct Fleet {
  fs::path dir;
  vc::runtime::Runtime runtime{velmo_bench::workers(2)};
  std::shared_ptr<vc::store::Store> store;
  std::vector<api::App> served;

  Fleet() {
    char name[] = "/tmp/velmo-schedules-bench-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
    dir = name;
    vc::fleet::Bundle bundle;
    bundle.files["app.json"] = app_json();
    bundle.files["migrations/0001_notes.sql"] =
        R"sql(CREATE TABLE "notes" ("id" TEXT PRIMARY KEY, "text" TEXT);)sql";
    auto made = vc::appfile::create_with(dir / "bench.velmodb", bundle);
    if (!made) throw std::runtime_error(made.error());
    store = std::move(*made);
    // One file serves every app: a tick reads no file on the common path,
    // only each app's own cached model and bookkeeping.
    served.reserve(apps);
    for (std::size_t i = 0; i < apps; ++i) {
      api::Options o;
      o.files = dir / "files";
      o.policy = std::make_shared<vc::store::Unrestricted>();
      o.runtime = &runtime;
      served.push_back(api::App::from_file(store, std::move(o)));
      if (!served.back().valid_model()) throw std::runtime_error("the bench's model is not valid");
    }
  }
  ~Fleet() {
    served.clear();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fleet& fleet() {
  static Fleet f;
  return f;
}

// Every app's tick, one after another, as their loops would run them.
vc::runtime::Task<std::size_t> tick_all(const std::vector<api::App>& served, Utc now) {
  std::size_t started = 0;
  for (const auto& app : served) {
    auto tick = api::scripts::tick(app, now);
    auto names = co_await std::move(tick);
    started += names.size();
  }
  co_return started;
}

// Ticks every app at `first`, then at `then(now)` each iteration. The
// previous look 20 seconds before, as in a running loop; setting it is no
// part of a tick.
template <class Then>
void ticks(benchmark::State& state, Utc first, Then then) {
  auto& f = fleet();
  Utc now = first;
  auto looked = [&] {
    for (const auto& app : f.served)
      *app->runs.checked.lock() = now - api::scripts::schedules_period;
  };
  looked();
  (void)vc::runtime::block_on(f.runtime, tick_all(f.served, now));
  for (auto _ : state) {
    state.PauseTiming();
    now = then(now);
    looked();
    state.ResumeTiming();
    auto done = vc::runtime::block_on(f.runtime, tick_all(f.served, now));
    if (!done || *done != 0) {
      state.SkipWithError("a tick failed or started a run");
      return;
    }
  }
  state.counters["schedules"] = static_cast<double>(apps * std::size(schedules));
}

// A running loop has ticked before: its models and their crons are read.
void BM_Tick_1000Apps(benchmark::State& state) {
  ticks(state, tick_time(), [](Utc now) { return now; });
}
BENCHMARK(BM_Tick_1000Apps)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same tick where no kept next time answers: ticks alternate between
// the bench's day and the same weekday 52 weeks before, as a clock set back
// and forth, so that every schedule is searched afresh from nearly the same
// date (its search as long as the bare calls').
void BM_Tick_1000Apps_Searched(benchmark::State& state) {
  const Utc later = tick_time();
  const Utc earlier = later - std::chrono::days(364);
  ticks(state, later, [=](Utc now) { return now == later ? earlier : later; });
}
BENCHMARK(BM_Tick_1000Apps_Searched)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t seconds_of(Utc t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The bare next-occurrence calls: expressions read and zones found once.
void BM_CronNext_5000(benchmark::State& state) {
  std::vector<std::pair<vc::cron::Schedule, const date::time_zone*>> read;
  for (std::size_t i = 0; i < apps; ++i) {
    for (const auto& s : schedules) {
      auto parsed = vc::cron::Schedule::parse(s.cron);
      if (!parsed) throw std::runtime_error(parsed.error());
      read.emplace_back(*parsed, s.zone ? vc::cron::zone(s.zone) : nullptr);
    }
  }
  const std::int64_t after =
      seconds_of(tick_time() - std::chrono::seconds(api::scripts::schedules_period));
  for (auto _ : state) {
    for (const auto& [schedule, zone] : read) {
      auto n = zone ? schedule.next(after, *zone) : schedule.next(after);
      benchmark::DoNotOptimize(n);
    }
  }
}
BENCHMARK(BM_CronNext_5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cron module's work a tick cannot avoid: each expression read, its zone
// found, then its next occurrence.
void BM_CronParseNext_5000(benchmark::State& state) {
  const std::int64_t after =
      seconds_of(tick_time() - std::chrono::seconds(api::scripts::schedules_period));
  for (auto _ : state) {
    for (std::size_t i = 0; i < apps; ++i) {
      for (const auto& s : schedules) {
        auto parsed = vc::cron::Schedule::parse(s.cron);
        const date::time_zone* zone = s.zone ? vc::cron::zone(s.zone) : nullptr;
        auto n = zone ? parsed->next(after, *zone) : parsed->next(after);
        benchmark::DoNotOptimize(n);
      }
    }
  }
}
BENCHMARK(BM_CronParseNext_5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmo_bench::Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.row("BM_Tick_1000Apps", "BM_CronNext_5000");
  reporter.row("BM_Tick_1000Apps", "BM_CronParseNext_5000");
  reporter.row("BM_Tick_1000Apps_Searched", "BM_CronNext_5000");
  benchmark::Shutdown();
  return 0;
}
