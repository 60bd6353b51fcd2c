/*
 * Computes the authorization value of an AWS Signature Version 4 request. sign_v4 writes the
 * request as a canonical text, puts that text's hash into a string to sign, derives a key from the
 * secret by chained hmac calls and signs the string with it. amz_date supplies the timestamp,
 * whose day goes into both the scope and the key. AWS repeats the same computation, so the order
 * of the parts and each separator matter.
 */
#include "velmo_core/aws/sign.hpp"

#include <algorithm>
#include <cstring>

#include "velmo_core/broken.hpp"
#include "velmo_core/digest.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::aws {

namespace {

// SHA-256's block size in bytes, the width to which HMAC pads its key.
constexpr std::size_t block = 64;

// Only a view: the Mac must outlive it, which is why sign_v4 names each step's result.
std::string_view bytes_of(const Mac& mac) {
  return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

// Lower-case digits, high half first: the byte 0xa7 becomes "a7".
std::string hex(const Mac& mac) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(mac.size() * 2, '0');
  for (std::size_t i = 0; i < mac.size(); ++i) {
    out[2 * i] = digits[mac[i] >> 4];
    out[2 * i + 1] = digits[mac[i] & 0xf];
  }
  return out;
}

// Blanks inside the text stay: " a b " becomes "a b". Text of blanks alone gives an empty view.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blank = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

// 9999-12-31T23:59:59Z, the last moment of four-digit years.
constexpr std::uint64_t last_moment = 253402300799ull;

}  // namespace

Mac hmac(std::string_view key, std::string_view data) {
  // Starts as zeros, so a key shorter than the block, or a 32-byte hash of a long one, is already
  // padded at its end.
  std::array<std::uint8_t, block> padded{};
  if (key.size() > block) {
    const digest::Sha256Digest hashed = digest::sha256(key);
    std::copy(hashed.begin(), hashed.end(), padded.begin());
  } else {
    std::memcpy(padded.data(), key.data(), key.size());
  }
  std::array<char, block> inner_pad{};
  std::array<char, block> outer_pad{};
  for (std::size_t i = 0; i < block; ++i) {
    inner_pad[i] = static_cast<char>(padded[i] ^ 0x36);
    outer_pad[i] = static_cast<char>(padded[i] ^ 0x5c);
  }
  digest::Sha256 inner;
  inner.add({inner_pad.data(), block}).add(data);
  const digest::Sha256Digest inner_digest = inner.finish();
  digest::Sha256 outer;
  outer.add({outer_pad.data(), block})
      .add({reinterpret_cast<const char*>(inner_digest.data()), inner_digest.size()});
  const digest::Sha256Digest result = outer.finish();
  Mac out{};
  std::copy(result.begin(), result.end(), out.begin());
  return out;
}

std::string sign_v4(const Signing& s) {
  expect(s.amz_date.size() >= 8, "a signing date begins with YYYYMMDD");
  const std::string_view date = s.amz_date.substr(0, 8);

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : s.headers) {
    canonical_headers.append(name).append(":").append(trimmed(value)).append("\n");
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers.append(name);
  }

  std::string canonical;
  // The 64 are the body's hash in hex, the 5 the line feeds between the six parts.
  canonical.reserve(s.method.size() + s.path.size() + s.query.size() + canonical_headers.size() +
                    signed_headers.size() + 64 + 5);
  canonical.append(s.method).append("\n").append(s.path).append("\n").append(s.query);
  // Each header line already ends in a line feed, so the one added after them makes the empty line
  // that the scheme has before the header names.
  canonical.append("\n").append(canonical_headers).append("\n").append(signed_headers);
  canonical.append("\n").append(digest::sha256_hex(s.body));

  std::string scope;
  scope.append(date).append("/").append(s.region).append("/").append(s.service);
  scope.append("/aws4_request");

  std::string to_sign = "AWS4-HMAC-SHA256\n";
  to_sign.append(s.amz_date).append("\n").append(scope).append("\n");
  to_sign.append(digest::sha256_hex(canonical));

  const std::string first_key = "AWS4" + std::string(s.secret);
  // Each MAC is the key of the next step, which binds the signing key to one day, region and
  // service.
  const Mac dated = hmac(first_key, date);
  const Mac regional = hmac(bytes_of(dated), s.region);
  const Mac serviced = hmac(bytes_of(regional), s.service);
  const Mac signing_key = hmac(bytes_of(serviced), "aws4_request");
  const std::string signature = hex(hmac(bytes_of(signing_key), to_sign));

  std::string out = "AWS4-HMAC-SHA256 Credential=";
  out.append(s.key_id).append("/").append(scope);
  out.append(", SignedHeaders=").append(signed_headers);
  out.append(", Signature=").append(signature);
  return out;
}

std::string amz_date(std::uint64_t seconds) {
  // The minimum is taken before the cast, so a huge unsigned value can't turn negative.
  const std::string iso =
      time::format_utc(static_cast<std::int64_t>(std::min(seconds, last_moment)));
  std::string out;
  out.reserve(16);
  for (char c : iso) {
    // "2024-05-01T10:20:30Z" becomes "20240501T102030Z".
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

}  // namespace velmo_core::aws
