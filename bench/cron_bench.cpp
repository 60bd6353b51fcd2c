// Cron schedules: the next occurrence of common expressions after an instant,
// in UTC and in a zone with summer time, and the bounded search of one that
// never comes (`0 0 30 2 *`). Reading an expression is measured apart.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include "velmo_core/cron.hpp"

namespace {

namespace cron = velmo_core::cron;

constexpr std::int64_t start = 1'711'843'200;  // 2024-03-31T00:00:00Z, a summer-time night in Paris

cron::Schedule schedule(const char* text) {
  auto s = cron::Schedule::parse(text);
  if (!s.ok()) throw std::runtime_error(s.error());
  return *s;
}

void next(benchmark::State& state, const char* text, const char* zone) {
  const cron::Schedule s = schedule(text);
  const date::time_zone* z = zone ? cron::zone(zone) : nullptr;
  std::int64_t after = start;
  for (auto _ : state) {
    auto n = z ? s.next(after, *z) : s.next(after);
    benchmark::DoNotOptimize(n);
    // Walk on, so that each call starts somewhere new.
    after = n ? *n : start;
  }
}

void BM_Next_WeeklyUtc(benchmark::State& state) {
  next(state, "0 8 * * 1", nullptr);
}
void BM_Next_WeeklyParis(benchmark::State& state) {
  next(state, "0 8 * * 1", "Europe/Paris");
}
void BM_Next_EveryFiveMinutesParis(benchmark::State& state) {
  next(state, "*/5 * * * *", "Europe/Paris");
}
void BM_Next_MonthEndsAndFridaysUtc(benchmark::State& state) {
  next(state, "30 23 28-31 * fri", nullptr);
}
void BM_Next_LeapDayParis(benchmark::State& state) {
  next(state, "0 12 29 2 *", "Europe/Paris");
}
void BM_Next_NeverUtc(benchmark::State& state) {
  next(state, "0 0 30 2 *", nullptr);
}
void BM_Next_NeverParis(benchmark::State& state) {
  next(state, "0 0 30 2 *", "Europe/Paris");
}
BENCHMARK(BM_Next_WeeklyUtc)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Next_WeeklyParis)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Next_EveryFiveMinutesParis)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Next_MonthEndsAndFridaysUtc)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Next_LeapDayParis)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Next_NeverUtc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Next_NeverParis)->Unit(benchmark::kMicrosecond);

void BM_Parse(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(cron::Schedule::parse("0,30 8-18/2 * jan-jun mon-fri"));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
