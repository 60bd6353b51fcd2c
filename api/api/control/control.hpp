#pragma once
// The control settings: the port, bearer token and MCP switch of the
// loopback control server, kept in `control.json` of the data directory
// (mode 0600) and in memory behind "settings lock". The command-line tool
// only reads the file; this process owns it and rewrites it at every start
// and whenever the port, the switch or the token changes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/http/headers.hpp"
#include "api/http/router.hpp"
#include "velmo/version.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/sync.hpp"

namespace api::agent {
class Toolbox;
}
namespace api::mcp {
class Context;
}
namespace api::local {
class LocalApps;
}
namespace api::http {
class Server;
}

namespace api::control {

class Desktop;

// The version every write of `control.json` names.
inline constexpr std::string_view version = ::velmo::link_version;

// The record of `control.json`, its members in the file's order.
struct Settings {
  std::uint16_t port = 0;
  std::string token;
  bool mcp = false;
  std::string version;

  bool operator==(const Settings&) const = default;
  // The object with "port", "token", "mcp", "version" in that order; its
  // dump(2) is the file's six lines.
  velmo_core::json::Value to_json() const;
};

// 32 bytes of the system's random source as 64 lower-case hexadecimal
// characters; "no random numbers: {}" when the source fails.
velmo_core::Result<std::string, std::string> new_token();

// A cell that takes its first value only; later ones are dropped unreported.
template <class T>
class Once {
 public:
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

class Control {
 public:
  // Reads `control.json` of the data directory (a fresh token when there is
  // none; the version read is replaced) and saves it at once. Failures:
  // "{path}: {system error}" or "{path}: {reader's message}".
  static velmo_core::Result<std::shared_ptr<Control>, std::string> load(
      const std::filesystem::path& data);

  // How a save puts the record on disk; none: `control.json`'s own way (the
  // folder made, `control.json.partial` made anew 0600, a rename).
  using Writer = std::function<velmo_core::Result<void, std::string>(
      const std::filesystem::path&, const velmo_core::json::Value&)>;

  Control(std::filesystem::path path, Settings settings, Writer writer = {});
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Starts the control server on the saved port, else on a free one, and
  // saves the port it got when that differs; the server is kept here, so it
  // runs as long as this control does. The bound port, or the system's text
  // (or the save's), in which case no server runs and nothing else is made.
  // Called once, at start-up.
  static velmo_core::runtime::Task<velmo_core::Result<std::uint16_t, std::string>> serve(
      std::shared_ptr<Control> control, std::shared_ptr<local::LocalApps> apps,
      std::shared_ptr<Desktop> desktop);
  // The four routes behind the guard, over a new tool context; fills the
  // two cells below and the local apps' per-app tool-set maker, each unless
  // filled already. The router holds the control weakly: the control owns
  // the server that owns the router.
  static http::Router router(const std::shared_ptr<Control>& control,
                             std::shared_ptr<local::LocalApps> apps,
                             std::shared_ptr<Desktop> desktop);

  const std::filesystem::path& path() const { return path_; }
  // Writes the settings as they are when its turn comes: the folder made,
  // then through `control.json.partial` (created anew, 0600) and a rename.
  // Saves never overlap, and each copies the settings only once the one
  // before it has renamed its file, so the last save holds the last change.
  // "{path}: {system error}", the folder's path when it could not be made.
  // Takes the save order, then "settings lock" for the copy alone.
  velmo_core::Result<void, std::string> save();
  // The settings' guard, for a caller that changes a field and then saves.
  velmo_core::sync::Mutex<Settings>::Guard lock() { return settings_.lock(); }
  Settings settings() { return *settings_.lock(); }
  velmo_core::Result<void, std::string> set_mcp(bool on);
  // A new token in memory first (the old one is refused from then on), then
  // saved; a failing random source changes nothing.
  velmo_core::Result<void, std::string> regenerate_token();
  // The command line that registers the studio with Claude Code.
  std::string claude_command();

  // Filled once by the first control router built.
  Once<agent::Toolbox>& all_apps() { return all_apps_; }
  Once<mcp::Context>& context() { return context_; }

 private:
  std::filesystem::path path_;
  velmo_core::sync::Mutex<Settings> settings_;
  Once<agent::Toolbox> all_apps_;
  Once<mcp::Context> context_;
  Writer writer_;
  std::mutex serving_;
  std::unique_ptr<http::Server> server_;
  // Held around a save's copy and its file work, so saves land one after
  // the other, each with the settings of its turn.
  std::mutex saving_;
};

// Whether the request carries exactly one Host, and it is, byte for byte,
// "127.0.0.1:{port}" or "localhost:{port}".
bool loopback_host(const http::Headers& headers, std::uint16_t port);

}  // namespace api::control

namespace velmo_core::json {
template <>
struct Read<api::control::Settings> {
  static void read(Reader& r, api::control::Settings& out);
};
}  // namespace velmo_core::json
