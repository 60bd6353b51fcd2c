// ID token verification of a provider with its keys cached: RS256 tokens of
// a 2048-bit and a 4096-bit key, each verified whole (shape, base64url,
// signature, claims). Figures are taken on a quiet machine.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/issuer/oidc.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace {

namespace vc = velmo_core;
using vc::json::Value;

std::string bench_b64(std::string_view s) {
  return vc::base64::encode_url(s);
}

std::string key_number(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return bench_b64(bytes);
}

std::string rs256_token(EVP_PKEY* pkey, const Value& claims) {
  const std::string input = bench_b64(R"({"alg":"RS256","kid":"k1","typ":"JWT"})") + "." +
                            bench_b64(vc::json::dump(claims));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey);
  EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(length, '\0');
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(length);
  return input + "." + bench_b64(sig);
}

void verify_cached(benchmark::State& state) {
  const auto bits = static_cast<unsigned>(state.range(0));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(bits), EVP_PKEY_free);
  vc::runtime::Runtime rt{vc::runtime::Runtime::Options{1}};
  auto client = vc::http::Client::make(rt);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  api::issuer::oidc::Provider provider;
  provider.client_id = "client-1";
  provider.kind = api::issuer::oidc::Kind::Google;
  {
    auto held = provider.keys.lock();
    held->keys = {{"k1", "RSA", key_number(pkey.get(), OSSL_PKEY_PARAM_RSA_N),
                   key_number(pkey.get(), OSSL_PKEY_PARAM_RSA_E)}};
    held->fetched = std::chrono::steady_clock::now();
  }
  const api::issuer::oidc::Discovery discovery{"https://idp.test", "https://idp.test/a",
                                               "https://idp.test/t", "https://idp.test/k"};
  const std::int64_t now = 1'800'000'000;
  const std::string token = rs256_token(pkey.get(), {{"iss", "https://idp.test"},
                                                     {"aud", "client-1"},
                                                     {"exp", now + 600},
                                                     {"nonce", "n"},
                                                     {"sub", "s"},
                                                     {"email", "ann@example.com"},
                                                     {"email_verified", true}});
  auto many = [&](std::size_t n) -> vc::http::Task<std::size_t> {
    std::size_t ok = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto v = co_await provider.verify(*client, discovery, token, "n", now);
      ok += v.ok();
    }
    co_return ok;
  };
  for (auto _ : state) {
    auto done = vc::runtime::block_on(rt, many(100));
    if (!done || *done != 100) state.SkipWithError("a token failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(verify_cached)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
