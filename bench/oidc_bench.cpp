// Sign-in with an outside OpenID Connect provider.
//
// - `Provider::verify` of an RS256 ID token of a 2048-bit and of a 4096-bit
//   key, the keys cached, 100 tokens an iteration, each verified whole
//   (shape, base64url, signature, claims); beside it, in the same run,
//   PyJWT (python3-jwt) decoding the same token with the same key
//   (bench/python/oidc_verify.py), timed inside Python per 100 decodes.
//   Aim: at most PyJWT's time.
// - A whole sign-in against a fake provider on the fake server's HTTPS
//   listener, discovery and keys cached: the start's 303 to the provider,
//   then the callback, which posts the code to the token endpoint, verifies
//   the ID token, records the login and answers 303 with the identity
//   cookie; both requests on one kept connection. The fake's signing of each
//   ID token (its RSA private-key operation) is left out of the time.
//   Figures: sign-ins per second, p50 and p99 of one.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "../api/tests/signin/oidc_fake.hpp"
#include "api/http/form.hpp"
#include "api/issuer/oidc.hpp"
#include "bench_support.hpp"
#include "signin_support.hpp"
#include "testing/programs.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/time.hpp"

namespace {

namespace vc = velmo_core;
using vc::json::Value;

constexpr std::string_view oidc_issuer = "https://idp.test";
constexpr std::string_view oidc_client = "client-1";
constexpr std::string_view oidc_nonce = "n-Of-The-Sign-In";

// One key and its token, made once per size and shared by both sides.
struct Signed {
  std::unique_ptr<api::testing::RsaKey> key;
  std::string token;
};

const Signed& signed_of(unsigned bits) {
  static std::map<unsigned, Signed> made;
  auto& s = made[bits];
  if (!s.key) {
    s.key = std::make_unique<api::testing::RsaKey>(bits);
    const auto now = static_cast<std::int64_t>(vc::time::now_seconds());
    s.token = api::testing::signed_token(*s.key, {{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}},
                                         {{"iss", oidc_issuer},
                                          {"aud", oidc_client},
                                          {"exp", now + 3600},
                                          {"iat", now},
                                          {"nonce", oidc_nonce},
                                          {"sub", "s-1"},
                                          {"email", "ann@example.com"},
                                          {"email_verified", true}});
  }
  return s;
}

void verify_cached(benchmark::State& state) {
  const auto bits = static_cast<unsigned>(state.range(0));
  const Signed& s = signed_of(bits);
  vc::runtime::Runtime rt{velmo_bench::workers(1)};
  auto client = vc::http::Client::make(rt);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  api::issuer::oidc::Provider provider;
  provider.client_id = std::string(oidc_client);
  provider.kind = api::issuer::oidc::Kind::Google;
  {
    auto held = provider.keys.lock();
    held->keys = {{"k1", "RSA", s.key->n(), s.key->e()}};
    held->fetched = std::chrono::steady_clock::now();
  }
  const api::issuer::oidc::Discovery discovery{std::string(oidc_issuer), "https://idp.test/a",
                                               "https://idp.test/t", "https://idp.test/k"};
  const auto now = static_cast<std::int64_t>(vc::time::now_seconds());
  auto many = [&](std::size_t n) -> vc::http::Task<std::size_t> {
    std::size_t ok = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto v = co_await provider.verify(*client, discovery, s.token, std::string(oidc_nonce), now);
      ok += v.ok();
    }
    co_return ok;
  };
  for (auto _ : state) {
    auto done = vc::runtime::block_on(rt, many(100));
    if (!done || *done != 100) {
      state.SkipWithError("a token failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(verify_cached)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// PyJWT on the same token: one python3 per iteration, 2,000 decodes timed
// inside it, given as the time of 100.
void pyjwt_decode(benchmark::State& state) {
  const Signed& s = signed_of(static_cast<unsigned>(state.range(0)));
  const std::string script = std::string(VELMO_SOURCE_DIR) + "/bench/python/oidc_verify.py";
  const std::string jwk = s.key->jwk("k1").dump();
  for (auto _ : state) {
    auto ran = velmo_testing::run_program({"/usr/bin/python3", script, jwk,
                                           std::string(oidc_client), std::string(oidc_issuer),
                                           std::string(oidc_nonce), s.token, "2000"});
    if (!ran.ok) {
      state.SkipWithError(("python3-jwt: " + ran.out).c_str());
      return;
    }
    state.SetIterationTime(std::stod(ran.out) * 100);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(pyjwt_decode)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// The query pairs of a Location, by name.
std::map<std::string, std::string> location_query(std::string_view location) {
  std::map<std::string, std::string> out;
  const auto q = location.find('?');
  if (q == std::string_view::npos) return out;
  auto pairs = api::http::form_pairs(location.substr(q + 1));
  if (!pairs) return out;
  for (auto& [k, v] : *pairs) out[k] = v;
  return out;
}

void whole_sign_in(benchmark::State& state) {
  api::testing::FakeIdp idp;
  const api::testing::RsaKey key;
  {
    std::lock_guard lock(idp.mutex);
    idp.keys = {key.jwk("k1")};
  }
  vc::runtime::Runtime rt{velmo_bench::workers(2)};
  velmo_bench::SignInServer server(
      rt, {.issuer = true, .extra_ca = idp.server.ca_pem(), .test_hosts = {"idp.test"}});
  {
    auto& p = server.issuer->providers.emplace_back();
    p.name = "google";
    p.label = "Google";
    p.issuer = idp.base();
    p.client_id = idp.client_id;
    p.client_secret = idp.client_secret;
    p.kind = api::issuer::oidc::Kind::Google;
  }
  auto connected = api::http::test::Client::connect(server.port());
  if (!connected) {
    state.SkipWithError(connected.error().c_str());
    return;
  }
  auto& c = *connected;
  const std::string host = "host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // One sign-in; whether it ended with the identity cookie. `pause` leaves
  // the fake's part out of the time, and `faked` is how long it took.
  velmo_bench::Timings::Clock::duration faked{};
  auto one = [&](bool pause) {
    if (!c.send("GET /__velmo/auth/oidc/google HTTP/1.1\r\n" + host + "\r\n")) return false;
    auto started = c.read();
    if (!started || started->status != 303) return false;
    const auto query = location_query(started->headers.first("location").value_or(""));
    const std::string set(started->headers.first("set-cookie").value_or(""));
    if (!query.contains("state") || !query.contains("nonce")) return false;
    if (pause) state.PauseTiming();
    const auto fake_began = velmo_bench::Timings::Clock::now();
    {
      std::lock_guard lock(idp.mutex);
      idp.challenge = query.at("code_challenge");
      idp.redirect_uri = query.at("redirect_uri");
      const auto now = static_cast<std::int64_t>(vc::time::now_seconds());
      idp.token_body =
          Value{{"access_token", "at"},
                {"id_token", api::testing::signed_token(key, {{"alg", "RS256"}, {"kid", "k1"}},
                                                        {{"iss", idp.base()},
                                                         {"aud", idp.client_id},
                                                         {"exp", now + 600},
                                                         {"nonce", query.at("nonce")},
                                                         {"sub", "user-1"},
                                                         {"email", "ann@example.com"},
                                                         {"email_verified", true}})}}
              .dump();
    }
    faked = velmo_bench::Timings::Clock::now() - fake_began;
    if (pause) state.ResumeTiming();
    if (!c.send("GET /__velmo/auth/oidc/google/callback?code=the-code&state=" + query.at("state") +
                " HTTP/1.1\r\n" + host + "cookie: " + set.substr(0, set.find(';')) + "\r\n\r\n")) {
      return false;
    }
    auto back = c.read();
    return back && back->status == 303 &&
           back->headers.first("set-cookie").value_or("").starts_with("velmo_identity=");
  };
  // The first reads the discovery document and the keys.
  if (!one(false)) {
    state.SkipWithError("the first sign-in failed");
    return;
  }
  velmo_bench::Timings timings;
  for (auto _ : state) {
    const auto began = velmo_bench::Timings::Clock::now();
    if (!one(true)) {
      state.SkipWithError("a sign-in failed");
      return;
    }
    timings.add(velmo_bench::Timings::Clock::now() - began - faked);
  }
  state.SetItemsProcessed(state.iterations());
  timings.report(state);
  state.counters["discovery_reads"] = static_cast<double>(idp.count("/.well-known"));
  state.counters["key_reads"] = static_cast<double>(idp.count("/jwks"));
}
BENCHMARK(whole_sign_in)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velmo_bench::Ratios ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  std::printf("\nours / python3-jwt, time per 100 tokens (aim <= 1):\n");
  for (const auto* bits : {"2048", "4096"}) {
    ratios.row(std::string("verify_cached/") + bits, std::string("pyjwt_decode/") + bits);
  }
  benchmark::Shutdown();
  return 0;
}
