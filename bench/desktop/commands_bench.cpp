// Page-command round trips over the fake shell, from the page's call to its
// answer: a bare handler that answers at once, the desktop's handler with a
// command it answers at once ("splash"), and one it runs as a task on the
// runtime ("open_settings", which hops back to the main thread).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>

#include "desktop/desktop.hpp"
#include "desktop/shell/fake.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/studio/page_commands.hpp"
#include "desktop/windows.hpp"
#include "velmo_core/files.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::shell::FakeShell;

// A desktop state on a fresh data folder, managed by a started fake shell
// with the start screen and Settings open.
struct Studio {
  Studio() {
    auto made = velmo_core::files::TempFolder::make("velmo-commands-bench-");
    if (!made) throw std::runtime_error(made.error());
    folder.emplace(std::move(*made));
    const fs::path data = folder->path() / "data";
    auto held = desktop::lock::take(data);
    auto apps = api::local::LocalApps::make(data);
    auto control = api::control::Control::load(data);
    if (!held || !*held || !apps || !control) throw std::runtime_error("no desktop state");
    shell = std::make_shared<FakeShell>();
    shell->manage(std::make_shared<desktop::Desktop>(data, std::nullopt, *apps, *control,
                                                     std::move(**held)));
    desktop::wire(shell);
    shell->start();
    shell->on_main_wait([&] {
      (void)desktop::start_screen(*shell);
      (void)desktop::settings(*shell, std::nullopt);
    });
  }
  std::optional<velmo_core::files::TempFolder> folder;
  std::shared_ptr<FakeShell> shell;
};

void BM_BareReply(benchmark::State& state) {
  FakeShell shell;
  shell.on_command([](const desktop::shell::Command&, desktop::shell::Reply reply) {
    reply.ok(nullptr);
    return true;
  });
  shell.start();
  shell.on_main_wait([&] {
    (void)shell.open(desktop::shell::WindowSpec::studio("main", "index.html", "T", {640, 440}));
  });
  for (auto _ : state) benchmark::DoNotOptimize(shell.invoke("main", "any").get());
}
BENCHMARK(BM_BareReply)->UseRealTime();

void BM_AtOnce(benchmark::State& state) {
  Studio studio;
  for (auto _ : state) benchmark::DoNotOptimize(studio.shell->invoke("main", "splash").get());
}
BENCHMARK(BM_AtOnce)->UseRealTime();

void BM_AsATask(benchmark::State& state) {
  Studio studio;
  for (auto _ : state) {
    benchmark::DoNotOptimize(studio.shell->invoke("main", "open_settings").get());
  }
}
BENCHMARK(BM_AsATask)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
