// The administration routes' costs: a page of GET /api/admin/logs over
// loopback on a run log at its 200 MiB cap, beside the same SELECT run by
// Python's sqlite3 on the same file; and the admin guard for each kind of
// caller beside the request context alone.
//
//   admin_bench --benchmark_filter=BM_LogsPage    (p50_ms, p99_ms, raw_*, ratio)
//   admin_bench --benchmark_filter=BM_Guard       (per call; minus BM_GuardNone)

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/admin/guards.hpp"
#include "api/app.hpp"
#include "api/data/request.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "full_log.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/identity/token.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"

namespace {

namespace vc = velmo_core;
namespace fs = std::filesystem;

// Starts empty on every call: what an earlier run left under the same name is deleted first. Two
// set-ups alive at once therefore need different names, or the second would delete the first one's
// app file.
fs::path bench_dir(const std::string& name) {
  auto p = fs::temp_directory_path() / "velmo-admin-bench" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A failed creation ends in an exception rather than an empty pointer, so callers use the store
// without a check.
std::shared_ptr<vc::store::Store> new_app(const fs::path& folder) {
  auto made = vc::appfile::create(folder / "app.velmodb", "Bench");
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

// Takes its own copy, since sorting would otherwise reorder the caller's samples. The index is the
// sample count times `q`, rounded down: of 200 samples, 0.5 picks index 100 and 0.99 picks index
// 198, the second largest. No samples give 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The cap matters when `q` is 1: the product is then the size itself, one past the last sample.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

// The peer: the same statement through Python's sqlite3, its median and
// 99th percentile in milliseconds.
bool raw_select(const fs::path& db, const std::string& text, double& p50, double& p99) {
  // The shell receives the path and the text between single quotes, so neither may contain one.
  // The text has to stay the one that the timed request searches for, or the ratio compares
  // different work.
  std::string command = "python3 " VELMO_SOURCE_DIR "/bench/python/logs_select.py '" + db.string() +
                        "' '" + text + "' 500 200";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  char line[256] = {};
  // Only the first line of output counts. A script that could not start also ends up here, as
  // `popen` succeeds once the shell runs and the pipe then simply gives no line.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // Both numbers must parse. On false the outputs may be unset or half set, and the caller leaves
  // out the raw counters.
  return read && std::sscanf(line, "%lf %lf", &p50, &p99) == 2;
}

void BM_LogsPage(benchmark::State& state) {
  const auto folder = velmo_bench::full_log();
  auto log = vc::logs::Logs::open(folder, vc::logs::default_cap, vc::logs::default_retention_days);
  if (!log) {
    state.SkipWithError(log.error().c_str());
    return;
  }
  // Declared before the app and the server, which use it by pointer or reference, so it is
  // destroyed after them.
  vc::runtime::Runtime runtime(vc::runtime::Runtime::Options{4});
  const auto dir = bench_dir("logs");
  api::Options options;
  options.files = dir / "files";
  // The request below carries neither cookie nor token, yet the loop accepts nothing but a 200.
  options.policy = std::make_shared<vc::store::Unrestricted>();
  options.logs = *log;
  options.runtime = &runtime;
  auto app = api::App::from_file(new_app(dir), std::move(options));
  auto started = api::http::Server::start(runtime, app.router());
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  auto server = std::move(*started);
  // The empty line at the end completes the request; there is no body to send.
  const std::string request =
      "GET /api/admin/logs?text=quarantine&limit=500 HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  std::vector<double> times;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The clock covers connecting, sending and reading the whole answer, because each pass opens a
    // new connection.
    const auto start = std::chrono::steady_clock::now();
    auto client = api::http::test::Client::connect(server->port());
    if (!client || !client->send(request)) {
      // Leaving the loop does not leave the function: the server is still shut down below, and the
      // percentiles use whatever samples exist.
      state.SkipWithError("the request could not be sent");
      break;
    }
    auto answer = client->read(std::chrono::seconds(30));
    if (!answer || answer->status != 200) {
      state.SkipWithError("the logs route did not answer 200");
      break;
    }
    bytes = answer->body.size();
    // Kept one by one, since the library's own figure is an average over the iterations and gives
    // no percentiles.
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  (void)vc::runtime::block_on(runtime, server->shutdown());
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p99_ms"] = percentile(times, 0.99);
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
  double raw50 = 0, raw99 = 0;
  // Runs after the server's shutdown, so the two sides do not compete for the machine.
  if (raw_select(folder / "logs.db", "quarantine", raw50, raw99)) {
    state.counters["raw_p50_ms"] = raw50;
    state.counters["raw_p99_ms"] = raw99;
    // A zero median would make the division meaningless, so the ratio is then left out.
    if (raw50 > 0) state.counters["ratio_p50"] = percentile(times, 0.5) / raw50;
  }
}

// One app state for the guard benchmarks: the developer's server or one
// that enforces its roles, its sign-in set-up managed or not.
struct Guarded {
  // First member, hence destroyed last: the app's options hold a pointer to it. For the same
  // reason a `Guarded` must stay where it was built.
  vc::runtime::Runtime runtime{vc::runtime::Runtime::Options{2}};
  fs::path dir;
  std::optional<vc::identity::Signer> signer;
  std::optional<api::App> app;

  Guarded(const std::string& name, bool developer, bool managed) : dir(bench_dir(name)) {
    auto store = new_app(dir);
    (void)store->set_setting("owner", "olga");
    // A fixed 32-byte seed gives the same key pair in every run.
    std::string seed(32, '\7');
    signer.emplace(*vc::identity::Signer::from_seed(seed));
    api::Options options;
    options.files = dir / "files";
    if (developer) {
      options.policy = std::make_shared<vc::store::Unrestricted>();
    } else {
      options.policy = std::make_shared<vc::permissions::RolePolicy>();
    }
    options.runtime = &runtime;
    options.app_id = "app1";
    // The verifier gets this signer's public key and the id "app1". The same id stands in
    // `app_id`, in `cookie` and in `admin_token`; change one and the others must follow.
    auto verifier =
        vc::identity::Verifier::create(vc::base64::encode_url(signer->public_key()), "app1");
    options.identities = api::signin::Identities{*verifier, std::nullopt, nullptr, managed};
    app = api::App::from_file(std::move(store), std::move(options));
  }
  std::shared_ptr<api::AppState> state() const { return app->state(); }

  // Returns the whole value of a Cookie header. The identity expires an hour from now, so a cookie
  // made before the loop lasts through the measurement.
  std::string cookie(const std::string& subject, std::vector<std::string> roles) const {
    vc::identity::Identity who;
    who.subject = subject;
    who.roles = std::move(roles);
    const auto now = static_cast<std::int64_t>(vc::time::now_seconds());
    who.expiry = now + 3600;
    return "velmo_identity=" + signer->sign(who, "app1", now - 60);
  }
  // Signed with the same key as the cookie, but for "velmo-admin:app1" instead of the bare "app1".
  std::string admin_token() const {
    const auto now = static_cast<std::int64_t>(vc::time::now_seconds());
    return "Bearer " + signer->sign_claims("maker", "velmo-admin:app1", now + 3600, nullptr, now);
  }
};

// `call` must return a result that tests as true on success and has an `error().message`. The
// first failure stops the benchmark, so a quick refusal is never reported as the cost of a passed
// guard.
template <class F>
void guard_loop(benchmark::State& state, F call) {
  for (auto _ : state) {
    auto out = call();
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

// The request context alone, as every data route makes it.
void BM_GuardNone(benchmark::State& state) {
  Guarded g("none", true, false);
  api::http::Headers headers;
  headers.add("host", "127.0.0.1");
  guard_loop(state, [&] { return api::data::Request::create_now(g.state(), headers); });
}

// Same set-up and headers as `BM_GuardNone`, so the difference between the two is the guard's
// share.
void BM_GuardDeveloper(benchmark::State& state) {
  Guarded g("developer", true, false);
  api::http::Headers headers;
  headers.add("host", "127.0.0.1");
  guard_loop(state, [&] { return api::admin::admin_now(g.state(), headers); });
}

// A signed-in admin where the console manages the people: the token's roles
// decide, no store read.
void BM_GuardCookieAdmin(benchmark::State& state) {
  Guarded g("cookie", false, true);
  auto state_of = g.state();
  api::http::Headers headers;
  headers.add("host", "127.0.0.1");
  headers.add("cookie", g.cookie("ann", {"admin"}));
  guard_loop(state, [&] { return api::admin::admin_now(state_of, headers); });
}

// The request context of the same cookie: what the guard adds to it is the
// figure that counts.
void BM_GuardNoneCookie(benchmark::State& state) {
  Guarded g("none-cookie", false, true);
  api::http::Headers headers;
  headers.add("host", "127.0.0.1");
  headers.add("cookie", g.cookie("ann", {"admin"}));
  guard_loop(state, [&] { return api::data::Request::create_now(g.state(), headers); });
}

// The request context of a request that carries the token, unread.
void BM_GuardNoneBearer(benchmark::State& state) {
  Guarded g("none-bearer", true, false);
  api::http::Headers headers;
  headers.add("host", "127.0.0.1");
  headers.add("authorization", g.admin_token());
  guard_loop(state, [&] { return api::data::Request::create_now(g.state(), headers); });
}

// To be read against `BM_GuardNoneBearer`, which sends the same header to the same kind of set-up.
void BM_GuardConsoleToken(benchmark::State& state) {
  Guarded g("console", true, false);
  api::http::Headers headers;
  headers.add("host", "127.0.0.1");
  headers.add("authorization", g.admin_token());
  guard_loop(state, [&] { return api::admin::admin_now(g.state(), headers); });
}

}  // namespace

// The fixed count gives the percentiles 200 samples. Real time is reported because the server
// works on the runtime's threads, which the benchmark thread's CPU time would miss.
BENCHMARK(BM_LogsPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
// From here on the library chooses the iteration count, as single calls are short.
BENCHMARK(BM_GuardNone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardDeveloper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardNoneCookie)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardCookieAdmin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardNoneBearer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardConsoleToken)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
