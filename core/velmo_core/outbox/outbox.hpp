#pragma once
// The outbox: the messages a script run queues (mail, WhatsApp), sent only
// once the run's writes are committed. A message may carry a key; a key goes
// out at most once per app, because delivery first claims it in the app
// file's `_velmo_sent` table.
//
// Nothing here sends by itself: a service's `Sender` does, found in the
// senders table by the message's service. `Post` is what delivery borrows of
// a run; each of its three endings (`deliver`, `show`, `drop_all`) gives one
// `Delivery` per message and writes the run log.
//
// Threads: `Outbox` is shared by a run's steps behind the "outbox lock".
// `Post`'s operations are awaited on a runtime's executor; claims and
// releases run on the blocking pool.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/model/builtin.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::store {
class Store;
}
namespace velmo_core::logs {
class Logs;
}

namespace velmo_core::outbox {

// One queued message.
struct Outgoing {
  std::string id;  // a new id, made by the step that queued it
  model::BuiltIn service = model::BuiltIn::mail;
  std::string function;  // "mail.send", "whatsapp.send", "whatsapp.send_template"
  json::Value summary;   // what the message is, in short: for the log and the run's answer
  json::Value payload;   // the whole message, read back by its sender
  std::optional<std::string> key;
  std::optional<std::string> preview;  // shown by a test run instead of sending
};

// {"id", "service", "function", "summary", "key"?}: payload and preview stay
// out of logs and answers.
void to_json(json::Value& out, const Outgoing& message);

enum class Status { sent, skipped, failed, test, dropped };

std::string_view status_name(Status status);
void to_json(json::Value& out, Status status);

// What became of one message.
struct Delivery {
  Outgoing message;
  Status status = Status::sent;
  std::optional<std::string> sent_id;
  std::optional<std::string> error;
  std::optional<std::string> preview;  // a test run's
};

// The message's keys, then "status", and "sentId", "error", "preview" when set.
void to_json(json::Value& out, const Delivery& delivery);

// A sender's success: the provider's id of the message and, when it says,
// what the message cost.
struct Sent {
  std::string id;
  std::optional<json::Value> cost;
};

// A sender's failure. Its code tells delivery what to do: unavailable is
// tried again later, anything else is final. `maybe_sent` marks a failure
// after which the provider may hold the message all the same (the whole
// request left and no status came back, or a success status came without an
// id): a keyed message failing so is not tried again and keeps its key, so
// that it cannot go out twice.
struct SendError {
  store::Error error;
  bool maybe_sent = false;

  SendError() = default;
  SendError(store::Error e, bool maybe = false) : error(std::move(e)), maybe_sent(maybe) {}
  static SendError maybe(store::Error e) { return SendError(std::move(e), true); }

  bool operator==(const SendError&) const = default;
};

using SendResult = Result<Sent, SendError>;

// The sender of one service. One sender serves every run of an app, several
// messages at once; it keeps no state between calls. The caller keeps
// `message` alive until the task has ended.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual runtime::Task<SendResult> send(std::shared_ptr<store::Store> store,
                                         const Outgoing& message) const = 0;
};

// Each service that sends after commit, to its sender (mail and whatsapp;
// web and llm answer while the run goes on and have none). Made once per
// served app and never changed.
using Senders = std::map<model::BuiltIn, std::shared_ptr<const Sender>>;

// The run's queued messages, in the order they were queued.
class Outbox {
 public:
  Outbox() : messages_("outbox lock") {}

  // Appends the message; its id.
  std::string queue(Outgoing message);
  std::size_t len();
  // Every queued message, in order; the outbox is empty afterwards.
  std::vector<Outgoing> take();

 private:
  sync::Mutex<std::vector<Outgoing>> messages_;
};

// The failure of a step that would queue a message in a run without an
// outbox (a `before*` record trigger's): failed-precondition naming the step.
store::Error no_outbox(std::string_view function);

// Takes `key` for `run` in `_velmo_sent` on the blocking pool: true when it
// is now this run's, false when another run (or an earlier message) holds it.
runtime::Task<store::Outcome<bool>> claim(std::string key, std::string run,
                                          std::shared_ptr<store::Store> store);
// Frees `key` again, on the blocking pool.
runtime::Task<store::Outcome<void>> release(std::string key, std::shared_ptr<store::Store> store);

// The waits between tries of a message whose sender answers unavailable: a
// message is tried at most once more than there are waits.
inline constexpr std::array<std::chrono::milliseconds, 2> retry_waits = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};

// What delivery needs of a run: copied into the delivery's own task, so a
// delivery outlives the run's task that asked for it.
struct Post {
  Senders senders;
  std::shared_ptr<store::Store> store;
  std::string run;
  std::shared_ptr<logs::Logs> logs;  // none: entries are dropped
  std::optional<std::string> user;

  // Sends the messages one after another, in order, each with its claim
  // and retries finished before the next begins; one delivery each, in the
  // same order. The delivery runs in a task of its own: once started it
  // goes to its end, even when the awaiter stops waiting (it then gets the
  // cancellation and the deliveries are dropped, the log keeps them).
  runtime::Task<std::vector<Delivery>> deliver(std::vector<Outgoing> messages) const;
  // The same for one message.
  runtime::Task<Delivery> deliver_one(Outgoing message) const;
  // A test run's ending: nothing claimed, nothing sent, each message logged
  // and shown with its preview.
  std::vector<Delivery> show(std::vector<Outgoing> messages) const;
  // The ending of a run whose writes were not kept: nothing sent, one entry
  // for all (none for no message).
  std::vector<Delivery> drop_all(std::vector<Outgoing> messages) const;
  // A message that did not go out: frees its key when `claimed` (this
  // delivery took it), logs the failure, gives the failed delivery.
  runtime::Task<Delivery> failed(Outgoing message, store::Error error, std::int64_t millis,
                                 bool claimed) const;
  // Writes `entry` with the run's id and user; dropped without a run log.
  void log(logs::Entry entry) const;
};

}  // namespace velmo_core::outbox
