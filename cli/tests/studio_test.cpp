// velmocli against a real studio that the first command starts itself
// (VELMO_DESKTOP names the built velmo-desktop): the six commands, what
// each prints, their exit codes, and the studio ended by SIGTERM to the pid
// of its lock file. Run under a private bus and Xvfb (the test cli.studio).

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "velmo_core/json/reader.hpp"

extern char** environ;

namespace velmocli::testing {
namespace {

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Ended: no such process, or one only waiting to be reaped.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

class Studio : public CommandTest {
 protected:
  ~Studio() override {
    // A studio left by a failed test goes too.
    if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) {
      for (int i = 0; i < 200 && !gone(pid_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  // This process's environment (the bus, the screen) with the studio's
  // own folders.
  std::vector<std::string> studio_env(const std::string& desktop = VELMO_DESKTOP) const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "VELMO_DATA_DIR" || name == "HOME" || name == "VELMO_DESKTOP" ||
          name.starts_with("XDG_DATA") || name.starts_with("XDG_CONFIG")) {
        continue;
      }
      out.push_back(entry);
    }
    out.push_back("VELMO_DATA_DIR=" + data_.string());
    out.push_back("HOME=" + (folder_ / "home").string());
    out.push_back("VELMO_DESKTOP=" + desktop);
    out.push_back("NO_AT_BRIDGE=1");
    return out;
  }
  Ran cli(const std::vector<std::string>& args) { return velmocli(args, studio_env()); }
  pid_t pid_ = 0;
};

TEST_F(Studio, TheSixCommandsAgainstAStudioTheyStarted) {
  fs::create_directories(folder_ / "home");
  const std::string f = folder_.string();
  const std::regex app_line("Shop \\((.*)\\), app ([a-z0-9]{20})\n");
  std::smatch m;

  // The first command finds no studio, starts one and waits for it.
  Ran r = cli({"new", f + "/shop.velmodb", "--name", "Shop"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(std::regex_match(r.out, m, app_line)) << r.out;
  EXPECT_EQ(m[1].str(), f + "/shop.velmodb");
  const std::string id = m[2].str();
  EXPECT_EQ(r.err, "");
  pid_ = std::stoi(text_of(data_ / "desktop.lock"));
  ASSERT_GT(pid_, 0);
  EXPECT_EQ(::kill(pid_, 0), 0);

  // A failure of the tool is exit code 1, its words after "velmocli: ".
  r = cli({"new", "shop", "--name", "Again"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velmocli: " + f + "/shop.velmodb exists already\n");

  fs::copy_file(folder_ / "shop.velmodb", folder_ / "copy.velmodb");
  r = cli({"add", "copy.velmodb"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(std::regex_match(r.out, m, app_line)) << r.out;
  EXPECT_EQ(m[1].str(), f + "/copy.velmodb");
  EXPECT_NE(m[2].str(), id);

  r = cli({"dev", "shop.velmodb"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("http://127\\.0\\.0\\.1:[0-9]+/\n"))) << r.out;
  // By its id the app is the same one, at the same address.
  Ran by_id = cli({"dev", id});
  EXPECT_EQ(by_id.out, r.out);

  r = cli({"run", f + "/shop.velmodb", "clear_done", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto result = velmo_core::json::parse(r.out);
  ASSERT_TRUE(result) << r.out;
  EXPECT_EQ((*result)["output"], velmo_core::json::Value({{"deleted", 0}}));
  EXPECT_TRUE((*result)["runId"].is_string());
  r = cli({"run", id, "clear_done", "--user", "nobody"});
  EXPECT_EQ(r.out, "{\n  \"deleted\": 0\n}\n");
  r = cli({"run", "shop.velmodb", "nosuch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("no script `nosuch` in the app's model")) << r.err;

  r = cli({"check", "shop.velmodb"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0 error(s), 0 warning(s)\n");
  r = cli({"check", "nosuchid"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "velmocli: no app \"nosuchid\": give an app's id or file, and open the file in "
            "the desktop app first\n");

  r = cli({"mcp"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto control = velmo_core::json::parse(text_of(data_ / "control.json"));
  ASSERT_TRUE(control);
  EXPECT_EQ((*control)["mcp"], true);
  EXPECT_EQ(r.out, "claude mcp add --transport http --scope user velmo http://127.0.0.1:" +
                       std::to_string((*control)["port"].get<int>()) +
                       "/mcp --header \"Authorization: Bearer " +
                       (*control)["token"].get<std::string>() + "\"\n");

  // Ended by SIGTERM, the studio is gone; the next command would start it.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = gone(pid_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
  pid_ = 0;
  r = velmocli({"check", id}, studio_env("/nonexistent/velmo-desktop"));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "velmocli: the desktop app isn't installed: /nonexistent/velmo-desktop not found\n");
}

}  // namespace
}  // namespace velmocli::testing
