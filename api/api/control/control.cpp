/*
 * Loads, changes and saves the control settings, and checks a request's Host against the port they
 * hold. Loading either reads the stored record or starts one with a fresh token, stamps the
 * current version on it and saves before any caller gets the control. Each setter changes its
 * field under the settings guard, lets go of it, then saves; the save takes a lock of its own
 * first and copies the settings inside it.
 */
#include "api/control/control.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "api/http/server.hpp"
#include "api/local/json_file.hpp"
#include "api/mcp/context.hpp"

namespace api::control {

namespace vc = velmo_core;

vc::json::Value Settings::to_json() const {
  vc::json::Value out = vc::json::Value::object();
  out["port"] = port;
  out["token"] = token;
  out["mcp"] = mcp;
  out["version"] = version;
  return out;
}

vc::Result<std::string, std::string> new_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // Drawn here rather than through the id helper, which stops the task: a
  // token that can't be made is a failure the caller reports.
  while (got < sizeof bytes) {
    // The call may fill only part of the buffer or be interrupted by a signal, so each round asks
    // for the remaining bytes from where the last one stopped.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vc::err("no random numbers: " + std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

vc::Result<std::shared_ptr<Control>, std::string> Control::load(const std::filesystem::path& data) {
  auto path = data / "control.json";
  VELMO_TRY(auto bytes, local::read_json_file(path));
  Settings settings;
  // No bytes without an error starts a new record with port 0 and MCP off.
  if (!bytes) {
    VELMO_TRY(auto token, new_token());
    settings.token = std::move(token);
  } else {
    auto read = vc::json::from_text<Settings>(*bytes);
    // Returns before the save below, so a file that can't be read as settings keeps its content
    // and token.
    if (!read) return vc::err(path.string() + ": " + read.error().text());
    settings = std::move(*read);
  }
  settings.version = std::string(version);
  auto control = std::make_shared<Control>(path, std::move(settings));
  VELMO_CHECK(control->save());
  return control;
}

Control::Control(std::filesystem::path path, Settings settings, Writer writer)
    : path_(std::move(path)), settings_("settings lock", std::move(settings)) {
  writer_ = writer ? std::move(writer)
                   : [](const std::filesystem::path& path, const vc::json::Value& value) {
                       return local::write_json_file(path, value, true);
                     };
}

Control::~Control() = default;

vc::Result<void, std::string> Control::save() {
  // The copy is taken in this save's turn: one taken before it could be
  // written after a newer save's, leaving the older token or port on disk.
  std::lock_guard saving(saving_);
  auto value = settings().to_json();
  return writer_(path_, value);
}

vc::Result<void, std::string> Control::set_mcp(bool on) {
  // The guard is a temporary that ends with this statement; save locks the same settings for its
  // copy. When the save fails, the switch stays changed in memory.
  lock()->mcp = on;
  return save();
}

vc::Result<void, std::string> Control::regenerate_token() {
  VELMO_TRY(auto token, new_token());
  lock()->token = std::move(token);
  return save();
}

std::string Control::claude_command() {
  // One copy gives both port and token, so the line can't mix values from before and after a
  // change.
  auto s = settings();
  return "claude mcp add --transport http --scope user velmo http://127.0.0.1:" +
         std::to_string(s.port) + "/mcp --header \"Authorization: Bearer " + s.token + "\"";
}

bool loopback_host(const http::Headers& headers, std::uint16_t port) {
  auto hosts = headers.all("host");
  if (hosts.size() != 1) return false;
  std::string_view host = hosts.front();
  if (!http::visible(host)) return false;
  const std::string p = std::to_string(port);
  // For port 4100, "localhost:4100" passes, while "localhost", "LOCALHOST:4100" and "[::1]:4100"
  // don't.
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

}  // namespace api::control

namespace velmo_core::json {

void Read<api::control::Settings>::read(Reader& r, api::control::Settings& out) {
  // Extra keys are ignored, but a missing one fails the load, even "version", whose value load
  // then replaces.
  r.record("Settings", Unknown::skip, required("port", out.port), required("token", out.token),
           required("mcp", out.mcp), required("version", out.version));
}

}  // namespace velmo_core::json
