#pragma once
// The command's whole link to the desktop program: the data folder, its
// `control.json` (port, token, version), a check that the port is the
// desktop's (something listens, on 127.0.0.1, as this user), starting the
// desktop when none answers, and one POST `/command` written by hand over
// one blocking loopback connection, closed after the answer. No HTTP
// library and no runtime: the command is one request and its answer.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmo/version.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmocli::desktop {

using Json = velmo_core::json::Value;
template <class T>
using Result = velmo_core::Result<T, std::string>;

// The tool's own version, and the only desktop version it talks to.
inline constexpr std::string_view version = ::velmo::link_version;
// The most bytes of an answer read: one more is a failure.
inline constexpr std::size_t answer_cap = std::size_t{512} << 20;

// Why no desktop was reached: the command's own error, or the last words
// of the desktop it started, which ended before it answered.
struct Unreached {
  std::string message;
  bool stopped = false;  // the started desktop ended first
};

// What a call gave: the tool's result, and whether it failed.
struct Answer {
  Json result;
  bool failed = true;
};

// A reply as `parse_response` reads it.
struct Response {
  std::uint16_t status = 0;
  std::string body;
};

class Desktop {
 public:
  // The running desktop, started first when none answers. A started one is
  // watched while it is waited for: when it ends with a failure before it
  // answers, the wait ends at once with the last line it wrote on standard
  // error.
  static velmo_core::Result<Desktop, Unreached> connect();
  // The desktop that the data folder's `control.json` names, when its port
  // answers and is this user's listener on 127.0.0.1; none when nothing
  // (or somebody else) listens there.
  static Result<std::optional<Desktop>> running(const std::filesystem::path& data);
  // One command: POST `/command` {tool, arguments}, the answer read to the
  // end.
  static Result<Answer> call(const Desktop& desktop, std::string_view tool, const Json& arguments);

  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

 private:
  Desktop(std::string token, std::uint16_t port) : token_(std::move(token)), port_(port) {}
  std::string token_;
  std::uint16_t port_ = 0;
};

// The data folder: VELMO_DATA_DIR, else $XDG_DATA_HOME/io.tarvesk.velmo,
// else $HOME/.local/share/io.tarvesk.velmo; "HOME is not set" without any.
Result<std::filesystem::path> data_folder();

// The status and body of a raw reply (chunks decoded), or "not an HTTP
// response".
Result<Response> parse_response(std::string_view bytes);
// The body of a chunked reply, none when its chunks are malformed.
std::optional<std::string> dechunk(std::string_view bytes);

// The last line with anything in it of what a program wrote, as one
// printable line: carriage returns and other control bytes shown as "?",
// bytes that are not UTF-8 replaced; empty when there is none.
std::string last_line(std::string_view written);

}  // namespace velmocli::desktop
