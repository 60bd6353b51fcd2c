#pragma once
// minisign signatures, checked with OpenSSL: a release is signed with
// Ed25519 over its BLAKE2b-512 digest (the prehashed form, "ED"), and the
// signature's trusted comment is bound to it by a second Ed25519 signature
// over the first signature and the comment. Only the prehashed form is
// taken: the legacy form signs the whole file, which would have to be held
// in memory.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velmo_core/result.hpp"

namespace desktop::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 64>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  KeyId id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global{};
};

// A public key from its two-line key file (a comment line, the key line),
// or from that file's text in base64, as the build settings carry it.
velmo_core::Result<PublicKey, std::string> read_public_key(std::string_view text);
// A signature from its four-line file, or from that file's text in base64,
// as the update manifest carries it.
velmo_core::Result<Signature, std::string> read_signature(std::string_view text);

// The BLAKE2b-512 digest of a stream of bytes, fed piece by piece.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(Prehash&&) noexcept;
  Prehash& operator=(Prehash&&) noexcept;
  void update(std::string_view bytes);
  // Ends the digest; the object is spent afterwards.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Whether the signature is the key's over the digest, its trusted comment
// included; the reason when it isn't.
velmo_core::Result<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                             const Digest& digest);

}  // namespace desktop::updater::minisign
