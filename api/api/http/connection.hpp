#pragma once
// The server's inside, shared by the listener (server.cpp) and the
// connections (connection.cpp); nothing else includes it but the fuzz target
// of the request head, which reads a head as a connection does.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "api/http/server.hpp"

namespace api::http {

using Clock = std::chrono::steady_clock;

// One connection's bookkeeping, read by the sweeper and by shutdown.
struct Conn {
  // `evicted`: taken out of `idle` to give its slot to a new connection.
  enum class Phase { idle, header, reading, handling, writing, draining, evicted };
  // Whose its peer socket is, as far as the kernel could say.
  enum class Peer { own, stranger, untold };
  explicit Conn(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  // Atomic rather than under Shared::mutex: every connection changes them
  // several times per request, and one lock for all of them is contended.
  std::atomic<Phase> phase{Phase::idle};
  // Ticks of Clock since its epoch; `none` for no deadline.
  static constexpr Clock::rep none = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> deadline{none};
  // Asked by a server for this user alone, on the connection's strand.
  Peer peer = Peer::own;
  // Its slot went to another connection (under the slots' lock).
  bool evicted = false;
};

struct Shared : std::enable_shared_from_this<Shared> {
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // Leaves the process's slots.
  ~Shared();

  velmo_core::runtime::Runtime* runtime = nullptr;
  Handler handler;
  Times times;
  std::string name;  // what a failure of the listener is written under
  Callers callers = Callers::anyone;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  // Set once; a connection entering `idle` and shutdown looking for idle
  // connections see each other's writes (both sequentially consistent).
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards what follows
  std::set<std::shared_ptr<Conn>> conns;
  bool accepting = true;
  // Under the process's slots' lock: the slots this server holds, and
  // whether its listener waits for one. `wake` ends that wait; it lives on
  // the listener's strand.
  std::size_t held = 0;
  bool waiting = false;
  std::optional<boost::asio::steady_timer> wake;

  // The real span of a wait asked to last `d`.
  Clock::duration span(Clock::duration d) const;
  // Moves the connection to a phase, with a deadline `d` from now when given.
  // False when the server stops and the phase is idle: the connection ends.
  bool enter(Conn& c, Conn::Phase phase, std::optional<Clock::duration> d = std::nullopt);
  // Moves an idle connection on to reading its header; false when it was
  // evicted meanwhile: the connection ends.
  bool leave_idle(Conn& c);
  // Closes the socket on its own strand.
  static void close(const std::shared_ptr<Conn>& c);
};

// The most bytes of a request's header.
inline constexpr std::size_t header_limit = 64 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The handler's request of a parsed header (its body not yet read).
Request make_request(RequestParser& parser);
// Why the request's framing is refused, as the answer; none when it is sound.
std::optional<Response> misframed(const RequestParser& parser);

// The connection's slot back to the process, once it has ended.
void give_back(Shared& shared, const Conn& conn);

// Serves one accepted connection to its end, then drops it from `shared`.
Task<void> serve(std::shared_ptr<Shared> shared, std::shared_ptr<Conn> conn);

}  // namespace api::http
