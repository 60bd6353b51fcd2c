#pragma once
// Memory bounds for tests that run hostile input in a child process started
// afresh (a "threadsafe" death test), so that a run gone wrong fails where
// it would have taken the machine. Outside a sanitizer build the child
// bounds its address space itself; AddressSanitizer reserves far more than
// it uses, so there its resident bound is handed to the child through
// ASAN_OPTIONS while a `ResidentBound` lives.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VELMO_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMO_TESTING_ASAN 1
#endif
#endif

namespace velmo_testing {

// The peak resident memory of this process so far, in KiB.
inline long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// In the child: bounds its address space to what it has reserved and
// `more` bytes; false when that fails. Nothing under AddressSanitizer.
inline bool bound_address_space(std::uint64_t more = std::uint64_t{1} << 30) {
#ifdef VELMO_TESTING_ASAN
  (void)more;
  return true;
#else
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t most = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + more;
  rlimit bound{most, most};
  return setrlimit(RLIMIT_AS, &bound) == 0;
#endif
}

// While it lives, a child started afresh under AddressSanitizer ends once
// its resident memory passes this process's peak and `more_mb`. Freed
// blocks go back at once rather than to the sanitizer's quarantine, so that
// the child's peak is the memory it holds.
class ResidentBound {
 public:
  explicit ResidentBound(long more_mb = 2048) {
#ifdef VELMO_TESTING_ASAN
    if (const char* was = std::getenv("ASAN_OPTIONS")) was_ = was;
    const std::string before = was_.value_or("");
    const std::string bounded = before + (before.empty() ? "" : ":") +
                                "quarantine_size_mb=0:hard_rss_limit_mb=" + std::to_string(peak_kib() / 1024 + more_mb);
    ::setenv("ASAN_OPTIONS", bounded.c_str(), 1);
#else
    (void)more_mb;
#endif
  }
  ResidentBound(const ResidentBound&) = delete;
  ResidentBound& operator=(const ResidentBound&) = delete;
  ~ResidentBound() {
#ifdef VELMO_TESTING_ASAN
    if (was_) {
      ::setenv("ASAN_OPTIONS", was_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
#endif
  }

 private:
  std::optional<std::string> was_;
};

}  // namespace velmo_testing
