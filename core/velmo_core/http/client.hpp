#pragma once
// The one outgoing HTTP client: libcurl's multi interface driven by the
// runtime's event loop, so that a thousand waiting calls hold no thread.
//
// What every call gets, whoever makes it:
//   - no redirects unless the request asks for them: a 3xx answer is an
//     answer; a request that follows them goes on to https addresses only
//     (plain http only on this machine), at most 10 times;
//   - http:// and https:// only, checked before anything is sent;
//   - the operating system's certificate store, plus the CAs of the options
//     (a test's own CA), host names verified;
//   - no proxy from the environment, no .netrc, no cookies, never verbose;
//   - a time-out for the whole exchange (unless the request sets none) and
//     one for silence, both measured on the runtime's clock (tests shorten
//     them there);
//   - caps on the answer's headers and body (unless the request sets none
//     for the body): reading stops at the cap;
//   - header names that are not HTTP tokens, and values holding CR, LF or
//     NUL, refused before a connection is opened;
//   - error texts that never name an address (libcurl's short texts).
//
// A Client is a cheap handle: copies share one connection pool. Calls may be
// made from any coroutine of any runtime thread, many at once; each resumes
// on its own executor. A call whose awaiter goes away (its coroutine is
// cancelled, or the Stream is dropped) stops its transfer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/result.hpp"

namespace velmo_core::runtime {
class Runtime;
}

namespace velmo_core::http {

template <class T>
using Task = boost::asio::awaitable<T>;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a name given twice is sent twice. Without a
  // content-type header a body goes without one.
  std::vector<Header> headers;
  std::optional<std::string> body;
  // The whole exchange, from resolving the host to the body's last byte.
  // None: no bound on the whole, for an answer streamed over minutes; the
  // idle time-out still ends one that stalls.
  std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds{30'000};
  // The longest time without a byte sent or received.
  std::chrono::milliseconds idle{30'000};
  // Opening the connection, TLS handshake included; none: only `timeout`
  // (or, without one, libcurl's own connect time-out) bounds it. Running
  // out fails the call with `Fault::timeout`, unsent.
  std::optional<std::chrono::milliseconds> connect;
  // Body bytes at most: one more fails the call with `Fault::too_large`.
  // None: no cap, for a stream whose reader bounds what it keeps.
  std::optional<std::size_t> limit = std::size_t{1} << 20;
  // Bytes of the answer's status line and headers at most.
  std::size_t header_limit = 64 << 10;
  // Redirects `send` follows at most (capped at 10); 0: none. A redirect to
  // anything but https (or http to a loopback address) fails the call
  // refused, as does one past the count. 303, and 301/302 after a POST, go
  // on as a GET without the body; the authorization and cookie headers are
  // not carried to another origin. Each step has the whole `timeout`.
  int redirects = 0;
  // Asked once the connection is open, or an open one is taken again, and
  // before a byte of the request goes, with this end's port and the
  // server's: false ends the call unsent, `Fault::refused` with
  // `refused_peer` for its message. For a loopback server, whose port any
  // user of the machine may take over between a check and the connection.
  std::function<bool(std::uint16_t local_port, std::uint16_t server_port)> peer;
  std::string refused_peer = "the server isn't the one meant";
};

struct Response {
  int status = 0;
  // The final answer's headers in their order, names in lower case, values
  // as they came without surrounding blanks.
  std::vector<Header> headers;
  std::string body;
};

// What went wrong, for callers that answer differently (a cap has its own
// message, a time-out may be tried again).
enum class Fault {
  refused,      // not sent: a bad URL, scheme, method or header
  unresolved,   // the host has no address (or the resolver refused it)
  unreachable,  // no connection could be opened
  tls,          // the TLS handshake or the certificate failed
  timeout,      // the whole exchange took longer than `timeout`
  idle,         // nothing moved for `idle`
  too_large,    // the answer's body or headers passed their cap
  cancelled,    // the awaiter went away
  failed,       // the connection broke, or the answer was not HTTP
};

struct Error {
  Fault fault = Fault::failed;
  // A lower-case sentence without addresses, for "{method} {url}: {message}".
  std::string message;
  // Every byte of the request left: the server may have acted on it, so a
  // send that must not happen twice is not tried again.
  bool sent = false;
  // The answer's status when its headers came (0 otherwise).
  int status = 0;
  // With `Fault::too_large`: the body passed its cap, not the headers.
  bool body = false;
};

// Where a host's connections go. The client asks it for every host it
// connects to (a name, or an address literal without brackets) and connects
// only to the addresses it gives; its error text becomes the call's message.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Task<Result<std::vector<boost::asio::ip::address>, std::string>> resolve(
      std::string host) = 0;
  // The answer when it is known without waiting (an address literal, a
  // look-up made a moment ago), or none: the client then awaits `resolve`.
  virtual std::optional<Result<std::vector<boost::asio::ip::address>, std::string>> known(
      const std::string& host);
  // The call's message when a connection would open towards an address it
  // did not give (every socket is checked, so a name resolved again by some
  // other path still meets the resolver's rule).
  virtual std::string refused(const std::string& host) const;
};

struct Options {
  // PEM certificates trusted besides the system's store.
  std::string extra_ca;
  // None: the system's resolver, through libcurl.
  std::shared_ptr<Resolver> resolver;
  // Open connections at most; further calls wait for one.
  long connections = 64;
  // Only https:// addresses are called; http:// ones are refused unsent.
  bool https_only = false;
};

namespace detail {
class Multi;
class Transfer;
}  // namespace detail

// An answer whose body is read piece by piece. Dropping it before the end
// stops the transfer.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }

  // The next piece of the body; none at its end. One piece at a time: the
  // transfer pauses while pieces wait to be read.
  Task<Result<std::optional<std::string>, Error>> next();

 private:
  friend class Client;
  Stream(std::shared_ptr<detail::Transfer> t, int status, std::vector<Header> headers);
  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  std::vector<Header> headers_;
};

class Client {
 public:
  // A client on the runtime's event loop. Fails with a sentence when libcurl
  // can't be set up (or the extra CAs don't read).
  static Result<Client, std::string> make(runtime::Runtime& rt, Options options = {});

  // The whole answer, its body under the request's limit.
  Task<Result<Response, Error>> send(Request request) const;
  // The answer once its headers have come; the body through Stream::next.
  Task<Result<Stream, Error>> open(Request request) const;

 private:
  explicit Client(std::shared_ptr<detail::Multi> m) : multi_(std::move(m)) {}
  Task<Result<Response, Error>> send_once(Request request) const;
  std::shared_ptr<detail::Multi> multi_;
};

// The request checks that need no connection: a method and header names
// that are HTTP tokens, values without CR, LF or NUL. The first problem as a
// sentence, or nothing.
std::optional<std::string> refusal(const Request& request);

// Whether a text is an HTTP token (tchar+), as header names and methods are.
bool token(std::string_view s);

}  // namespace velmo_core::http
