/*
 * Holds the messages a run queues and turns each into a `Delivery` once the run is over. `Outbox`
 * collects them under a lock; a `Post` then sends them, shows them in test mode or drops them.
 * Sending claims the message's key in the store, calls the service's sender with retries, and
 * releases the key if the message surely did not leave. That work runs as a task of its own, so a
 * caller that is cancelled stops waiting while the sending and its log entries go on.
 */
#include "velmo_core/outbox/outbox.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::outbox {

namespace asio = boost::asio;

// The preview is left out; a delivery adds its own, and `show` logs it as `text`.
void to_json(json::Value& out, const Outgoing& message) {
  out = json::Value::object();
  out["id"] = message.id;
  out["service"] = model::name(message.service);
  out["function"] = message.function;
  out["summary"] = message.summary;
  if (message.key) out["key"] = *message.key;
}

std::string_view status_name(Status status) {
  switch (status) {
    case Status::sent:
      return "sent";
    case Status::skipped:
      return "skipped";
    case Status::failed:
      return "failed";
    case Status::test:
      return "test";
    case Status::dropped:
      return "dropped";
  }
  // The switch has no default, so this is reached by a value outside the enum.
  broken("a delivery's status is one of five");
}

void to_json(json::Value& out, Status status) {
  out = status_name(status);
}

void to_json(json::Value& out, const Delivery& delivery) {
  // This comes first because it resets `out` to a new object, which would wipe members set
  // earlier.
  to_json(out, delivery.message);
  out["status"] = status_name(delivery.status);
  if (delivery.sent_id) out["sentId"] = *delivery.sent_id;
  if (delivery.error) out["error"] = *delivery.error;
  if (delivery.preview) out["preview"] = *delivery.preview;
}

std::string Outbox::queue(Outgoing message) {
  // Copied before the message, and its id with it, is moved into the list.
  std::string id = message.id;
  messages_.lock()->push_back(std::move(message));
  return id;
}

std::size_t Outbox::len() {
  return messages_.lock()->size();
}

std::vector<Outgoing> Outbox::take() {
  // The list is swapped for an empty one, so a second call doesn't return the same messages again.
  return std::exchange(*messages_.lock(), {});
}

store::Error no_outbox(std::string_view function) {
  return store::Error(
      store::Code::failed_precondition,
      fmt::format("a `before*` script only reads: send with {} from an `after*` one", function));
}

// Takes `key` for `run`: true means it is now taken, false that it already was and the message
// must not go out again. The store call runs through `runtime::blocking`, and the job owns its
// key, run and store.
runtime::Task<store::Outcome<bool>> claim(std::string key, std::string run,
                                          std::shared_ptr<store::Store> store) {
  auto job = [store, key = std::move(key), run = std::move(run)] {
    return store->claim_sent(key, run);
  };
  auto done = co_await runtime::blocking(std::move(job));
  // Two layers can fail: the job itself, turned into an internal error here, and the store's own
  // outcome, passed on unchanged below.
  if (!done) co_return err(store::Error::internal(std::move(done).error().text));
  co_return std::move(done).value();
}

// Gives a key back so that a later send can claim it; failures come in the same two layers as in
// `claim`.
runtime::Task<store::Outcome<void>> release(std::string key, std::shared_ptr<store::Store> store) {
  auto job = [store, key = std::move(key)] { return store->release_sent(key); };
  auto done = co_await runtime::blocking(std::move(job));
  if (!done) co_return err(store::Error::internal(std::move(done).error().text));
  co_return std::move(done).value();
}

namespace {

json::Value json_of(const Outgoing& message) {
  json::Value out;
  to_json(out, message);
  return out;
}

std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A task's value handed to whoever awaits it, unless that awaiter stopped
// waiting first: the task itself goes on either way.
template <class T>
class Handover {
 public:
  // The last argument tells a cancellation, which comes from the awaiter's
  // side, from the task's end.
  using Handler = std::function<void(std::exception_ptr, T, bool)>;

  // The first call wins, be it the task's end or a cancellation; a later one finds `done_` set and
  // its value is dropped. A result that comes before `arm` waits in `early_`.
  void finish(std::exception_ptr e, T value, bool cancelled) {
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return;
      done_ = true;
      if (!handler_) {
        early_.emplace(e, std::move(value));
        return;
      }
      h = std::move(handler_);
    }
    // Called after the lock is gone, since the handler may resume the awaiter at once.
    h(e, std::move(value), cancelled);
  }
  // Stores the handler, or calls it at once with a result that came earlier. It then passes true
  // whatever the source, so that `to_its_end` posts the resumption and doesn't run it inside the
  // initiation.
  void arm(Handler h) {
    std::optional<std::pair<std::exception_ptr, T>> ready;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!early_) {
        handler_ = std::move(h);
        return;
      }
      ready = std::move(early_);
      early_.reset();
    }
    h(ready->first, std::move(ready->second), true);
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  Handler handler_;
  // Filled when `finish` comes before `arm`, and emptied by `arm`.
  std::optional<std::pair<std::exception_ptr, T>> early_;
};

// Runs `work` as a task of its own beside the awaiter, on the awaiter's
// executor, and waits for it. The awaiter's cancellation ends the wait (with
// asio's operation_aborted), never the work. The task's end resumes the
// awaiter on the same thread when it may (both on one executor): a hand-over
// to another worker would cost more than a short delivery.
template <class T>
runtime::Task<T> to_its_end(runtime::Task<T> work) {
  auto ex = co_await asio::this_coro::executor;
  auto handover = std::make_shared<Handover<T>>();
  auto init = [handover](auto handler, runtime::Task<T> work, asio::any_io_executor ex) mutable {
    // The slot and the executor belong to the handler, so both are read before it is moved into
    // `held`.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto home = asio::get_associated_executor(handler, ex);
    // Shared because `std::function` must be copyable and the coroutine's handler can only be
    // moved.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    if (slot.is_connected()) {
      // A weak pointer, so that a slot still assigned doesn't keep the hand-over alive once both
      // sides are done.
      slot.assign([weak = std::weak_ptr<Handover<T>>(handover)](asio::cancellation_type) {
        if (auto h = weak.lock()) {
          h->finish(
              std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
              T{}, true);
        }
      });
    }
    // Armed before the task is spawned, so the task's end finds a handler or a cancellation that
    // came first.
    handover->arm([held, home](std::exception_ptr e, T value, bool cancelled) mutable {
      auto resume = [held, e, value = std::move(value)]() mutable { (*held)(e, std::move(value)); };
      // Never inside the cancellation's own call.
      if (cancelled) {
        asio::post(home, std::move(resume));
      } else {
        asio::dispatch(home, std::move(resume));
      }
    });
    // No cancellation slot is bound to the task: the awaiter's never reaches it.
    asio::co_spawn(ex, std::move(work), [handover](std::exception_ptr e, T value) {
      handover->finish(e, std::move(value), false);
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      std::move(init), asio::use_awaitable, std::move(work), ex);
  T value = co_await std::move(op);
  co_return value;
}

// Delivers one message in the calling task; `post` outlives it.
runtime::Task<Delivery> one(const Post& post, Outgoing message) {
  // True while this call holds the key and `failed` has to release it.
  bool claimed = false;
  if (message.key) {
    // (g++ 12 destroys some temporaries of a co_await expression twice: each
    // task is made in a named variable first.)
    auto claiming = claim(*message.key, post.run, post.store);
    auto taken = co_await std::move(claiming);
    if (!taken) {
      // Nothing was claimed, so there is no key to release, and no time was spent sending.
      auto failing = post.failed(std::move(message), std::move(taken).error(), 0, false);
      co_return co_await std::move(failing);
    }
    if (!*taken) {
      if (post.logs) {
        json::Value details = json::Value::object();
        details["message"] = json_of(message);
        post.log(logs::Entry(logs::Level::info, logs::Kind::service,
                             fmt::format("{}: not sent again, its key `{}` was", message.function,
                                         *message.key))
                     .details_as_given(details));
      }
      co_return Delivery{std::move(message), Status::skipped, {}, {}, {}};
    }
    claimed = true;
  }

  auto found = post.senders.find(message.service);
  // A service with a null sender counts as one without a sender. `claimed` goes along, so a key
  // taken above is freed and the message can be sent later.
  if (found == post.senders.end() || !found->second) {
    store::Error none(store::Code::failed_precondition,
                      fmt::format("{} can't send from this server", message.function));
    auto failing = post.failed(std::move(message), std::move(none), 0, claimed);
    co_return co_await std::move(failing);
  }
  const Sender& sender = *found->second;

  auto start = std::chrono::steady_clock::now();
  std::optional<SendResult> result;
  // `tried` counts the failed attempts and picks the next wait. With two waits there would be
  // three attempts: the third failure has `tried` at 2 and ends the loop.
  for (std::size_t tried = 0;; ++tried) {
    try {
      auto sending = sender.send(post.store, message);
      result.emplace(co_await std::move(sending));
    } catch (...) {
      // A sender that stopped may have stopped after its request left.
      result.emplace(err(SendError::maybe(store::Error::internal(fmt::format(
          "the sender stopped: {}", runtime::detail::describe(std::current_exception()))))));
    }
    if (result->ok()) break;
    const SendError& failure = result->error();
    // Sending again what the provider may hold would break the key's promise.
    if (failure.maybe_sent && message.key) break;
    // Another try is made for `unavailable` alone. A message without a key is tried again even
    // when it may have been sent, as it made no promise to go out once.
    if (failure.error.code != store::Code::unavailable || tried >= retry_waits.size()) break;
    co_await runtime::sleep(retry_waits[tried]);
  }
  // Covers all attempts and the waits between them.
  std::int64_t millis = millis_since(start);

  if (!result->ok()) {
    SendError failure = std::move(*result).error();
    if (failure.maybe_sent && message.key) {
      // The key stays taken: the message may be out already.
      failure.error.message =
          fmt::format("{}; it may have been sent all the same, so its key `{}` stays taken",
                      failure.error.message, *message.key);
      // Makes `failed` skip the release, so a later run with this key is skipped and doesn't send
      // a second copy.
      claimed = false;
    }
    auto failing = post.failed(std::move(message), std::move(failure.error), millis, claimed);
    co_return co_await std::move(failing);
  }
  Sent sent = std::move(*result).value();
  // Tested here as well as in `log`, so the details aren't built for nothing. They read `message`
  // and `sent.id`, which the return below moves away.
  if (post.logs) {
    json::Value details = json::Value::object();
    details["message"] = json_of(message);
    details["sentId"] = sent.id;
    details["durationMs"] = millis;
    details["cost"] = sent.cost ? std::move(*sent.cost) : json::Value(nullptr);
    post.log(logs::Entry(logs::Level::info, logs::Kind::service,
                         fmt::format("{}: sent", message.function))
                 .details_as_given(details));
  }
  co_return Delivery{std::move(message), Status::sent, std::move(sent.id), {}, {}};
}

// Owns the `Post` in its own frame, because `one` keeps a reference to it and the task may outlast
// the caller's object.
runtime::Task<Delivery> single(Post post, Outgoing message) {
  auto delivering = one(post, std::move(message));
  co_return co_await std::move(delivering);
}

// Sends one after another, in queue order. A failure comes back as a `Delivery`, so the messages
// after it still get their turn.
runtime::Task<std::vector<Delivery>> all(Post post, std::vector<Outgoing> messages) {
  std::vector<Delivery> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    auto delivering = one(post, std::move(message));
    out.push_back(co_await std::move(delivering));
  }
  co_return out;
}

}  // namespace

runtime::Task<std::vector<Delivery>> Post::deliver(std::vector<Outgoing> messages) const {
  // `*this` is copied into the task. If the caller is cancelled, it gets `operation_aborted` and
  // no deliveries, while the remaining messages are still sent.
  auto whole = to_its_end(all(*this, std::move(messages)));
  co_return co_await std::move(whole);
}

runtime::Task<Delivery> Post::deliver_one(Outgoing message) const {
  auto whole = to_its_end(single(*this, std::move(message)));
  co_return co_await std::move(whole);
}

// Test mode: no key is claimed and no sender called, so the same messages can be shown again and
// sent later.
std::vector<Delivery> Post::show(std::vector<Outgoing> messages) const {
  std::vector<Delivery> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    log(logs::Entry(logs::Level::info, logs::Kind::service,
                    fmt::format("{}: not sent, in test mode", message.function))
            .details({{"message", json_of(message)},
                      {"text",
                       message.preview ? json::Value(*message.preview) : json::Value(nullptr)}}));
    // Copied first, because the message is moved into the delivery before the preview's place in
    // the list is reached.
    std::optional<std::string> preview = message.preview;
    out.push_back(Delivery{std::move(message), Status::test, {}, {}, std::move(preview)});
  }
  return out;
}

std::vector<Delivery> Post::drop_all(std::vector<Outgoing> messages) const {
  std::vector<Delivery> out;
  out.reserve(messages.size());
  // One entry lists all the messages, and an empty list logs nothing. It is written before the
  // loop below moves the messages out.
  if (!messages.empty()) {
    json::Value listed = json::Value::array();
    for (const auto& message : messages) listed.push_back(json_of(message));
    log(logs::Entry(
            logs::Level::info, logs::Kind::service,
            fmt::format("{} message(s) not sent: the run didn't keep its writes", messages.size()))
            .details({{"messages", std::move(listed)}}));
  }
  for (auto& message : messages) {
    out.push_back(Delivery{std::move(message), Status::dropped, {}, {}, {}});
  }
  return out;
}

// Ends a message that was not sent: frees its key if this call holds it, logs the error and
// returns the `failed` delivery.
runtime::Task<Delivery> Post::failed(Outgoing message, store::Error error, std::int64_t millis,
                                     bool claimed) const {
  if (claimed && message.key) {
    auto releasing = release(*message.key, store);
    auto freed = co_await std::move(releasing);
    // A key that can't be freed doesn't change the result: the delivery still carries the sending
    // error, and this one goes to stderr.
    if (!freed) {
      std::string line =
          fmt::format("outbox: the key {} stays taken: {}\n", *message.key, freed.error().message);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  log(logs::Entry(logs::Level::error, logs::Kind::service,
                  fmt::format("{}: not sent: {}", message.function, error.message))
          .details({{"message", json_of(message)}, {"durationMs", millis}}));
  co_return Delivery{std::move(message), Status::failed, {}, std::move(error.message), {}};
}

void Post::log(logs::Entry entry) const {
  if (!logs) return;
  // The run and the user are added here, so the callers leave them out of their entries.
  logs->log(std::move(entry).run(run).user(user));
}

}  // namespace velmo_core::outbox
