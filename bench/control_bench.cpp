// The control server.
//   - POST /command calling list_apps over three registered apps, a new
//     loopback connection per request, as the command-line tool sends it,
//     beside a Node `http` server (bench/wrk/node_server.js) answering the
//     same bytes from memory to a GET over a new connection: p50 and p99
//     of the round trip (aim: within 2x Node's, and under 5 ms more than
//     the tool's own time, which `Tool` gives alone).
//   - The guard's token compare of 64-byte tokens, the first byte wrong
//     against the last byte wrong (aim: no difference beyond the noise).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "api/control/control.hpp"
#include "api/control/desktop.hpp"
#include "api/control/server.hpp"
#include "api/http/test_client.hpp"
#include "api/local/apps.hpp"
#include "api/mcp/context.hpp"
#include "api/mcp/dispatch.hpp"
#include "node_peer.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/identity/token.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace vc = velmo_core;
namespace http = api::http;

namespace {

class NoWindows final : public api::control::Desktop {
 public:
  vc::runtime::Task<vc::Result<void, std::string>> open_window(api::local::LocalApp,
                                                               std::string) override {
    co_return vc::Result<void, std::string>{};
  }
  vc::runtime::Task<vc::Result<void, std::string>> hand_over(api::local::LocalApp, std::string,
                                                             std::string) override {
    co_return vc::Result<void, std::string>{};
  }
  std::optional<fs::path> apps_folder() override { return std::nullopt; }
  vc::runtime::Task<vc::Result<void, std::string>> close_window(api::local::LocalApp) override {
    co_return vc::Result<void, std::string>{};
  }
};

struct Served {
  vc::runtime::Runtime runtime;
  fs::path dir;
  std::shared_ptr<api::local::LocalApps> apps;
  std::shared_ptr<api::control::Control> control;
  std::uint16_t port = 0;
  std::string token;
  std::string request;
  velmo_bench::NodePeer node;
};

Served& served() {
  static Served* s = [] {
    auto* out = new Served;
    out->dir = fs::temp_directory_path() / ("velmo-control-bench-" + std::to_string(getpid()));
    fs::create_directories(out->dir / "data");
    out->apps = *api::local::LocalApps::make(out->dir / "data");
    for (const char* name : {"Shop", "Crm", "Notes"}) {
      const fs::path file = out->dir / (std::string(name) + ".velmodb");
      (void)vc::appfile::create(file, name);
      (void)out->apps->add(file);
    }
    out->control = *api::control::Control::load(out->dir / "data");
    auto port = vc::runtime::block_on(
        out->runtime,
        api::control::Control::serve(out->control, out->apps, std::make_shared<NoWindows>()));
    out->port = (port && *port) ? **port : 0;
    out->token = out->control->settings().token;
    const std::string body = R"({"tool": "list_apps"})";
    out->request =
        "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(out->port) +
        "\r\nAuthorization: Bearer " + out->token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    // The peer answers a GET of /command with our answer's bytes.
    auto client = http::test::Client::connect(out->port);
    if (client && client->send(out->request)) {
      if (auto a = client->read()) {
        vc::json::Value answers = {{"/command", velmo_bench::peer_answer(*a)}};
        const fs::path file = out->dir / "answers.json";
        std::ofstream(file) << vc::json::dump(answers);
        out->node = velmo_bench::start_node(file.string());
      }
    }
    return out;
  }();
  return *s;
}

// Each request on a connection of its own; p50 and p99 in microseconds.
void round_trips(benchmark::State& state, std::uint16_t port, const std::string& request) {
  if (port == 0) {
    state.SkipWithError("no server");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto client = http::test::Client::connect(port);
    if (!client || !client->send(request)) {
      state.SkipWithError("no connection");
      return;
    }
    auto a = client->read();
    if (!a || a->status != 200) {
      state.SkipWithError("no answer");
      return;
    }
    benchmark::DoNotOptimize(a->body.data());
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["p50_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
}

void BM_CommandListApps(benchmark::State& state) {
  auto& s = served();
  round_trips(state, s.port, s.request);
}
BENCHMARK(BM_CommandListApps)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NodeSameAnswer(benchmark::State& state) {
  auto& s = served();
  const std::string get =
      "GET /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.node.port) +
      "\r\nConnection: close\r\n\r\n";
  round_trips(state, s.node.port, get);
}
BENCHMARK(BM_NodeSameAnswer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The tool's own time, without HTTP.
void BM_ToolListAppsAlone(benchmark::State& state) {
  auto& s = served();
  auto context = s.control->context().get();
  if (!context) {
    state.SkipWithError("no context");
    return;
  }
  for (auto _ : state) {
    auto got = vc::runtime::block_on(
        s.runtime, api::mcp::call_tool(*context, "list_apps", nullptr, api::mcp::Who::Command));
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ToolListAppsAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The first byte wrong against the last byte wrong, in batches taken in
// turn so that both meet the same load of the machine: the median time of
// one compare of each (first_ns, last_ns) and their difference.
void BM_TokenCompareFirstAgainstLast(benchmark::State& state) {
  const std::string stored(64, 'a');
  std::string first = stored, last = stored;
  first[0] = 'b';
  last[63] = 'b';
  constexpr int batch = 10'000;
  auto time_of = [&stored](const std::string& presented) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) {
      benchmark::DoNotOptimize(vc::identity::same(presented, stored));
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin)
               .count() /
           batch;
  };
  std::vector<double> a, b;
  for (auto _ : state) {
    for (int round = 0; round < 400; ++round) {
      a.push_back(time_of(first));
      b.push_back(time_of(last));
    }
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  state.counters["first_ns"] = a[a.size() / 2];
  state.counters["last_ns"] = b[b.size() / 2];
  state.counters["last_minus_first_ns"] = b[b.size() / 2] - a[a.size() / 2];
}
BENCHMARK(BM_TokenCompareFirstAgainstLast)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& s = served();
  velmo_bench::stop(s.node);
  std::error_code ec;
  fs::remove_all(s.dir, ec);
  benchmark::Shutdown();
  return 0;
}
