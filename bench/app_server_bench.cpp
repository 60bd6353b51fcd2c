// The app server's HTTP layer.
//
// As a benchmark program (no arguments):
//   - `ModelCache::current` from 1 and 8 threads against a bare mutex
//     guarding a shared_ptr that each call copies (aim: at most 1.5x);
//   - 100 MiB POSTed to a route whose limit is 100 MiB, the handler taking
//     the whole body, against a Node `http` server (bench/wrk/node_server.js)
//     draining the same body into one buffer; the same raw loopback client
//     sends both (aim: at least 200 MB/s). The summary alternates the two,
//     3 times, and gives the medians.
//
// As a server for bench/wrk/run:
//   app_server_bench --serve [workers]
// serves a new app file with every layer of the app router plus the
// loopback Host check in front, and a UI folder with a 2 KiB asset, on a
// free 127.0.0.1 port. It prints the port, then the answers it gives to the
// benchmark's two paths (a 404 and the asset) as one JSON line, for the
// Node peer to send the same bytes; it serves until SIGTERM or SIGINT.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "api/app.hpp"
#include "api/control/control.hpp"
#include "api/error.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "node_peer.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

using namespace velmo_core;
namespace fs = std::filesystem;
namespace http = api::http;

namespace {

constexpr std::size_t kUpload = 100ull << 20;

fs::path folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("velmo-app-server-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void spit(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// 2 KiB of script, the size of a small built asset.
std::string asset() {
  std::string out;
  for (int i = 0; out.size() < 2048; ++i) {
    out += "export function f" + std::to_string(i) + "(x) { return x * " + std::to_string(i) +
           " + 1; }\n";
  }
  out.resize(2047);
  return out + "\n";
}

std::shared_ptr<store::Store> new_app(const fs::path& dir) {
  auto made = appfile::create(dir / "shop.velmodb", "Shop");
  if (!made) {
    std::fprintf(stderr, "the app file: %s\n", made.error().c_str());
    std::exit(1);
  }
  return std::move(*made);
}

// The loopback Host check the desktop puts in front of each app's router.
http::Task<http::Response> check_host(std::shared_ptr<const std::atomic<std::uint16_t>> port,
                                      http::Request& request, const http::Handler& next) {
  const std::uint16_t p = port->load();
  if (!api::control::loopback_host(request.headers, p)) {
    co_return api::error(403, "this server answers 127.0.0.1:" + std::to_string(p) + " only");
  }
  co_return co_await next(request);
}

struct Serving {
  std::unique_ptr<http::Server> server;
  std::optional<api::App> app;
};

Serving serve_app(runtime::Runtime& rt, const fs::path& dir) {
  spit(dir / "ui" / "index.html", "<!doctype html><html><body>shop</body></html>\n");
  spit(dir / "ui" / "assets" / "app.js", asset());
  api::Options o;
  o.files = dir / "files";
  o.policy = std::make_shared<store::Unrestricted>();
  o.ui = dir / "ui";
  Serving s;
  s.app = api::App::from_file(new_app(dir), std::move(o));
  auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
  http::Handler inner = s.app->router();
  http::Handler outer = [port, inner](http::Request& r) { return check_host(port, r, inner); };
  auto started = http::Server::start(rt, std::move(outer));
  if (!started) {
    std::fprintf(stderr, "the server: %s\n", started.error().c_str());
    std::exit(1);
  }
  s.server = std::move(*started);
  port->store(s.server->port());
  return s;
}

// What the server answers to `target`, for the peer to copy.
json::Value answer_of(std::uint16_t port, const std::string& target) {
  auto c = http::test::Client::connect(port);
  if (!c) return nullptr;
  c->send("GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  auto a = c->read();
  if (!a) return nullptr;
  return velmo_bench::peer_answer(*a);
}

int serve_mode(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  runtime::Runtime::Options options;
  if (argc > 2) options.workers = static_cast<unsigned>(std::stoul(argv[2]));
  runtime::Runtime rt(options);
  Serving s = serve_app(rt, folder());
  const std::uint16_t port = s.server->port();
  json::Value answers = {
      {"/api/none", answer_of(port, "/api/none")},
      {"/__velmo/ui/assets/app.js", answer_of(port, "/__velmo/ui/assets/app.js")}};
  std::cout << port << "\n" << json::dump(answers) << std::endl;
  int got = 0;
  sigwait(&stop, &got);
  (void)runtime::block_on(rt, s.server->shutdown());
  s.server.reset();
  s.app.reset();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}

// ModelCache::current against a mutex and a shared_ptr copy.

struct Cached {
  std::shared_ptr<store::Store> store;
  std::unique_ptr<api::ModelCache> cache;
  std::mutex lock;
  std::shared_ptr<const int> bare = std::make_shared<const int>(1);
};

Cached& cached() {
  static Cached c;
  static const bool made = [] {
    fs::create_directories(folder() / "models");
    c.store = new_app(folder() / "models");
    c.cache = std::make_unique<api::ModelCache>(c.store, nullptr);
    return true;
  }();
  (void)made;
  return c;
}

void model_current(benchmark::State& state) {
  api::ModelCache& cache = *cached().cache;
  if (!std::holds_alternative<std::shared_ptr<const model::Model>>(cache.current())) {
    state.SkipWithError("the new app's model is not valid");
    return;
  }
  for (auto _ : state) {
    auto v = cache.current();
    benchmark::DoNotOptimize(v);
  }
}

void bare_mutex(benchmark::State& state) {
  Cached& c = cached();
  for (auto _ : state) {
    std::shared_ptr<const int> v;
    {
      std::lock_guard<std::mutex> held(c.lock);
      v = c.bare;
    }
    benchmark::DoNotOptimize(v);
  }
}

// 100 MiB on the 100 MiB route.

using velmo_bench::start_node;
using velmo_bench::stop;
using Child = velmo_bench::NodePeer;

const std::string& upload_body() {
  static const std::string body(kUpload, 'x');
  return body;
}

// One POST of the whole body; whether the answer named its size.
bool upload(std::uint16_t port) {
  auto c = http::test::Client::connect(port);
  if (!c) return false;
  const std::string head =
      "POST /upload HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
      "\r\ncontent-type: application/octet-stream\r\ncontent-length: " + std::to_string(kUpload) +
      "\r\n\r\n";
  if (!c->send(head) || !c->send(upload_body())) return false;
  auto a = c->read(std::chrono::seconds(60));
  return a && a->status == 200 && a->body == std::to_string(kUpload);
}

struct Uploads {
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<http::Server> ours;
  Child node;
};

http::Task<http::Response> take_all(http::Request& request) {
  auto body = co_await http::bytes(request);
  if (!body) co_return std::move(body).error();
  co_return http::Response::text(200, std::to_string(body->size()));
}

Uploads& uploads() {
  static Uploads u = [] {
    Uploads made;
    made.rt = std::make_unique<runtime::Runtime>();
    http::Router r;
    r.add("POST", "/upload", take_all, kUpload);
    auto started = http::Server::start(*made.rt, std::move(r).build());
    if (started) made.ours = std::move(*started);
    const fs::path answers = folder() / "answers.json";
    spit(answers, "{}");
    made.node = start_node(answers.string());
    return made;
  }();
  return u;
}

void upload_bench(benchmark::State& state, bool node) {
  Uploads& u = uploads();
  const std::uint16_t port = node ? u.node.port : (u.ours ? u.ours->port() : 0);
  if (!port) {
    state.SkipWithError("the server didn't start (node on the PATH?)");
    return;
  }
  for (auto _ : state) {
    if (!upload(port)) {
      state.SkipWithError("the upload failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kUpload));
}

double seconds_of(const std::function<bool()>& f) {
  const auto start = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void summary() {
  Uploads& u = uploads();
  if (!u.ours || !u.node.port) return;
  std::vector<double> ours, node;
  for (int i = 0; i < 3; ++i) {
    ours.push_back(seconds_of([&] { return upload(u.ours->port()); }));
    node.push_back(seconds_of([&] { return upload(u.node.port); }));
  }
  const double mb = static_cast<double>(kUpload) / 1e6;
  const double o = median(ours), n = median(node);
  std::printf("\n100 MiB on a 100 MiB route, median of 3 alternating\n");
  std::printf("ours  %8.1f ms  %7.0f MB/s (aim >= 200)\n", o * 1000, mb / o);
  std::printf("node  %8.1f ms  %7.0f MB/s   ours/node throughput %.2f\n", n * 1000, mb / n, n / o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--serve") return serve_mode(argc, argv);
  benchmark::RegisterBenchmark("ModelCache::current", model_current)->Threads(1)->Threads(8);
  benchmark::RegisterBenchmark("bare_mutex_shared_ptr", bare_mutex)->Threads(1)->Threads(8);
  benchmark::RegisterBenchmark("upload_100MiB/ours", upload_bench, false)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("upload_100MiB/node", upload_bench, true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  Uploads& u = uploads();
  stop(u.node);
  if (u.ours) (void)runtime::block_on(*u.rt, u.ours->shutdown());
  u.ours.reset();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
