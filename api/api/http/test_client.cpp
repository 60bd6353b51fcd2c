/*
 * Speaks HTTP/1.1 over one blocking socket, with a text buffer between the socket and the parsing.
 * The methods read, read_head and chunk turn their time allowance into a deadline and parse
 * through line and exactly, which take bytes off the front of buf_ and call more when it holds too
 * few. Bytes received beyond the current piece stay in buf_ for the next call, so an answer has to
 * be read to its end before the next one is asked for.
 */
#include "api/http/test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace api::http::test {

using velmo_core::err;
using steady = std::chrono::steady_clock;

velmo_core::Result<Client, std::string> Client::connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::string(std::strerror(errno)));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    // Copied before close, which may change errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return err(why);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A send that makes no progress for 30 seconds fails, so a server that stops reading can't block
  // the caller for good.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return Client(fd);
}

Client::Client(Client&& other) noexcept
    : fd_(other.fd_), buf_(std::move(other.buf_)), continued_(other.continued_) {
  // The socket has one owner: with -1 here, the destructor of the moved-from object closes
  // nothing.
  other.fd_ = -1;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL makes
    // a write to a closed connection an error here rather than a SIGPIPE that would end the
    // process.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for input, then appends what a single recv gives, be it half a line or several. With 0 ms
// left it still polls once without waiting.
bool Client::more(steady::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready <= 0) return false;
  char tmp[65536];
  auto n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Looks in buf_ before waiting, so a line already received is returned even after the deadline.
// Searching the whole buffer again finds a line end split between two reads.
velmo_core::Result<std::string, std::string> Client::line(steady::time_point until) {
  for (;;) {
    auto at = buf_.find("\r\n");
    if (at != std::string::npos) {
      std::string out = buf_.substr(0, at);
      buf_.erase(0, at + 2);
      return out;
    }
    if (!more(until)) return err(std::string("the connection ended or stalled"));
  }
}

velmo_core::Result<std::string, std::string> Client::exactly(std::size_t n,
                                                             steady::time_point until) {
  while (buf_.size() < n) {
    if (!more(until)) return err(std::string("the connection ended or stalled in a body"));
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

velmo_core::Result<Answer, std::string> Client::read_head(std::chrono::milliseconds within) {
  auto until = steady::now() + within;
  Answer a;
  continued_ = false;
  for (;;) {
    VELMO_TRY(auto status, line(until));
    // "HTTP/1.1 200" is 12 characters, the shortest line accepted, with its code at offset 9.
    if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) {
      return err("not a status line: " + status);
    }
    a.status = static_cast<unsigned>(std::stoul(status.substr(9, 3)));
    // Fields of an interim answer must not mix with those of the final one.
    a.headers = {};
    for (;;) {
      VELMO_TRY(auto field, line(until));
      if (field.empty()) break;
      auto colon = field.find(':');
      if (colon == std::string::npos) return err("not a header line: " + field);
      auto value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      a.headers.add(field.substr(0, colon), value);
    }
    // A 100 Continue comes before the answer itself.
    if (a.status != 100) return a;
    continued_ = true;
  }
}

velmo_core::Result<std::string, std::string> Client::chunk(std::chrono::milliseconds within) {
  auto until = steady::now() + within;
  VELMO_TRY(auto size_line, line(until));
  // The size is hexadecimal and parsing stops at the first other character: "1a;x=1" gives 26. The
  // line end after the data is read off too, so the next call starts at a size line.
  std::size_t size = std::stoul(size_line, nullptr, 16);
  if (size == 0) {
    VELMO_TRY(auto end, line(until));
    (void)end;
    return std::string();
  }
  VELMO_TRY(auto data, exactly(size, until));
  VELMO_TRY(auto end, line(until));
  (void)end;
  return data;
}

velmo_core::Result<Answer, std::string> Client::read(std::chrono::milliseconds within, bool head) {
  auto until = steady::now() + within;
  VELMO_TRY(auto a, read_head(within));
  // These answers have no body whatever their headers say; waiting for one would last until the
  // deadline.
  if (head || a.status == 204 || a.status == 304) return a;
  if (auto te = a.headers.first("transfer-encoding"); te && *te == "chunked") {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
      VELMO_TRY(auto piece, chunk(left));
      if (piece.empty()) return a;
      a.body += piece;
    }
  }
  if (auto length = a.headers.first("content-length")) {
    VELMO_TRY(a.body, exactly(std::stoull(std::string(*length)), until));
    return a;
  }
  // With neither header, the body is what arrives until more returns false.
  while (more(until)) {
  }
  a.body = std::move(buf_);
  buf_.clear();
  return a;
}

bool Client::closed(std::chrono::milliseconds within) {
  auto until = steady::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

std::string get(std::string_view target, std::string_view extra) {
  std::string out = "GET ";
  out += target;
  out += " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  out += extra;
  out += "\r\n";
  return out;
}

}  // namespace api::http::test
