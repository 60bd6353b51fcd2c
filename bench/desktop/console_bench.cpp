// A console function call against a fake console on loopback (plain HTTP on
// 127.0.0.1, one kept connection), beside a bare HTTP client POST of the
// same body to the same fake: what the console client adds (its request,
// reading the answer, deciding result or refusal) over the transfer itself.
// Each iteration makes 64 calls one after another; items/s counts calls.
// The aim: the console call within 1.1x of the bare POST.

#include <benchmark/benchmark.h>

#include <string>

#include "desktop/console/console.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace {

namespace vc = velmo_core;
constexpr int console_batch = 64;

struct ConsoleRig {
  ConsoleRig() {
    fake.on([](const velmo_testing::Recorded&) {
      auto r = velmo_testing::Reply::ok(R"({"result":{"users":[],"roles":{}}})");
      r.headers = {{"content-type", "application/json"}};
      return r;
    });
  }
  vc::runtime::Runtime rt;
  velmo_testing::FakeServer fake{{"127.0.0.1"}};
};

ConsoleRig& console_rig() {
  static ConsoleRig rig;
  return rig;
}

void BM_ConsoleCall(benchmark::State& state) {
  auto& rig = console_rig();
  auto console = desktop::console::Console::make(rig.fake.url("", false), rig.rt, {});
  for (auto _ : state) {
    auto run = [&]() -> vc::http::Task<bool> {
      bool all = true;
      for (int i = 0; i < console_batch; ++i) {
        vc::json::Value data = vc::json::Value::object();
        data["appId"] = "a1b2c3";
        auto got = co_await console.call("bench-id-token", "appUsers", std::move(data));
        all = all && got.ok();
      }
      co_return all;
    };
    auto done = vc::runtime::block_on(rig.rt, run());
    if (!done || !*done) state.SkipWithError("a console call failed");
  }
  state.SetItemsProcessed(state.iterations() * console_batch);
}

void BM_BarePost(benchmark::State& state) {
  auto& rig = console_rig();
  auto client = vc::http::Client::make(rig.rt);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  const std::string url = rig.fake.url("/appUsers", false);
  for (auto _ : state) {
    auto run = [&]() -> vc::http::Task<bool> {
      bool all = true;
      for (int i = 0; i < console_batch; ++i) {
        vc::http::Request r;
        r.method = "POST";
        r.url = url;
        r.headers = {{"authorization", "Bearer bench-id-token"},
                     {"content-type", "application/json"}};
        r.body = R"({"data":{"appId":"a1b2c3"}})";
        auto got = co_await client->send(std::move(r));
        all = all && got.ok() && got->status == 200;
      }
      co_return all;
    };
    auto done = vc::runtime::block_on(rig.rt, run());
    if (!done || !*done) state.SkipWithError("a POST failed");
  }
  state.SetItemsProcessed(state.iterations() * console_batch);
}

BENCHMARK(BM_ConsoleCall)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePost)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
