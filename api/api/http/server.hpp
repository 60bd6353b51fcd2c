#pragma once
// An HTTP/1.1 server on 127.0.0.1 that hands every request to one handler.
//
// Connections. Each connection runs on a strand of its own and moves
// through these phases, each with the time it may last (measured on the
// runtime's clock, checked by a sweeper once a second):
//   idle      waiting for a request's header          `idle` (30 s)
//   reading   a body read that the handler asked for  `io` per read (60 s)
//   handling  the handler runs                        no limit (runs take minutes)
//   writing   the answer goes out                     `io` per write (60 s)
//   draining  an unread body is read away, then closed 2 s or 64 MiB
// A connection past its time is closed. An answer to a request whose body
// was not read whole says "connection: close": the server stops sending,
// reads what the client still sends for a while (so the client sees the
// answer rather than a reset), then closes.
//
// Shutdown: no new connection is taken, idle ones are closed, busy ones
// finish their answer (with "connection: close") and end; `shutdown`
// returns once every connection has ended.

#include <cstdint>
#include <memory>
#include <string>

#include "api/http/router.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::http {

struct Times {
  velmo_core::runtime::Duration idle = std::chrono::seconds(30);
  velmo_core::runtime::Duration io = std::chrono::seconds(60);
  velmo_core::runtime::Duration sweep = std::chrono::seconds(1);
  velmo_core::runtime::Duration drain = std::chrono::seconds(2);
};

// Whom a server answers. Loopback is shared by every user of the machine:
// a server that acts for this user alone (as the studio's app servers act
// for the app's developer) marks every connection whose peer socket belongs
// to another user, once, when it is accepted (`Request::stranger`).
enum class Callers { anyone, this_user };

struct Shared;

class Server {
 public:
  // Binds 127.0.0.1 on `port` (0: a free one) and starts serving on the
  // runtime. The failure is the system's text. When accepting fails for
  // good, "{name}: {system text}" goes to standard error.
  static velmo_core::Result<std::unique_ptr<Server>, std::string> start(
      velmo_core::runtime::Runtime& runtime, Handler handler, std::uint16_t port = 0,
      Times times = {}, std::string name = "app server", Callers callers = Callers::anyone);
  // Without a finished `shutdown`, closes the listener and every connection
  // at once.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // The graceful end; awaited on any runtime executor.
  Task<void> shutdown();
  // Connections open now.
  std::size_t connections() const;
  // Whether the listener still takes connections: false once a shutdown
  // began or accepting failed for good (the port is then dead).
  bool accepting() const;

 private:
  Server(std::shared_ptr<Shared> shared, std::uint16_t port)
      : shared_(std::move(shared)), port_(port) {}
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_;
};

}  // namespace api::http
