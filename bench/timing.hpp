#pragma once
// Small measures the benchmarks that time call after call share: a
// percentile of the times kept, and a line of the process's status (its
// resident sizes).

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
