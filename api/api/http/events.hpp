#pragma once
// A stream of server-sent events from a handler's task to its connection.
// The hand-over has no buffer: `send` completes once the connection has
// taken the event, so an event is written as soon as it is sent and nothing
// is lost when the stream closes. Either side may close it: the producer when
// it is done, the connection when the client goes (the producer's next
// `send` then gives false). Safe to use from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/http/request.hpp"

namespace api::http {

struct Event {
  std::string event;  // the "event:" line, none when empty
  std::string data;   // one "data:" line per line of it
  std::string id;     // the "id:" line, none when empty
};

// The event as it goes on the wire, ending with its blank line. Line breaks
// inside `event` or `id` are dropped, so a field can't start a second one.
std::string format(const Event& event);

class Events {
 public:
  explicit Events(boost::asio::any_io_executor executor);

  // Hands the event over; false once the stream is closed.
  Task<bool> send(Event event);
  // Ends the stream; the connection finishes the answer.
  void close();
  // Returns once the stream is closed, by either side: a producer that waits
  // on something else meanwhile learns at once that the client went.
  Task<void> closed();

  // The connection's side: the next event's text, none once closed.
  Task<std::optional<std::string>> next();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>
      channel_;
  // Never sent on: closed with the stream, which ends every wait on it.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> closed_;
};

}  // namespace api::http
