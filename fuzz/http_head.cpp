// The app server's request head: the bytes a client sends, read by Beast's
// request parser under the server's header bound, then the server's framing
// rule and the request a handler sees, and a chunked or sized body decoded
// through the same parser, as a connection reads them. The bytes are parsed
// twice, whole and in small pieces (as they may arrive), and both readings
// must agree.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/http/connection.hpp"
#include "fuzz.hpp"

namespace bh = boost::beast::http;
namespace http = api::http;
using velmo_fuzz::check;

namespace {

constexpr std::size_t body_limit = 64 * 1024;

struct Reading {
  bool header = false;  // the header was whole and sound
  std::optional<unsigned> refused;
  std::string method, target;
  std::vector<http::Headers::Field> fields;
  bool body_failed = false;
  std::string body;

  bool operator==(const Reading&) const = default;
};

// Feeds `pending` to the parser, then `piece` more bytes of the input at a
// time, until the header (or the message) is done, the body's room is full
// or the parser fails; the bytes it didn't take stay in `pending`.
boost::beast::error_code feed(http::RequestParser& parser, std::string_view input, std::size_t& at,
                              std::string& pending, std::size_t piece, bool header) {
  for (;;) {
    boost::beast::error_code ec;
    if (!pending.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec && ec != bh::error::need_more) return ec;
      if (header ? parser.is_header_done() : parser.is_done()) return {};
      // The room for the body is used up: the reader makes more.
      if (!header && parser.get().body().size == 0) return bh::error::need_buffer;
    }
    if (at == input.size()) {
      // The client closed the connection; before its first byte there is
      // no message to end (and Beast asserts as much).
      if (!parser.got_some()) return bh::error::end_of_stream;
      parser.put_eof(ec);
      return ec ? ec : bh::error::end_of_stream;
    }
    const std::size_t n = std::min(piece, input.size() - at);
    pending.append(input.substr(at, n));
    at += n;
  }
}

Reading read(std::string_view input, std::size_t piece) {
  Reading out;
  http::RequestParser parser;
  parser.header_limit(http::header_limit);
  parser.body_limit(boost::none);
  parser.eager(false);
  std::size_t at = 0;
  std::string pending;
  if (feed(parser, input, at, pending, piece, true) || !parser.is_header_done()) return out;
  out.header = true;
  if (auto refusal = http::misframed(parser)) {
    out.refused = refusal->status;
    return out;
  }
  http::Request req = http::make_request(parser);
  out.method = req.method;
  out.target = req.target;
  out.fields = req.headers.fields();
  (void)req.path();
  (void)req.query();
  check(!req.headers.has("host") || req.headers.first("host").has_value(),
        "a field that is there can be read");

  // The body, into bytes of the route's limit, as the connection reads it.
  parser.body_limit(body_limit);
  std::string body(body_limit + 1, '\0');
  std::size_t have = 0;
  parser.eager(true);
  while (!parser.is_done()) {
    const std::size_t room = body.size() - have;
    if (room == 0) {
      out.body_failed = true;
      break;
    }
    parser.get().body().data = body.data() + have;
    parser.get().body().size = room;
    auto ec = feed(parser, input, at, pending, piece, false);
    if (ec == bh::error::need_buffer) ec = {};
    have += room - parser.get().body().size;
    if (ec && !parser.is_done()) {
      out.body_failed = true;
      break;
    }
  }
  check(have <= body_limit + 1, "the body stays within its bytes");
  body.resize(have);
  out.body = std::move(body);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > http::header_limit + body_limit) return 0;
  const std::string_view input = velmo_fuzz::text(data, size);
  const Reading whole = read(input, input.size() + 1);
  const Reading pieces = read(input, 1 + size % 13);
  check(whole == pieces, "a request reads the same whole and in pieces");
  return 0;
}
