#pragma once
// SHA-256 over OpenSSL's EVP: whole texts, or pieces fed one after another
// so that a key over a large text needs no joined copy. Thread-safe; each
// Sha256 belongs to one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmo_core::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // Adds bytes; returns itself, so that pieces chain.
  Sha256& add(std::string_view bytes);
  // The digest of everything added. The object is spent afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of one text.
Sha256Digest sha256(std::string_view bytes);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// 64 lower-case hexadecimal digits of a digest.
std::string hex(const Sha256Digest& digest);

}  // namespace velmo_core::digest
