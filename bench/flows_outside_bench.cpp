// The flow steps that reach outside the run beside the bare work beneath
// them:
//   - 99 `http` steps of one run (a forEach over 99 items) to the HTTPS fake
//     on 127.0.0.1, beside 99 calls of `Outside::http` alone on the same
//     kind of fresh run network; in both the run's first call (its client
//     made, its connection opened) is left out of the time, so the run makes
//     its 100 calls (aim: at most 1.1 times as long);
//   - a `files` read of 1 MiB beside plain open + read(2) on the bench's
//     thread, and beside the same handed to the blocking pool (aim: at most
//     1.5 times the plain read, the pool hop included);
//   - a `files` list of 10,000 files beside std::filesystem's
//     directory_iterator with an lstat of each entry (aim: at most 1.5).
// On a busy machine run it with --benchmark_repetitions=5 and compare the
// medians. The CPU column of the http and list pairs is the whole process's
// (the fake server's and the pool's threads too, alike in both), the
// steadier measure while other work shares the machine.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "testing/fake_server.hpp"
#include "velmo_core/builtins/public_ip.hpp"
#include "velmo_core/builtins/services.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace {

using namespace velmo_core;
using json::Value;
using velmo_testing::FakeServer;
using velmo_testing::Recorded;
using velmo_testing::Reply;

constexpr int calls = 99;
const char* const at = "/scripts/bench/steps";

runtime::Runtime& rt() {
  static runtime::Runtime r([] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }());
  return r;
}

FakeServer& server() {
  static FakeServer s{{"api.test"}};
  static bool set = [] {
    s.on([](const Recorded&) { return Reply::ok(std::string(1024, 'k')); });
    return true;
  }();
  (void)set;
  return s;
}

std::string url() {
  return "https://api.test:" + std::to_string(server().https_port()) + "/k";
}

services::Network network() {
  services::Network::Seams seams;
  seams.runtime = &rt();
  seams.extra_ca = server().ca_pem();
  seams.lookup = [](const std::string&) -> Result<services::Addresses, std::string> {
    return services::Addresses{boost::asio::ip::make_address("127.0.0.1")};
  };
  seams.admit = [](const boost::asio::ip::address& a) {
    return services::public_ip(a) || a.is_loopback();
  };
  return services::Network({"api.test"}, {}, std::move(seams));
}

services::Services services_with(services::Network n, std::shared_ptr<builtins::Paths> paths) {
  return services::Services{services::DbContext{},
                            std::nullopt,
                            std::move(n),
                            builtins::Allowed("bench", {}),
                            builtins::Answers(),
                            nullptr,
                            std::move(paths),
                            nullptr,
                            "run",
                            std::nullopt};
}

flows::Steps steps_of(const Value& flow) {
  auto parsed = flows::parse(at, flow);
  if (!parsed.problems.empty()) throw std::runtime_error(parsed.problems.front().message);
  return std::move(parsed.steps);
}

runtime::Task<std::size_t> one_call(const services::Outside& o, const std::string& request) {
  auto p = o.prepare(request);
  if (!p) throw std::runtime_error(p.error().message);
  auto r = co_await o.http(std::move(p).value());
  if (!r) throw std::runtime_error(r.error().message);
  co_return (*r)["body"].get_ref<const std::string&>().size();
}

void BM_HttpSteps(benchmark::State& state) {
  Value items = Value::array();
  for (int i = 0; i < calls; ++i) items.push_back(i);
  const flows::Steps steps = steps_of(Value::array(
      {Value{{"forEach", {{"in", items}, {"as", "i"}, {"do", {{{"http", {{"url", url()}}}}}}}}}}));
  const std::string request = R"({"method":"GET","url":")" + url() + R"("})";
  for (auto _ : state) {
    state.PauseTiming();
    services::Services s = services_with(network(), nullptr);
    auto first = runtime::block_on(rt(), one_call(s.outside(), request));
    state.ResumeTiming();
    auto ran = runtime::block_on(rt(), flows::run::run(steps, at, Value::object(), s, {}, {}));
    if (!first || !ran || !ran->result.ok()) {
      state.SkipWithError(ran && !ran->result.ok() ? ran->result.error().text().c_str()
                                                   : "the run failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_HttpSteps)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_OutsideAlone(benchmark::State& state) {
  const std::string request = R"({"method":"GET","url":")" + url() + R"("})";
  for (auto _ : state) {
    state.PauseTiming();
    const services::Outside o(network(), "run", std::nullopt, nullptr);
    auto first = runtime::block_on(rt(), one_call(o, request));
    state.ResumeTiming();
    auto got = runtime::block_on(rt(), [&]() -> runtime::Task<std::size_t> {
      std::size_t n = 0;
      for (int i = 0; i < calls; ++i) n += co_await one_call(o, request);
      co_return n;
    }());
    if (!first || !got || *got != calls * 1024u) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_OutsideAlone)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// A folder of the bench's own with one file of 1 MiB and a folder of
// 10,000 small files, removed when the program ends.
std::filesystem::path bench_dir() {
  return std::filesystem::temp_directory_path() /
         ("velmo-flows-outside-bench-" + std::to_string(::getpid()));
}

const std::filesystem::path& area() {
  static const std::filesystem::path dir = [] {
    auto d = bench_dir();
    std::filesystem::create_directories(d / "many");
    std::ofstream(d / "big.txt", std::ios::binary) << std::string(1 << 20, 'r');
    for (int i = 0; i < 10'000; ++i) {
      std::ofstream(d / "many" / ("file-" + std::to_string(100'000 + i) + ".csv")) << i;
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(bench_dir(), ec);
    });
    return d;
  }();
  return dir;
}

std::shared_ptr<builtins::Paths> paths() {
  auto p = std::make_shared<builtins::Paths>();
  p->files = area();
  return p;
}

// The run's byte limit raised past the file, so that 1 MiB is read and kept.
flows::run::Limits roomy() {
  flows::run::Limits l;
  l.bytes = 2u << 20;
  return l;
}

void BM_FilesRead1MiB(benchmark::State& state) {
  const flows::Steps steps =
      steps_of(Value::array({Value{{"files", {{"read", "/files/big.txt"}}}}}));
  services::Services s = services_with(network(), paths());
  for (auto _ : state) {
    auto ran = runtime::block_on(rt(), flows::run::run(steps, at, Value::object(), s, {}, roomy()));
    if (!ran || !ran->result.ok()) {
      state.SkipWithError(ran && !ran->result.ok() ? ran->result.error().text().c_str()
                                                   : "the run failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_FilesRead1MiB)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

std::size_t plain_read(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  ::fstat(fd, &st);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  benchmark::DoNotOptimize(bytes.data());
  return got;
}

void BM_PlainRead1MiB(benchmark::State& state) {
  const auto file = area() / "big.txt";
  for (auto _ : state) {
    if (plain_read(file) != 1u << 20) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_PlainRead1MiB)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

void BM_PlainRead1MiB_OnThePool(benchmark::State& state) {
  const auto file = area() / "big.txt";
  for (auto _ : state) {
    auto got = runtime::block_on(rt(), [&]() -> runtime::Task<std::size_t> {
      auto job = [file] { return plain_read(file); };
      auto r = co_await runtime::blocking(job);
      co_return r.value_or(0);
    }());
    if (!got || *got != 1u << 20) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_PlainRead1MiB_OnThePool)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

void BM_FilesList10k(benchmark::State& state) {
  const flows::Steps steps =
      steps_of(Value::array({Value{{"id", "all"}, {"files", {{"list", "/files/many"}}}},
                             Value{{"return", "=size(all)"}}}));
  services::Services s = services_with(network(), paths());
  for (auto _ : state) {
    auto ran = runtime::block_on(rt(), flows::run::run(steps, at, Value::object(), s, {}, {}));
    if (!ran || !ran->result.ok() || ran->result.value() != 10'000) {
      state.SkipWithError(ran && !ran->result.ok() ? ran->result.error().text().c_str()
                                                   : "the run failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_FilesList10k)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_DirectoryIteratorLstat10k(benchmark::State& state) {
  const auto folder = area() / "many";
  for (auto _ : state) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++files;
    }
    if (files != 10'000) state.SkipWithError("not every file");
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_DirectoryIteratorLstat10k)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
