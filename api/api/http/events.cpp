/*
 * Turns events into server-sent event text and passes it from the producer to the connection
 * through a channel of capacity zero. `send` formats before it waits, so `next` receives text
 * ready for the wire.
 */
#include "api/http/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api::http {

namespace {

std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string format(const Event& e) {
  std::string out;
  if (!e.event.empty()) out += "event: " + one_line(e.event) + "\n";
  if (!e.id.empty()) out += "id: " + one_line(e.id) + "\n";
  std::size_t start = 0;
  for (;;) {
    auto end = e.data.find('\n', start);
    // Data "a\n" gives "a" and then an empty line, so the final break survives; empty data still
    // gives one "data: " line.
    std::string line = e.data.substr(start, end == std::string::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += "data: " + line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out += "\n";
  return out;
}

Events::Events(boost::asio::any_io_executor executor)
    : channel_(executor, 0), closed_(executor, 0) {}

Task<bool> Events::send(Event event) {
  namespace asio = boost::asio;
  std::string text = format(event);
  // With `as_tuple` a closed channel comes back as an error code rather than an exception.
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(text),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void Events::close() {
  channel_.close();
  closed_.close();
}

Task<void> Events::closed() {
  namespace asio = boost::asio;
  // The wait ends with the close's error, which is expected here and so dropped.
  auto waiting = closed_.async_receive(asio::as_tuple(asio::use_awaitable));
  co_await std::move(waiting);
}

Task<std::optional<std::string>> Events::next() {
  namespace asio = boost::asio;
  auto [ec, text] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(text);
}

}  // namespace api::http
