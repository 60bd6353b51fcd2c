#pragma once
// A fake OpenID Connect provider for the sign-in tests: the fake server's
// HTTPS listener with its discovery document, a key set of RSA keys made at
// test start (rotatable), and a token endpoint that checks the form and the
// PKCE verifier against the challenge the start sent. Its failures can be
// switched on, and it counts what it was asked.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/form.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/digest.hpp"
#include "velmo_core/json/value.hpp"

namespace api::testing {

// An RSA key pair made by OpenSSL, and RS256 signatures by it.
class RsaKey {
 public:
  explicit RsaKey(unsigned bits = 2048) : pkey_(EVP_RSA_gen(bits), EVP_PKEY_free) {}

  std::string n() const { return number(OSSL_PKEY_PARAM_RSA_N); }
  std::string e() const { return number(OSSL_PKEY_PARAM_RSA_E); }

  // The key as a JSON Web Key, with its id.
  velmo_core::json::Value jwk(const std::string& kid) const {
    return {{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"alg", "RS256"}, {"n", n()}, {"e", e()}};
  }

  std::string sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey_.get());
    EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string out(length, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    out.resize(length);
    return out;
  }

 private:
  std::string number(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey_.get(), name, &bn);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return velmo_core::base64::encode_url(bytes);
  }
  std::shared_ptr<EVP_PKEY> pkey_;
};

inline std::string b64url(std::string_view bytes) {
  return velmo_core::base64::encode_url(bytes);
}

// A compact token of the header and claims, signed by the key.
inline std::string signed_token(const RsaKey& key, const velmo_core::json::Value& header,
                                const velmo_core::json::Value& claims) {
  const std::string input =
      b64url(velmo_core::json::dump(header)) + "." + b64url(velmo_core::json::dump(claims));
  return input + "." + b64url(key.sign(input));
}

class FakeIdp {
 public:
  FakeIdp() {
    server.on([this](const velmo_testing::Recorded& r) { return answer(r); });
  }

  // "https://idp.test:{port}", the issuer URL.
  std::string base() const { return server.url(""); }

  // Requests whose target begins with the path.
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target.starts_with(path);
    return n;
  }

  velmo_testing::FakeServer server{{"idp.test"}};

  // What the provider serves; change under `mutex`.
  mutable std::mutex mutex;
  std::vector<velmo_core::json::Value> keys;
  int discovery_status = 200;
  int jwks_status = 200;
  int token_status = 200;
  // The token endpoint's answer body when the form is right.
  std::string token_body;
  // The S256 challenge the token request's verifier must meet.
  std::string challenge;
  std::string client_id = "client-1";
  std::string client_secret = "s3cret-Of-The-Client";
  std::string redirect_uri;
  // The URLs the discovery document names, when set.
  std::string jwks_uri, token_endpoint, authorization_endpoint;
  // What the token endpoint found wrong with the last form ("" when right).
  std::string fault;

 private:
  velmo_testing::Reply answer(const velmo_testing::Recorded& r) {
    std::lock_guard lock(mutex);
    const std::string here = base();
    if (r.target == "/.well-known/openid-configuration") {
      if (discovery_status != 200) return {.status = discovery_status, .body = "down"};
      velmo_core::json::Value doc = {
          {"issuer", here},
          {"authorization_endpoint",
           authorization_endpoint.empty() ? here + "/authorize" : authorization_endpoint},
          {"token_endpoint", token_endpoint.empty() ? here + "/token" : token_endpoint},
          {"jwks_uri", jwks_uri.empty() ? here + "/jwks" : jwks_uri},
          {"response_types_supported", {"code"}}};
      return velmo_testing::Reply::ok(doc.dump());
    }
    if (r.target == "/jwks") {
      if (jwks_status != 200) return {.status = jwks_status, .body = "down"};
      velmo_core::json::Value set = {{"keys", velmo_core::json::Value::array()}};
      for (const auto& k : keys) set["keys"].push_back(k);
      return velmo_testing::Reply::ok(set.dump());
    }
    if (r.target == "/token" && r.method == "POST") {
      fault = form_fault(r);
      if (!fault.empty()) return {.status = 400, .body = R"({"error":"invalid_grant"})"};
      if (token_status != 200) return {.status = token_status, .body = R"({"error":"x"})"};
      return {.status = 200, .headers = {{"content-type", "application/json"}}, .body = token_body};
    }
    return {.status = 404, .body = "no such page"};
  }

  std::string form_fault(const velmo_testing::Recorded& r) const {
    if (r.header("content-type") != "application/x-www-form-urlencoded") return "content type";
    if (r.header("accept") != "application/json") return "accept";
    if (r.count("authorization") != 0) return "authorization header";
    auto pairs = http::form_pairs(r.body);
    if (!pairs) return "form";
    const char* names[] = {"grant_type", "code",          "redirect_uri",
                           "client_id",  "client_secret", "code_verifier"};
    if (pairs->size() != 6) return "form size";
    for (std::size_t i = 0; i < 6; ++i) {
      if ((*pairs)[i].first != names[i]) return std::string("order at ") + names[i];
    }
    if ((*pairs)[0].second != "authorization_code") return "grant type";
    if ((*pairs)[2].second != redirect_uri) return "redirect uri";
    if ((*pairs)[3].second != client_id || (*pairs)[4].second != client_secret) return "client";
    const auto digest = velmo_core::digest::sha256((*pairs)[5].second);
    const std::string made = velmo_core::base64::encode_url(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    if (made != challenge) return "verifier";
    return {};
  }
};

}  // namespace api::testing
