// Whole copies of a 256 MiB app file: the trial copy, a version's data copy
// and the check's preview, beside the sqlite3 shell's VACUUM INTO of the
// same file, with the served app's health answers timed meanwhile; and
// keeping a trial whose one migration touches 100,000 rows, beside the same
// SQL run by the sqlite3 shell on a copy.
//
// The copies beside the shell, alternating in each of five rounds:
//   local_apps_bench --benchmark_filter=CopiesBesideTheShell
// and each on its own, one block of rounds after the other:
//   local_apps_bench --benchmark_filter='ShellVacuumInto|TryOnCopy|CreateVersion|CheckPreview'

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "api/http/test_client.hpp"
#include "api/local/apps.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::store::Store;

struct Temp {
  fs::path path;
  Temp() {
    std::string pattern = (fs::temp_directory_path() / "velmo-apps-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Temp() { fs::remove_all(path); }
};

// `rows` tasks of `width` bytes each, in one transaction.
void fill(Store& store, int rows, int width) {
  const std::string title(static_cast<std::size_t>(width), 'x');
  (void)store.sqlite().write([&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
    (void)c.exec("BEGIN");
    auto s = c.prepare("INSERT INTO \"tasks\" (\"id\", \"title\") VALUES (?1, ?2)");
    for (int i = 0; i < rows; ++i) {
      (void)s->bind(1, "t" + std::to_string(i));
      (void)s->bind(2, title);
      (void)s->run();
      (void)s->reset();
    }
    (void)c.exec("COMMIT");
    return {};
  });
  (void)store.checkpoint();
}

template <class T>
T wait(vc::runtime::Runtime& rt, api::http::Task<T> task) {
  auto r = vc::runtime::block_on(rt, std::move(task));
  if (!r) throw std::runtime_error(r.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Bytes this process handed to write calls so far (/proc/self/io "wchar"):
// steadier than the time on a shared machine, and the copies' cost is
// mostly their writes. The health probes add a few KiB.
double written_mib() {
  std::ifstream in("/proc/self/io");
  std::string key;
  double value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value / (1024.0 * 1024.0);
  }
  return 0;
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Health answers asked one after the other while it lives; their p99.
class Prober {
 public:
  explicit Prober(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            auto begin = std::chrono::steady_clock::now();
            auto c = api::http::test::Client::connect(port);
            if (!c) continue;
            c->send("GET /__velmo/health HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n\r\n");
            (void)c->read();
            times_.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                    .count());
          }
        }) {}
  double p99() {
    stop_ = true;
    thread_.join();
    if (times_.empty()) return 0;
    std::sort(times_.begin(), times_.end());
    return times_[std::min(times_.size() - 1, times_.size() * 99 / 100)];
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> times_;
  std::thread thread_;
};

struct Big {
  Temp dir;
  vc::runtime::Runtime runtime;
  std::shared_ptr<api::local::LocalApps> apps;
  api::local::LocalApp app;
  Big() {
    apps = *api::local::LocalApps::make(dir.path / "data");
    auto store = *vc::appfile::create(dir.path / "big.velmodb", "Big");
    fill(*store, 256 * 1024, 1000);
    store.reset();
    app = *apps->add(dir.path / "big.velmodb");
  }
  ~Big() { (void)vc::runtime::block_on(runtime, apps->close_all()); }
};

std::unique_ptr<Big> the_big;

Big& big() {
  if (!the_big) the_big = std::make_unique<Big>();
  return *the_big;
}

void BM_ShellVacuumInto(benchmark::State& state) {
  Big& b = big();
  const fs::path out = b.dir.path / "shell.velmodb";
  for (auto _ : state) {
    const std::string command =
        "sqlite3 '" + b.app.path.string() + "' \"VACUUM INTO '" + out.string() + "'\"";
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    state.PauseTiming();
    std::error_code ec;
    state.counters["copy_MiB"] = static_cast<double>(fs::file_size(out, ec)) / (1024.0 * 1024.0);
    fs::remove(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShellVacuumInto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TryOnCopy(benchmark::State& state) {
  Big& b = big();
  for (auto _ : state) {
    state.PauseTiming();
    // Served, as the desktop tries a copy of an open app; the server stops.
    (void)wait(b.runtime, b.apps->serve(b.app.id));
    state.ResumeTiming();
    auto tried = wait(b.runtime, b.apps->try_on_copy(b.app.id));
    state.PauseTiming();
    if (!tried) state.SkipWithError(tried.error().c_str());
    // Awaited: the copy goes once its store has closed.
    wait(b.runtime, b.apps->forget_trial(b.app.id));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TryOnCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CreateVersion(benchmark::State& state) {
  Big& b = big();
  auto served = wait(b.runtime, b.apps->serve(b.app.id));
  double worst = 0;
  double written = 0;
  for (auto _ : state) {
    Prober prober(port_of(served->url));
    const double before = written_mib();
    auto made = wait(b.runtime, b.apps->create_version(b.app.id, std::nullopt, std::nullopt));
    state.PauseTiming();
    written += written_mib() - before;
    worst = std::max(worst, prober.p99());
    if (!made)
      state.SkipWithError(made.error().c_str());
    else
      fs::remove_all(b.apps->data_dir(b.app.id) / "versions" / std::to_string(made->number));
    state.ResumeTiming();
  }
  state.counters["health_p99_ms"] = worst;
  state.counters["written_MiB"] = written / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CreateVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CheckPreview(benchmark::State& state) {
  Big& b = big();
  auto served = wait(b.runtime, b.apps->serve(b.app.id));
  auto store = served->app->store;
  // A migration that waits: the check previews it on a whole copy.
  (void)store->set_definition_file("migrations/0002_notes.sql",
                                   "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
  double worst = 0;
  double written = 0;
  for (auto _ : state) {
    Prober prober(port_of(served->url));
    const double before = written_mib();
    auto problems = wait(b.runtime, api::local::check_database(store));
    state.PauseTiming();
    written += written_mib() - before;
    worst = std::max(worst, prober.p99());
    benchmark::DoNotOptimize(problems);
    state.ResumeTiming();
  }
  (void)store->set_definition_file("migrations/0002_notes.sql", std::nullopt);
  state.counters["health_p99_ms"] = worst;
  state.counters["written_MiB"] = written / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CheckPreview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
      .count();
}

// The shell's copy, a version and a preview one after the other in every
// round, so that each ratio compares runs under the same load; the
// counters are the medians of the rounds' ratios.
void BM_CopiesBesideTheShell(benchmark::State& state) {
  Big& b = big();
  auto served = wait(b.runtime, b.apps->serve(b.app.id));
  auto store = served->app->store;
  const fs::path out = b.dir.path / "shell.velmodb";
  const std::string command =
      "sqlite3 '" + b.app.path.string() + "' \"VACUUM INTO '" + out.string() + "'\"";
  std::vector<double> shell, version, preview;
  double worst = 0;
  for (auto _ : state) {
    Prober prober(port_of(served->url));
    auto begin = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    shell.push_back(ms_since(begin));
    fs::remove(out);

    begin = std::chrono::steady_clock::now();
    auto made = wait(b.runtime, b.apps->create_version(b.app.id, std::nullopt, std::nullopt));
    version.push_back(ms_since(begin) / shell.back());
    if (!made) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    fs::remove_all(b.apps->data_dir(b.app.id) / "versions" / std::to_string(made->number));

    (void)store->set_definition_file("migrations/0002_notes.sql",
                                     "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
    begin = std::chrono::steady_clock::now();
    auto problems = wait(b.runtime, api::local::check_database(store));
    preview.push_back(ms_since(begin) / shell.back());
    benchmark::DoNotOptimize(problems);
    (void)store->set_definition_file("migrations/0002_notes.sql", std::nullopt);
    worst = std::max(worst, prober.p99());
  }
  state.counters["shell_ms"] = median(shell);
  state.counters["version_x"] = median(version);
  state.counters["preview_x"] = median(preview);
  state.counters["health_p99_ms"] = worst;
}
BENCHMARK(BM_CopiesBesideTheShell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr const char* migration = "UPDATE tasks SET owner = 'someone';\n";

struct Rows {
  Temp dir;
  vc::runtime::Runtime runtime;
  std::shared_ptr<api::local::LocalApps> apps;
  api::local::LocalApp app;
  Rows() {
    apps = *api::local::LocalApps::make(dir.path / "data");
    auto store = *vc::appfile::create(dir.path / "rows.velmodb", "Rows");
    fill(*store, 100'000, 20);
    store.reset();
    app = *apps->add(dir.path / "rows.velmodb");
  }
  ~Rows() { (void)vc::runtime::block_on(runtime, apps->close_all()); }
};

void BM_KeepTrial(benchmark::State& state) {
  Rows r;
  const fs::path pristine = r.dir.path / "pristine.velmodb";
  fs::copy_file(r.app.path, pristine);
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(pristine, r.app.path, fs::copy_options::overwrite_existing);
    (void)wait(r.runtime, r.apps->try_on_copy(r.app.id));
    {
      auto copy = *Store::open_file(r.apps->trial_path(r.app.id));
      (void)copy->set_definition_file("migrations/0002_owner.sql", migration);
    }
    state.ResumeTiming();
    auto kept = wait(r.runtime, r.apps->keep_trial(r.app.id));
    if (!kept) state.SkipWithError(kept.error().c_str());
  }
}
BENCHMARK(BM_KeepTrial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ShellMigrationOnACopy(benchmark::State& state) {
  Rows r;
  const fs::path copy = r.dir.path / "copy.velmodb";
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(r.app.path, copy, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    const std::string command = "sqlite3 '" + copy.string() + "' \"BEGIN; " + migration +
                                " COMMIT; PRAGMA wal_checkpoint(TRUNCATE);\" > /dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
}
BENCHMARK(BM_ShellMigrationOnACopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The 256 MiB file goes with its folder.
  the_big.reset();
  return 0;
}
