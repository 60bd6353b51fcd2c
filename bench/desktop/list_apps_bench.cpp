// The start screen's list with 200 listed apps, half of them with a version
// seen and a cloud link in their data folder: `list_apps` beside its floor,
// the registry's views plus the same 400 reads of those two files done
// bare (open, read, close; no parsing).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/shell/fake.hpp"
#include "desktop/studio/start_list.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::shell::FakeShell;

constexpr int listed_apps = 200;

// Creates the parent folders first, since an output stream doesn't make them; folders that already
// exist are fine. The temporary stream closes at the end of its statement, so the text is written
// out before the return.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Members are destroyed in reverse order, so `folder` outlives the shell and the state, which work
// on paths beneath it.
struct Listed {
  Listed() {
    auto made = velmo_core::files::TempFolder::make("velmo-list-apps-bench-");
    if (!made) throw std::runtime_error(made.error());
    folder.emplace(std::move(*made));
    const fs::path data = folder->path() / "data";
    auto held = desktop::lock::take(data);
    auto apps = api::local::LocalApps::make(data);
    auto control = api::control::Control::load(data);
    // `held` has two layers: the attempt can fail, or succeed without yielding a lock. Both end
    // the setup here.
    if (!held || !*held || !apps || !control) throw std::runtime_error("no desktop state");
    const fs::path first = folder->path() / "files" / "app-0.velmodb";
    fs::create_directories(first.parent_path());
    if (!velmo_core::appfile::create(first, "App")) throw std::runtime_error("no app file");
    for (int i = 0; i < listed_apps; ++i) {
      const fs::path file = folder->path() / "files" / ("app-" + std::to_string(i) + ".velmodb");
      // App 0 is the file just created; the others are copies of it, each added under its own
      // path.
      if (i > 0) fs::copy_file(first, file);
      auto added = (*apps)->add(file);
      if (!added) throw std::runtime_error(added.error());
      const fs::path own = (*apps)->data_dir(added->id);
      // Even numbers 0 to 198 give 100 apps both files. The odd ones get neither, so half of the
      // 400 bare reads end at a failed open.
      if (i % 2 == 0) {
        write_file(own / "seen.json", R"({"version": 12})");
        // The number is spliced between two raw strings: for i = 4 the app reads "a4".
        write_file(own / "cloud.json",
                   R"({"app": "a)" + std::to_string(i) + R"(", "url": "https://a.velmo.app"})");
      }
    }
    shell = std::make_shared<FakeShell>();
    state = std::make_shared<desktop::Desktop>(data, std::nullopt, *apps, *control,
                                               std::move(**held));
    shell->manage(state);
  }
  std::optional<velmo_core::files::TempFolder> folder;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<desktop::Desktop> state;
};

// Built on the first call and shared by both benchmarks, so they measure the same folder and
// registry.
Listed& listed() {
  static Listed once;
  return once;
}

// A file that can't be opened counts as 0 bytes. The 15 bytes of `seen.json` take two reads, one
// for the data and one returning 0 to end the loop.
std::size_t bare_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

void BM_ListApps(benchmark::State& state) {
  auto& l = listed();
  // Converted once, outside the timed loop.
  desktop::App app = l.shell;
  for (auto _ : state) benchmark::DoNotOptimize(desktop::list_apps(app, *l.state));
}
BENCHMARK(BM_ListApps)->Unit(benchmark::kMicrosecond);

void BM_ViewsAndBareReads(benchmark::State& state) {
  auto& l = listed();
  for (auto _ : state) {
    auto views = l.state->apps->views();
    // The byte total gives the reads a result to hand to `DoNotOptimize`.
    std::size_t bytes = 0;
    for (const auto& view : views) {
      const fs::path own = l.state->apps->data_dir(view.id);
      bytes += bare_read(own / "seen.json");
      bytes += bare_read(own / "cloud.json");
    }
    benchmark::DoNotOptimize(views);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ViewsAndBareReads)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
