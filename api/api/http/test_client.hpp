#pragma once
// A raw HTTP/1.1 client over a loopback socket, for tests and benchmarks: it
// sends exactly the bytes it is given (malformed ones included) and reads
// answers as they come, each read bounded in time. Blocking; one thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/headers.hpp"
#include "velmo_core/result.hpp"

namespace api::http::test {

struct Answer {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  // Connects to 127.0.0.1:port; the failure is the system's text.
  static velmo_core::Result<Client, std::string> connect(std::uint16_t port);
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  ~Client();

  // Sends every byte; false when the connection failed.
  bool send(std::string_view bytes);
  // One whole answer (for a HEAD request, `head`: no body).
  velmo_core::Result<Answer, std::string> read(
      std::chrono::milliseconds within = std::chrono::seconds(10), bool head = false);
  // An answer's status line and header only; its body is read with `chunk`.
  velmo_core::Result<Answer, std::string> read_head(
      std::chrono::milliseconds within = std::chrono::seconds(10));
  // The next chunk of a chunked body; an empty text for the last one.
  velmo_core::Result<std::string, std::string> chunk(
      std::chrono::milliseconds within = std::chrono::seconds(10));
  // Whether the server closed the connection within the time (everything
  // it still sent is read and dropped).
  bool closed(std::chrono::milliseconds within = std::chrono::seconds(10));
  // Whether an interim "100 Continue" came before the last answer read.
  bool continued() const { return continued_; }

 private:
  explicit Client(int fd) : fd_(fd) {}
  // Reads more into the buffer; false on close, failure or time-out.
  bool more(std::chrono::steady_clock::time_point until);
  velmo_core::Result<std::string, std::string> line(std::chrono::steady_clock::time_point until);
  velmo_core::Result<std::string, std::string> exactly(std::size_t n,
                                                       std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
  bool continued_ = false;
};

// "GET {target} HTTP/1.1" with a Host, the extra header lines (each ending
// in "\r\n") and a blank line.
std::string get(std::string_view target, std::string_view extra = {});

}  // namespace api::http::test
