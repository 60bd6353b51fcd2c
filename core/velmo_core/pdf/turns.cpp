#include "velmo_core/pdf/turns.hpp"

#include <unistd.h>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmo_core::builtins::pdf {

namespace asio = boost::asio;

// A channel with room for n values is a semaphore of n permits: a send
// waits while it is full, the waiting sends queue in order, and a receive
// frees one place.
struct Semaphore::Inner {
  explicit Inner(std::size_t n) : slots(runtime::shared().executor(), n) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;
};

Semaphore::Semaphore(std::size_t permits) : inner_(std::make_unique<Inner>(permits)) {}
Semaphore::~Semaphore() = default;

runtime::Task<void> Semaphore::acquire() {
  co_await inner_->slots.async_send(boost::system::error_code{}, asio::use_awaitable);
}

void Semaphore::release() {
  inner_->slots.try_receive([](boost::system::error_code) {});
}

Turns::Turns(std::size_t shared) : shared_(std::make_shared<Semaphore>(shared)) {}

std::shared_ptr<Semaphore> Turns::of_app(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& slot = apps_[path];
  if (!slot) slot = std::make_shared<Semaphore>(1);
  return slot;
}

std::size_t shared_turns(long processors) {
  if (processors <= 0) return 2;
  return processors < 8 ? static_cast<std::size_t>(processors) : 8;
}

Turns& TURNS() {
  static Turns turns(shared_turns(sysconf(_SC_NPROCESSORS_ONLN)));
  return turns;
}

runtime::Task<Pair> turn(Turns& turns, std::string app_path) {
  auto app = turns.of_app(app_path);
  co_await app->acquire();
  Pair pair;
  pair.app = Permit(app);
  co_await turns.shared()->acquire();
  pair.shared = Permit(turns.shared());
  co_return pair;
}

}  // namespace velmo_core::builtins::pdf
