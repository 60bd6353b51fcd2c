// The local apps: serving an app up to its first health answer and stopping
// it, beside opening the same file's store and run log alone; and a registry
// of 1,000 apps: views, find, and save beside a bare atomic write.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "api/http/test_client.hpp"
#include "api/local/apps.hpp"
#include "api/local/json_file.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;

// Owns one benchmark's scratch directory. Users declare it as their first member or local, so it
// is destroyed last, after the handles on the files inside it have been released.
struct Temp {
  fs::path path;
  Temp() {
    std::string pattern = (fs::temp_directory_path() / "velmo-local-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's writable buffer.
    path = ::mkdtemp(pattern.data());
  }
  ~Temp() { fs::remove_all(path); }
};

// Failures throw instead of returning a status, and the caller doesn't catch them, so a missing or
// non-200 answer ends the run rather than being timed as a success.
void health(std::uint16_t port) {
  auto c = api::http::test::Client::connect(port);
  if (!c) throw std::runtime_error(c.error());
  c->send("GET /__velmo/health HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  auto a = c->read();
  if (!a || a->status != 200) throw std::runtime_error("no health answer");
}

void BM_ServeHealthStop(benchmark::State& state) {
  Temp dir;
  vc::runtime::Runtime runtime;
  auto apps = *api::local::LocalApps::make(dir.path / "data");
  (void)vc::appfile::create(dir.path / "shop.velmodb", "Shop");
  auto app = *apps->add(dir.path / "shop.velmodb");
  for (auto _ : state) {
    auto served = vc::runtime::block_on(runtime, apps->serve(app.id));
    // The result has two layers: the outer one's error carries its message in `text`, the inner
    // one's error is the string itself. The outer must be tested first, since the inner exists
    // only when it succeeded.
    if (!served || !*served) {
      std::string why = !served ? served.error().text : served->error();
      state.SkipWithError(why.c_str());
      break;
    }
    auto url = (*served)->url;
    health(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    (void)vc::runtime::block_on(runtime, apps->stop(app.id));
  }
}
// Wall time is reported because the thread's CPU time would leave out its waits for the server.
BENCHMARK(BM_ServeHealthStop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenStoreAndLogs(benchmark::State& state) {
  Temp dir;
  (void)vc::appfile::create(dir.path / "shop.velmodb", "Shop");
  // Both handles go out of scope at the end of each pass, so closing them is timed too.
  for (auto _ : state) {
    auto store = vc::store::Store::open_file(dir.path / "shop.velmodb");
    auto logs = vc::logs::Logs::open(dir.path / "logs", vc::logs::default_cap,
                                     vc::logs::default_retention_days);
    if (!store || !logs) {
      state.SkipWithError("open failed");
      break;
    }
  }
}
BENCHMARK(BM_OpenStoreAndLogs)->Unit(benchmark::kMillisecond)->UseRealTime();

// A registry of 1,000 apps, the last one a real file.
struct Thousand {
  Temp dir;
  std::shared_ptr<api::local::LocalApps> apps;
  fs::path last;
  Thousand() {
    // The file must exist before fs::canonical resolves its path below.
    last = dir.path / "last.velmodb";
    (void)vc::appfile::create(last, "Last");
    fs::create_directories(dir.path / "data");
    std::ofstream out(dir.path / "data" / "apps.json");
    out << "[";
    // Writes app0 to app998, whose paths have no file behind them. Each ends in a comma, which
    // stays valid JSON because the "last" entry follows.
    for (int i = 0; i < 999; ++i) {
      out << R"({"id": "app)" << i << R"(", "name": "App", "path": ")"
          << (dir.path / ("app" + std::to_string(i) + ".velmodb")).string() << R"("},)";
    }
    out << R"({"id": "last", "name": "Last", "path": ")" << fs::canonical(last).string()
        << R"("}])";
    // Flushes the buffered text to disk before `make` is given the folder; otherwise the file
    // could still be cut short.
    out.close();
    apps = *api::local::LocalApps::make(dir.path / "data");
  }
};

void BM_Views1000(benchmark::State& state) {
  Thousand t;
  for (auto _ : state) benchmark::DoNotOptimize(t.apps->views());
}
BENCHMARK(BM_Views1000)->Unit(benchmark::kMicrosecond);

void BM_FindById1000(benchmark::State& state) {
  Thousand t;
  for (auto _ : state) benchmark::DoNotOptimize(t.apps->find("last"));
}
BENCHMARK(BM_FindById1000)->Unit(benchmark::kMicrosecond);

void BM_FindByPath1000(benchmark::State& state) {
  Thousand t;
  // This is the path as built, while the registry holds its canonical form; the two differ in
  // spelling if the temp directory is reached through a symlink.
  const std::string path = t.last.string();
  for (auto _ : state) benchmark::DoNotOptimize(t.apps->find(path));
}
BENCHMARK(BM_FindByPath1000)->Unit(benchmark::kMicrosecond);

void BM_Save1000(benchmark::State& state) {
  Thousand t;
  for (auto _ : state) {
    if (!t.apps->registry()->save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_Save1000)->Unit(benchmark::kMicrosecond);

void BM_WriteAtomic1000(benchmark::State& state) {
  Thousand t;
  // Serialized once before the loop, so only the write is timed.
  const std::string bytes =
      api::local::pretty(api::local::registry::to_json(t.apps->registry()->apps()));
  const fs::path target = t.dir.path / "bare.json";
  for (auto _ : state) {
    if (!vc::files::write_atomic(target, bytes)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WriteAtomic1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
