// `velmocli check` on a running studio beside a bare `curl` POST of the
// same body to the same control server: the command's own cost (start-up,
// control.json, the port's probe and owner, the hand-written request) over
// the studio's answer. The studio is the one the first `velmocli new`
// starts, so run this under a bus and a screen of its own:
//   dbus-run-session -- xvfb-run -a build/release/bench/velmocli_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmo_core/files.hpp"
#include "velmo_core/json/reader.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program to its end, its output to the null device: its exit code.
int run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> owned = argv;
  std::vector<char*> args;
  for (auto& a : owned) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One studio for the whole run, started by the command itself.
struct Studio {
  std::optional<velmo_core::files::TempFolder> temp;
  fs::path app;
  std::string body, port, token, failure;
  pid_t pid = 0;

  Studio() {
    if (!std::getenv("DISPLAY")) {
      failure = "no screen: run under dbus-run-session -- xvfb-run -a";
      return;
    }
    auto made = velmo_core::files::TempFolder::make("velmocli-bench-");
    if (!made) {
      failure = made.error();
      return;
    }
    temp.emplace(std::move(*made));
    const fs::path data = temp->path() / "data";
    ::setenv("VELMO_DATA_DIR", data.c_str(), 1);
    ::unsetenv("VELMO_DESKTOP");
    app = fs::canonical(temp->path()) / "shop.velmodb";
    if (run_quietly({VELMOCLI_PROGRAM, "new", app.string(), "--name", "Shop"}) != 0) {
      failure = "velmocli new failed: the studio didn't start";
      return;
    }
    pid = std::atoi(text_of(data / "desktop.lock").c_str());
    auto control = velmo_core::json::parse(text_of(data / "control.json"));
    if (!control) {
      failure = "control.json: " + control.error().text();
      return;
    }
    port = std::to_string((*control)["port"].get<int>());
    token = (*control)["token"].get<std::string>();
    velmo_core::json::Value request = {{"tool", "check_app"},
                                       {"arguments", {{"app", app.string()}}}};
    body = velmo_core::json::dump(request);
  }
  ~Studio() {
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

Studio& studio() {
  static Studio s;
  return s;
}

void BM_VelmocliCheck(benchmark::State& state) {
  Studio& s = studio();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  for (auto _ : state) {
    if (run_quietly({VELMOCLI_PROGRAM, "check", s.app.string()}) != 0) {
      return state.SkipWithError("velmocli check failed");
    }
  }
}
BENCHMARK(BM_VelmocliCheck)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_CurlCheck(benchmark::State& state) {
  Studio& s = studio();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  const std::vector<std::string> curl = {"curl",
                                         "-sf",
                                         "-o",
                                         "/dev/null",
                                         "-X",
                                         "POST",
                                         "-H",
                                         "Authorization: Bearer " + s.token,
                                         "-H",
                                         "Content-Type: application/json",
                                         "-H",
                                         "Connection: close",
                                         "--data-binary",
                                         s.body,
                                         "http://127.0.0.1:" + s.port + "/command"};
  for (auto _ : state) {
    if (run_quietly(curl) != 0) return state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlCheck)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
