/*
 * Runs an HTTPS and a plain HTTP listener on one io_context driven by one thread. Each accepted
 * connection becomes a session coroutine that shakes hands where TLS is used, then reads requests
 * in a loop, hands each to the handler and plays the reply's act on the socket. The handler, the
 * request log and the connection counts are shared with the test's threads behind one mutex, and a
 * new request or a changed count wakes the calls that wait.
 */
#include "testing/fake_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/certs.hpp"

namespace velmo_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// HTTP header names ignore case. The casts matter because tolower is undefined for negative char
// values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the TCP socket under either kind of stream. Closing that socket directly sends no TLS
// closing message, so a TLS client sees the connection break off.
tcp::socket& lowest(tcp::socket& s) {
  return s;
}
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) {
  return s.next_layer();
}

}  // namespace

std::string Recorded::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return "";
}

std::size_t Recorded::count(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& h) { return same_name(h.first, name); });
}

Reply Reply::ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

Reply Reply::with(Act act, std::size_t size, std::string body) {
  Reply r;
  r.act = act;
  r.size = size;
  r.body = std::move(body);
  return r;
}

Reply Reply::in_pieces(std::vector<Piece> pieces, std::size_t more) {
  Reply r;
  r.act = Act::pieces;
  r.pieces = std::move(pieces);
  r.size = more;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  return r;
}

// The io_context is declared before the acceptors and the work guard, so it is destroyed after
// them, as they refer to it.
struct FakeServer::Inner {
  explicit Inner(std::vector<std::string> n)
      : names(std::move(n)),
        ca("velmo test CA"),
        tls(asio::ssl::context::tls_server),
        https(io),
        http(io),
        work(asio::make_work_guard(io)) {}

  std::vector<std::string> names;
  Authority ca;
  asio::io_context io;
  asio::ssl::context tls;
  tcp::acceptor https;
  tcp::acceptor http;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Recorded> seen;
  Handler handler = [](const Recorded&) { return Reply::ok("ok"); };
  std::size_t open = 0;
  std::size_t accepted = 0;
  std::atomic<std::size_t> overflow_written{0};

  // Takes +1 or -1; the sum is made in a signed type because the count is unsigned. The accepted
  // count only grows, and it includes connections whose TLS handshake fails later.
  void opened(int by) {
    std::lock_guard<std::mutex> lock(mutex);
    open = static_cast<std::size_t>(static_cast<long>(open) + by);
    if (by > 0) ++accepted;
    changed.notify_all();
  }

  // The handler runs with the mutex held, so it must not call this server's locking methods, such
  // as requests or on: that would deadlock. A request is logged after its handler returns, so a
  // handler that throws ends the session and leaves no record. A waiter woken here may run before
  // the reply is written.
  Reply answer(Recorded r) {
    std::lock_guard<std::mutex> lock(mutex);
    Reply reply = handler(r);
    seen.push_back(std::move(r));
    changed.notify_all();
    return reply;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, bool is_tls);
  template <class Stream>
  asio::awaitable<void> session(std::shared_ptr<Stream> stream, bool is_tls);
  asio::awaitable<void> listen(tcp::acceptor& acceptor, bool is_tls);
};

namespace {

// The length comes apart from the reply, so that an act can promise more bytes than it sends.
std::string head_of(const Reply& r, std::size_t length) {
  std::string s =
      "HTTP/1.1 " + std::to_string(r.status) + " " +
      std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(r.status))) +
      "\r\n";
  for (const auto& [n, v] : r.headers) s += n + ": " + v + "\r\n";
  s += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return s;
}

// Discards what the client sends and never returns normally: the failing read throws once the
// client goes, and the session catches it.
template <class Stream>
asio::awaitable<void> until_gone(Stream& stream) {
  char sink[4096];
  for (;;) co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
}

}  // namespace

template <class Stream>
asio::awaitable<void> FakeServer::Inner::serve(Stream& stream, bool is_tls) {
  using Act = Reply::Act;
  // Kept across the loop, since a read may take in the start of the next request as well.
  beast::flat_buffer buffer;
  for (;;) {
    beast::http::request_parser<beast::http::string_body> parser;
    // Up to 64 MiB of body and 1 MiB of headers are read; anything larger makes the read throw,
    // which ends the session.
    parser.body_limit(64 << 20);
    parser.header_limit(1 << 20);
    co_await beast::http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& req = parser.get();
    Recorded r;
    r.tls = is_tls;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req)
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(req.body());
    bool keep = req.keep_alive();
    Reply reply = answer(std::move(r));

    switch (reply.act) {
      case Act::answer:
        // The joined string is a temporary that lives until the whole co_await expression ends, so
        // the buffer stays valid during the write.
        co_await asio::async_write(stream,
                                   asio::buffer(head_of(reply, reply.body.size()) + reply.body),
                                   asio::use_awaitable);
        break;
      case Act::stall:
        co_await until_gone(stream);
        co_return;
      case Act::cut:
        lowest(stream).close();
        co_return;
      case Act::stall_body:
      case Act::cut_body: {
        // With a body of 10 bytes and a size of 4, the head promises 10 and 4 are sent. A size
        // beyond the body sends all of it.
        std::string part = reply.body.substr(0, std::min(reply.size, reply.body.size()));
        co_await asio::async_write(stream, asio::buffer(head_of(reply, reply.body.size()) + part),
                                   asio::use_awaitable);
        if (reply.act == Act::cut_body) {
          lowest(stream).close();
        } else {
          co_await until_gone(stream);
        }
        co_return;
      }
      case Act::trickle: {
        co_await asio::async_write(stream, asio::buffer(head_of(reply, reply.body.size())),
                                   asio::use_awaitable);
        asio::steady_timer timer(io);
        // The pause comes before each byte, the first one too: 5 bytes at 10 ms each take at least
        // 50 ms after the head.
        for (char c : reply.body) {
          timer.expires_after(reply.every);
          co_await timer.async_wait(asio::use_awaitable);
          co_await asio::async_write(stream, asio::buffer(&c, 1), asio::use_awaitable);
        }
        break;
      }
      case Act::huge_body: {
        // Reset for each such answer, so the count speaks of the latest one.
        overflow_written = 0;
        co_await asio::async_write(stream, asio::buffer(head_of(reply, reply.size)),
                                   asio::use_awaitable);
        const std::string chunk(64 << 10, 'x');
        std::size_t left = reply.size;
        // A size of 100000 goes out as 65536 and then 34464 bytes. Each chunk is counted once its
        // write completes, so when the client hangs up, the write throws and the count stays at
        // what the socket had taken.
        while (left > 0) {
          std::size_t n = std::min(left, chunk.size());
          co_await asio::async_write(stream, asio::buffer(chunk.data(), n), asio::use_awaitable);
          overflow_written += n;
          left -= n;
        }
        break;
      }
      case Act::pieces: {
        // Pieces of 3 and 4 bytes with a size of 5 promise 12 bytes; 7 are sent, and the client is
        // left waiting for the rest.
        std::size_t length = reply.size;
        for (const auto& p : reply.pieces) length += p.bytes.size();
        co_await asio::async_write(stream, asio::buffer(head_of(reply, length)),
                                   asio::use_awaitable);
        asio::steady_timer timer(io);
        for (const auto& p : reply.pieces) {
          if (p.pause.count() > 0) {
            timer.expires_after(p.pause);
            co_await timer.async_wait(asio::use_awaitable);
          }
          co_await asio::async_write(stream, asio::buffer(p.bytes), asio::use_awaitable);
        }
        if (reply.size > 0) {
          co_await until_gone(stream);
          co_return;
        }
        break;
      }
      case Act::huge_headers: {
        std::string s = "HTTP/1.1 200 OK\r\n";
        const std::string filler(100, 'h');
        for (std::size_t i = 0; s.size() < reply.size; ++i) {
          s += "X-Filler-" + std::to_string(i) + ": " + filler + "\r\n";
        }
        s += "Content-Length: 0\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(s), asio::use_awaitable);
        break;
      }
    }
    // A client that asked for the connection to close gets its answer first; the session then
    // closes the socket.
    if (!keep) co_return;
  }
}

// The shared pointer is taken by value, so the coroutine frame keeps the stream alive after the
// listener has moved on.
template <class Stream>
asio::awaitable<void> FakeServer::Inner::session(std::shared_ptr<Stream> stream, bool is_tls) {
  opened(+1);
  try {
    if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
      co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    }
    co_await serve(*stream, is_tls);
  } catch (const std::exception&) {
    // The client went, or broke off: the session ends with it.
  }
  // The socket may be closed already by a cut. The error-code form doesn't throw, so the count
  // still goes down by one.
  boost::system::error_code ec;
  lowest(*stream).close(ec);
  opened(-1);
}

asio::awaitable<void> FakeServer::Inner::listen(tcp::acceptor& acceptor, bool is_tls) {
  for (;;) {
    // Sessions are spawned, not awaited, so the next connection is accepted while earlier ones are
    // still served.
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    if (is_tls) {
      auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
      asio::co_spawn(io, session(s, true), asio::detached);
    } else {
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      asio::co_spawn(io, session(s, false), asio::detached);
    }
  }
}

FakeServer::FakeServer(std::vector<std::string> names)
    : inner_(std::make_unique<Inner>(std::move(names))) {
  // The certificate and key must be in the TLS context before the first handshake, hence before
  // the thread starts.
  Issued leaf = inner_->ca.issue(inner_->names, {"127.0.0.1"});
  inner_->tls.use_certificate_chain(asio::buffer(leaf.cert_pem));
  inner_->tls.use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, so servers can run side by side; the port methods
  // read back what was chosen.
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  for (tcp::acceptor* a : {&inner_->https, &inner_->http}) {
    a->open(loopback.protocol());
    a->set_option(tcp::acceptor::reuse_address(true));
    a->bind(loopback);
    // Listening starts before the constructor returns, so a client that connects at once is queued
    // until the thread accepts it.
    a->listen();
  }
  asio::co_spawn(inner_->io, inner_->listen(inner_->https, true), asio::detached);
  asio::co_spawn(inner_->io, inner_->listen(inner_->http, false), asio::detached);
  inner_->thread = std::thread([in = inner_.get()] { in->io.run(); });
}

// Stopping drops pending work instead of waiting for stalled sessions. The join must come before
// the members are destroyed, because the thread still uses them.
FakeServer::~FakeServer() {
  inner_->work.reset();
  inner_->io.stop();
  inner_->thread.join();
}

void FakeServer::on(Handler handler) {
  std::lock_guard<std::mutex> lock(inner_->mutex);
  inner_->handler = std::move(handler);
}

unsigned short FakeServer::https_port() const {
  return inner_->https.local_endpoint().port();
}

unsigned short FakeServer::http_port() const {
  return inner_->http.local_endpoint().port();
}

// Needs at least one name, as the first becomes the host.
std::string FakeServer::url(std::string_view path, bool tls) const {
  return std::string(tls ? "https://" : "http://") + inner_->names.front() + ":" +
         std::to_string(tls ? https_port() : http_port()) + std::string(path);
}

const std::string& FakeServer::ca_pem() const {
  return inner_->ca.cert_pem();
}

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(inner_->mutex);
  return inner_->seen;
}

bool FakeServer::wait_for(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(inner_->mutex);
  return inner_->changed.wait_for(lock, within, [&] { return inner_->seen.size() >= n; });
}

// Waits for exactly this count: one that passes through it before the waiter wakes goes unnoticed.
bool FakeServer::wait_open(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(inner_->mutex);
  return inner_->changed.wait_for(lock, within, [&] { return inner_->open == n; });
}

std::size_t FakeServer::open() const {
  std::lock_guard<std::mutex> lock(inner_->mutex);
  return inner_->open;
}

std::size_t FakeServer::accepted() const {
  std::lock_guard<std::mutex> lock(inner_->mutex);
  return inner_->accepted;
}

std::size_t FakeServer::overflow_written() const {
  return inner_->overflow_written;
}

Loopback::Loopback(std::vector<std::string> names) : names_(names.begin(), names.end()) {}

// Names match exactly, letter case included. Refused lookups are counted too.
velmo_core::http::Task<velmo_core::Result<std::vector<asio::ip::address>, std::string>>
Loopback::resolve(std::string host) {
  ++calls_;
  if (host == "127.0.0.1" || names_.count(host)) {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  }
  co_return velmo_core::err(host + " is not a test host");
}

}  // namespace velmo_testing
