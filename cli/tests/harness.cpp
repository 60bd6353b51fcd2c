/*
 * Runs the built command as a child process and plays the server it talks to. The serving thread
 * takes one connection at a time, records the request and sends back the reply that the test set
 * last. Test and thread share the reply, the hold flag and the recorded requests under one mutex,
 * and an atomic flag ends the loop. The reply is copied after a request has been read, so a test
 * sets it before it runs the command. The fixture moves the whole test process into a fresh folder
 * and back again.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "velmo_core/pdf/process.hpp"

namespace velmocli::testing {

namespace process = velmo_core::builtins::pdf::process;

fs::path velmocli_program() {
  return VELMOCLI;
}

Ran velmocli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  process::Spawn spawn{VELMOCLI, args, env, true};
  spawn.out_limit = std::size_t{16} << 20;
  spawn.err_whole = std::size_t{1} << 20;
  const auto ran = process::run(spawn, "", std::chrono::seconds(120));
  Ran out;
  out.out = ran.out;
  out.err = ran.err;
  // A child ended by a signal or by the run's limits leaves `code` at -1. ADD_FAILURE marks the
  // test failed without leaving the function, so the caller still gets both outputs.
  if (ran.end == process::Ran::End::exited && !ran.exit.signaled) {
    out.code = ran.exit.code;
  } else {
    ADD_FAILURE() << "velmocli did not end by itself: " << ran.failure << ran.exit.text();
  }
  return out;
}

RawServer::RawServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname below writes the choice
  // back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("the raw server can't listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // Set before the shutdown that wakes accept4, so that serve() sees it when the call fails. The
  // listener is closed after the join, since the thread uses it until then; `held_` then needs no
  // lock.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  for (int fd : held_) ::close(fd);
}

void RawServer::answer(std::string reply, bool hold) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
  hold_ = hold;
}

std::string RawServer::ok(const std::string& body, int status) {
  return "HTTP/1.1 " + std::to_string(status) +
         " OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::vector<std::string> RawServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::serve() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Read the header block, then the body its Content-Length names; a
    // probe that sends nothing and closes records nothing.
    std::string got;
    std::size_t want = std::string::npos;
    char buffer[65536];
    for (;;) {
      // `want` is unknown until the blank line arrives. A blank line found at 96 with a
      // Content-Length of 20 makes it 96 + 4 + 20 = 120 bytes.
      if (want != std::string::npos && got.size() >= want) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        const auto at = got.find("Content-Length: ");
        // stoul stops at the carriage return, so the number's end needs no search.
        if (at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
        want = end + 4 + length;
      }
    }
    std::string reply;
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      if (got.empty()) {
        ::close(fd);
        continue;
      }
      requests_.push_back(got);
      reply = reply_;
      hold = hold_;
    }
    std::size_t at = 0;
    // A send may take only part of the reply. MSG_NOSIGNAL turns a client that has already closed
    // into an error here instead of a SIGPIPE that would end the tests.
    while (at < reply.size()) {
      const ssize_t n = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (hold) {
      std::lock_guard lock(mutex_);
      held_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
}

CommandTest::CommandTest() {
  auto made = velmo_core::files::TempFolder::make("velmocli-test-");
  if (!made) throw std::runtime_error(made.error());
  temp_.emplace(std::move(*made));
  // The system reports the current directory with links resolved, so this path is resolved too and
  // compares equal to paths the command prints.
  folder_ = fs::canonical(temp_->path());
  data_ = folder_ / "data";
  fs::create_directories(data_);
  was_ = fs::current_path();
  fs::current_path(folder_);
}

CommandTest::~CommandTest() {
  // Members are destroyed after this body, so the process has left the folder before `temp_` goes.
  fs::current_path(was_);
}

void CommandTest::control(const std::string& text) {
  std::ofstream(data_ / "control.json", std::ios::binary | std::ios::trunc) << text;
}

// `extra` is pasted in after the port as it stands, so text that isn't empty has to begin with a
// comma.
void CommandTest::control_for(std::uint16_t port, const std::string& extra) {
  control("{\"port\":" + std::to_string(port) + extra + ",\"mcp\":false,\"version\":\"0.1.0\"}");
}

std::vector<std::string> CommandTest::env(const std::string& desktop) const {
  return {"VELMO_DATA_DIR=" + data_.string(), "VELMO_DESKTOP=" + desktop,
          "HOME=" + folder_.string(), "PATH=/usr/bin:/bin"};
}

std::string body_of(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

}  // namespace velmocli::testing
