#pragma once
// What several benchmark programs set up alike: the HTTPS fake that answers
// 1 KiB, a runtime of a few workers, the client options that trust the fake,
// a bare libcurl handle on the same fake, and the console reporter that keeps
// each benchmark's time for the table of ratios closing a run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_server.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_bench {

// The fake's one name (its certificate names 127.0.0.1 as well).
inline const std::string fake_host = "api.test";
inline constexpr std::size_t fake_answer = 1024;

// The process's HTTPS fake, answering every request with 1 KiB of 'k'.
inline velmo_testing::FakeServer& fake() {
  static velmo_testing::FakeServer s{{fake_host}};
  static bool set = [] {
    s.on([](const velmo_testing::Recorded&) {
      return velmo_testing::Reply::ok(std::string(fake_answer, 'k'));
    });
    return true;
  }();
  (void)set;
  return s;
}

inline velmo_core::runtime::Runtime::Options workers(unsigned n) {
  velmo_core::runtime::Runtime::Options o;
  o.workers = n;
  return o;
}

// Our client's options: the fake's CA trusted, and with `by_name` the test
// resolver that maps the fake's name to 127.0.0.1.
inline velmo_core::http::Options client_options(bool by_name) {
  velmo_core::http::Options o;
  o.extra_ca = fake().ca_pem();
  if (by_name) {
    o.resolver = std::make_shared<velmo_testing::Loopback>(std::vector<std::string>{fake_host});
  }
  return o;
}

// One reused libcurl easy handle on `url`, trusting the fake's CA; with
// `pin`, the fake's name is pinned to 127.0.0.1 as our client pins it.
class Easy {
 public:
  explicit Easy(const std::string& url, bool pin = false) : ca_(fake().ca_pem()), url_(url) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy_ = curl_easy_init();
    curl_blob blob{ca_.data(), ca_.size(), CURL_BLOB_COPY};
    if (pin) {
      std::string entry = fake_host + ":" + std::to_string(fake().https_port()) + ":127.0.0.1";
      resolve_ = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_);
    }
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  }
  ~Easy() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(resolve_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // One GET; whether the whole 1 KiB came.
  bool get() {
    body_.clear();
    return curl_easy_perform(easy_) == CURLE_OK && body_.size() == fake_answer;
  }

  static size_t sink(char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  }

 private:
  std::string ca_;
  std::string url_;
  std::string body_;
  CURL* easy_ = nullptr;
  curl_slist* resolve_ = nullptr;
};

// The console reporter, keeping each benchmark's real time in nanoseconds:
// its run, or the median of its repetitions.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type == Run::RT_Iteration || median) && !r.error_occurred) {
        const auto& n = r.run_name;
        ns_[n.args.empty() ? n.function_name : n.function_name + "/" + n.args] =
            r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
            benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "ours / base  ratio", when both ran.
  void row(const std::string& ours, const std::string& base, int width = 36) const {
    auto a = ns_.find(ours), b = ns_.find(base);
    if (a == ns_.end() || b == ns_.end() || a->second <= 0 || b->second <= 0) return;
    std::printf("%-*s / %-*s %6.2f\n", width, ours.c_str(), width, base.c_str(),
                a->second / b->second);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace velmo_bench

// Python peers: a script run by python3 beside one of ours, on inputs
// written for it into a folder of its own.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace velmo_bench {

struct PythonPeer {
  double seconds = 0;  // per round
  double peak = 0;     // bytes
  std::size_t size = 0;
  bool ran = false;
};

// `script` run as python3 peer.py <folder> <rounds> in a fresh folder
// "<name>-<pid>" under the temporary folder, once `fill` has written its
// inputs there; the script prints its seconds per round, its peak bytes and
// the size it built. The folder is removed afterwards.
inline PythonPeer python_peer(const std::string& name, const std::string& script, int rounds,
                              const std::function<void(const std::filesystem::path&)>& fill) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fill(dir);
  std::ofstream(dir / "peer.py") << script;
  PythonPeer peer;
  const std::string command =
      "python3 " + (dir / "peer.py").string() + " " + dir.string() + " " + std::to_string(rounds);
  if (std::FILE* child = popen(command.c_str(), "r")) {
    char buffer[256] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, child);
    if (pclose(child) == 0 && n > 0) {
      std::istringstream in(std::string(buffer, n));
      in >> peer.seconds >> peer.peak >> peer.size;
      peer.ran = static_cast<bool>(in);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return peer;
}

}  // namespace velmo_bench
