/*
 * Answers outbox sends from a queue of prepared results. A send records its message, waits if the
 * gate is held, and only then takes the front of the queue, so held sends draw answers in the
 * order they get through. The state sits behind one mutex, which is released before a send
 * suspends.
 */
#include "testing/fake_sender.hpp"

#include <thread>
#include <utility>

namespace velmo_testing {

namespace outbox = velmo_core::outbox;

void FakeSender::script(std::vector<SendResult> answers) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto& a : answers) state_->script.push_back(std::move(a));
}

FakeSender::SendResult FakeSender::sent(std::string id, velmo_core::json::Value cost) {
  outbox::Sent s{std::move(id), {}};
  if (!cost.is_null()) s.cost = std::move(cost);
  return s;
}

FakeSender::SendResult FakeSender::failing(velmo_core::store::Code code, std::string message,
                                           bool maybe_sent) {
  return velmo_core::err(
      outbox::SendError(velmo_core::store::Error(code, std::move(message)), maybe_sent));
}

void FakeSender::hold() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->held = true;
}

void FakeSender::open() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->held = false;
}

bool FakeSender::wait_held(std::size_t n, std::chrono::milliseconds within) const {
  auto until = std::chrono::steady_clock::now() + within;
  // The state is looked at before the deadline, so even a wait of zero checks once.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->waiting >= n) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<outbox::Outgoing> FakeSender::calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

std::size_t FakeSender::count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls.size();
}

velmo_core::runtime::Task<FakeSender::SendResult> FakeSender::send(
    std::shared_ptr<velmo_core::store::Store>, const outbox::Outgoing& message) const {
  // The coroutine holds its own reference, so the state outlives a sender destroyed while a send
  // is suspended.
  std::shared_ptr<State> state = state_;
  bool waited = false;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->calls.push_back(message);
    // Decided once, under the lock that recorded the message: whoever sees the send waiting also
    // finds it in the calls, and a hold that comes later doesn't stop it.
    if (state->held) {
      ++state->waiting;
      waited = true;
    }
  }
  // The gate is looked at now and then: a test's gate, not a fast one.
  while (waited) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // A gate opened and held again between two looks goes unseen, and the send waits on.
      if (!state->held) {
        --state->waiting;
        break;
      }
    }
    co_await velmo_core::runtime::sleep(std::chrono::milliseconds(2));
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  std::size_t n = state->calls.size();
  if (state->script.empty()) co_return sent("fake-" + std::to_string(n));
  SendResult next = std::move(state->script.front());
  state->script.pop_front();
  co_return next;
}

}  // namespace velmo_testing
