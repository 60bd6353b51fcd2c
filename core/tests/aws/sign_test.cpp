/*
 * Checks request signing, HMAC-SHA256 and the timestamp format against values that come from
 * outside the tested code: published test vectors and OpenSSL's own HMAC. The signing tests build
 * a common Signing with suite() and change one input at a time, comparing either with a known
 * signature or with the unchanged request's. The HMAC tests compare MACs as lowercase hex through
 * hex().
 */
#include "velmo_core/aws/sign.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "velmo_core/broken.hpp"

namespace velmo_core::aws {
namespace {

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// Writes the high half of each byte first, so 0x5d becomes 5d. The bytes are unsigned, which keeps
// the shifted value within the table of 16 digits.
std::string hex(const Mac& mac) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : mac) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

std::string bytes(std::size_t n, char c) {
  return std::string(n, c);
}

// The public test suite's credentials and moment.
Signing suite(const Headers& headers, std::string_view query = "") {
  // The callers keep their headers in a named variable until sign_v4 has returned, so the Signing
  // may refer to them without owning them; keep it so in new tests.
  Signing s;
  s.method = "POST";
  s.path = "/";
  s.query = query;
  s.headers = headers;
  s.body = "";
  s.region = "us-east-1";
  s.service = "service";
  s.key_id = "AKIDEXAMPLE";
  s.secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  s.amz_date = "20150830T123600Z";
  return s;
}

TEST(SignV4, MatchesTheSignatureVersion4TestSuite) {
  // One request of the suite; signed_headers is the list of names expected in the result, joined
  // by semicolons.
  struct Case {
    const char* name;
    Headers headers;
    std::string_view query;
    const char* signed_headers;
    const char* signature;
  };
  // The second case adds a header to the first and the third adds a query, so a mismatch in one of
  // them alone points to how that part is signed. The headers are listed in the sorted order in
  // which their names are expected.
  const std::vector<Case> cases = {
      {"post-vanilla",
       {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}},
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-header-key-sort",
       {{"host", "example.amazonaws.com"},
        {"my-header1", "value1"},
        {"x-amz-date", "20150830T123600Z"}},
       "",
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-vanilla-query",
       {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}},
       "Param1=value1",
       "host;x-amz-date",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
  };
  for (const Case& c : cases) {
    // Compares the whole authorization value, not just the signature. Its scope date, 20150830, is
    // the first eight characters of the moment 20150830T123600Z.
    EXPECT_EQ(sign_v4(suite(c.headers, c.query)),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                          "aws4_request, SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(SignV4, SignsHeaderValuesTrimmedAndTheBodyItself) {
  const Headers plain = {{"host", "example.amazonaws.com"},
                         {"my-header1", "value1"},
                         {"x-amz-date", "20150830T123600Z"}};
  // Spaces and tabs around a value are dropped before signing, so this must sign like the plain
  // set.
  const Headers padded = {{"host", "example.amazonaws.com"},
                          {"my-header1", " \t value1  "},
                          {"x-amz-date", "20150830T123600Z"}};
  // A space inside the value is part of it and has to change the signature.
  const Headers inner = {{"host", "example.amazonaws.com"},
                         {"my-header1", "value 1"},
                         {"x-amz-date", "20150830T123600Z"}};
  EXPECT_EQ(sign_v4(suite(padded)), sign_v4(suite(plain)));
  EXPECT_NE(sign_v4(suite(inner)), sign_v4(suite(plain)));

  // The body isn't a header, so this shows that its bytes enter the signature by themselves.
  Signing with_body = suite(plain);
  with_body.body = "{}";
  EXPECT_NE(sign_v4(with_body), sign_v4(suite(plain)));
  Signing other_secret = suite(plain);
  other_secret.secret = "another";
  EXPECT_NE(sign_v4(other_secret), sign_v4(suite(plain)));
}

TEST(SignV4, ADateWithoutItsDayIsABrokenInvariant) {
  const Headers headers = {{"host", "example.amazonaws.com"}};
  Signing s = suite(headers);
  // Seven characters, one short of the eight that the credential's scope takes. The call must
  // throw rather than sign with a shortened date.
  s.amz_date = "2015083";
  EXPECT_THROW(sign_v4(s), Broken);
}

TEST(Hmac, MatchesRfc4231) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;  // a prefix where the RFC truncates
  };
  std::string key4;
  // Gives the bytes 0x01 to 0x19, 25 in all.
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  const std::vector<Case> cases = {
      {bytes(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(20, '\xaa'), bytes(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, bytes(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {bytes(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bytes(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The index starts at 0 and the RFC's numbering at 1, hence the added one in the failure text.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string got = hex(hmac(cases[i].key, cases[i].data));
    // Compares only as many digits as the case lists: 32 for the truncated vector, which is 16
    // bytes, and the full 64 for the others.
    EXPECT_EQ(got.substr(0, std::string_view(cases[i].mac).size()), cases[i].mac)
        << "test case " << i + 1;
  }
}

// Keys about the block size, against OpenSSL's own HMAC: 64 bytes are used
// as they are, 65 are hashed first.
TEST(Hmac, KeysAroundTheBlockSizeMatchOpenSsl) {
  for (std::size_t size : {0, 1, 32, 63, 64, 65, 200}) {
    std::string key;
    // Varies the bytes along the key, so that a misplaced or dropped byte shows. The value wraps
    // at 256: index 36 gives 253 and index 37 gives 260, stored as 4.
    for (std::size_t i = 0; i < size; ++i) key += static_cast<char>(i * 7 + 1);
    const std::string data = "the data " + std::to_string(size);
    Mac expected{};
    unsigned int length = 0;
    // OpenSSL writes straight into the array and reports the length, which must be the 32 bytes of
    // a SHA-256 MAC before the two are compared.
    ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                   expected.data(), &length),
              nullptr);
    ASSERT_EQ(length, 32u);
    EXPECT_EQ(hex(hmac(key, data)), hex(expected)) << size << "-byte key";
  }
  // A 64-byte key is not the same as its digest; a 65-byte one is.
  const std::string key64 = bytes(64, 'k');
  const std::string key65 = bytes(65, 'k');
  EXPECT_NE(hex(hmac(key64, "x")), hex(hmac(key65, "x")));
}

TEST(AmzDate, IsTheBasicIso8601FormOfTheMoment) {
  // 951782400 is the leap day of 2000, a century year that does have one. 253402300799 is the last
  // second of the year 9999; later moments, up to the largest 64-bit value, stay at that second,
  // so the text keeps its 16 characters.
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "19700101T000000Z"},
      {1440938160, "20150830T123600Z"},
      {951782400, "20000229T000000Z"},
      {253402300799ull, "99991231T235959Z"},
      {253402300800ull, "99991231T235959Z"},
      {~0ull, "99991231T235959Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(amz_date(seconds), text) << seconds;
}

}  // namespace
}  // namespace velmo_core::aws
