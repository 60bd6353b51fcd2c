// The listener, the sweeper of overdue connections, and shutdown.

#include "api/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "api/http/connection.hpp"
#include "velmo_core/peers.hpp"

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

void Shared::close(const std::shared_ptr<Conn>& c) {
  asio::post(c->socket.get_executor(), [c] {
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  });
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

// Whether the peer of an accepted connection is a socket of another user
// than this process's. Asked once per connection: one exact question to the
// kernel. A peer that can't be told counts as a stranger.
bool stranger(int fd) {
  sockaddr_in own{}, far{};
  socklen_t own_size = sizeof own, far_size = sizeof far;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_size) != 0 ||
      own.sin_family != AF_INET || far.sin_family != AF_INET) {
    return true;
  }
  const velmo_core::peers::End self{ntohl(own.sin_addr.s_addr), ntohs(own.sin_port)};
  const velmo_core::peers::End peer{ntohl(far.sin_addr.s_addr), ntohs(far.sin_port)};
  return !velmo_core::peers::connected_as(peer, self, ::geteuid());
}

rt::Task<void> accept(std::shared_ptr<Shared> shared) {
  for (;;) {
    auto [ec] = co_await shared->acceptor->async_wait(tcp::acceptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    if (shared->stopping.load()) break;
    std::optional<tcp::socket> taken;
    if (!ec) taken = take_connection(*shared, ec);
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
    if (shared->callers == Callers::this_user)
      conn->stranger = stranger(conn->socket.native_handle());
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
      if (c->phase == Conn::Phase::idle) idle.push_back(c);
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
