/*
 * Computes SHA-256 through OpenSSL, over one text in a single call or over pieces: construct,
 * `add` as often as needed, then `finish` once. Each OpenSSL result goes through `expect`, as does
 * the digest's length of 32 bytes.
 */
#include "velmo_core/digest.hpp"

#include <openssl/evp.h>

#include "velmo_core/broken.hpp"

namespace velmo_core::digest {

// Owns the OpenSSL context and frees it with the object. Its definition must come before the
// defaulted destructor and moves below, which need the complete type.
struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  expect(context_->ctx && EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) == 1,
         "the system computes SHA-256");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::add(std::string_view bytes) {
  // `context_` is tested first because `finish` and a move both leave it null.
  expect(context_ && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) == 1,
         "the system computes SHA-256");
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int size = 0;
  expect(context_ && EVP_DigestFinal_ex(context_->ctx, out.data(), &size) == 1 && size == 32,
         "the system computes SHA-256");
  context_.reset();
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int size = 0;
  expect(EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) == 1 &&
             size == 32,
         "the system computes SHA-256");
  return out;
}

std::string hex(const Sha256Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first, so that the byte 0xa3 is written `a3`.
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0xf];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return hex(sha256(bytes));
}

}  // namespace velmo_core::digest
