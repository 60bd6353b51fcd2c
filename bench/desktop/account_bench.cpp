// The ID token handed out while the kept one is still good: 1,000
// `id_token` calls, each reading the refresh token from the real keychain
// (on the blocking pool) and reading the kept token's user, beside 1,000
// bare `secret_password_lookup_sync` calls of the same entry. What the
// account adds over the keychain's own round trip. The aim: within 1.1x.
//
// Needs a Secret Service on the session bus: run it under the keychain
// tests' keyring, e.g. (one command line)
//   dbus-run-session --config-file=desktop/tests/session-bus.conf --
//     sh desktop/tests/keychain/with-keyring.sh unlocked build/.../desktop_account_bench

#include <benchmark/benchmark.h>
#include <libsecret/secret.h>

#include <chrono>
#include <string>

#include "desktop/account/tokens.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace {

namespace vc = velmo_core;
namespace da = desktop::account;
constexpr int account_batch = 1000;

const SecretSchema& bench_schema() {
  static const SecretSchema schema = {
      "io.tarvesk.velmo",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

struct AccountRig {
  AccountRig() {
    da::Places p;
    // Nothing is asked of these: the kept token is good for an hour.
    p.console = "http://127.0.0.1:9/console";
    p.functions = "http://127.0.0.1:9/fns";
    p.secure_token = "http://127.0.0.1:9/st";
    p.api_key = "KEY";
    velmo.emplace(p, rt);
    const std::string id_token =
        "eyJhbGciOiJSUzI1NiJ9." +
        vc::base64::encode_url(R"({"user_id":"u1","email":"ann@shop.test","name":"Ann"})") +
        ".c2ln";
    auto kept = velmo->keep(entry, {id_token, "bench-refresh-token", std::chrono::hours(1)});
    ready = kept.ok();
  }
  vc::runtime::Runtime rt;
  desktop::keychain::Keychain entry{desktop::keychain::REFRESH_TOKEN};
  std::optional<da::Velmo> velmo;
  bool ready = false;
};

AccountRig& account_rig() {
  static AccountRig rig;
  return rig;
}

void BM_IdTokenKept(benchmark::State& state) {
  auto& rig = account_rig();
  if (!rig.ready) {
    state.SkipWithError("no keychain to keep the refresh token in");
    return;
  }
  for (auto _ : state) {
    auto run = [&]() -> vc::http::Task<bool> {
      bool all = true;
      for (int i = 0; i < account_batch; ++i) {
        auto got = co_await da::id_token(*rig.velmo, rig.entry);
        all = all && got.ok() && got->has_value();
      }
      co_return all;
    };
    auto done = vc::runtime::block_on(rig.rt, run());
    if (!done || !*done) state.SkipWithError("an ID token wasn't handed out");
  }
  state.SetItemsProcessed(state.iterations() * account_batch);
}

void BM_BareLookup(benchmark::State& state) {
  auto& rig = account_rig();
  if (!rig.ready) {
    state.SkipWithError("no keychain to keep the refresh token in");
    return;
  }
  for (auto _ : state) {
    bool all = true;
    for (int i = 0; i < account_batch; ++i) {
      GError* error = nullptr;
      gchar* found = secret_password_lookup_sync(&bench_schema(), nullptr, &error, "service",
                                                 "io.tarvesk.velmo", "entry", "refresh-token",
                                                 nullptr);
      all = all && found && !error;
      if (error) g_error_free(error);
      secret_password_free(found);
    }
    if (!all) state.SkipWithError("a lookup failed");
  }
  state.SetItemsProcessed(state.iterations() * account_batch);
}

BENCHMARK(BM_IdTokenKept)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLookup)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
