#pragma once
// The run log's queue: bounded, many senders, one receiver, first in first
// out. Each message is moved into a cell of a ring of sequence-numbered
// slots and out again by the receiver, so queuing allocates nothing and the
// two ways of sending never share a lock:
//
//   offer   reserves a slot with one compare-and-swap and publishes the
//           message; never waits. A full queue, or a receiver that is gone,
//           drops the message. Only when the receiver sleeps does it take the
//           receiver's wake mutex, for the moment of a notify.
//   send    the same, but while the queue is full it waits on the "room"
//           condition, which only blocking senders and the receiver touch.
//   receive the one receiver takes messages in order; it sleeps on its wake
//           condition when the queue is empty, up to a deadline.
//
// What always holds: at most `capacity` messages are queued; the queue is
// closed once every Sender is gone, and the receiver still gets everything
// sent before; once the Receiver is gone every send drops its message and
// no sender waits any longer.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "velmo_core/logs/entry.hpp"

namespace velmo_core::logs {

// A flush request: answered by the writer once the batch that holds it has
// been handled. Destroying it unanswered (the writer has ended) also ends the
// wait.
struct Flush {
  std::promise<void> ack;
};

using Message = std::variant<Entry, Flush>;

namespace detail {
struct Channel;
}

class Sender {
 public:
  Sender(const Sender& other);
  Sender(Sender&& other) noexcept;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender();

  // Queues the message without waiting; false when it was dropped (full
  // queue, receiver gone). Allocates nothing.
  bool offer(Message message);
  // Queues the message, waiting while the queue is full; false when the
  // receiver is gone.
  bool send(Message message);

 private:
  friend std::pair<Sender, class Receiver> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::Channel> channel);
  std::shared_ptr<detail::Channel> channel_;
};

class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver();

  enum class Status { message, timeout, closed };
  struct Received {
    Status status;
    std::optional<Message> message;
  };
  // The next message, waiting until the deadline; closed once every sender
  // is gone and nothing is left.
  Received receive(std::chrono::steady_clock::time_point deadline);
  // The next message if one is ready, without waiting.
  std::optional<Message> try_receive();
  // Whether a message is ready to be received.
  bool ready() const;
  // Waits until `until`, the queue's close, or a blocking send made since
  // the last receive began, whichever comes first; offers do not wake it.
  // What came meanwhile is then taken with try_receive.
  void gather(std::chrono::steady_clock::time_point until);

 private:
  friend std::pair<Sender, Receiver> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::Channel> channel);
  std::shared_ptr<detail::Channel> channel_;
  std::uint64_t blocking_seen_ = 0;
};

// A new queue of `capacity` messages (at least two).
std::pair<Sender, Receiver> channel(std::size_t capacity);

}  // namespace velmo_core::logs
