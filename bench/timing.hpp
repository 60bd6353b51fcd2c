#pragma once
// Small measures the benchmarks that time call after call share: a
// percentile of the times kept, the two sides of a pair taken in turn, and
// a line of the process's status (its resident sizes).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace velmo_bench {

// The value at `p` (0.5 for the median) of the times, 0 for none.
inline double percentile(std::vector<double> times, double p) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[std::min(times.size() - 1, static_cast<std::size_t>(times.size() * p))];
}

// The least work beside ours, times in microseconds: both medians, our
// 90th percentile and ours over the least.
inline void side_by_side(benchmark::State& state, const std::vector<double>& bare,
                         const std::vector<double>& ours) {
  const double b = percentile(bare, 0.5), o = percentile(ours, 0.5);
  state.counters["bare_p50_us"] = b;
  state.counters["p50_us"] = o;
  state.counters["p90_us"] = percentile(ours, 0.9);
  state.counters["ratio"] = b > 0 ? o / b : 0;
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), 0 when absent.
inline std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
  }
  return 0;
}

}  // namespace velmo_bench
