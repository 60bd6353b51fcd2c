/*
 * Provides the stop signal and the counted permits that script runs wait on, and small helpers for
 * a run's user, time limit and failure line. Both waits work alike: the coroutine's completion
 * handler is wrapped in a `Resume` and stored in a waiter, which sits in a list guarded by the
 * state's mutex. Whoever takes a waiter off that list under the mutex is the one to resume it,
 * after unlocking, so a wake-up and a cancellation can't both complete it. The shared state is
 * held by pointer and outlives the `Stop` or `Permits` that made it while a watch, waiter or
 * permit still holds it.
 */
#include "api/scripts/runs.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <functional>

namespace api::scripts {

namespace asio = boost::asio;
namespace vc = velmo_core;

namespace {

// A waiter's completion, posted to the waiter's own executor so that no
// queue mutex is held while it resumes. `Args` are moved into the call.
template <class... Args>
class Resume {
 public:
  template <class Handler>
  explicit Resume(Handler handler) {
    // The executor is read before the handler is moved from on the next statement.
    auto home = asio::get_associated_executor(handler);
    // std::function wants a copyable target; the handler is move-only.
    auto held = std::make_shared<Handler>(std::move(handler));
    call_ = [held, home](Args... args) mutable {
      asio::post(home,
                 [held, ... args = std::move(args)]() mutable { (*held)(std::move(args)...); });
    };
  }
  void operator()(Args... args) {
    // The call is taken out before it is made, so a second call does nothing. Nothing here is
    // locked: callers rely on having taken the waiter off its list first.
    auto call = std::move(call_);
    call_ = nullptr;
    if (call) call(std::move(args)...);
  }

 private:
  std::function<void(Args...)> call_;
};

}  // namespace

// ---- the stop signal

struct Stop::Watch::State {
  struct Waiter {
    Resume<> resume;
  };
  std::mutex mutex;
  bool value = false;
  bool closed = false;
  std::list<std::shared_ptr<Waiter>> waiters;

  // Wakes every waiter; called with the mutex held, resumes after it.
  std::vector<std::shared_ptr<Waiter>> take_all() {
    // Once the list is cleared, a cancellation that comes later no longer finds its waiter and
    // leaves the resuming to the caller of this method.
    std::vector<std::shared_ptr<Waiter>> out(waiters.begin(), waiters.end());
    waiters.clear();
    return out;
  }
};

Stop::Stop() : state_(std::make_shared<Watch::State>()) {}

Stop::~Stop() {
  std::vector<std::shared_ptr<Watch::State::Waiter>> woken;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Watches can outlive the signal, as they share its state. `closed` makes their later waits
    // end at once instead of queueing for a wake-up that can't come.
    state_->closed = true;
    woken = state_->take_all();
  }
  for (auto& w : woken) w->resume();
}

Stop::Watch Stop::subscribe() const {
  Watch w;
  w.state_ = state_;
  return w;
}

void Stop::send(bool value) const {
  std::vector<std::shared_ptr<Watch::State::Waiter>> woken;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->value = value;
    // Sending false wakes nobody, but waits begun after it queue again. Waiters taken by an
    // earlier true still complete.
    if (value) woken = state_->take_all();
  }
  for (auto& w : woken) w->resume();
}

bool Stop::Watch::stopped() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->value || state_->closed;
}

vc::runtime::Task<void> Stop::Watch::wait() const {
  // The state is copied first, and nothing after this line touches the `Watch` itself.
  auto state = state_;
  auto init = [state](auto handler) {
    // The slot must be read before the handler is moved into the waiter.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<State::Waiter>(State::Waiter{Resume<>(std::move(handler))});
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // The test and the queueing share one lock with the writers of both flags, so a signal sent
      // in between can't be missed.
      if (!state->value && !state->closed) {
        state->waiters.push_back(waiter);
        if (slot.is_connected()) {
          // A cancelled wait (the run won the race) leaves at once.
          slot.assign(
              [state, weak = std::weak_ptr<State::Waiter>(waiter)](asio::cancellation_type) {
                auto w = weak.lock();
                if (!w) return;
                {
                  std::lock_guard<std::mutex> lock(state->mutex);
                  auto it = std::find(state->waiters.begin(), state->waiters.end(), w);
                  // Not in the list means `send` or the destructor has taken it and resumes it.
                  if (it == state->waiters.end()) return;
                  state->waiters.erase(it);
                }
                w->resume();
              });
        }
        return;
      }
    }
    // Reached when the signal is already true or closed. `Resume` posts the completion, so the
    // coroutine isn't resumed from inside its own initiation.
    waiter->resume();
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                         asio::use_awaitable);
  co_await std::move(op);
}

// ---- the permits

struct Permits::State {
  // Waiters queue only while `free` is 0, and `free` rises only when the queue is empty, so the
  // two are never both non-zero. With 4 permits and 6 takers, two wait; when one permit comes
  // back, `free` stays 0 and one waiter is left.
  struct Waiter {
    Resume<Permit> resume;
  };
  explicit State(std::size_t n) : free(n) {}
  std::mutex mutex;
  std::size_t free;
  std::deque<std::shared_ptr<Waiter>> queue;
};

Permits::Permits(std::size_t count) : state_(std::make_shared<State>(count)) {}

Permits::Permit& Permits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back before the new one is taken over. Without the self-check,
    // assigning a permit to itself would lose it.
    give_back();
    state_ = std::move(other.state_);
  }
  return *this;
}

Permits::Permit::~Permit() {
  give_back();
}

void Permits::Permit::give_back() {
  // Emptying `state_` first makes a second call, or one on an empty or moved-from permit, do
  // nothing. The local share keeps the state and its mutex alive to the end of the call.
  auto state = std::move(state_);
  state_ = nullptr;
  if (!state) return;
  std::shared_ptr<State::Waiter> next;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->queue.empty()) {
      ++state->free;
      return;
    }
    // The waiter is only taken off here and resumed after the unlock: a `Permit` dropped while the
    // mutex is held would lock it again in its own `give_back`.
    next = std::move(state->queue.front());
    state->queue.pop_front();
  }
  // The permit passes straight to the first waiter: a newcomer can't take it
  // in between, so the order of service holds.
  next->resume(Permit(state));
}

vc::runtime::Task<Permits::Permit> Permits::take() const {
  auto state = state_;
  auto init = [state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter =
        std::make_shared<State::Waiter>(State::Waiter{Resume<Permit>(std::move(handler))});
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->free == 0) {
        state->queue.push_back(waiter);
        if (slot.is_connected()) {
          slot.assign(
              [state, weak = std::weak_ptr<State::Waiter>(waiter)](asio::cancellation_type) {
                auto w = weak.lock();
                if (!w) return;
                {
                  std::lock_guard<std::mutex> lock(state->mutex);
                  auto it = std::find(state->queue.begin(), state->queue.end(), w);
                  // Already served: the permit is on its way and goes back when
                  // the token is dropped.
                  if (it == state->queue.end()) return;
                  state->queue.erase(it);
                }
                // The waiter left the queue without being served, so `free` is unchanged and the
                // empty permit gives nothing back when dropped.
                w->resume(Permit());
              });
        }
        return;
      }
      // The count goes down under the lock, and the token made below stands for that one unit
      // until it is dropped.
      --state->free;
    }
    waiter->resume(Permit(state));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Permit)>(std::move(init),
                                                                               asio::use_awaitable);
  Permit got = co_await std::move(op);
  co_return got;
}

Permits::Permit Permits::try_take() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->free == 0 || !state_->queue.empty()) return Permit();
  --state_->free;
  return Permit(state_);
}

// This count and the one below are snapshots that may be out of date once the lock is released;
// use `try_take` to act on a free permit.
std::size_t Permits::available() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->free;
}

std::size_t Permits::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->queue.size();
}

// ---- what runs share

std::optional<vc::json::Value> user_json(const vc::store::Caller& caller) {
  if (!caller.user && !caller.script_role) return std::nullopt;
  vc::json::Value out = vc::json::Value::object();
  // A user takes precedence over a script's role. The keys are present in both cases, with null
  // for an unknown email or name, and the roles come from the caller either way.
  if (caller.user) {
    out["id"] = caller.user->id;
    out["email"] = caller.user->email ? vc::json::Value(*caller.user->email) : nullptr;
    out["name"] = caller.user->name ? vc::json::Value(*caller.user->name) : nullptr;
  } else {
    out["id"] = nullptr;
    out["email"] = nullptr;
    out["name"] = nullptr;
  }
  out["roles"] = caller.roles;
  return out;
}

std::chrono::seconds run_timeout(const vc::model::Script& script) {
  // The comparison is made on the unsigned number before it becomes seconds, so a huge setting
  // never reaches the conversion. A timeout of 10 gives 10 s, 45 gives 30 s, and 0 gives 0 s.
  if (script.timeout && *script.timeout < static_cast<std::uint64_t>(longest_run.count())) {
    return std::chrono::seconds(*script.timeout);
  }
  return longest_run;
}

namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string failure_line(const std::optional<std::string>& app_id, std::string_view script,
                         std::string_view run_id, std::string_view failure) {
  std::string out;
  out.reserve(script.size() + run_id.size() + failure.size() + 32);
  // With an app id the failure text is left out of the line: `shop: sync failed (r1)`. Without one
  // it is written: `sync (r1): no such table`.
  if (app_id) {
    append_escaped(out, *app_id);
    out += ": ";
    append_escaped(out, script);
    out += " failed (";
    append_escaped(out, run_id);
    out += ")";
  } else {
    append_escaped(out, script);
    out += " (";
    append_escaped(out, run_id);
    out += "): ";
    append_escaped(out, failure);
  }
  out += '\n';
  return out;
}

void write_failure_line(std::string_view line) {
  // One write call: lines of other runs come before or after, never inside
  // (a partial write of a very long line goes on from where it stopped).
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      // An interrupted call wrote nothing and is tried again. After another error the rest of the
      // line is dropped, since there is nowhere left to report it.
      if (errno == EINTR) continue;
      return;
    }
    // If 100 of 150 bytes were written, the next call starts at the remaining 50.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace api::scripts
