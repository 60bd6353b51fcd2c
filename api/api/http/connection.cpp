// One connection: read a request's header, hand the request to the handler,
// read the body only when the handler asks, write the answer, and go on or
// close. The phases and their times are described in server.hpp.

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <exception>
#include <vector>

#include "api/http/connection.hpp"
#include "api/http/events.hpp"

namespace api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using velmo_core::err;
using velmo_core::Result;

namespace {

constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t piece = 64 * 1024;
constexpr std::uint64_t drain_limit = 64ull * 1024 * 1024;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

struct Exchange;

// The body of the request now being handled, read through the connection.
class Source final : public BodySource {
 public:
  Source(Exchange& x) : x_(&x) {}
  Task<Result<std::string, BodyError>> read(std::size_t limit) override;
  // The handler's request outlived its exchange: reading fails.
  void detach() { x_ = nullptr; }

 private:
  Exchange* x_;
};

struct Exchange {
  Shared& shared;
  Conn& conn;
  beast::flat_buffer& buffer;
  bh::request_parser<bh::buffer_body>& parser;
  bool failed = false;   // the connection broke while reading the body
  bool refused = false;  // the body was too long: what follows it is not read
};

Task<Result<std::string, BodyError>> Source::read(std::size_t limit) {
  if (!x_) co_return err(BodyError{false, "the request is over"});
  Exchange& x = *x_;
  auto& parser = x.parser;
  if (parser.is_done()) co_return std::string();
  auto length = parser.content_length();
  // Refused unread: the client is told before it sends the rest.
  if (length && *length > limit) {
    x.refused = true;
    co_return err(BodyError{true, "length limit exceeded"});
  }
  std::string out;
  // A hostile length never makes a large reservation: grow as bytes come.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(0), piece)));
  auto expect = parser.get()[bh::field::expect];
  if (beast::iequals(expect, "100-continue")) {
    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    x.shared.enter(x.conn, Conn::Phase::writing, x.shared.times.io);
    auto [ec, n] =
        co_await asio::async_write(x.conn.socket, asio::buffer(cont, sizeof cont - 1), tuple);
    x.shared.enter(x.conn, Conn::Phase::handling);
    if (ec) {
      x.failed = true;
      co_return err(BodyError{false, ec.message()});
    }
  }
  std::vector<char> buf(piece);
  while (!parser.is_done()) {
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    x.shared.enter(x.conn, Conn::Phase::reading, x.shared.times.io);
    auto [ec, n] = co_await bh::async_read(x.conn.socket, x.buffer, parser, tuple);
    x.shared.enter(x.conn, Conn::Phase::handling);
    if (ec == bh::error::need_buffer) ec = {};
    std::size_t got = buf.size() - parser.get().body().size;
    if (ec) {
      x.failed = true;
      co_return err(BodyError{false, ec.message()});
    }
    if (out.size() + got > limit) {
      x.refused = true;
      co_return err(BodyError{true, "length limit exceeded"});
    }
    out.append(buf.data(), got);
  }
  co_return out;
}

Request make_request(bh::request_parser<bh::buffer_body>& parser) {
  auto& msg = parser.get();
  Request req;
  req.method = std::string(sv(msg.method_string()));
  req.target = std::string(sv(msg.target()));
  for (const auto& f : msg) req.headers.add(sv(f.name_string()), sv(f.value()));
  return req;
}

void fill(bh::header<false>& h, const Response& res, bool keep, unsigned version) {
  h.version(version);
  h.result(res.status >= 100 && res.status <= 999 ? res.status : 500);
  for (const auto& [name, value] : res.headers) {
    // The framing is the server's: a handler's own would contradict it.
    if (name == "content-length" || name == "transfer-encoding" || name == "connection") continue;
    h.insert(name, value);
  }
  if (!keep) h.set(bh::field::connection, "close");
}

bool no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Writes the answer; false when the connection broke.
Task<bool> write(Shared& shared, Conn& conn, Response& res, bool head, bool keep,
                 unsigned version) {
  auto& socket = conn.socket;
  auto writing = [&] { shared.enter(conn, Conn::Phase::writing, shared.times.io); };
  if (auto* text = std::get_if<std::string>(&res.content)) {
    bh::response<bh::string_body> msg;
    fill(msg.base(), res, keep, version);
    if (!no_body(res.status)) {
      msg.content_length(text->size());
      if (!head) msg.body() = std::move(*text);
    }
    writing();
    auto [ec, n] = co_await bh::async_write(socket, msg, tuple);
    co_return !ec;
  }
  if (auto* file = std::get_if<File>(&res.content)) {
    bh::response<bh::buffer_body> msg;
    fill(msg.base(), res, keep, version);
    msg.content_length(file->size);
    msg.body().data = nullptr;
    msg.body().more = !head && file->size > 0;
    bh::response_serializer<bh::buffer_body> sr(msg);
    writing();
    {
      auto [ec, n] = co_await bh::async_write_header(socket, sr, tuple);
      if (ec) co_return false;
    }
    if (head) co_return true;
    std::uint64_t sent = 0;
    auto fd = file->descriptor;
    std::vector<char> buf(piece);
    while (sent < file->size) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), file->size - sent));
      shared.enter(conn, Conn::Phase::handling);
      auto read = [&buf, fd, want, sent]() -> ssize_t {
        return ::pread(fd->fd, buf.data(), want, static_cast<off_t>(sent));
      };
      auto got = co_await velmo_core::runtime::blocking(read);
      // A file that shrank under us can't keep its promised length: cut.
      if (!got || *got <= 0) co_return false;
      sent += static_cast<std::uint64_t>(*got);
      msg.body().data = buf.data();
      msg.body().size = static_cast<std::size_t>(*got);
      msg.body().more = sent < file->size;
      writing();
      auto [ec, n] = co_await bh::async_write(socket, sr, tuple);
      if (ec && ec != bh::error::need_buffer) co_return false;
    }
    if (!sr.is_done()) {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
      auto [ec, n] = co_await bh::async_write(socket, sr, tuple);
      if (ec && ec != bh::error::need_buffer) co_return false;
    }
    co_return true;
  }
  auto events = std::get<std::shared_ptr<Events>>(res.content);
  bh::response<bh::empty_body> msg;
  fill(msg.base(), res, keep, version);
  if (head) {
    writing();
    auto [ec, n] = co_await bh::async_write(socket, msg, tuple);
    events->close();
    co_return !ec;
  }
  msg.chunked(true);
  bh::response_serializer<bh::empty_body> sr(msg);
  writing();
  {
    auto [ec, n] = co_await bh::async_write_header(socket, sr, tuple);
    if (ec) {
      events->close();
      co_return false;
    }
  }
  for (;;) {
    shared.enter(conn, Conn::Phase::handling);
    auto text = co_await events->next();
    writing();
    if (!text) {
      auto [ec, n] = co_await asio::async_write(socket, bh::make_chunk_last(), tuple);
      co_return !ec;
    }
    auto [ec, n] = co_await asio::async_write(socket, bh::make_chunk(asio::buffer(*text)), tuple);
    if (ec) {
      // The client went: the producer's next send learns it.
      events->close();
      co_return false;
    }
  }
}

// Stops sending and reads away what the client still sends, for a while.
Task<void> drain(Shared& shared, Conn& conn, beast::flat_buffer& buffer) {
  boost::system::error_code ignored;
  conn.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  shared.enter(conn, Conn::Phase::draining, shared.times.drain);
  std::uint64_t seen = buffer.size();
  std::vector<char> buf(piece);
  while (seen < drain_limit) {
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    seen += n;
  }
}

Response failed_request(unsigned status, std::string text) {
  return Response::text(status, std::move(text));
}

}  // namespace

Task<void> serve(std::shared_ptr<Shared> shared, std::shared_ptr<Conn> conn) {
  beast::flat_buffer buffer;
  // Beast reads what the buffer's free room holds, 512 bytes when it has
  // none: without room made first a body comes in 512-byte reads.
  buffer.reserve(piece);
  boost::system::error_code ignored;
  conn->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  for (;;) {
    if (!shared->enter(*conn, Conn::Phase::idle, shared->times.idle)) break;
    bh::request_parser<bh::buffer_body> parser;
    parser.header_limit(header_limit);
    // Lengths are judged against the route's limit when the body is asked
    // for; the parser's own default would refuse at the header, unanswered.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bh::async_read_header(conn->socket, buffer, parser, tuple);
    if (ec) {
      bool quiet = ec == bh::error::end_of_stream || ec == asio::error::eof ||
                   ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
                   ec == asio::error::bad_descriptor || buffer.size() == 0;
      if (!quiet) {
        Response res = ec == bh::error::header_limit
                           ? failed_request(431, "the request's header is too large")
                           : failed_request(400, "the request is malformed: " + ec.message());
        co_await write(*shared, *conn, res, false, false, 11);
        co_await drain(*shared, *conn, buffer);
      }
      break;
    }
    shared->enter(*conn, Conn::Phase::handling);
    Exchange x{*shared, *conn, buffer, parser};
    auto source = std::make_shared<Source>(x);
    Request req = make_request(parser);
    req.source = source;
    bool head = req.method == "HEAD";
    unsigned version = parser.get().version() == 10 ? 10 : 11;
    std::optional<Response> answer;
    try {
      answer.emplace(co_await shared->handler(req));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "app server: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "app server: the handler failed\n");
    }
    source->detach();
    if (!answer) answer.emplace(failed_request(500, "the server failed to answer"));
    bool unread = !parser.is_done() || x.refused;
    bool stopping;
    {
      std::lock_guard lock(shared->mutex);
      stopping = shared->stopping;
    }
    bool keep = parser.get().keep_alive() && !unread && !x.failed && !stopping;
    bool sent = co_await write(*shared, *conn, *answer, head, keep, version);
    if (!sent || x.failed) break;
    if (!keep) {
      if (unread) co_await drain(*shared, *conn, buffer);
      break;
    }
  }
  conn->socket.close(ignored);
  std::lock_guard lock(shared->mutex);
  shared->conns.erase(conn);
}

}  // namespace api::http
