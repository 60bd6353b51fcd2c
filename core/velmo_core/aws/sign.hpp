#pragma once
// AWS Signature Version 4 and the HMAC-SHA-256 beneath it. The HMAC is our
// own over the platform's SHA-256 (RFC 2104 with its 64-byte block), so the
// signing needs nothing of OpenSSL but the digest. Pure and thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmo_core::aws {

using Mac = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 of `data` under `key`: a key over 64 bytes is hashed first,
// one of exactly 64 is used as it is.
Mac hmac(std::string_view key, std::string_view data);

// Everything one signature covers, borrowed from the caller.
struct Signing {
  std::string_view method;
  std::string_view path;   // as sent: not encoded again, not normalized
  std::string_view query;  // as sent, "" for none
  // Lower-case names in ascending order, as the caller sends them; values
  // are signed without the white space at their ends.
  std::span<const std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;
  std::string_view region;
  std::string_view service;
  std::string_view key_id;
  std::string_view secret;
  std::string_view amz_date;  // YYYYMMDDTHHMMSSZ; its first 8 bytes are the scope's date
};

// The `authorization` header's value:
// "AWS4-HMAC-SHA256 Credential=.../aws4_request, SignedHeaders=..., Signature=...".
// An `amz_date` shorter than 8 bytes is a broken invariant.
std::string sign_v4(const Signing& signing);

// The `x-amz-date` text of a moment in whole seconds since 1970: the basic
// ISO 8601 form YYYYMMDDTHHMMSSZ, always 16 characters (moments past the
// year 9999 are signed as its last second).
std::string amz_date(std::uint64_t seconds);

}  // namespace velmo_core::aws
