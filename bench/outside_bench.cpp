// The scripts' public-only network against the bare work beneath it:
//   - PublicOnly::resolve of "localhost" (the look-up on the blocking pool,
//     then the address rule, then kept for the next calls) beside
//     getaddrinfo called on the bench's thread and beside getaddrinfo handed
//     to the blocking pool the same way; and a first look-up alone (a fresh
//     resolver each time), which pays the hand-over to the pool;
//   - public_ip over a mixed table of IPv4 and IPv6 addresses, per address;
//   - one script call through Outside (prepare: the request's JSON, the
//     URL parser, the checks; http: the run's client, the answer's JSON, the
//     masking, the run-log entry) to the HTTPS fake, beside curl_easy_perform
//     of the same GET on one reused handle;
//   - Network::masked over 1 MiB with 20 secrets.
// A table of the ratios closes the run (the aims: PublicOnly under 1.2, a
// call under 1.3; public_ip under 50 ns an address; masked under 10 ms). On a
// busy machine run it with --benchmark_repetitions=5 (the medians are
// compared).

#include <benchmark/benchmark.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/builtins/network.hpp"
#include "velmo_core/builtins/outside.hpp"
#include "velmo_core/builtins/public_ip.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace {

using namespace velmo_core;
using velmo_testing::FakeServer;

constexpr int batch = 64;

FakeServer& server() {
  return velmo_bench::fake();
}

runtime::Runtime& rt() {
  static runtime::Runtime r(velmo_bench::workers(2));
  return r;
}

bool loopback_too(const boost::asio::ip::address& a) {
  return services::public_ip(a) || a.is_loopback();
}

Result<services::Addresses, std::string> to_fake(const std::string&) {
  return services::Addresses{boost::asio::ip::make_address("127.0.0.1")};
}

services::Network network(std::vector<store::assignments::ScriptSecret> secrets = {}) {
  services::Network::Seams seams;
  seams.runtime = &rt();
  seams.extra_ca = server().ca_pem();
  seams.lookup = to_fake;
  seams.admit = loopback_too;
  return services::Network({"api.test"}, std::move(secrets), std::move(seams));
}

int bare_lookup(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host, nullptr, &hints, &found);
  int n = 0;
  for (addrinfo* i = found; i; i = i->ai_next) ++n;
  if (found) ::freeaddrinfo(found);
  return rc == 0 ? n : -1;
}

void BM_PublicOnly_Localhost(benchmark::State& state) {
  services::PublicOnly resolver(&services::PublicOnly::system_lookup, loopback_too);
  for (auto _ : state) {
    auto got = runtime::block_on(rt(), [&]() -> runtime::Task<int> {
      int n = 0;
      for (int i = 0; i < batch; ++i) {
        auto r = co_await resolver.resolve("localhost");
        if (!r) throw std::runtime_error(r.error());
        n += static_cast<int>(r->size());
      }
      co_return n;
    }());
    if (!got) state.SkipWithError(got.error().text.c_str());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PublicOnly_Localhost)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();

// A look-up that finds nothing kept: a fresh resolver for each.
void BM_PublicOnly_Localhost_FirstLookUp(benchmark::State& state) {
  for (auto _ : state) {
    auto got = runtime::block_on(rt(), [&]() -> runtime::Task<int> {
      int n = 0;
      for (int i = 0; i < batch; ++i) {
        services::PublicOnly resolver(&services::PublicOnly::system_lookup, loopback_too);
        auto r = co_await resolver.resolve("localhost");
        if (!r) throw std::runtime_error(r.error());
        n += static_cast<int>(r->size());
      }
      co_return n;
    }());
    if (!got) state.SkipWithError(got.error().text.c_str());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PublicOnly_Localhost_FirstLookUp)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1)
    ->UseRealTime();

void BM_Getaddrinfo_Localhost(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (bare_lookup("localhost") <= 0) state.SkipWithError("no address");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Getaddrinfo_Localhost)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();

// The hop any asynchronous caller pays for a blocking look-up.
void BM_Getaddrinfo_Localhost_OnThePool(benchmark::State& state) {
  for (auto _ : state) {
    auto got = runtime::block_on(rt(), [&]() -> runtime::Task<int> {
      int n = 0;
      for (int i = 0; i < batch; ++i) {
        auto job = [] { return bare_lookup("localhost"); };
        auto r = co_await runtime::blocking(job);
        n += r.value_or(0);
      }
      co_return n;
    }());
    if (!got || *got <= 0) state.SkipWithError("no address");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Getaddrinfo_Localhost_OnThePool)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1)
    ->UseRealTime();

void BM_PublicIp(benchmark::State& state) {
  std::mt19937 random(7);
  std::vector<boost::asio::ip::address> table;
  for (int i = 0; i < 1024; ++i) {
    if (i % 2 == 0) {
      table.push_back(boost::asio::ip::address_v4(static_cast<std::uint32_t>(random())));
    } else {
      boost::asio::ip::address_v6::bytes_type b;
      for (auto& x : b) x = static_cast<unsigned char>(random());
      // Some of each embedding form.
      if (i % 10 == 1) b[0] = 0x20, b[1] = 0x02;
      if (i % 10 == 3) std::fill(b.begin(), b.begin() + 10, 0), b[10] = b[11] = 0xff;
      if (i % 10 == 5) b[0] = 0, b[1] = 0x64, b[2] = 0xff, b[3] = 0x9b;
      table.push_back(boost::asio::ip::address_v6(b));
    }
  }
  std::size_t kept = 0;
  for (auto _ : state) {
    for (const auto& a : table) kept += services::public_ip(a);
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(table.size()));
}
BENCHMARK(BM_PublicIp)->Unit(benchmark::kMicrosecond)->MinTime(1);

std::string url() {
  return "https://api.test:" + std::to_string(server().https_port()) + "/k";
}

// One call's body length; a failure throws.
runtime::Task<std::size_t> call(const services::Outside& o, const std::string& request) {
  auto p = o.prepare(request);
  if (!p) throw std::runtime_error(p.error().message);
  auto r = co_await o.http(std::move(p).value());
  if (!r) throw std::runtime_error(r.error().message);
  co_return (*r)["body"].get_ref<const std::string&>().size();
}

void BM_Outside_Get1KiB(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() /
             ("velmo-outside-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::shared_ptr<logs::Logs> log;
  if (state.range(0)) log = logs::Logs::open(dir / "log", 1ull << 32, 30).value();
  const std::string request = R"({"method": "GET", "url": ")" + url() + R"("})";
  // The run of the batch before, ended out of the time as well.
  std::optional<services::Outside> kept;
  for (auto _ : state) {
    // A run makes 100 calls at most: a fresh run for each batch, its client
    // made and its connection opened by a first call left out of the time,
    // and so is the end of the run before (BM_Outside_FirstCall times both:
    // a run's client loads the system's certificate store at its first
    // handshake and frees it at its end, tens of milliseconds together that
    // a batch of calls must not be charged).
    state.PauseTiming();
    kept.reset();
    kept.emplace(network(), "run1", std::nullopt, log);
    const services::Outside& fresh = *kept;
    auto first = runtime::block_on(rt(), call(fresh, request));
    state.ResumeTiming();
    if (!first || *first != 1024u) state.SkipWithError("a call failed");
    auto got = runtime::block_on(rt(), [&]() -> runtime::Task<std::size_t> {
      std::size_t n = 0;
      for (int i = 0; i < batch; ++i) n += co_await call(fresh, request);
      co_return n;
    }());
    if (!got || *got != batch * 1024u) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["connections"] = static_cast<double>(server().accepted());
  kept.reset();
  if (log) log->flush();
  log.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Outside_Get1KiB)
    ->ArgName("log")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

// The run's client alone, its resolver included, on the same address; a
// fresh one for each batch, made and ended out of the time.
// One batch of calls on the network's client; the bytes of the answers.
runtime::Task<std::size_t> send_batch(const services::Network& n, const http::Request& r) {
  std::size_t total = 0;
  for (int i = 0; i < batch; ++i) {
    auto got = co_await n.client().send(r);
    if (got) total += got->body.size();
  }
  co_return total;
}

void BM_NetworkClient_Get1KiB(benchmark::State& state) {
  std::optional<services::Network> kept;
  for (auto _ : state) {
    state.PauseTiming();
    kept.reset();
    kept.emplace(network());
    const services::Network& n = *kept;
    http::Request r;
    r.url = url();
    auto first = runtime::block_on(rt(), n.client().send(r));
    state.ResumeTiming();
    auto got = runtime::block_on(rt(), send_batch(n, r));
    if (!got || *got != batch * 1024u) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_NetworkClient_Get1KiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The same client kept for the whole benchmark: the steady cost of a call,
// with no client made and no certificate store loaded between batches.
void BM_NetworkClient_Get1KiB_Kept(benchmark::State& state) {
  const services::Network n = network();
  http::Request r;
  r.url = url();
  auto first = runtime::block_on(rt(), n.client().send(r));
  if (!first || !*first) state.SkipWithError("the first call failed");
  for (auto _ : state) {
    auto got = runtime::block_on(rt(), send_batch(n, r));
    if (!got || *got != batch * 1024u) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_NetworkClient_Get1KiB_Kept)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The checks alone, for a call's share of them.
void BM_Outside_Prepare(benchmark::State& state) {
  const std::string request = R"({"method": "GET", "url": ")" + url() + R"("})";
  for (auto _ : state) {
    state.PauseTiming();
    const services::Outside fresh(network(), "run1", std::nullopt, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < batch; ++i) {
      auto p = fresh.prepare(request);
      if (!p) state.SkipWithError("refused");
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Outside_Prepare)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();

// A run's first call and its end: the run's client is made, loads the
// system's certificate store at its first handshake and opens its
// connection, and the run's end closes it and frees the store.
void BM_Outside_FirstCall(benchmark::State& state) {
  const std::string request = R"({"method": "GET", "url": ")" + url() + R"("})";
  for (auto _ : state) {
    const services::Outside fresh(network(), "run1", std::nullopt, nullptr);
    auto got = runtime::block_on(rt(), call(fresh, request));
    if (!got || *got != 1024u) state.SkipWithError("a call failed");
  }
}
BENCHMARK(BM_Outside_FirstCall)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_CurlEasyPerform_Get1KiB(benchmark::State& state) {
  velmo_bench::Easy easy(url(), true);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (!easy.get()) {
        state.SkipWithError("a call failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CurlEasyPerform_Get1KiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_Masked_1MiB_20Secrets(benchmark::State& state) {
  std::mt19937 random(11);
  auto word = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + random() % 26);
    return s;
  };
  std::vector<store::assignments::ScriptSecret> secrets;
  for (int i = 0; i < 20; ++i) {
    secrets.push_back({"S" + std::to_string(i), "sk-" + word(16 + i), {}});
  }
  // JSON-like text with a few of the secrets in it.
  std::string text;
  while (text.size() < (1u << 20)) {
    text += "{\"name\": \"" + word(12) + "\", \"note\": \"" + word(40) + "\"},\n";
    if (random() % 500 == 0) text += secrets[random() % 20].value;
  }
  text.resize(1u << 20);
  const services::Network n = network(secrets);
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = n.masked(text);
    size += out.size();
  }
  benchmark::DoNotOptimize(size);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Masked_1MiB_20Secrets)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velmo_bench::Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nours / the bare work (the aims: PublicOnly under 1.2, a call under 1.3)\n");
  reporter.row("BM_PublicOnly_Localhost", "BM_Getaddrinfo_Localhost");
  reporter.row("BM_PublicOnly_Localhost", "BM_Getaddrinfo_Localhost_OnThePool");
  reporter.row("BM_PublicOnly_Localhost_FirstLookUp", "BM_Getaddrinfo_Localhost");
  // What a first look-up adds to the hand-over to the pool it must make.
  reporter.row("BM_PublicOnly_Localhost_FirstLookUp", "BM_Getaddrinfo_Localhost_OnThePool");
  reporter.row("BM_Outside_Get1KiB/log:1", "BM_CurlEasyPerform_Get1KiB");
  reporter.row("BM_Outside_Get1KiB/log:0", "BM_CurlEasyPerform_Get1KiB");
  reporter.row("BM_NetworkClient_Get1KiB", "BM_CurlEasyPerform_Get1KiB");
  reporter.row("BM_NetworkClient_Get1KiB_Kept", "BM_CurlEasyPerform_Get1KiB");
  return 0;
}
