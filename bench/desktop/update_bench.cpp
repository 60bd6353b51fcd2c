// A 100 MB update from loopback over HTTPS: the updater's manifest check,
// download (hashed as it comes, kept in an unnamed file) and signature
// check, with its progress counted as the pages get it, beside `curl`
// downloading the same archive to a file and `minisign -V` checking it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "desktop/updater/update.hpp"
#include "desktop/updater/updater.hpp"
#include "testing/fake_server.hpp"
#include "testing/programs.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
// Times a full update beside the same work done by command-line tools, both fed by one local HTTPS
// server. A shared fixture makes a random archive, signs it with a fresh key and serves it with a
// manifest; it is built on first use, outside the timed loops. One side runs check and then
// download as a single task, the other starts three child processes in turn. Throughput counts the
// archive alone, 100 << 20 = 104857600 bytes per iteration, and leaves out the manifest.
constexpr std::size_t release_size = 100u << 20;

std::string bench_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The constructor's order matters: the archive must be on disk before it is signed, the signature
// must exist before the manifest quotes it, and the bytes move into the server's handler after the
// file is written. A failed minisign step throws, so no half-built fixture reaches a benchmark.
struct Release {
  Release() {
    auto made = velmo_core::files::TempFolder::make("velmo-update-bench-");
    if (!made) throw std::runtime_error(made.error());
    folder.emplace(std::move(*made));
    const fs::path dir = folder->path();
    std::string bytes(release_size, '\0');
    // The fixed seed gives the same archive in each run. The size is a multiple of 8, so the loop
    // fills the string to its end.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const auto v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    // The stream is a temporary, closed at the end of the statement, so minisign finds the
    // complete file below.
    std::ofstream(dir / "release.tar.gz", std::ios::binary) << bytes;
    std::ofstream(dir / "ca.pem", std::ios::binary) << server.ca_pem();
    // -W makes a key without a password, so the signing below doesn't wait for one.
    auto keys = velmo_testing::run_program({"minisign", "-G", "-W", "-f", "-p", (dir / "pk").string(),
                                            "-s", (dir / "sk").string()},
                                           true);
    auto sig = velmo_testing::run_program({"minisign", "-S", "-s", (dir / "sk").string(), "-m",
                                           (dir / "release.tar.gz").string(), "-x",
                                           (dir / "release.minisig").string()},
                                          true);
    if (!keys.ok || !sig.ok) throw std::runtime_error(keys.out + sig.out);
    base = "https://127.0.0.1:" + std::to_string(server.https_port());
    const std::string manifest =
        velmo_core::json::Value{
            {"version", "9.0.0"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", base + "/release.tar.gz"},
                {"signature", velmo_core::base64::encode(bench_file(dir / "release.minisig"))}}}}}}
            .dump();
    // Any target but the manifest's gets the archive, so a mistyped path brings 100 MB and not an
    // error.
    server.on([manifest, bytes = std::move(bytes)](const velmo_testing::Recorded& r) {
      return velmo_testing::Reply::ok(r.target == "/latest.json" ? manifest : bytes);
    });
    fs::create_directories(dir / "opt" / "velmo");
    settings.endpoint = base + "/latest.json";
    settings.public_key = velmo_core::base64::encode(bench_file(dir / "pk"));
    settings.extra_ca = server.ca_pem();
    settings.program = dir / "opt" / "velmo" / "velmo-desktop";
  }
  velmo_testing::FakeServer server;
  std::optional<velmo_core::files::TempFolder> folder;
  std::string base;
  desktop::updater::Settings settings;
};

Release& release() {
  static Release r;
  return r;
}

void BM_UpdaterDownload(benchmark::State& state) {
  auto& r = release();
  // 0.8.0 is below the manifest's 9.0.0, so the check has an update to find.
  auto updater = desktop::updater::Updater::make(r.settings, "0.8.0");
  if (!updater) {
    state.SkipWithError(updater.error().c_str());
    return;
  }
  std::size_t messages = 0;
  for (auto _ : state) {
    // Gives an empty string for success, else the reason. The coroutine reaches its captures
    // through the closure, so `once` must stay a named object that outlives the task.
    auto once = [&]() -> velmo_core::runtime::Task<std::string> {
      auto found = co_await updater->check();
      if (!found || !*found) co_return found ? "no update" : found.error();
      desktop::UpdateProgress progress;
      // Reset in each run, so the counter shows the last iteration's messages and not a sum.
      messages = 0;
      const desktop::updater::OnChunk counting = [&](std::size_t n,
                                                     std::optional<std::uint64_t> total) {
        if (progress.add(n, total)) ++messages;
      };
      auto downloaded = co_await updater->download(**found, counting);
      co_return downloaded ? "" : downloaded.error();
    };
    // Two layers can fail: the outer result is block_on's, the text inside is the update's own.
    auto failed = velmo_core::runtime::block_on(velmo_core::runtime::shared(), once());
    if (!failed || !failed->empty()) {
      state.SkipWithError(failed ? failed->c_str() : failed.error().text.c_str());
      return;
    }
  }
  state.counters["progress_messages"] = static_cast<double>(messages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * release_size));
}
BENCHMARK(BM_UpdaterDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlAndMinisign(benchmark::State& state) {
  auto& r = release();
  const fs::path dir = r.folder->path();
  const std::string out = (dir / "curl.tar.gz").string();
  for (auto _ : state) {
    auto manifest = velmo_testing::run_program(
        {"curl", "-sSf", "--cacert", (dir / "ca.pem").string(), r.base + "/latest.json"});
    // With -f curl exits with an error on an HTTP error status, where it would otherwise save the
    // error page as the archive.
    auto got = velmo_testing::run_program({"curl", "-sSf", "--cacert", (dir / "ca.pem").string(),
                                           "-o", out, r.base + "/release.tar.gz"});
    auto checked = velmo_testing::run_program({"minisign", "-V", "-q", "-p", (dir / "pk").string(),
                                               "-m", out, "-x", (dir / "release.minisig").string()});
    if (!manifest.ok || !got.ok || !checked.ok) {
      state.SkipWithError("curl or minisign failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * release_size));
}
// Wall-clock time, since the work is done in child processes, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_CurlAndMinisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
