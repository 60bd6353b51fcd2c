#pragma once
// A scripted sender for the outbox's tests and the app server's: it answers
// each send with the next answer of its script (a success with a fresh id
// once the script is used up), records every message it was handed, and can
// hold sends at a gate, so that a test can act while a delivery waits on its
// provider.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmo_core/outbox/outbox.hpp"

namespace velmo_testing {

class FakeSender : public velmo_core::outbox::Sender {
 public:
  using SendResult = velmo_core::outbox::SendResult;

  // The answers of the next sends, in order, after those not yet used.
  void script(std::vector<SendResult> answers);
  // Shorthands for one answer each.
  static SendResult sent(std::string id, velmo_core::json::Value cost = nullptr);
  static SendResult failing(velmo_core::store::Code code, std::string message,
                            bool maybe_sent = false);

  // From now on each send waits at the gate (after it is recorded) until
  // `open` is called.
  void hold();
  void open();
  // Waits until `n` sends wait at the gate; false when `within` passed first.
  bool wait_held(std::size_t n, std::chrono::milliseconds within) const;

  // The messages handed to `send`, one per call, in call order.
  std::vector<velmo_core::outbox::Outgoing> calls() const;
  std::size_t count() const;

  velmo_core::runtime::Task<SendResult> send(
      std::shared_ptr<velmo_core::store::Store> store,
      const velmo_core::outbox::Outgoing& message) const override;

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<SendResult> script;
    std::vector<velmo_core::outbox::Outgoing> calls;
    bool held = false;
    std::size_t waiting = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmo_testing
