#pragma once
// An HTTP/1.1 server on 127.0.0.1 that hands every request to one handler.
//
// Connections. Each connection runs on a strand of its own and moves
// through these phases, each with the time it may last (measured on the
// runtime's clock, checked by a sweeper once a second):
//   idle      no byte of a request yet (new, or between two)  `idle` (10 s)
//   header    a request's header arriving                      `header` (30 s)
//   reading   a body read that the handler asked for           `io` per read (60 s)
//   handling  the handler runs                                 no limit (runs take minutes)
//   writing   the answer goes out                              `io` per write (60 s)
//   draining  an unread body is read away, then closed         2 s or 64 MiB
// A connection past its time is closed. An answer to a request whose body
// was not read whole says "connection: close": the server stops sending,
// reads what the client still sends for a while (so the client sees the
// answer rather than a reset), then closes.
//
// Slots. Every connection holds a descriptor, and the process needs its
// descriptors for much else (app files, run logs, GLib, the webviews):
// the servers of a process hold at most `Caps::total` connections together
// and `Caps::each` apiece. A connection past a cap takes the place of the
// one that has been idle longest (of its own server when its server's share
// is full, else of any), which is closed; with none idle, it waits in the
// listener's backlog until a connection ends. So connections that send
// nothing hold no slot from anyone who asks something, and one flooded
// server leaves the others their share.
//
// Shutdown: no new connection is taken, idle ones (and those whose header
// is still arriving) are closed, busy ones finish their answer (with
// "connection: close") and end; `shutdown` returns once every connection
// has ended.

#include <cstdint>
#include <memory>
#include <string>

#include "api/http/router.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::http {

struct Times {
  velmo_core::runtime::Duration idle = std::chrono::seconds(10);
  velmo_core::runtime::Duration header = std::chrono::seconds(30);
  velmo_core::runtime::Duration io = std::chrono::seconds(60);
  velmo_core::runtime::Duration sweep = std::chrono::seconds(1);
  velmo_core::runtime::Duration drain = std::chrono::seconds(2);
};

// Whom a server answers. Loopback is shared by every user of the machine:
// a server that acts for this user alone (as the studio's app servers act
// for the app's developer) marks every connection whose peer socket belongs
// to another user, once, when it is accepted (`Request::stranger`). A peer
// socket its owner has already closed is nobody's, so a stranger too. When
// the kernel can't be asked at all (the process is out of descriptors), the
// connection's requests are answered 503 until it can.
enum class Callers { anyone, this_user };

// How many connections the servers of this process hold open at once: all
// together, and each alone.
struct Caps {
  std::size_t total = 0;
  std::size_t each = 0;
};
// The caps for a process that may hold `descriptors` open: a quarter of
// them (at least 8, at most 4,096), half of that for one server.
Caps caps_for(std::uint64_t descriptors);
// The caps the servers keep to: those set last, else those of the soft
// descriptor limit when first asked.
Caps connection_caps();
void set_connection_caps(Caps caps);
// Raises the soft limit of open descriptors to the hard one (a program that
// serves does this first, before its servers read their caps); gives the
// soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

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
