// The HTTP client against the HTTPS fake on loopback: a 1 KiB GET, one after
// another on a kept connection, by our client (libcurl multi on the runtime,
// awaited from a coroutine) and by a blocking curl_easy_perform on one reused
// handle, both by the address 127.0.0.1 (the certificate names it); then ours
// through the test resolver, and 100 calls at once beside one plain libcurl
// multi loop on one thread running the same 100. Each iteration makes a batch
// of calls; items/s counts calls, in real time.
//
// Ours runs on a runtime of 2 workers (as the servers' runtime has several)
// and of 1: the gap between the two is what the loop's threads cost in handing
// each event to one another. A table of the ratios closes the run (the
// aim: under 1.2 one after another); on a busy machine run it with
// --benchmark_repetitions=5 (the medians are compared).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace {

using namespace velmo_core;
using velmo_testing::FakeServer;

constexpr int batch = 64;

FakeServer& server() {
  return velmo_bench::fake();
}

std::string by_address() {
  return "https://127.0.0.1:" + std::to_string(server().https_port()) + "/k";
}

struct Ours {
  explicit Ours(bool resolver, unsigned workers = 2) : rt(velmo_bench::workers(workers)) {
    auto c = http::Client::make(rt, velmo_bench::client_options(resolver));
    if (!c) throw std::runtime_error(c.error());
    client.emplace(*c);
  }
  runtime::Runtime rt;
  std::optional<http::Client> client;
};

http::Request one(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

void sequential(benchmark::State& state, bool resolver) {
  Ours ours(resolver, static_cast<unsigned>(state.range(0)));
  const std::string url = resolver ? server().url("/k") : by_address();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto got = runtime::block_on(ours.rt, [&]() -> runtime::Task<std::size_t> {
      std::size_t n = 0;
      for (int i = 0; i < batch; ++i) {
        auto r = co_await ours.client->send(one(url));
        if (!r || r->body.size() != 1024) throw std::runtime_error("a call failed");
        n += r->body.size();
      }
      co_return n;
    }());
    if (!got) state.SkipWithError(got.error().text.c_str());
    bytes += got.value_or(0);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  benchmark::DoNotOptimize(bytes);
}

void BM_OurClient_Get1KiB(benchmark::State& state) {
  sequential(state, false);
}
BENCHMARK(BM_OurClient_Get1KiB)
    ->ArgName("workers")
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

void BM_OurClient_Get1KiB_Resolver(benchmark::State& state) {
  sequential(state, true);
}
BENCHMARK(BM_OurClient_Get1KiB_Resolver)
    ->ArgName("workers")
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

void BM_CurlEasyPerform_Get1KiB(benchmark::State& state) {
  velmo_bench::Easy easy(by_address());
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

// Counts calls that end; wakes the waiter when all have.
struct Gate {
  void end(bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    ++ended;
    if (ok) ++right;
    cv.notify_all();
  }
  void wait(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return ended == n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  int ended = 0;
  int right = 0;
};

void BM_OurClient_100AtOnce(benchmark::State& state) {
  Ours ours(false, static_cast<unsigned>(state.range(0)));
  const std::string url = by_address();
  for (auto _ : state) {
    auto got = runtime::block_on(ours.rt, [&]() -> runtime::Task<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto gate = std::make_shared<Gate>();
      auto call = [](http::Client c, std::string url,
                     std::shared_ptr<Gate> gate) -> runtime::Task<void> {
        auto r = co_await c.send(one(url));
        gate->end(r && r->body.size() == 1024);
      };
      for (int i = 0; i < 100; ++i) {
        boost::asio::co_spawn(ex, call(*ours.client, url, gate), boost::asio::detached);
      }
      auto all_ended = [gate] { gate->wait(100); };  // named: see the note on blocking
      co_await runtime::blocking(all_ended);
      co_return gate->right;
    }());
    if (!got || *got != 100) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_OurClient_100AtOnce)
    ->ArgName("workers")
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

// The same 100 calls on one libcurl multi handle, driven by curl_multi_perform
// and curl_multi_poll on this thread, with the client's cap of connections;
// the handles and the connection cache are kept across iterations.
void BM_CurlMulti_100AtOnce(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, http::Options{}.connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, http::Options{}.connections);
  std::string ca = server().ca_pem();
  curl_blob blob{ca.data(), ca.size(), CURL_BLOB_COPY};
  const std::string url = by_address();
  std::vector<CURL*> easies(100);
  std::vector<std::string> bodies(100);
  for (std::size_t i = 0; i < easies.size(); ++i) {
    easies[i] = curl_easy_init();
    curl_easy_setopt(easies[i], CURLOPT_URL, url.c_str());
    curl_easy_setopt(easies[i], CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easies[i], CURLOPT_WRITEFUNCTION, velmo_bench::Easy::sink);
    curl_easy_setopt(easies[i], CURLOPT_WRITEDATA, &bodies[i]);
    curl_easy_setopt(easies[i], CURLOPT_NOSIGNAL, 1L);
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < easies.size(); ++i) {
      bodies[i].clear();
      curl_multi_add_handle(multi, easies[i]);
    }
    int running = 1, right = 0;
    while (running > 0) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        if (m->data.result == CURLE_OK) ++right;
        curl_multi_remove_handle(multi, m->easy_handle);
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (const std::string& b : bodies) right -= b.size() != 1024;
    if (right != 100) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  for (CURL* e : easies) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);
}
BENCHMARK(BM_CurlMulti_100AtOnce)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velmo_bench::Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Both sides of a row make the same number of calls per iteration.
  std::printf("\nours / libcurl alone (the aim: under 1.2 one after another)\n");
  reporter.row("BM_OurClient_Get1KiB/workers:2", "BM_CurlEasyPerform_Get1KiB", 42);
  reporter.row("BM_OurClient_Get1KiB/workers:1", "BM_CurlEasyPerform_Get1KiB", 42);
  reporter.row("BM_OurClient_Get1KiB_Resolver/workers:2", "BM_CurlEasyPerform_Get1KiB", 42);
  reporter.row("BM_OurClient_100AtOnce/workers:2", "BM_CurlMulti_100AtOnce", 42);
  reporter.row("BM_OurClient_100AtOnce/workers:1", "BM_CurlMulti_100AtOnce", 42);
  return 0;
}
