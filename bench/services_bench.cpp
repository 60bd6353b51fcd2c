// The script services' daily counts and path resolution against the bare
// work beneath them:
//   - sent_today / spent_today over 100,000 entries of today: the run log's
//     counting reads (flush, a fresh read-only connection, the search's
//     filters, the bound) beside one SELECT count(*) / sum(...) of the same
//     predicate on a fresh connection;
//   - Paths::resolve of an existing file beside the two realpath calls it
//     can't do without (the area, the file).
// A table of the ratios closes the run (the aim: each under 1.5); on a busy
// machine run it with --benchmark_repetitions=5 (the medians are compared).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "velmo_core/builtins/paths.hpp"
#include "velmo_core/logs/count.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/time.hpp"

using namespace velmo_core;

namespace {

constexpr int entries = 100'000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<logs::Logs> log;
  std::string since;
  builtins::Paths paths;

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("velmo-services-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "files/reports");
    std::ofstream(dir / "files/reports/may.csv") << "a,b\n";
    paths.files = dir / "files";

    log = std::move(logs::Logs::open(dir / "log", 1ull << 32, 30)).value();
    since = logs::day_start(time::now_seconds());
    const std::string day = time::today();
    for (int i = 0; i < entries; ++i) {
      char ts[40];
      std::snprintf(ts, sizeof ts, "%sT%02d:%02d:%02d.%03dZ", day.c_str(), (i / 3600000) % 24,
                    (i / 60000) % 60, (i / 1000) % 60, i % 1000);
      const bool mail = i % 2 == 0;
      json::Value details = mail ? json::Value{{"message", {{"to", "a@example.com"}}},
                                               {"sentId", "m-" + std::to_string(i)}}
                                 : json::Value{{"model", "claude-haiku-5-5"}, {"spent", i % 997}};
      log->log(logs::Stored::entry(ts, logs::Level::info, logs::Kind::service, "run", std::nullopt,
                                   mail ? "mail.send: sent" : "llm.ask: answered",
                                   std::move(details)));
      // The queue drops what doesn't fit: let the writer keep up.
      if (i % 5'000 == 4'999) log->flush();
    }
    log->flush();
    // The writer answers a flush before it checkpoints what it wrote: the
    // second one returns once that checkpoint is over, so that it doesn't
    // run beside the first benchmark.
    log->flush();
  }
  ~Fixture() {
    log.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

logs::Count mail_count() {
  logs::Count c;
  c.search.since = fixture().since;
  c.search.kind = logs::Kind::service;
  c.search.text = ": sent";
  c.only = logs::Level::info;
  c.starts = "mail.";
  c.ends = ": sent";
  return c;
}

void sent_today(benchmark::State& state) {
  auto& f = fixture();
  const auto what = mail_count();
  for (auto _ : state) {
    auto n = logs::count(*f.log, what);
    if (n != entries / 2) state.SkipWithError("a wrong count");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(sent_today)->Unit(benchmark::kMillisecond);

// One statement on a fresh connection, reading the same rows.
std::int64_t bare(const std::string& sql) {
  auto c = logs::open(fixture().log->path(), true);
  auto s = c->prepare(sql);
  (void)s->bind(1, fixture().since);
  (void)*s->step();
  return s->is_null(0) ? 0 : *s->integer(0);
}

void bare_count(benchmark::State& state) {
  const std::string sql =
      "SELECT count(*) FROM logs WHERE ts >= ? AND kind = 'service' AND level = 'info' AND "
      "(message LIKE '%: sent%' OR details LIKE '%: sent%') AND message LIKE 'mail.%: sent'";
  for (auto _ : state) {
    auto n = bare(sql);
    if (n != entries / 2) state.SkipWithError("a wrong count");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(bare_count)->Unit(benchmark::kMillisecond);

void spent_today(benchmark::State& state) {
  auto& f = fixture();
  logs::Search s;
  s.since = f.since;
  s.kind = logs::Kind::service;
  s.text = "llm.ask";
  for (auto _ : state) {
    auto n = logs::sum(*f.log, s, "spent");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(spent_today)->Unit(benchmark::kMillisecond);

void bare_sum(benchmark::State& state) {
  const std::string sql =
      "SELECT sum(json_extract(details, '$.spent')) FROM logs WHERE ts >= ? AND kind = 'service' "
      "AND (message LIKE '%llm.ask%' OR details LIKE '%llm.ask%')";
  for (auto _ : state) {
    auto n = bare(sql);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(bare_sum)->Unit(benchmark::kMillisecond);

void resolve(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto p = f.paths.resolve("/files/reports/may.csv", false);
    if (!p.ok()) state.SkipWithError(p.error().message.c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(resolve);

void two_realpaths(benchmark::State& state) {
  auto& f = fixture();
  const std::string area = f.paths.files->string();
  const std::string file = area + "/reports/may.csv";
  for (auto _ : state) {
    char* a = ::realpath(area.c_str(), nullptr);
    char* b = ::realpath(file.c_str(), nullptr);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    std::free(a);
    std::free(b);
  }
}
BENCHMARK(two_realpaths);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  velmo_bench::Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nours / the bare work (the aim: each under 1.5)\n");
  reporter.row("sent_today", "bare_count", 12);
  reporter.row("spent_today", "bare_sum", 12);
  reporter.row("resolve", "two_realpaths", 12);
  return 0;
}
