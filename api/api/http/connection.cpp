// One connection: read a request's header, hand the request to the handler,
// read the body only when the handler asks, write the answer, and go on or
// close. The phases and their times are described in server.hpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "api/http/connection.hpp"
#include "api/http/events.hpp"
#include "velmo_core/peers.hpp"

namespace api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using velmo_core::err;
using velmo_core::Result;

namespace {

constexpr std::size_t piece = 64 * 1024;
// A body of known length is read from the socket in pieces this large.
constexpr std::size_t direct_piece = 1024 * 1024;
constexpr std::uint64_t drain_limit = 64ull * 1024 * 1024;
constexpr std::string_view long_line_text = "the request's chunk line or trailer is too large";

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
  bool failed = false;     // the connection broke while reading the body
  bool refused = false;    // the body was too long: what follows it is not read
  bool whole = false;      // the body was read past the parser, to its end
  bool long_line = false;  // a chunk's line or the trailer passed its bound
};

// The connection's failure as the body's cause; an end mid-body is told as
// the parser tells it, whichever way the body was read.
BodyError broken(Exchange& x, boost::system::error_code ec) {
  x.failed = true;
  if (ec == asio::error::eof) ec = bh::error::partial_message;
  return BodyError{false, ec.message()};
}

// Asks for large pages under a large fresh buffer: filling 100 MiB of
// small pages costs one fault per 4 KiB, which outweighs the copy.
void large_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t huge = 2 * 1024 * 1024;
  if (size < 2 * huge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
  // Only advice: without it the pages are small, and that is all.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A body of known length, read past the parser straight into its own bytes:
// first what came in with the header, then from the socket. The reservation
// is address space only; pages are touched as bytes arrive, so a length that
// is claimed but never sent costs no memory.
Task<Result<std::string, BodyError>> read_length(Exchange& x, std::uint64_t length) {
  std::string out;
  const auto want = static_cast<std::size_t>(length);
  out.reserve(want);
  large_pages(out.data(), want);
  const auto early = std::min(x.buffer.size(), want);
  out.append(static_cast<const char*>(x.buffer.data().data()), early);
  x.buffer.consume(early);
  // The string's size runs ahead of the bytes had (`have`) by at most one
  // piece: each byte is cleared once before the socket's bytes land on it.
  std::size_t have = early;
  while (have < want) {
    if (have == out.size()) out.resize(std::min(want, have + direct_piece));
    // What the socket holds is taken at once; only an empty socket is
    // waited on through the event loop.
    boost::system::error_code ec;
    const auto n = x.conn.socket.read_some(asio::buffer(out.data() + have, out.size() - have), ec);
    have += n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      x.shared.enter(x.conn, Conn::Phase::reading, x.shared.times.io);
      auto [waited] = co_await x.conn.socket.async_wait(asio::socket_base::wait_read, tuple);
      x.shared.enter(x.conn, Conn::Phase::handling);
      if (waited) co_return err(broken(x, waited));
      continue;
    }
    if (ec) co_return err(broken(x, ec));
  }
  x.whole = true;
  co_return out;
}

// A chunked body through the parser, each piece decoded straight into the
// bytes kept; never more than one byte past the limit is held.
Task<Result<std::string, BodyError>> read_chunks(Exchange& x, std::size_t limit) {
  auto& parser = x.parser;
  // A chunk whose size would pass the limit is refused as soon as its line
  // is read, as a Content-Length past it is: its bytes are never waited for.
  parser.body_limit(limit);
  // A chunk's line and the trailer are held in the buffer until they end:
  // bounded as a header is, or a client could grow it without end.
  struct Bounded {
    beast::flat_buffer& buffer;
    std::size_t unbounded = buffer.max_size();
    ~Bounded() { buffer.max_size(unbounded); }
  } bounded{x.buffer};
  std::string out;
  // A hostile body never makes a large reservation: grow as bytes come.
  out.reserve(std::min(limit + 1, piece));
  std::size_t have = 0;  // as in `read_length`
  while (!parser.is_done()) {
    if (have > limit) {
      x.refused = true;
      co_return err(BodyError{true, "length limit exceeded"});
    }
    if (have == out.size()) {
      const std::size_t next = std::min(limit + 1, have + piece);
      if (next > out.capacity()) {
        out.reserve(std::min(limit + 1, std::max(2 * out.capacity(), next)));
        large_pages(out.data(), out.capacity());
      }
      out.resize(next);
    }
    const std::size_t room = out.size() - have;
    parser.get().body().data = out.data() + have;
    parser.get().body().size = room;
    // What came in with the header may be more: it is parsed before any read.
    x.buffer.max_size(std::max(x.buffer.size(), header_limit));
    x.shared.enter(x.conn, Conn::Phase::reading, x.shared.times.io);
    auto [ec, n] = co_await bh::async_read(x.conn.socket, x.buffer, parser, tuple);
    x.shared.enter(x.conn, Conn::Phase::handling);
    if (ec == bh::error::need_buffer) ec = {};
    have += room - parser.get().body().size;
    if (ec == bh::error::body_limit) {
      x.refused = true;
      co_return err(BodyError{true, "length limit exceeded"});
    }
    if (ec == bh::error::buffer_overflow) {
      x.refused = true;
      x.long_line = true;
      co_return err(BodyError{false, std::string(long_line_text)});
    }
    if (ec) co_return err(broken(x, ec));
  }
  if (have > limit) {
    x.refused = true;
    co_return err(BodyError{true, "length limit exceeded"});
  }
  out.resize(have);
  co_return out;
}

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
  if (length) co_return co_await read_length(x, *length);
  co_return co_await read_chunks(x, limit);
}

}  // namespace

Request make_request(bh::request_parser<bh::buffer_body>& parser) {
  auto& msg = parser.get();
  Request req;
  req.method = std::string(sv(msg.method_string()));
  req.target = std::string(sv(msg.target()));
  for (const auto& f : msg) req.headers.add(sv(f.name_string()), sv(f.value()));
  return req;
}

namespace {

unsigned status_of(const Response& res) {
  return res.status >= 100 && res.status <= 999 ? res.status : 500;
}

bool framing(std::string_view name) {
  // The framing is the server's: a handler's own would contradict it.
  return name == "content-length" || name == "transfer-encoding" || name == "connection";
}

// The time now as an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37
// GMT"), made once a second on each thread. Written by hand: strftime's
// names follow the process's locale.
std::string_view date_now() {
  struct Made {
    std::time_t second = -1;
    // Room for any year the clock could give, not only four digits.
    char text[64] = {};
  };
  thread_local Made made;
  const std::time_t now = std::time(nullptr);
  if (now != made.second) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::snprintf(made.text, sizeof made.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  days[tm.tm_wday % 7], tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    made.second = now;
  }
  return made.text;
}

void fill(bh::header<false>& h, const Response& res, bool keep, unsigned version) {
  h.version(version);
  h.result(status_of(res));
  for (const auto& [name, value] : res.headers) {
    if (framing(name)) continue;
    h.insert(name, value);
  }
  // A server with a clock says when it answered; a handler's own date stands.
  if (!res.headers.has("date")) h.set(bh::field::date, date_now());
  if (!keep) h.set(bh::field::connection, "close");
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The answer's status line and fields as `fill` and Beast's serializer would
// give them: fields of one name kept together where the first of them
// stands, values trimmed, then "Date" (unless the handler gave one),
// "Connection" and "Content-Length". Made here in one piece, without the
// field nodes a Beast header allocates.
std::string head_of(const Response& res, bool keep, unsigned version,
                    std::optional<std::uint64_t> length) {
  const unsigned code = status_of(res);
  const auto reason = bh::obsolete_reason(static_cast<bh::status>(code));
  std::string out;
  std::size_t size = 64 + reason.size();
  for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
  out.reserve(size);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  const auto& fields = res.headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& name = fields[i].first;
    if (framing(name)) continue;
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = fields[j].first == name;
    if (seen) continue;
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (fields[j].first != name) continue;
      out += name;
      out += ": ";
      out += trimmed(fields[j].second);
      out += "\r\n";
    }
  }
  if (!res.headers.has("date")) {
    out += "Date: ";
    out += date_now();
    out += "\r\n";
  }
  if (!keep) out += "Connection: close\r\n";
  if (length) {
    out += "Content-Length: ";
    out += std::to_string(*length);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Sends every byte: at once while the socket takes them (a small answer
// then costs no trip through the event loop), the rest asynchronously.
template <class Buffers>
Task<bool> send(Conn& conn, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    boost::system::error_code ec;
    const auto n = conn.socket.write_some(rest, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) co_return false;
    rest.consume(n);
  }
  if (beast::buffer_bytes(rest) == 0) co_return true;
  auto [ec, n] = co_await asio::async_write(conn.socket, rest, tuple);
  co_return !ec;
}

// Ends on its own only once the client has left (its side closed, or the
// socket failed) while an event stream waits. Bytes the client sends
// meanwhile (a next request, pipelined) are only peeked at, never taken, so
// the connection reads them after the stream: then `sent_more` is set and
// the watch waits to be cancelled, never ending the race itself, lest an
// event taken at the same moment be lost; only the stream's next write can
// learn of a later close.
template <class Socket>
Task<void> until_client_leaves(Socket& socket, bool& sent_more) {
  for (;;) {
    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, tuple);
    if (waited) co_return;
    char probe = 0;
    const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) break;
    if (n == 0) co_return;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
  }
  sent_more = true;
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  auto [cancelled] = co_await never.async_wait(tuple);
  (void)cancelled;
}

// Writes the answer; false when the connection broke.
Task<bool> write(Shared& shared, Conn& conn, Response& res, bool head, bool keep,
                 unsigned version) {
  auto& socket = conn.socket;
  auto writing = [&] { shared.enter(conn, Conn::Phase::writing, shared.times.io); };
  if (auto* text = std::get_if<std::string>(&res.content)) {
    const bool bodied = !no_body(status_of(res));
    const std::string head_bytes = head_of(
        res, keep, version, bodied ? std::optional<std::uint64_t>(text->size()) : std::nullopt);
    std::array<asio::const_buffer, 2> both{
        asio::buffer(head_bytes), bodied && !head ? asio::buffer(*text) : asio::const_buffer()};
    writing();
    co_return co_await send(conn, both);
  }
  if (auto* file = std::get_if<File>(&res.content)) {
    const std::string head_bytes = head_of(res, keep, version, file->size);
    writing();
    if (!co_await send(conn, std::array<asio::const_buffer, 1>{asio::buffer(head_bytes)})) {
      co_return false;
    }
    if (head) co_return true;
    std::uint64_t sent = 0;
    auto fd = file->descriptor;
    std::vector<char> buf(piece);
    while (sent < file->size) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), file->size - sent));
      shared.enter(conn, Conn::Phase::handling);
      auto read = [&buf, fd, want, sent]() -> ssize_t {
        return ::pread(fd->get(), buf.data(), want, static_cast<off_t>(sent));
      };
      auto got = co_await velmo_core::runtime::blocking(read);
      // A file that shrank under us can't keep its promised length: cut.
      if (!got || *got <= 0) co_return false;
      sent += static_cast<std::uint64_t>(*got);
      writing();
      auto [ec, n] = co_await asio::async_write(
          socket, asio::buffer(buf.data(), static_cast<std::size_t>(*got)), tuple);
      if (ec) co_return false;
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
  // A stream may wait minutes for its next event: a wait on the socket kept
  // pending meanwhile learns that the client left, and ends the stream at
  // once rather than at the next write. Once the client has sent more, the
  // watch stops: those bytes wait, unread, for the next exchange.
  bool sent_more = false;
  for (;;) {
    shared.enter(conn, Conn::Phase::handling);
    std::optional<std::string> text;
    if (!sent_more) {
      auto waiting = events->next();
      auto watching = until_client_leaves(socket, sent_more);
      auto raced = co_await velmo_core::runtime::first_of(std::move(waiting), std::move(watching));
      if (raced.index() == 1) {
        events->close();
        co_return false;
      }
      text = std::get<0>(std::move(raced));
    } else {
      auto waiting = events->next();
      text = co_await std::move(waiting);
    }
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

// The connection's own refusals meet none of the handler's layers: they
// carry the header those layers would have added to plain text.
Response failed_request(unsigned status, std::string text) {
  Response res = Response::text(status, std::move(text));
  res.headers.set("x-content-type-options", "nosniff");
  return res;
}

}  // namespace

// Why the request's Transfer-Encoding leaves its body's length in doubt, as
// an answer; none when the framing is sound. Beast reads a body as chunked
// only when chunked is the last coding, and otherwise by Content-Length or
// as no body at all: a request that another reader of the same bytes could
// frame otherwise. Such a request is refused and the connection closed.
std::optional<Response> misframed(const bh::request_parser<bh::buffer_body>& parser) {
  const auto& msg = parser.get();
  auto [first, end] = msg.equal_range(bh::field::transfer_encoding);
  if (first == end) return std::nullopt;
  auto malformed = [](std::string_view why) {
    return failed_request(400, "the request is malformed: " + std::string(why));
  };
  if (msg.version() < 11) return malformed("Transfer-Encoding in an HTTP/1.0 request");
  if (msg.find(bh::field::content_length) != msg.end()) {
    return malformed("Transfer-Encoding beside Content-Length");
  }
  std::vector<std::string_view> codings;
  for (auto f = first; f != end; ++f) {
    std::string_view rest = sv(f->value());
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      item = trimmed(item);
      if (!item.empty()) codings.push_back(item);
    }
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) {
    return malformed("its last transfer coding isn't chunked");
  }
  codings.pop_back();
  for (std::string_view coding : codings) {
    if (beast::iequals(coding, "chunked")) return malformed("chunked more than once");
  }
  if (!codings.empty()) {
    return failed_request(501, "the request's transfer coding isn't supported: only chunked is");
  }
  // What this reads as chunked alone, the parser must have framed so too.
  if (!parser.chunked()) return malformed("its last transfer coding isn't chunked");
  return std::nullopt;
}

namespace {

// Whose the peer socket of a connection is: one exact question to the
// kernel, or, where its diagnostics interface can't be used, its socket
// table, read on the blocking pool (it grows with the machine's sockets).
// A peer that can't be named counts as a stranger.
Task<Conn::Peer> whose(Conn& conn) {
  namespace peers = velmo_core::peers;
  const int fd = conn.socket.native_handle();
  sockaddr_in own{}, far{};
  socklen_t own_size = sizeof own, far_size = sizeof far;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_size) != 0 ||
      own.sin_family != AF_INET || far.sin_family != AF_INET) {
    co_return Conn::Peer::stranger;
  }
  const peers::End self{ntohl(own.sin_addr.s_addr), ntohs(own.sin_port)};
  const peers::End peer{ntohl(far.sin_addr.s_addr), ntohs(far.sin_port)};
  const uid_t uid = ::geteuid();
  // The peer's own socket, still held by its process.
  peers::Answer told = peers::kernel_says_opened_as(peer, self, uid);
  if (told == peers::Answer::untold) {
    auto read = [peer, self, uid] { return peers::table_says_opened_as(peer, self, uid); };
    auto got = co_await velmo_core::runtime::blocking(read);
    told = got ? *got : peers::Answer::untold;
  }
  switch (told) {
    case peers::Answer::yes:
      co_return Conn::Peer::own;
    case peers::Answer::no:
      co_return Conn::Peer::stranger;
    case peers::Answer::untold:
      break;
  }
  co_return Conn::Peer::untold;
}

}  // namespace

// GCC 12 takes Asio's recycled coroutine frame, made by aligned_alloc and
// freed by free, for a frame made by operator new, once this frame's
// deallocation is inlined here: a false alarm in an optimised build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> serve(std::shared_ptr<Shared> shared, std::shared_ptr<Conn> conn) {
  beast::flat_buffer buffer;
  // Beast reads what the buffer's free room holds, 512 bytes when it has
  // none: without room made first a body comes in 512-byte reads.
  buffer.reserve(piece);
  boost::system::error_code ignored;
  conn->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Answers are first sent at once (see `send`); the waits stay asynchronous.
  conn->socket.non_blocking(true, ignored);
  // Asked at once, while the peer is sure to be there if it ever was.
  if (shared->callers == Callers::this_user) conn->peer = co_await whose(*conn);
  for (;;) {
    if (!shared->enter(*conn, Conn::Phase::idle, shared->times.idle)) break;
    // Idle until a request's first byte (a pipelined one is there already);
    // its slot may go to a new connection meanwhile.
    if (buffer.size() == 0) {
      auto [waited] = co_await conn->socket.async_wait(asio::socket_base::wait_read, tuple);
      if (waited) break;
    }
    if (!shared->leave_idle(*conn)) break;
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
    if (auto refusal = misframed(parser)) {
      co_await write(*shared, *conn, *refusal, false, false, 11);
      co_await drain(*shared, *conn, buffer);
      break;
    }
    // Short of descriptors at the connection's start, the kernel may answer
    // now; until it does, nothing is taken for this user's.
    if (conn->peer == Conn::Peer::untold) conn->peer = co_await whose(*conn);
    if (conn->peer == Conn::Peer::untold) {
      Response busy = failed_request(
          503, "the server can't tell whose this connection is just now: try again in a moment");
      co_await write(*shared, *conn, busy, parser.get().method() == bh::verb::head, false,
                     parser.get().version() == 10 ? 10 : 11);
      co_await drain(*shared, *conn, buffer);
      break;
    }
    shared->enter(*conn, Conn::Phase::handling);
    Exchange x{*shared, *conn, buffer, parser};
    auto source = std::make_shared<Source>(x);
    Request req = make_request(parser);
    req.source = source;
    req.stranger = conn->peer == Conn::Peer::stranger;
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
    // Past its bound the request is refused whole, as a header past its own
    // is, whatever the handler made of the body it couldn't have.
    if (x.long_line) answer.emplace(failed_request(431, std::string(long_line_text)));
    bool unread = !(parser.is_done() || x.whole) || x.refused;
    const bool stopping = shared->stopping.load();
    bool keep = parser.get().keep_alive() && !unread && !x.failed && !stopping;
    bool sent = co_await write(*shared, *conn, *answer, head, keep, version);
    if (!sent || x.failed) break;
    if (!keep) {
      if (unread) co_await drain(*shared, *conn, buffer);
      break;
    }
  }
  conn->socket.close(ignored);
  {
    std::lock_guard lock(shared->mutex);
    shared->conns.erase(conn);
  }
  give_back(*shared, *conn);
}
#pragma GCC diagnostic pop

}  // namespace api::http
