#pragma once
// A fake of the outside web for tests and benchmarks: one HTTPS and one HTTP
// listener on 127.0.0.1, on a thread of their own, with a CA and a server
// certificate made at start for the test host names. It records every
// request and answers as its handler says; besides plain answers it can
// stall, cut the connection, redirect, trickle, and overflow (an endless body,
// huge headers), so that the client's caps and time-outs meet real sockets.
//
// Nothing leaves the machine: clients reach the test names through the
// Loopback resolver below, which sends them to 127.0.0.1.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velmo_core/http/client.hpp"

namespace velmo_testing {

struct Recorded {
  bool tls = false;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as they came
  std::string body;

  // The first value of a header (name in any case), "" when absent.
  std::string header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

struct Reply {
  enum class Act {
    answer,        // status, headers, body, and the connection stays open
    stall,         // never answers; waits until the client goes
    cut,           // closes the connection without an answer
    stall_body,    // the headers and `size` bytes of the body, then stalls
    cut_body,      // the headers and `size` bytes of the body, then closes
    trickle,       // the body one byte every `every`
    huge_body,     // a body of `size` bytes of "x", written until the client goes
    huge_headers,  // about `size` bytes of headers, no body
    // The body as `pieces`, each written after its pause; the length sent
    // promises `size` bytes more, so with `size` > 0 the answer then stalls.
    pieces,
  };
  struct Piece {
    std::chrono::milliseconds pause{0};
    std::string bytes;
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Act act = Act::answer;
  std::size_t size = 0;
  std::chrono::milliseconds every{10};
  std::vector<Piece> pieces;

  static Reply ok(std::string body);
  static Reply redirect(std::string location, int status = 302);
  static Reply with(Act act, std::size_t size = 0, std::string body = {});
  static Reply in_pieces(std::vector<Piece> pieces, std::size_t more = 0);
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const Recorded&)>;

  // Certificates name each of `names` and 127.0.0.1.
  explicit FakeServer(std::vector<std::string> names = {"fake.test"});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // How the requests from now on are answered (by default 200 "ok").
  void on(Handler handler);

  unsigned short https_port() const;
  unsigned short http_port() const;
  // "https://{first name}:{port}{path}", or http:// on the plain listener.
  std::string url(std::string_view path, bool tls = true) const;
  // The CA that signed the server's certificate, for the client's options.
  const std::string& ca_pem() const;

  std::vector<Recorded> requests() const;
  // Waits until at least `n` requests came; false when `within` passed first.
  bool wait_for(std::size_t n, std::chrono::milliseconds within) const;
  // Connections now open; waits until it is `n` (false when `within` passed).
  bool wait_open(std::size_t n, std::chrono::milliseconds within) const;
  std::size_t open() const;
  std::size_t accepted() const;
  // Body bytes the last huge_body answer got written before the client went.
  std::size_t overflow_written() const;

  struct Inner;

 private:
  std::unique_ptr<Inner> inner_;
};

// A resolver for tests: its names and 127.0.0.1 itself go to 127.0.0.1,
// every other host is refused with "{host} is not a test host".
class Loopback : public velmo_core::http::Resolver {
 public:
  explicit Loopback(std::vector<std::string> names);
  velmo_core::http::Task<velmo_core::Result<std::vector<boost::asio::ip::address>, std::string>>
  resolve(std::string host) override;
  std::size_t calls() const { return calls_; }

 private:
  std::unordered_set<std::string> names_;
  std::atomic<std::size_t> calls_{0};
};

}  // namespace velmo_testing
