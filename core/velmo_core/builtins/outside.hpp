#pragma once
// One HTTP call of a script, in two steps: `prepare` reads and checks the
// request (the run's budget of calls, an https address, a public literal
// address, the hosts the app's admin allows, the secret and the hosts it may
// go to, a known method, the body's size) and builds its headers; `http`
// sends it with the run's client and shapes the answer for the script.
//
// Nothing the script gets back carries a secret's value: the answer's body
// and header values, and the message of a call that got no answer, pass
// through `Network::masked`; what goes to the run log passes through
// `logs::redact` as well.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/builtins/network.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/url/url.hpp"

namespace velmo_core::logs {
class Logs;
}

namespace velmo_core::services {

// The largest request body and answer body: 1 MiB.
inline constexpr std::size_t http_body_limit = 1'048'576;
// The whole exchange of one call.
inline constexpr std::chrono::milliseconds http_timeout{10'000};

// A script's request as its JSON text gives it. Other keys are passed over.
struct OutsideRequest {
  // In the object's order, a name given twice kept twice; a value that is
  // not a string is sent as its JSON text.
  struct Headers {
    std::vector<std::pair<std::string, json::Value>> items;
  };
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // The name of a script secret to send in the header its use names.
  std::optional<std::string> auth;
};

// The request of a JSON text, as the strict reader reads it (a direct pass
// takes the common form at once).
Result<OutsideRequest, json::Error> read_request(std::string_view text);

struct Prepared {
  std::string method;
  url::Url url;
  std::vector<http::Header> headers;
  std::optional<std::string> body;
  // The URL's host as the checks and the warnings show it (IPv6 in brackets).
  std::string host;
  // The name of the secret sent, if any.
  std::optional<std::string> secret;
};

class Outside {
 public:
  Outside(Network network, std::string run, std::optional<std::string> user,
          std::shared_ptr<logs::Logs> log);

  // The request's JSON text, checked in this order (the first refusal ends
  // it): readable ("the request: {}"), within the run's 100 calls (every
  // call that gets this far counts, refused or not), a URL, https, a public
  // address when the host is a literal, an allowed host, the named secret
  // and its hosts, the method, the body's size. Refusals of the address,
  // the host and the secret's hosts leave a warning in the run log.
  store::Outcome<Prepared> prepare(std::string_view request) const;

  // Sends the call (10 s for all of it) and gives {"status", "headers",
  // "body"}; no answer, a header HTTP does not accept, or an answer over
  // 1 MiB fail with unavailable. Every call leaves one http_out entry.
  runtime::Task<store::Outcome<json::Value>> http(Prepared prepared) const;

  // Writes an entry with the run's id and user; dropped without a run log.
  void log_entry(logs::Entry entry) const;

  const Network& network() const { return network_; }

 private:
  void warn(std::string message, json::Value details) const;
  // The call's outcome from the client's answer, as `http` gives it.
  store::Outcome<json::Value> answered(const Prepared& p, Result<http::Response, http::Error> sent,
                                       std::chrono::steady_clock::time_point began) const;

  Network network_;
  std::string run_;
  std::optional<std::string> user_;
  std::shared_ptr<logs::Logs> log_;
};

}  // namespace velmo_core::services

template <>
struct velmo_core::json::Read<velmo_core::services::OutsideRequest::Headers> {
  static void read(Reader& r, services::OutsideRequest::Headers& out);
};
template <>
struct velmo_core::json::Read<velmo_core::services::OutsideRequest> {
  static void read(Reader& r, services::OutsideRequest& out);
};
