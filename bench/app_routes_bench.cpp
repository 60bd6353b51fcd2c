// What the script routes cost beyond the run they start.
//
// - A button over loopback (a script of one `return`, 4 keep-alive
//   connections, each sending its next request once the last is answered)
//   beside `App::run_with` of the same script from 4 threads in process
//   (aim: at most 1.3x the in-process time a run); Node `http` answering a
//   trivial JSON route with the same bytes over 4 connections is the
//   ceiling. Each gives requests a second and the 99th percentile.
// - A webhook with a 1 MiB body and its HMAC-SHA-256 proof, over loopback,
//   beside OpenSSL's one-shot HMAC of the same bytes (aim: under 5 ms).
//
//   app_routes_bench --benchmark_filter='button|run_with|node_json'
//   app_routes_bench --benchmark_filter='webhook|hmac'
//
// After the benchmarks a summary runs the three button peers alternating, 3
// rounds, and prints the medians (skipped when a filter is given that names
// none of them).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "node_peer.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace vc = velmo_core;
namespace fs = std::filesystem;
namespace http = api::http;
using vc::json::Value;
using Clock = std::chrono::steady_clock;

constexpr int connections = 4;
// A hook admits 60 calls a minute: the webhook calls go round this many.
constexpr int hooks = 20;
constexpr std::size_t hook_body_size = 1'048'576;
constexpr std::string_view hook_key = "whsec-0123456789abcdef";

std::string app_json() {
  Value doc = Value::parse(R"json({
    "format": 1,
    "app": { "name": "Routes", "defaultScreen": "home" },
    "data": { "tables": { "notes": { "label": "Note",
      "fields": { "text": { "type": "text", "label": "Text" } } } } },
    "roles": { "robot": { "scriptsOnly": true,
      "tables": { "notes": { "ops": ["read", "create"] } } } },
    "scripts": { "press": { "trigger": { "type": "button" }, "steps": [{ "return": 1 }] } },
    "screens": { "home": { "title": "Home",
      "body": [{ "id": "i", "type": "text", "content": "Hi" }] } }
  })json");
  for (int i = 0; i < hooks; ++i) {
    Value hook = Value::parse(R"({"trigger": {"type": "webhook",
        "auth": {"type": "hmac", "header": "X-Signature", "secret": "HOOK_KEY"}},
        "runAs": "robot", "steps": [{"return": null}]})");
    hook["trigger"]["name"] = "h" + std::to_string(i);
    doc["scripts"]["hook" + std::to_string(i)] = hook;
  }
  return doc.dump();
}

std::string hex_hmac(std::string_view key, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

// 1 MiB of JSON: one object with a long text.
std::string hook_body() {
  const std::string head = R"({"event":"paid","note":")", tail = R"("})";
  return head + std::string(hook_body_size - head.size() - tail.size(), 'x') + tail;
}

using Child = velmo_bench::NodePeer;
using velmo_bench::start_node;

struct Setup {
  fs::path dir;
  vc::runtime::Runtime runtime;
  std::shared_ptr<vc::store::Store> store;
  std::optional<api::App> app;
  std::unique_ptr<http::Server> server;
  Child node;
  std::string body = hook_body();
  std::string signature = hex_hmac(hook_key, body);

  Setup() {
    std::string pattern = (fs::temp_directory_path() / "velmo-routes-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    vc::fleet::Bundle bundle;
    bundle.files["app.json"] = app_json();
    bundle.files["migrations/0001_tables.sql"] =
        "CREATE TABLE \"notes\" (\"id\" TEXT PRIMARY KEY, \"text\" TEXT);\n";
    auto made = vc::appfile::create_with(dir / "routes.velmodb", bundle);
    if (!made) {
      std::fprintf(stderr, "the app file: %s\n", made.error().c_str());
      std::exit(1);
    }
    store = std::move(*made);
    if (!store->set_vault(std::make_shared<vc::store::assignments::MemoryVault>()).ok() ||
        !store->set_secret("HOOK_KEY", hook_key).ok()) {
      std::fprintf(stderr, "the hook's secret could not be set\n");
      std::exit(1);
    }
    api::Options o;
    o.files = dir / "files";
    o.policy = std::make_shared<vc::store::Unrestricted>();
    o.runtime = &runtime;
    app = api::App::from_file(store, std::move(o));
    auto started = http::Server::start(runtime, app->router());
    if (!started) {
      std::fprintf(stderr, "the server: %s\n", started.error().c_str());
      std::exit(1);
    }
    server = std::move(*started);

    // The Node peer answers GET /json with the bytes our button answers.
    auto c = http::test::Client::connect(server->port());
    Value answers = Value::object();
    if (c && c->send(button_request(server->port()))) {
      if (auto a = c->read()) answers["/json"] = velmo_bench::peer_answer(*a);
    }
    const fs::path file = dir / "answers.json";
    std::ofstream(file) << answers.dump();
    node = start_node(file.string());
  }
  ~Setup() {
    velmo_bench::stop(node);
    if (server) (void)vc::runtime::block_on(runtime, server->shutdown());
    server.reset();
    app.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::string button_request(std::uint16_t port) {
    const std::string body = "{}";
    return "POST /api/scripts/press HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// `per` requests on each of 4 threads; what one request does is `one`,
// given the thread's number. Fills `latencies` (microseconds, all
// threads) and gives false when a request failed.
template <class One>
bool four_ways(int per, One one, std::vector<double>& latencies) {
  std::vector<std::vector<double>> each(connections);
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      auto state = one.start(t);
      if (!state) {
        ok = false;
        return;
      }
      each[t].reserve(per);
      for (int i = 0; i < per && ok; ++i) {
        const auto begun = Clock::now();
        if (!one.call(*state)) {
          ok = false;
          return;
        }
        each[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& e : each) latencies.insert(latencies.end(), e.begin(), e.end());
  return ok;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Over a keep-alive connection each: our button, or Node's JSON route.
struct OverLoopback {
  std::uint16_t port;
  std::string request;
  std::optional<http::test::Client> start(int) const {
    auto c = http::test::Client::connect(port);
    if (!c) return std::nullopt;
    return std::move(*c);
  }
  bool call(http::test::Client& c) const {
    if (!c.send(request)) return false;
    auto a = c.read();
    return a && a->status == 200;
  }
};

// The same script run in process, as the route runs it.
struct InProcess {
  api::App* app;
  vc::runtime::Runtime* runtime;
  std::optional<int> start(int t) const { return t; }
  bool call(int) const {
    auto ran = vc::runtime::block_on(
        *runtime, app->run_with("press", Value{{"input", Value::object()}}, vc::store::Caller{},
                                (*app)->policy, 0, true));
    return ran && *ran && (*ran)->result;
  }
};

// The whole process's CPU time (every thread of the server and the runs; not
// Node's), steadier than wall time on a busy machine.
double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

constexpr int per_round = 250;

template <class One>
void four_bench(benchmark::State& state, One one) {
  std::vector<double> latencies;
  const double cpu = process_cpu_us();
  for (auto _ : state) {
    if (!four_ways(per_round, one, latencies)) {
      state.SkipWithError("a request failed (node on the PATH?)");
      return;
    }
  }
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * per_round * connections,
                         benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["process_cpu_us/req"] =
      (process_cpu_us() - cpu) /
      (static_cast<double>(state.iterations()) * per_round * connections);
}

OverLoopback button_peer() {
  auto& s = setup();
  return {s.server->port(), Setup::button_request(s.server->port())};
}
OverLoopback node_peer() {
  auto& s = setup();
  return {s.node.port, "GET /json HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"};
}
InProcess in_process_peer() {
  auto& s = setup();
  return {&*s.app, &s.runtime};
}

void BM_Button(benchmark::State& state) {
  four_bench(state, button_peer());
}
void BM_RunWith(benchmark::State& state) {
  four_bench(state, in_process_peer());
}
void BM_NodeJson(benchmark::State& state) {
  if (!setup().node.port) {
    state.SkipWithError("node didn't start (on the PATH?)");
    return;
  }
  four_bench(state, node_peer());
}

// One 1 MiB webhook call over one connection, the hooks taken in turn.
void BM_Webhook1MiB(benchmark::State& state) {
  auto& s = setup();
  auto c = http::test::Client::connect(s.server->port());
  if (!c) {
    state.SkipWithError("no connection");
    return;
  }
  static int next = 0;
  const double cpu = process_cpu_us();
  for (auto _ : state) {
    const std::string head = "POST /hooks/h" + std::to_string(next++ % hooks) +
                             " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                             "x-signature: sha256=" +
                             s.signature + "\r\ncontent-length: " + std::to_string(s.body.size()) +
                             "\r\n\r\n";
    if (!c->send(head) || !c->send(s.body)) {
      state.SkipWithError("the send failed");
      return;
    }
    auto a = c->read();
    if (!a || a->status != 200) {
      state.SkipWithError(a ? ("status " + std::to_string(a->status) + ": " + a->body).c_str()
                            : "no answer");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.body.size()));
  state.counters["process_cpu_us"] =
      (process_cpu_us() - cpu) / static_cast<double>(state.iterations());
}

void BM_Hmac1MiB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto mac = hex_hmac(hook_key, s.body);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.body.size()));
}

BENCHMARK(BM_Button)->Name("button/loopback")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunWith)->Name("run_with/in_process")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeJson)->Name("node_json/loopback")->Unit(benchmark::kMillisecond)->UseRealTime();
// 20 hooks at 60 calls a minute each bound the calls of one process.
BENCHMARK(BM_Webhook1MiB)
    ->Name("webhook_1MiB/loopback")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200);
BENCHMARK(BM_Hmac1MiB)->Name("hmac_1MiB/openssl")->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void summary() {
  struct Row {
    const char* name;
    std::vector<double> rate, p99;
  } rows[] = {{"button/loopback", {}, {}}, {"run_with/in_process", {}, {}}, {"node_json", {}, {}}};
  auto round = [&](Row& row, auto one) {
    std::vector<double> lat;
    const auto begun = Clock::now();
    if (!four_ways(per_round * 2, one, lat)) return;
    const double secs = std::chrono::duration<double>(Clock::now() - begun).count();
    row.rate.push_back(per_round * 2 * connections / secs);
    row.p99.push_back(percentile(lat, 0.99));
  };
  for (int r = 0; r < 3; ++r) {
    round(rows[0], button_peer());
    round(rows[1], in_process_peer());
    if (setup().node.port) round(rows[2], node_peer());
  }
  std::printf("\n4 connections, median of 3 rounds alternating\n");
  for (auto& row : rows) {
    std::printf("%-22s %9.0f req/s  p99 %8.0f us\n", row.name, median(row.rate), median(row.p99));
  }
  const double ours = median(rows[0].rate), inside = median(rows[1].rate);
  if (ours > 0 && inside > 0) {
    std::printf("button time / in-process time: %.2fx (aim <= 1.3x)\n", inside / ours);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--benchmark_filter=", 0) == 0) filter = a.substr(19);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (filter.empty() || filter.find("button") != std::string::npos) summary();
  return 0;
}
