#pragma once
// The command run for real: the built `velmocli` as a child process with an
// environment of the test's choosing, and a raw loopback server of ours
// that records what reaches it and answers with exact bytes, so that
// replies no HTTP library would write (two spaces, broken chunks) can be
// sent.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmo_core/files.hpp"
#include "velmo_core/json/value.hpp"

namespace velmocli::testing {

namespace fs = std::filesystem;
using Json = velmo_core::json::Value;

struct Ran {
  int code = -1;
  std::string out, err;
};

// The built command.
fs::path velmocli_program();
// `velmocli` with `args`, in the current folder, with exactly `env`.
Ran velmocli(const std::vector<std::string>& args, const std::vector<std::string>& env);

// The raw server: each connection's request is read (its headers and as
// many body bytes as its Content-Length says), recorded, and answered with
// `reply`; the connection is closed after it unless `hold` is set.
class RawServer {
 public:
  RawServer();
  ~RawServer();
  std::uint16_t port() const { return port_; }
  void answer(std::string reply, bool hold = false);
  // An HTTP/1.1 200 reply with this JSON body and a Content-Length.
  static std::string ok(const std::string& body, int status = 200);
  std::vector<std::string> requests();

 private:
  void serve();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string reply_;
  bool hold_ = false;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A temporary folder with a data folder inside whose control.json the test
// writes; the environment to run the command with.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest();
  ~CommandTest() override;
  void control(const std::string& text);
  void control_for(std::uint16_t port, const std::string& extra = ",\"token\":\"t0k\"");
  std::vector<std::string> env(const std::string& desktop = "/nonexistent/velmo-desktop") const;
  Ran run(const std::vector<std::string>& args) { return velmocli(args, env()); }

  std::optional<velmo_core::files::TempFolder> temp_;
  fs::path folder_, data_;
  fs::path was_;
};

// The body of a recorded request: what follows its header block.
std::string body_of(const std::string& request);

}  // namespace velmocli::testing
