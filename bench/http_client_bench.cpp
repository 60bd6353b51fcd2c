// The HTTP client against the HTTPS fake on loopback: a 1 KiB GET, one after
// another on a kept connection, by our client (libcurl multi on the runtime,
// awaited from a coroutine) and by a blocking curl_easy_perform on one reused
// handle, both by the address 127.0.0.1 (the certificate names it); then ours
// through the test resolver, and 100 calls at once. Each iteration makes a
// batch of calls; items/s counts calls, in real time.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/fake_server.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace {

using namespace velmo_core;
using velmo_testing::FakeServer;
using velmo_testing::Recorded;
using velmo_testing::Reply;

constexpr int batch = 64;

FakeServer& server() {
  static FakeServer s{{"fake.test"}};
  static bool set = [] {
    s.on([](const Recorded&) { return Reply::ok(std::string(1024, 'k')); });
    return true;
  }();
  (void)set;
  return s;
}

std::string by_address() {
  return "https://127.0.0.1:" + std::to_string(server().https_port()) + "/k";
}

struct Ours {
  explicit Ours(bool resolver)
      : rt([] {
          runtime::Runtime::Options o;
          o.workers = 2;
          return o;
        }()) {
    http::Options o;
    o.extra_ca = server().ca_pem();
    if (resolver) {
      o.resolver = std::make_shared<velmo_testing::Loopback>(std::vector<std::string>{"fake.test"});
    }
    auto c = http::Client::make(rt, o);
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
  Ours ours(resolver);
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
BENCHMARK(BM_OurClient_Get1KiB)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_OurClient_Get1KiB_Resolver(benchmark::State& state) {
  sequential(state, true);
}
BENCHMARK(BM_OurClient_Get1KiB_Resolver)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

size_t sink(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

void BM_CurlEasyPerform_Get1KiB(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  std::string ca = server().ca_pem();
  curl_blob blob{ca.data(), ca.size(), CURL_BLOB_COPY};
  std::string url = by_address();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK || body.size() != 1024) {
        state.SkipWithError("a call failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  curl_easy_cleanup(easy);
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
  Ours ours(false);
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
BENCHMARK(BM_OurClient_100AtOnce)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
