#pragma once
// What an answer tells the panel that asked, and the bounded hand-over
// between the answer's task and the response that writes the events out.
//
// The hand-over holds at most 64 events: a send waits for room, so a slow
// panel slows the answer rather than piling events up; once the reader has
// gone a send fails at once, and the answer can see (or await) that it has.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "api/agent/conversations.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::agent {

struct Event {
  enum class Kind { conversation, text, tool, tool_result, done, error };
  Kind kind = Kind::text;
  std::string id;    // conversation, tool, tool_result
  std::string name;  // tool, tool_result
  // The piece of text, the stop reason of done, the message of error.
  std::string text;
  velmo_core::json::Value input;  // tool
  bool failed = false;            // tool_result
  Usage usage;                    // done

  static Event conversation(std::string id);
  static Event text_piece(std::string text);
  static Event tool(std::string id, std::string name, velmo_core::json::Value input);
  static Event tool_result(std::string id, std::string name, bool failed);
  static Event done(std::string stop_reason, Usage usage);
  static Event error(std::string message);

  // Compact JSON, "type" first, then the kind's keys in their order.
  std::string json() const;
  // "data: {json}" and a blank line.
  std::string frame() const;

  bool operator==(const Event&) const = default;
};

// The events a channel holds while nobody reads them.
inline constexpr std::size_t channel_room = 64;

namespace detail {
struct Channel {
  explicit Channel(const boost::asio::any_io_executor& ex) : events(ex, channel_room), gone(ex) {}
  // An empty payload is the writer's end; the channel itself is closed only
  // by the reader, since closing drops what it still buffers.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                     std::optional<Event>)>
      events;
  // Never sent on: closed when the reader goes, which ends every wait on it.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gone;
  std::atomic<bool> left{false};
};
}  // namespace detail

class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  // Ends the stream when `end` was not awaited: only when there is room.
  ~Sender();

  // Waits for room; false (at once) when the reader has gone.
  velmo_core::runtime::Task<bool> send(Event event) const;
  // No more events: the reader ends once it has taken those waiting.
  velmo_core::runtime::Task<void> end();
  bool gone() const;
  // Returns once the reader has gone; cancellable.
  velmo_core::runtime::Task<void> until_gone() const;

 private:
  std::shared_ptr<detail::Channel> channel_;
  bool ended_ = false;
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  // The reader goes: waiting and later sends fail, waiting events are lost.
  ~Receiver();

  // The next event in order; none after the writer's end (or its loss).
  velmo_core::runtime::Task<std::optional<Event>> next();
  void leave();

 private:
  std::shared_ptr<detail::Channel> channel_;
};

struct Channel {
  Sender sender;
  Receiver receiver;
};
Channel channel(const boost::asio::any_io_executor& ex);

}  // namespace api::agent
