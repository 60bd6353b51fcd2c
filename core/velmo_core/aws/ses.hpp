#pragma once
// The Amazon SES v2 call that sends a raw MIME message
// (POST /v2/email/outbound-emails), signed with Signature Version 4. One
// request per call: no retries, pauses or logging here; the mail sender
// decides what an error means. A Ses is plain data made for one message.
//
// The exchange is bounded: a connection (TLS included) within 10 s, nothing
// silent for longer than that, the whole exchange within 30 s, and at most
// 1 MiB of answer. Whether the request had left when a wait ran out is
// kept, for a sender that must not send twice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/http/client.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::aws {

inline constexpr std::string_view ses_path = "/v2/email/outbound-emails";
inline constexpr std::size_t ses_answer_limit = 1 << 20;

// The envelope: who receives the message, blind copies included.
struct Destination {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
};

struct SesError {
  // SES's error type after its namespace ("MessageRejected"), "" for none.
  std::string code;
  // For the script; the secret access key never appears in it.
  std::string message;
  // The answer's HTTP status; none when no answer came.
  std::optional<std::uint16_t> status;
  // No answer came although the whole request had left: SES may have sent
  // the message.
  bool sent = false;
};

struct Ses {
  std::string region;  // checked by the caller: it becomes part of a host name
  std::string key_id;
  std::string secret;
  // In place of the regional endpoint (tests, a platform's relay); the
  // signed host stays the regional one.
  std::optional<std::string> base;

  // "email.{region}.amazonaws.com".
  std::string host() const;

  // SES's message id, or why not. Awaited on the client's runtime.
  http::Task<Result<std::string, SesError>> send_raw(const http::Client& client,
                                                     const Destination& destination,
                                                     std::string_view raw) const;

  // The request send_raw makes at `seconds` since 1970 (for its tests and
  // benchmarks: the body, the signed headers, the address).
  http::Request request(const Destination& destination, std::string_view raw,
                        std::uint64_t seconds) const;
  // SES's answer (status and body text) as send_raw reads it.
  Result<std::string, SesError> answer(int status, std::string_view body) const;
};

}  // namespace velmo_core::aws
