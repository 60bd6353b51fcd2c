#pragma once
// The desktop program as the tools reach it: its app windows and the folder
// where new apps are made. The `api` library knows no windows; the desktop
// implements this over its window shell, whose work it hands to the shell's
// main thread. Called from tool calls on the asynchronous runtime, any
// number at once.

#include <filesystem>
#include <optional>
#include <string>

#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

#include "api/local/registry.hpp"

namespace api::control {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens the app's window at its local address, or brings the open one
  // forward: nothing, or the window operation's sentence.
  virtual velmo_core::runtime::Task<velmo_core::Result<void, std::string>> open_window(
      local::registry::LocalApp app, std::string address) = 0;
  // Gives the app's assistant the person's request: in the open window, or
  // in one opened at the address for it. Nothing, or a sentence.
  virtual velmo_core::runtime::Task<velmo_core::Result<void, std::string>> hand_over(
      local::registry::LocalApp app, std::string address, std::string request) = 0;
  // Where new apps are made (the person's documents folder), none when the
  // desktop has no such folder. It is not checked that the folder exists.
  virtual std::optional<std::filesystem::path> apps_folder() = 0;
  // Asks the app's window to close when it is open: nothing, or a sentence.
  virtual velmo_core::runtime::Task<velmo_core::Result<void, std::string>> close_window(
      local::registry::LocalApp app) = 0;
};

}  // namespace api::control
