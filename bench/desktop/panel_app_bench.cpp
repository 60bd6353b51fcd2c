// The panel's "app" request through the real POST /api/dev/studio of a
// served app (the studio key, the hook the set-up installs, the fake shell),
// beside the same reads of the local apps called directly. The app holds 200
// definition files and is on the cloud with a record of its last
// publication, so every read of the panel state runs, the definition's
// comparison included.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>

#include "desktop/cloud/link.hpp"
#include "desktop/desktop.hpp"
#include "desktop/panel/files.hpp"
#include "desktop/panel/history.hpp"
#include "desktop/shell/fake.hpp"
#include "desktop/startup/setup.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using desktop::shell::FakeShell;

// Runs a task to its end on the shared runtime and moves its value out. A failed task becomes an
// exception. Where the value is itself a result, the caller still has to check that inner layer.
template <class T>
T bench_run(vc::runtime::Task<T> task) {
  auto r = vc::runtime::block_on(vc::runtime::shared(), std::move(task));
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(*r);
}

// A whole served app in a temporary folder, set up in the order the steps depend on: shell and
// state, app file, registration, serving, then the cloud link and the published record.
struct PanelStudio {
  PanelStudio() {
    auto made = vc::files::TempFolder::make("velmo-panel-bench-");
    if (!made) throw std::runtime_error(made.error());
    folder.emplace(std::move(*made));
    const fs::path data = folder->path() / "data";
    ::setenv("VELMO_DATA_DIR", data.c_str(), 1);
    (void)vc::http::Client::make(vc::runtime::shared());
    shell = std::make_shared<FakeShell>();
    desktop::wire(shell);
    desktop::wire_setup(shell, {});
    shell->start();
    while (!desktop::state_of(*shell)) shell->settle();
    // The state appears only after the shell has worked through its start, which is why the loop
    // above settles it until there is one.
    apps = desktop::state(*shell)->apps;

    const fs::path file = folder->path() / "shop.velmodb";
    if (auto created = vc::appfile::create(file, "Shop"); !created) {
      throw std::runtime_error(created.error());
    }
    {
      // The store is opened in a block of its own, so this handle is gone before the app is
      // registered and served from the same file.
      auto store = vc::store::Store::open_file(file);
      if (!store) throw std::runtime_error(store.error().message);
      for (int i = 0; i < 199; ++i) {
        // Starting at 1000 keeps the names equally long (s1000.js to s1198.js), so their text
        // order is their number order. Script 0 holds 12 bytes of heading and 400 of filler, 412
        // in all.
        const std::string text = "// script " + std::to_string(i) + "\n" + std::string(400, 'x');
        (void)(*store)->set_definition_file("scripts/s" + std::to_string(1000 + i) + ".js", text);
      }
    }
    auto added = apps->add(fs::canonical(file));
    if (!added) throw std::runtime_error(added.error());
    id = added->id;
    auto served = bench_run(apps->serve(id));
    if (!served) throw std::runtime_error(served.error());
    // The address is joined without a slash, so the served URL must end in one.
    url = served->url + "api/dev/studio";
    const fs::path dir = apps->data_dir(id);
    (void)desktop::cloud::save(dir, desktop::cloud::Link{"c1", "https://shop.example/"});
    // The definition just read is written as the published record. The comparison in direct()
    // therefore runs in full and finds nothing unpublished.
    auto bundle = bench_run(apps->definition(id));
    if (!bundle) throw std::runtime_error(bundle.error());
    // The real number of files in the definition, reported as a counter beside the timings.
    files = bundle->files.size();
    (void)vc::files::write_atomic(dir / "cloud-published.json", vc::model::to_json(*bundle).dump());
    auto client_made = vc::http::Client::make(vc::runtime::shared());
    if (!client_made) throw std::runtime_error(client_made.error());
    client.emplace(std::move(*client_made));
  }
  ~PanelStudio() {
    (void)vc::runtime::block_on(vc::runtime::shared(), apps->close_all());
    shell->settle();
  }

  // What the "app" request reads, in its order, without the route.
  vc::runtime::Task<bool> direct() {
    auto app = apps->get(id);
    const fs::path dir = apps->data_dir(id);
    auto link = desktop::cloud::link(dir);
    auto pending = co_await apps->pending_migrations(id);
    auto versions = co_await apps->versions(id);
    if (versions) {
      // The versions are moved into the closure, so the read owns what it works on while the
      // coroutine is suspended.
      auto read = [v = std::move(*versions)] { return v.latest(); };
      auto latest = co_await vc::runtime::blocking(read);
      benchmark::DoNotOptimize(latest);
    }
    auto changes = co_await apps->draft_changes(id);
    auto bundle = co_await apps->definition(id);
    bool behind = bundle && desktop::panel::unpublished(dir / "cloud-published.json", *bundle);
    // True only for the state the constructor set up: linked, nothing unpublished, not trying,
    // panel open. Anything else makes BM_AppReadsDirectly stop with an error instead of timing a
    // shorter path.
    co_return app && link && pending && changes && !behind && apps->trying(id) == false &&
        desktop::panel::panel_open(dir);
  }

  // Declared first and so destroyed last, after the client, the apps and the shell.
  std::optional<vc::files::TempFolder> folder;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<api::local::LocalApps> apps;
  std::string id;
  std::string url;
  std::size_t files = 0;
  std::optional<vc::http::Client> client;
};

// Built by the first benchmark that asks and kept for the whole process. Callers take the
// reference before their loop, so the set-up is not timed.
PanelStudio& studio() {
  static auto* s = new PanelStudio();
  return *s;
}

// Sends the same body once per iteration and stops at the first answer with another status, so an
// error reply is never timed as a success.
void ask_route(benchmark::State& state, const char* body, int status) {
  auto& s = studio();
  for (auto _ : state) {
    // Built anew each time because sending consumes the request. Its cost is part of the measured
    // time.
    vc::http::Request r;
    r.method = "POST";
    r.url = s.url;
    r.headers = {{"content-type", "application/json"}, {"x-velmo-studio", s.apps->studio_key()}};
    r.body = body;
    auto got = bench_run(s.client->send(std::move(r)));
    if (!got || got->status != status) {
      state.SkipWithError("the request failed");
      break;
    }
    benchmark::DoNotOptimize(got->body);
  }
  state.counters["files"] = static_cast<double>(s.files);
}

void BM_AppThroughTheRoute(benchmark::State& state) { ask_route(state, R"({"command":"app"})", 200); }
// Real time, because the work is done on the runtime's threads while this one only waits.
BENCHMARK(BM_AppThroughTheRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The route alone: a name no row bears, answered without a read.
void BM_UnknownThroughTheRoute(benchmark::State& state) {
  ask_route(state, R"({"command":"none"})", 412);
}
BENCHMARK(BM_UnknownThroughTheRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AppReadsDirectly(benchmark::State& state) {
  auto& s = studio();
  for (auto _ : state) {
    if (!bench_run(s.direct())) {
      state.SkipWithError("a read failed");
      break;
    }
  }
  state.counters["files"] = static_cast<double>(s.files);
}
BENCHMARK(BM_AppReadsDirectly)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The panel state built in-process: the route's share is the difference.
void BM_AppStateInProcess(benchmark::State& state) {
  auto& s = studio();
  for (auto _ : state) {
    auto got = bench_run(desktop::panel::app(s.shell, s.id));
    if (!got) {
      state.SkipWithError("the state failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_AppStateInProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The fixture is built lazily, so a run whose filter selects none of these benchmarks creates no
// app at all.
BENCHMARK_MAIN();
