/*
 * Builds an answer's events, writes them as JSON and hands them from the answer's task to the one
 * that reads them. Both ends share one detail::Channel: the writer ends with an empty payload, the
 * reader by setting `left` and closing both queues. The awaited operations look at `left` first
 * and take errors as values, so a reader that went away shows as false or none, not as an
 * exception.
 */
#include "api/agent/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api::agent {

namespace vc = velmo_core;
namespace asio = boost::asio;

Event Event::conversation(std::string id) {
  Event e;
  e.kind = Kind::conversation;
  e.id = std::move(id);
  return e;
}

Event Event::text_piece(std::string text) {
  Event e;
  e.kind = Kind::text;
  e.text = std::move(text);
  return e;
}

Event Event::tool(std::string id, std::string name, vc::json::Value input) {
  Event e;
  e.kind = Kind::tool;
  e.id = std::move(id);
  e.name = std::move(name);
  e.input = std::move(input);
  return e;
}

Event Event::tool_result(std::string id, std::string name, bool failed) {
  Event e;
  e.kind = Kind::tool_result;
  e.id = std::move(id);
  e.name = std::move(name);
  e.failed = failed;
  return e;
}

Event Event::done(std::string stop_reason, Usage usage) {
  Event e;
  e.kind = Kind::done;
  e.text = std::move(stop_reason);
  e.usage = usage;
  return e;
}

Event Event::error(std::string message) {
  Event e;
  e.kind = Kind::error;
  e.text = std::move(message);
  return e;
}

std::string Event::json() const {
  vc::json::Value out = vc::json::Value::object();
  switch (kind) {
    case Kind::conversation:
      out["type"] = "conversation";
      out["id"] = id;
      break;
    case Kind::text:
      out["type"] = "text";
      out["text"] = text;
      break;
    case Kind::tool:
      out["type"] = "tool";
      out["id"] = id;
      out["name"] = name;
      out["input"] = input;
      break;
    case Kind::tool_result:
      out["type"] = "toolResult";
      out["id"] = id;
      out["name"] = name;
      out["failed"] = failed;
      break;
    case Kind::done:
      out["type"] = "done";
      out["stop_reason"] = text;
      out["usage"] = usage.json();
      break;
    case Kind::error:
      out["type"] = "error";
      out["message"] = text;
      break;
  }
  return vc::json::dump(out);
}

std::string Event::frame() const {
  // JSON escapes line breaks inside strings, so one data line holds the whole event.
  return "data: " + json() + "\n\n";
}

Sender::~Sender() {
  // A destructor can't await, so the end is only tried, and lost when the queue is full. A
  // moved-from sender has a null channel_ and must not end the stream its successor holds.
  if (channel_ && !ended_) channel_->events.try_send(boost::system::error_code{}, std::nullopt);
}

// A reader that leaves during the wait closes the queue; the send then completes with an error and
// gives false.
vc::runtime::Task<bool> Sender::send(Event event) const {
  if (channel_->left.load()) co_return false;
  auto sending = channel_->events.async_send(boost::system::error_code{},
                                             std::optional<Event>(std::move(event)),
                                             asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(sending);
  co_return !ec;
}

vc::runtime::Task<void> Sender::end() {
  // Set before the wait, so the destructor adds no second end if this coroutine is cancelled
  // midway.
  ended_ = true;
  if (channel_->left.load()) co_return;
  auto sending = channel_->events.async_send(boost::system::error_code{}, std::optional<Event>(),
                                             asio::as_tuple(asio::use_awaitable));
  co_await std::move(sending);
}

bool Sender::gone() const {
  return channel_->left.load();
}

vc::runtime::Task<void> Sender::until_gone() const {
  if (channel_->left.load()) co_return;
  auto waiting = channel_->gone.async_receive(asio::as_tuple(asio::use_awaitable));
  co_await std::move(waiting);
}

Receiver::~Receiver() {
  leave();
}

void Receiver::leave() {
  // The exchange lets only the first caller close the queues, so leave() followed by the
  // destructor closes them once. The flag is up before waiting senders wake.
  if (!channel_ || channel_->left.exchange(true)) return;
  channel_->events.close();
  channel_->gone.close();
}

vc::runtime::Task<std::optional<Event>> Receiver::next() {
  if (channel_->left.load()) co_return std::nullopt;
  auto receiving = channel_->events.async_receive(asio::as_tuple(asio::use_awaitable));
  auto [ec, event] = co_await std::move(receiving);
  // A closed queue, a cancelled wait and the writer's end all look the same to the caller.
  if (ec || !event) co_return std::nullopt;
  co_return std::move(event);
}

Channel channel(const asio::any_io_executor& ex) {
  auto shared = std::make_shared<detail::Channel>(ex);
  return Channel{Sender(shared), Receiver(shared)};
}

}  // namespace api::agent
