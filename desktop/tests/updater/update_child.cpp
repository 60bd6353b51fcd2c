// The updates test's desktop child: a desktop program on the fake shell
// whose restart is real (the program file VELMO_TEST_UPDATE_CHILD names is
// started in its place). It is this test program started again (a program
// of its own would be another copy of the whole desktop on disk); it works
// from the test environment's set-up and never reaches the tests. Its version is the `version` file beside that
// program. It waits for the session's windows, prints its version and the
// windows open; an 0.8.0 then checks for an update and installs it, printing
// the progress it sent before it restarts. Settings come from the test's
// environment: VELMO_TEST_UPDATE_URL, _KEY and _CA (a file), and
// VELMO_TEST_WINDOWS, the number of app windows to wait for.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/desktop.hpp"
#include "desktop/shell/fake.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/updater/updater.hpp"
#include "velmo_core/http/client.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::shell::FakeShell;

std::string child_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string child_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class RestartingShell : public FakeShell {
 public:
  RestartingShell(desktop::shell::Config config, fs::path program)
      : FakeShell(std::move(config)), program_(std::move(program)) {}
  std::string restart() override {
    std::string line = "progress";
    for (const auto& s : scripts("main")) {
      if (s.body == desktop::shell::scripts::channel) line += " " + s.value["message"].dump();
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return desktop::updater::exec_program(program_, {program_.string()});
  }

 private:
  fs::path program_;
};

std::vector<std::string> app_windows(FakeShell& shell) {
  std::vector<std::string> out;
  shell.on_main_wait([&] {
    for (auto& l : shell.labels()) {
      if (desktop::is_app_label(l)) out.push_back(l);
    }
  });
  return out;
}

[[noreturn]] void run_child(const fs::path& program) {
  desktop::shell::Config config = desktop::shell::configured();
  config.version = child_file(program.parent_path() / "version");
  desktop::updater::Settings settings;
  settings.endpoint = child_env("VELMO_TEST_UPDATE_URL");
  settings.public_key = child_env("VELMO_TEST_UPDATE_KEY");
  settings.extra_ca = child_file(child_env("VELMO_TEST_UPDATE_CA"));
  settings.program = program;
  desktop::updater::configure(settings);
  (void)velmo_core::http::Client::make(velmo_core::runtime::shared());

  auto shell = std::make_shared<RestartingShell>(config, program);
  desktop::wire(shell);
  desktop::wire_setup(shell, {});
  shell->start();
  const std::size_t expected = std::stoul(child_env("VELMO_TEST_WINDOWS"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app_windows(*shell).size() < expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string line = "windows";
  for (const auto& l : app_windows(*shell)) line += " " + l;
  std::printf("version %s\n%s\n", config.version.c_str(), line.c_str());
  std::fflush(stdout);
  int status = 0;
  if (config.version == "0.8.0") {
    auto checked = shell->invoke("main", "check_update").get();
    std::printf("check %s\n", checked ? checked->dump().c_str() : checked.error().c_str());
    std::fflush(stdout);
    desktop::shell::Json channel = desktop::shell::Json::object();
    channel["__velmoChannel"] = std::uint64_t{1};
    desktop::shell::Json args = desktop::shell::Json::object();
    args["progress"] = channel;
    auto installed = shell->invoke("main", "install_update", args).get();
    std::printf("failed %s\n", installed ? "(answered)" : installed.error().c_str());
    status = 3;
  }
  if (auto state = desktop::state_of(*shell)) {
    (void)velmo_core::runtime::block_on(velmo_core::runtime::shared(), state->apps->close_all());
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

class UpdateChild : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* program = std::getenv("VELMO_TEST_UPDATE_CHILD")) run_child(program);
  }
};
[[maybe_unused]] auto* const update_child = ::testing::AddGlobalTestEnvironment(new UpdateChild);

}  // namespace
