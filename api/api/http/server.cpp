// The listener, the sweeper of overdue connections, and shutdown.

#include "api/http/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "api/http/connection.hpp"

namespace api::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace rt = velmo_core::runtime;

Clock::duration Shared::span(Clock::duration d) const {
  return runtime->clock().span(d);
}

bool Shared::enter(Conn& c, Conn::Phase phase, std::optional<Clock::duration> d) {
  c.deadline.store(d ? (Clock::now() + span(*d)).time_since_epoch().count() : Conn::none,
                   std::memory_order_relaxed);
  c.phase.store(phase);
  return !(phase == Conn::Phase::idle && stopping.load());
}

bool Shared::leave_idle(Conn& c) {
  auto expected = Conn::Phase::idle;
  if (!c.phase.compare_exchange_strong(expected, Conn::Phase::header)) return false;
  c.deadline.store((Clock::now() + span(times.header)).time_since_epoch().count(),
                   std::memory_order_relaxed);
  return true;
}

void Shared::close(const std::shared_ptr<Conn>& c) {
  asio::post(c->socket.get_executor(), [c] {
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  });
}

namespace {

// The connection slots of every server of the process.
class Slots {
 public:
  static Slots& process() {
    // Never destroyed: servers may end after static destruction began.
    static Slots* slots = new Slots();
    return *slots;
  }

  Caps caps() {
    std::lock_guard lock(mutex_);
    return caps_locked();
  }
  void set(Caps caps) {
    std::lock_guard lock(mutex_);
    caps_ = Caps{std::max<std::size_t>(caps.total, 1), std::max<std::size_t>(caps.each, 1)};
  }
  void enlist(Shared* s) {
    std::lock_guard lock(mutex_);
    servers_.push_back(s);
  }
  void strike(Shared* s) {
    std::lock_guard lock(mutex_);
    std::erase(servers_, s);
  }

  // A slot for one more connection of `s`, freeing the idle one's when a
  // cap is reached; false when there is none (then `s` waits for `wake`).
  bool take(Shared& s) {
    std::shared_ptr<Conn> victim;
    {
      std::lock_guard lock(mutex_);
      const Caps caps = caps_locked();
      if (s.held < caps.each && open_ < caps.total) {
        ++s.held;
        ++open_;
        return true;
      }
      // Closing takes a turn of the victim's strand: its descriptor stays
      // open until then, so evictions in flight are bounded too.
      Shared* from = nullptr;
      if (evicting_ < std::max<std::size_t>(1, caps.total / 8)) {
        victim = idle_longest(s.held >= caps.each ? &s : nullptr, from);
      }
      if (!victim) {
        s.waiting = true;
        return false;
      }
      victim->evicted = true;
      --from->held;
      ++evicting_;
      ++s.held;
      // `open_` stays: the slot passes from one to the other.
    }
    Shared::close(victim);
    return true;
  }

  // A slot taken for a connection that never came, or one whose
  // connection has ended.
  void give_back(Shared& s, const Conn* conn) {
    std::vector<std::weak_ptr<Shared>> waiting;
    {
      std::lock_guard lock(mutex_);
      if (conn && conn->evicted) {
        --evicting_;
      } else {
        --s.held;
        --open_;
      }
      for (Shared* other : servers_) {
        if (!other->waiting) continue;
        other->waiting = false;
        waiting.push_back(other->weak_from_this());
      }
    }
    for (const auto& weak : waiting) {
      if (auto other = weak.lock()) wake(other);
    }
  }

  // Ends the wait of a listener for a slot, on its strand.
  static void wake(const std::shared_ptr<Shared>& s) {
    asio::post(s->acceptor->get_executor(), [s] {
      if (s->wake) s->wake->cancel();
    });
  }

 private:
  Caps caps_locked() {
    if (!caps_) {
      rlimit limit{};
      const std::uint64_t descriptors =
          ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
      caps_ = caps_for(descriptors);
    }
    return *caps_;
  }

  // The connection idle longest (the earliest idle deadline: every idle
  // wait is as long), of `only` or of any server, taken out of `idle` so
  // that it can't start on a request any more; none when no connection is
  // idle. `from` is its server.
  std::shared_ptr<Conn> idle_longest(Shared* only, Shared*& from) {
    // A connection that moved on while it was being chosen is passed over.
    for (int tries = 0; tries < 4; ++tries) {
      std::shared_ptr<Conn> best;
      Shared* best_from = nullptr;
      Clock::rep earliest = Conn::none;
      for (Shared* server : servers_) {
        if (only && server != only) continue;
        std::lock_guard lock(server->mutex);
        for (const auto& c : server->conns) {
          // One evicted already may still look idle before it ends.
          if (c->evicted || c->phase.load() != Conn::Phase::idle) continue;
          const auto due = c->deadline.load(std::memory_order_relaxed);
          if (!best || due < earliest) {
            best = c;
            best_from = server;
            earliest = due;
          }
        }
      }
      if (!best) return nullptr;
      auto expected = Conn::Phase::idle;
      if (best->phase.compare_exchange_strong(expected, Conn::Phase::evicted)) {
        from = best_from;
        return best;
      }
    }
    return nullptr;
  }

  std::mutex mutex_;  // guards what follows, and every server's slot fields
  std::optional<Caps> caps_;
  std::size_t open_ = 0;      // slots held by all servers
  std::size_t evicting_ = 0;  // connections evicted, not yet ended
  std::vector<Shared*> servers_;
};

}  // namespace

Shared::~Shared() {
  Slots::process().strike(this);
}

void give_back(Shared& shared, const Conn& conn) {
  Slots::process().give_back(shared, &conn);
}

Caps caps_for(std::uint64_t descriptors) {
  const std::size_t total = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(descriptors / 4, std::uint64_t{8}, std::uint64_t{4096}));
  return {total, std::max<std::size_t>(4, total / 2)};
}

Caps connection_caps() {
  return Slots::process().caps();
}

void set_connection_caps(Caps caps) {
  Slots::process().set(caps);
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

namespace {

// Failures of accept that pass: the process or the system is short of
// something for a moment, or the client gave up before it was taken.
bool passing(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
      ec == asio::error::no_memory) {
    return true;
  }
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED);
}

// A connection taken close-on-exec from the start (accept4): the child
// processes this one starts while it serves (the webviews' helpers) would
// otherwise keep a copy, and the client would wait for an end of the
// connection that never comes. None when nothing was waiting after all.
std::optional<tcp::socket> take_connection(Shared& shared, boost::system::error_code& ec) {
  const int fd =
      ::accept4(shared.acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
    }
    return std::nullopt;
  }
  tcp::socket socket(asio::make_strand(shared.runtime->executor()));
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return socket;
}

rt::Task<void> accept(std::shared_ptr<Shared> shared) {
  auto& slots = Slots::process();
  for (;;) {
    auto [ec] = co_await shared->acceptor->async_wait(tcp::acceptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    if (shared->stopping.load()) break;
    if (!ec && !slots.take(*shared)) {
      // The connection waits in the backlog until a slot is given back;
      // the wait's bound is only a guard against a wake-up missed.
      shared->wake->expires_after(shared->span(std::chrono::seconds(1)));
      auto [waited] = co_await shared->wake->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)waited;
      continue;
    }
    std::optional<tcp::socket> taken;
    if (!ec) {
      taken = take_connection(*shared, ec);
      if (!taken) slots.give_back(*shared, nullptr);
    }
    if (!ec && !taken) continue;
    if (ec) {
      if (passing(ec)) {
        co_await rt::sleep(std::chrono::milliseconds(100));
        continue;
      }
      if (ec != asio::error::operation_aborted) {
        std::fprintf(stderr, "%s: %s\n", shared->name.c_str(), ec.message().c_str());
      }
      break;
    }
    auto conn = std::make_shared<Conn>(std::move(*taken));
    {
      std::lock_guard lock(shared->mutex);
      shared->conns.insert(conn);
    }
    asio::co_spawn(conn->socket.get_executor(), serve(shared, conn), asio::detached);
  }
  std::lock_guard lock(shared->mutex);
  shared->accepting = false;
}

rt::Task<void> sweep(std::weak_ptr<Shared> weak, Clock::duration every) {
  for (;;) {
    co_await rt::sleep(every);
    auto shared = weak.lock();
    if (!shared) co_return;
    std::vector<std::shared_ptr<Conn>> overdue;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping && shared->conns.empty() && !shared->accepting) co_return;
      const auto now = Clock::now().time_since_epoch().count();
      for (const auto& c : shared->conns) {
        if (c->deadline.load(std::memory_order_relaxed) <= now) {
          c->deadline.store(Conn::none, std::memory_order_relaxed);
          overdue.push_back(c);
        }
      }
    }
    for (const auto& c : overdue) Shared::close(c);
  }
}

void close_acceptor(const std::shared_ptr<Shared>& shared) {
  asio::post(shared->acceptor->get_executor(), [shared] {
    boost::system::error_code ignored;
    shared->acceptor->close(ignored);
    if (shared->wake) shared->wake->cancel();
  });
}

}  // namespace

velmo_core::Result<std::unique_ptr<Server>, std::string> Server::start(
    rt::Runtime& runtime, Handler handler, std::uint16_t port, Times times, std::string name,
    Callers callers) {
  auto shared = std::make_shared<Shared>();
  shared->name = std::move(name);
  shared->callers = callers;
  shared->runtime = &runtime;
  shared->handler = std::move(handler);
  shared->times = times;
  boost::system::error_code ec;
  tcp::acceptor acceptor(asio::make_strand(runtime.executor()));
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  // Close-on-exec as the connections are, for the same children.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return velmo_core::err(std::string(std::strerror(errno)));
  acceptor.assign(at.protocol(), listener, ec);
  if (ec) ::close(listener);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return velmo_core::err(ec.message());
  auto bound = acceptor.local_endpoint(ec).port();
  if (ec) return velmo_core::err(ec.message());
  shared->acceptor.emplace(std::move(acceptor));
  shared->wake.emplace(shared->acceptor->get_executor());
  Slots::process().enlist(shared.get());
  asio::co_spawn(shared->acceptor->get_executor(), accept(shared), asio::detached);
  asio::co_spawn(runtime.executor(), sweep(shared, times.sweep), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(shared), bound));
}

Server::~Server() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping.load() && shared_->conns.empty()) return;
    shared_->stopping.store(true);
    all.assign(shared_->conns.begin(), shared_->conns.end());
  }
  close_acceptor(shared_);
  for (const auto& c : all) Shared::close(c);
}

Task<void> Server::shutdown() {
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping.store(true);
    for (const auto& c : shared_->conns) {
      const auto phase = c->phase.load();
      if (phase == Conn::Phase::idle || phase == Conn::Phase::header) idle.push_back(c);
    }
  }
  close_acceptor(shared_);
  for (const auto& c : idle) Shared::close(c);
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->conns.empty() && !shared_->accepting) co_return;
    }
    co_await rt::sleep(std::chrono::milliseconds(10));
  }
}

std::size_t Server::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->conns.size();
}

bool Server::accepting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->accepting && !shared_->stopping;
}

}  // namespace api::http
