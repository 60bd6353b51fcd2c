#pragma once
// The desktop's logic over the fake shell and real local apps in a
// temporary data folder: the state as the set-up makes it, app files made
// for real, and waits on conditions (never on the clock alone).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/shell/fake.hpp"
#include "desktop/startup/setup.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop::testing {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using shell::FakeShell;

// Polls `holds` until it is true; false when `within` passed first.
template <class P>
bool eventually(P holds, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() {
    auto made = vc::files::TempFolder::make("velmo-desktop-");
    if (!made) throw std::runtime_error(made.error());
    temp_.emplace(std::move(*made));
    data_ = temp_->path() / "data";
    ::setenv("VELMO_DATA_DIR", data_.c_str(), 1);
    ::unsetenv("VELMO_UI_DIR");
    ::unsetenv("VELMO_EXAMPLES_DIR");
    shell_ = std::make_shared<FakeShell>();
    // The HTTP client's global set-up on this thread, which outlives the
    // runtime's: set up first on a worker, the TLS library's state of that
    // thread is never freed and reads as a leak at exit.
    (void)vc::http::Client::make(vc::runtime::shared());
  }
  ~DesktopTest() override {
    if (auto desktop = state_of(*shell_)) (void)run(desktop->apps->close_all());
    shell_->settle();
  }

  // The state as the set-up's own steps make it, without its tasks.
  Desktop& make_state() {
    auto held = lock::take(data_);
    EXPECT_TRUE(held && *held);
    auto apps = api::local::LocalApps::make(data_);
    EXPECT_TRUE(apps) << (apps ? "" : apps.error());
    auto control = api::control::Control::load(data_);
    EXPECT_TRUE(control) << (control ? "" : control.error());
    auto desktop =
        std::make_shared<Desktop>(data_, std::nullopt, *apps, *control, std::move(**held));
    shell_->manage(desktop);
    return *desktop;
  }
  // The whole start: the handlers wired, the loop ready, the set-up run.
  void start(std::vector<fs::path> files = {}) {
    wire(shell_);
    wire_setup(shell_, std::move(files));
    shell_->start();
  }
  Desktop& desktop() { return *state(*shell_); }

  template <class T>
  T run(vc::runtime::Task<T> task) {
    auto r = vc::runtime::block_on(vc::runtime::shared(), std::move(task));
    if (!r) ADD_FAILURE() << r.error().text;
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // A new app file in the temporary folder, named inside as `name`.
  fs::path app_file(const std::string& file, const std::string& name) {
    const fs::path path = temp_->path() / "files" / file;
    fs::create_directories(path.parent_path());
    auto made = vc::appfile::create(path, name);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return fs::canonical(path);
  }
  // An app file, registered: its id.
  std::string listed_app(const std::string& file, const std::string& name) {
    auto added = run(desktop().apps->add(app_file(file, name)));
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added ? added->id : std::string();
  }

  // The labels of the open windows, on the fake's main thread's view.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    shell_->on_main_wait([&] { out = shell_->labels(); });
    return out;
  }
  bool visible(const std::string& label) {
    auto w = shell_->window(label);
    return w && w->visible;
  }
  std::string session() { return text_of(data_ / "session.json"); }

  std::optional<vc::files::TempFolder> temp_;
  fs::path data_;
  std::shared_ptr<FakeShell> shell_;
};

}  // namespace desktop::testing
