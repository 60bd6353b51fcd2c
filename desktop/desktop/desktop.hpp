#pragma once
// The desktop state: made once by the set-up, kept by the window shell for
// the life of the program and shared by every handler, command and task of
// the desktop. What changes after the set-up sits behind a named lock, a
// write-once cell or an atomic flag, since tasks on the runtime's workers
// read it beside the shell's main thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/control/control.hpp"
#include "api/local/apps.hpp"
#include "api/local/registry.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/startup/lock.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/sync.hpp"

namespace desktop {

namespace menu {
// What a window's menu bar was last built from (the menus' own module).
struct Context;
}  // namespace menu

// What the update check found, for installing it: the newer version, and
// where its release is with the release's signature.
struct Update {
  std::string version;
  std::string url;
  std::string signature;
};

// The shell's application handle as tasks hold it: a task keeps the shell
// alive until it ends.
using App = std::shared_ptr<shell::Shell>;

// The control server's state once its task has settled: the port it
// listens on, or why it does not run.
using ControlPort = velmo_core::Result<std::uint16_t, std::string>;

struct Desktop {
  Desktop(std::filesystem::path data_dir, std::optional<std::filesystem::path> examples,
          std::shared_ptr<api::local::LocalApps> apps,
          std::shared_ptr<api::control::Control> control, lock::Held lock)
      : data_lock(std::move(lock)),
        data_dir(std::move(data_dir)),
        examples(std::move(examples)),
        apps(std::move(apps)),
        control(std::move(control)) {}

  // The data folder's lock (startup/lock.hpp): first, so that it goes last, once
  // nothing of this state can write to the folder any more.
  lock::Held data_lock;

  const std::filesystem::path data_dir;
  const std::optional<std::filesystem::path> examples;
  const std::shared_ptr<api::local::LocalApps> apps;
  const std::shared_ptr<api::control::Control> control;
  // Written once, by the control server task; empty until then.
  api::control::Once<const ControlPort> control_port;
  // The last update check's find.
  velmo_core::sync::Mutex<std::optional<Update>> update{"update lock"};
  // The label of the window that last gained the focus.
  velmo_core::sync::Mutex<std::optional<std::string>> focused{"focused lock"};
  // The menu context last built for each window label: read and written
  // only by the menu refresh, while it holds `menus_turn` across its hops to
  // the main thread (which never takes it).
  api::local::Turn menus_turn;
  std::map<std::string, std::shared_ptr<const menu::Context>> menus;
  // The app last removed from the list, for undoing.
  velmo_core::sync::Mutex<std::optional<api::local::registry::Removed>> removed{"removed lock"};
  std::atomic<bool> signed_in{false};
  std::atomic<bool> splash{false};
  // Set once the program is about to quit or to install an update, so the
  // windows that close on the way out stay in the session; cleared only when
  // an install fails and its windows come back.
  std::atomic<bool> quitting{false};
  // Set while an app's window is closed to be opened again.
  std::atomic<bool> reopening{false};
};

// The state the shell keeps, none before the set-up has made it (or in a
// program that only handed its files to another desktop).
std::shared_ptr<Desktop> state_of(const shell::Shell& shell);
// The same where the state must be there: its absence is a broken
// invariant. Tasks keep what it gives for as long as they use it.
std::shared_ptr<Desktop> state(const shell::Shell& shell);

// Whether a window label is an app window's: "app-" and the app's id.
bool is_app_label(std::string_view label);
std::string app_label(std::string_view id);

}  // namespace desktop
