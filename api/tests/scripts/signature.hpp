#pragma once
// The signature a sending service puts on a webhook's body, made by OpenSSL's
// one-shot HMAC, so the tests never check our HMAC against itself.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace api::testing {

inline std::string openssl_hex(std::string_view key, std::string_view body) {
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", mac[i]);
    out += buf;
  }
  return out;
}

}  // namespace api::testing
