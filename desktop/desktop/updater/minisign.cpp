/*
 * Turns minisign key and signature texts into fixed-size fields, hashes a stream with BLAKE2b-512
 * and checks Ed25519 signatures through OpenSSL. Both readers take the same path: the file's text,
 * its lines, then the base64 of the lines that matter. The digest from Prehash meets the key and
 * the signature in verify. Bad input comes back as an error text, while a failure of the hash
 * itself goes to vc::broken.
 */
#include "desktop/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "velmo_core/base64.hpp"
#include "velmo_core/broken.hpp"

namespace desktop::updater::minisign {

namespace vc = velmo_core;

namespace {

// A key file is about 110 bytes and a signature file well under 2 KiB
// (minisign caps the trusted comment at 1 KiB).
constexpr std::size_t minisign_text_cap = 8 << 10;

// The lines of a file, without their line ends ("\n" or "\r\n"); a last
// line end is optional.
std::vector<std::string_view> minisign_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // With no "\n" left, substr takes the whole rest and the loop breaks below. "a\r\nb\n" gives
    // "a" and "b", with no empty line after the last end, while an empty line in the middle is
    // kept so that the readers' line numbers hold.
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The file's own text: as it stands when it starts with its comment line,
// else decoded from base64.
std::optional<std::string> minisign_file_text(std::string_view text) {
  // The cap comes before the decoding, so at most 8192 characters of base64, about 6 KiB of text,
  // are ever decoded.
  if (text.size() > minisign_text_cap) return std::nullopt;
  if (text.starts_with("untrusted comment:")) return std::string(text);
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' ||
                              trimmed.back() == ' ')) {
    trimmed.remove_suffix(1);
  }
  auto decoded = vc::base64::decode(trimmed);
  // The decoded text must itself start with the comment line, so a file encoded twice is refused.
  if (!decoded || !decoded->starts_with("untrusted comment:")) return std::nullopt;
  return decoded;
}

// Reads N bytes without looking at the size of `from`; callers must have checked the length first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// `sig` must point at 64 bytes. A failure inside OpenSSL counts as a signature that doesn't match.
// No digest is named at the init because Ed25519 does its own hashing, and it takes the message in
// one call.
bool ed25519_valid(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig,
                   const std::uint8_t* message, std::size_t length) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // OpenSSL gives 1 for a match, and 0 or a negative number otherwise, so a plain truth test would
  // take an error for a match.
  return EVP_DigestVerify(ctx.get(), sig, 64, message, length) == 1;
}

}  // namespace

vc::Result<PublicKey, std::string> read_public_key(std::string_view text) {
  const std::string bad = "The updater's public key is not a minisign public key.";
  auto file = minisign_file_text(text);
  if (!file) return vc::err(bad);
  const auto lines = minisign_lines(*file);
  if (lines.size() < 2) return vc::err(bad);
  auto blob = vc::base64::decode(lines[1]);
  // The key line is 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The size
  // check is what makes the two copies below stay in range.
  if (!blob || blob->size() != 42 || !blob->starts_with("Ed")) return vc::err(bad);
  PublicKey key;
  copy_bytes(key.id, std::string_view(*blob).substr(2, 8));
  copy_bytes(key.key, std::string_view(*blob).substr(10, 32));
  return key;
}

vc::Result<Signature, std::string> read_signature(std::string_view text) {
  const std::string bad = "The release's signature is not a minisign signature.";
  auto file = minisign_file_text(text);
  if (!file) return vc::err(bad);
  const auto lines = minisign_lines(*file);
  if (lines.size() < 4) return vc::err(bad);
  auto blob = vc::base64::decode(lines[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  if (!blob || blob->size() != 74) return vc::err(bad);
  // The two forms differ in the case of one letter, "Ed" against "ED"; the legacy one is picked
  // out first to get its own sentence.
  if (blob->starts_with("Ed")) {
    return vc::err(std::string(
        "The release is signed in minisign's legacy form; only prehashed signatures are taken."));
  }
  if (!blob->starts_with("ED")) return vc::err(bad);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (!lines[2].starts_with(trusted_prefix)) return vc::err(bad);
  auto global = vc::base64::decode(lines[3]);
  if (!global || global->size() != 64) return vc::err(bad);
  Signature sig;
  copy_bytes(sig.id, std::string_view(*blob).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*blob).substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_bytes(sig.global, *global);
  return sig;
}

struct Prehash::Context {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

Prehash::Prehash() : context_(std::make_unique<Context>()) {
  context_->ctx.reset(EVP_MD_CTX_new());
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    vc::broken("BLAKE2b-512 is not available from OpenSSL");
  }
}
// Defaulted here and not in the header because unique_ptr needs the complete Context to delete it.
Prehash::~Prehash() = default;
// A moved-from object has no context left: calling update or finish on it would go through a null
// pointer.
Prehash::Prehash(Prehash&&) noexcept = default;
Prehash& Prehash::operator=(Prehash&&) noexcept = default;

void Prehash::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    vc::broken("BLAKE2b-512 update failed");
  }
}

Digest Prehash::finish() {
  Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(context_->ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    vc::broken("BLAKE2b-512 final failed");
  }
  return out;
}

vc::Result<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                     const Digest& digest) {
  // Comparing ids tells a wrong key apart from changed contents; the proof itself is in the two
  // checks that follow.
  if (key.id != signature.id) {
    return vc::err(std::string("The release was signed with another key than the updater's."));
  }
  if (!ed25519_valid(key.key, signature.signature.data(), digest.data(), digest.size())) {
    return vc::err(std::string("The release's signature does not match its contents."));
  }
  // The second signature covers the 64 bytes of the first and then the comment without its prefix:
  // a comment of 20 characters makes a message of 84 bytes. Changing the comment alone therefore
  // fails here.
  std::vector<std::uint8_t> bound(signature.signature.begin(), signature.signature.end());
  bound.insert(bound.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_valid(key.key, signature.global.data(), bound.data(), bound.size())) {
    return vc::err(std::string("The release signature's trusted comment has been altered."));
  }
  return {};
}

}  // namespace desktop::updater::minisign
