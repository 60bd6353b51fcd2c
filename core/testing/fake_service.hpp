#pragma once
// What the tests of a paid builtin (llm.ask, web.scrape) share: an HTTPS fake
// of the service on 127.0.0.1, a real app file holding the service's key, a
// real run log, the endpoints with a client that trusts the fake and reaches
// its names through the loopback resolver, and a runtime whose clock records
// every wait asked of it. A test fixture derives from it, calls `open_app` in its
// set-up and `close` in its tear-down.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.hpp"
#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_testing {

// Records the waits asked of the runtime; the short ones (the pauses between
// attempts, a time-out of a few seconds), up to `short_up_to`, last a
// hundredth, so they are checked without being spent.
class RecordingClock : public velmo_core::runtime::Clock {
 public:
  using Duration = velmo_core::runtime::Duration;
  explicit RecordingClock(Duration short_up_to) : short_up_to_(short_up_to) {}

  Duration span(Duration asked) const override;
  std::vector<Duration> asked() const;
  // The waits up to `short_up_to`, in the order they were asked.
  std::vector<Duration> short_ones() const;

 private:
  Duration short_up_to_;
  mutable std::mutex mutex_;
  mutable std::vector<Duration> asked_;
};

// A clock for the tests of a call that hangs: hurried, every wait lasts
// 1/`faster` of what is asked; patient, ten times what is asked. A test opens
// the connection its call will reuse while the clock is patient, so that no
// machine is too slow for the handshake, then hurries the waits of the call
// it tests, which then never race a handshake.
class SteeredClock : public velmo_core::runtime::Clock {
 public:
  using Duration = velmo_core::runtime::Duration;
  explicit SteeredClock(unsigned faster) : faster_(faster) {}

  Duration span(Duration asked) const override;
  // For the waits asked from now on.
  void patient() { hurried_ = false; }
  void hurried() { hurried_ = true; }

 private:
  unsigned faster_;
  std::atomic<bool> hurried_{true};
};

// A task's value held in an optional, as the runtime hands a value over
// default-built first.
template <class T>
velmo_core::runtime::Task<std::optional<T>> held(velmo_core::runtime::Task<T> task) {
  co_return co_await std::move(task);
}

class FakeService {
 protected:
  // `names`: the hosts the fake's certificate names and the resolver maps to
  // 127.0.0.1.
  FakeService(std::vector<std::string> names, velmo_core::runtime::Duration short_up_to);

  // The app file `dir`/app.velmodb with `secret` stored as `secret_name`, the
  // run log in `dir`/log and the endpoints; "" once all are open, else what
  // failed.
  std::string open_app(const std::filesystem::path& dir, const std::string& secret_name,
                       const std::string& secret);

  // Closes the app file and the run log and drops the endpoints: a fixture
  // calls it in its tear-down, before its own folder is removed.
  void close();

  // "https://{host}:{the fake's port}".
  std::string base(std::string_view host) const;
  // The fake's replies in turn; the last one again once they run out.
  void answer_with(std::vector<Reply> replies);
  // The run log's entries of "run1" (a log that can't be read is broken).
  std::vector<velmo_core::logs::Entry> entries() const;
  std::vector<Recorded> requests() const { return server_.requests(); }

  std::vector<std::string> names_;
  std::shared_ptr<RecordingClock> clock_;
  velmo_core::runtime::Runtime rt_;
  FakeServer server_;
  std::shared_ptr<velmo_core::store::Store> store_;
  std::shared_ptr<velmo_core::logs::Logs> logs_;
  std::shared_ptr<velmo_core::builtins::Endpoints> endpoints_;
};

}  // namespace velmo_testing
