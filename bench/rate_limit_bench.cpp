// What the rate limiter costs a request: `RateLimit::take` with 1 and
// 100,000 clients held, beside a bare `unordered_map` find of the same keys
// under a `std::mutex` (the least a shared keyed limiter can cost).
//
//   rate_limit_bench --benchmark_filter='take|bare'
//
// The limit is high enough that nothing is refused, and the clock stands
// still, so no bucket is pruned while the keys are being looked up.

#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/guard/limited.hpp"

namespace {

using api::guard::Client;
using api::guard::Instant;

std::vector<std::string> ids(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back("user-" + std::to_string(i * 7919));
  return out;
}

// Walks the keys in a fixed scattered order, the same for both sides.
std::size_t step(std::size_t i, std::size_t n) {
  return (i + 40503) % n;
}

void take(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Instant now = std::chrono::steady_clock::now();
  api::guard::RateLimit limit(4'000'000'000u, now);
  std::vector<Client> clients;
  clients.reserve(n);
  for (const auto& id : ids(n)) clients.push_back(Client{Client::User{id}});
  for (const auto& c : clients) (void)limit.take(c, 1, now);
  if (limit.size() != n) {
    state.SkipWithError("the limiter did not keep every client");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto wait = limit.take(clients[i], 1, now);
    benchmark::DoNotOptimize(wait);
    i = step(i, n);
  }
}

void bare(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  struct Bucket {
    double tokens = 0;
    Instant last;
  };
  std::mutex lock;
  std::unordered_map<std::string, Bucket> buckets;
  const std::vector<std::string> keys = ids(n);
  for (const auto& k : keys) buckets.emplace(k, Bucket{1e9, std::chrono::steady_clock::now()});
  std::size_t i = 0;
  for (auto _ : state) {
    {
      std::lock_guard held(lock);
      auto it = buckets.find(keys[i]);
      benchmark::DoNotOptimize(it);
    }
    i = step(i, n);
  }
}

BENCHMARK(take)->Arg(1)->Arg(100'000);
BENCHMARK(bare)->Arg(1)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
