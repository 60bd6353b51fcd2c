// minisign signatures checked with OpenSSL against files signed by the real
// tool with a key made for the test.

#include "desktop/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "release_fixture.hpp"

namespace desktop::testing {
namespace {

namespace ms = updater::minisign;

// Gives each test a temporary folder with a fresh key pair and a release file. `temp_` is declared
// first and so destroyed last, after the signer whose keys lie inside it.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = velmo_core::files::TempFolder::make("velmo-minisign-");
    ASSERT_TRUE(made);
    temp_.emplace(std::move(*made));
    signer_.emplace(temp_->path() / "keys");
    file_ = temp_->path() / "release.tar.gz";
    // 100,007 bytes, which digest_of feeds as 12 pieces of 7,777 and a last one of 6,683.
    release_write(file_, std::string(100'000, 'r') + "the end");
  }
  ms::Digest digest_of(const std::string& bytes) {
    ms::Prehash hash;
    // In uneven pieces, as a download brings them.
    for (std::size_t at = 0; at < bytes.size(); at += 7777) hash.update(std::string_view(bytes).substr(at, 7777));
    return hash.finish();
  }
  // Key, signature and digest are checked in that order and the first error is returned, so a
  // case's text shows which step refused it.
  velmo_core::Result<void, std::string> check(const std::string& key, const std::string& sig,
                                              const std::string& bytes) {
    auto k = ms::read_public_key(key);
    if (!k) return velmo_core::err(k.error());
    auto s = ms::read_signature(sig);
    if (!s) return velmo_core::err(s.error());
    return ms::verify(*k, *s, digest_of(bytes));
  }

  std::optional<velmo_core::files::TempFolder> temp_;
  std::optional<Signer> signer_;
  fs::path file_;
};

TEST_F(MinisignTest, TakesTheToolsSignatureInBothForms) {
  const std::string bytes = release_file_text(file_);
  const std::string sig = signer_->signature_file(file_);
  // Here the whole signature file is wrapped in base64; below it is passed as the tool wrote it.
  EXPECT_TRUE(check(signer_->public_key(), velmo_core::base64::encode(sig), bytes).ok());
  // The files' own text reads too.
  EXPECT_TRUE(check(release_file_text(signer_->dir() / "pk"), sig, bytes).ok());
}

TEST_F(MinisignTest, RefusesWhatTheKeyDidNotSign) {
  const std::string bytes = release_file_text(file_);
  const std::string sig = signer_->signature_file(file_, "velmo 0.9.0");
  Signer other(temp_->path() / "other");

  struct Case {
    std::string name, key, sig, bytes, error;
  };
  std::string one_byte_off = bytes;
  // Flips the lowest bit, turning an 'r' into an 's' and leaving the length as it was.
  one_byte_off[5000] ^= 1;
  std::string comment_changed = sig;
  // Both texts have 11 characters, so nothing but the trusted comment changes. The file's own
  // signature still matches, and the refusal must come from the check on the comment.
  comment_changed.replace(comment_changed.find("velmo 0.9.0"), 11, "velmo 9.9.9");
  std::string signature_changed = sig;
  {
    // A character of the signature line, in its middle.
    const auto line = signature_changed.find('\n') + 1;
    // The line begins with the algorithm and the key's id; position 50 is well past them, so the
    // key is still recognised and only the signature itself is wrong.
    char& c = signature_changed[line + 50];
    // Swapping between 'A' and 'B' makes sure that the character changes and that the line still
    // decodes as base64.
    c = c == 'A' ? 'B' : 'A';
  }
  // Every case is sound except for the one part it names, and the exact text is compared, so a
  // refusal for some other reason fails the test. With another key the signature and bytes are
  // both genuine, and the answer names the key and not the contents.
  const Case cases[] = {
      {"a byte of the file", signer_->public_key(), sig, one_byte_off,
       "The release's signature does not match its contents."},
      {"the trusted comment", signer_->public_key(), comment_changed, bytes,
       "The release signature's trusted comment has been altered."},
      {"the signature", signer_->public_key(), signature_changed, bytes,
       "The release's signature does not match its contents."},
      {"another key", other.public_key(), sig, bytes,
       "The release was signed with another key than the updater's."},
      {"the legacy form", signer_->public_key(), signer_->signature_file(file_, "old", true), bytes,
       "The release is signed in minisign's legacy form; only prehashed signatures are taken."},
      {"no signature", signer_->public_key(), "untrusted comment: x\nnot base64\n", bytes,
       "The release's signature is not a minisign signature."},
      {"a cut signature", signer_->public_key(), sig.substr(0, sig.size() / 2), bytes,
       "The release's signature is not a minisign signature."},
      {"no key", "RWQ=", sig, bytes, "The updater's public key is not a minisign public key."},
  };
  for (const auto& c : cases) {
    auto checked = check(c.key, c.sig, c.bytes);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace desktop::testing
