// The command-line link, the console pages and the Claude Code link: a
// recording fake `claude` (its argument vectors, its input, its group; one
// that hangs), `find_claude` over PATH and HOME, a new control token that
// refuses the old one, `install_command` into a temporary HOME, and
// console addresses that only look like the console's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/account/tokens.hpp"
#include "desktop/links/claude_code.hpp"
#include "desktop/links/velmocli_link.hpp"
#include "desktop/studio/page_commands.hpp"
#include "desktop/windows.hpp"
#include "desktop_fixture.hpp"

namespace desktop::testing {
namespace {

// Sets environment variables for one test and puts the old values back.
class Environment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Ended: no such process, or one only waiting to be reaped.
bool gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

void write_program(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// The lines a recording program wrote: one argument a line.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(text_of(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LinksTest : public DesktopTest {
 protected:
  void SetUp() override {
    root_ = temp_->path();
    env_.set("HOME", (root_ / "home").string());
    env_.set("PATH", "/usr/bin:/bin");
  }
  fs::path root_;
  Environment env_;
};

TEST_F(LinksTest, FindClaudeSkipsFoldersThatAreNotAbsolute) {
  // A `claude` in the folder the program was started from, and in every
  // relative spelling of it, is never the one found.
  const fs::path here = root_ / "here";
  write_program(here / "claude", "exit 0\n");
  write_program(here / "rel" / "claude", "exit 0\n");
  const fs::path was = fs::current_path();
  fs::current_path(here);
  const fs::path first = root_ / "first", second = root_ / "second";
  write_program(second / "claude", "exit 0\n");
  struct Case {
    std::string path;
    std::optional<fs::path> found;
  } cases[] = {
      {":.:rel:" + first.string() + ":" + second.string(), second / "claude"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"rel::", std::nullopt},
  };
  const bool system_claude =
      fs::exists("/usr/local/bin/claude") || fs::exists("/opt/homebrew/bin/claude");
  for (const auto& c : cases) {
    env_.set("PATH", c.path);
    if (c.found || !system_claude) {
      EXPECT_EQ(find_claude(), c.found) << c.path;
    }
  }
  // The earlier of two folders wins; a link to a program counts, a folder
  // named claude doesn't.
  write_program(first / "real", "exit 0\n");
  fs::create_symlink(first / "real", first / "claude");
  fs::create_directories(root_ / "dir" / "claude");
  env_.set("PATH", (root_ / "dir").string() + ":" + first.string() + ":" + second.string());
  EXPECT_EQ(find_claude(), first / "claude");
  // Off PATH, ~/.local/bin is looked at; a relative HOME is not.
  env_.set("PATH", std::nullopt);
  write_program(root_ / "home/.local/bin/claude", "exit 0\n");
  EXPECT_EQ(find_claude(), root_ / "home/.local/bin/claude");
  fs::create_directories(here / "h/.local/bin");
  write_program(here / "h/.local/bin/claude", "exit 0\n");
  env_.set("HOME", "h");
  if (!system_claude) {
    EXPECT_EQ(find_claude(), std::nullopt);
  }
  fs::current_path(was);
}

// The fake records each run's arguments (one a line), its standard input
// and whether it leads its own process group.
class ClaudeTest : public LinksTest {
 protected:
  void SetUp() override {
    LinksTest::SetUp();
    make_state();
    bin_ = root_ / "bin";
    env_.set("PATH", bin_.string());
  }
  void fake_claude(const std::string& on_add) {
    write_program(bin_ / "claude",
                  "log=" + (root_ / "runs").string() +
                      "\nn=$(ls \"$log\" 2>/dev/null | wc -l)\nmkdir -p \"$log/$n\"\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log/$n/args\"; done\n"
                      "cat > \"$log/$n/input\"\n"
                      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo leader > "
                      "\"$log/$n/group\"\n"
                      "[ \"$2\" = add ] || exit 0\n" +
                      on_add);
  }
  std::vector<std::string> args_of(int run) {
    return lines_of(root_ / "runs" / std::to_string(run) / "args");
  }
  fs::path bin_;
};

TEST_F(ClaudeTest, ConnectingRunsRemoveThenAddWithThePortAndToken) {
  fake_claude("echo 'Added HTTP MCP server velmo'\necho 'to the user config' >&2\nexit 0\n");
  auto said = connect_claude_code(desktop(), true);
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "Added HTTP MCP server velmo\nto the user config\n");
  const auto s = desktop().control->settings();
  EXPECT_TRUE(s.mcp);
  EXPECT_EQ(args_of(0), (std::vector<std::string>{"mcp", "remove", "--scope", "user", "velmo"}));
  EXPECT_EQ(args_of(1), (std::vector<std::string>{
                            "mcp", "add", "--transport", "http", "--scope", "user", "velmo",
                            "http://127.0.0.1:" + std::to_string(s.port) + "/mcp", "--header",
                            "Authorization: Bearer " + s.token}));
  for (int run : {0, 1}) {
    const fs::path folder = root_ / "runs" / std::to_string(run);
    EXPECT_EQ(text_of(folder / "input"), "") << run;
    EXPECT_EQ(text_of(folder / "group"), "leader\n") << run;
  }
  // The page's state says so.
  auto state = claude_code(desktop()).to_json();
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["claudeFound"], true);
  EXPECT_EQ(state["command"], desktop().control->claude_command());
  EXPECT_EQ(state["error"], nullptr);
  EXPECT_EQ(state.dump().find("\"connected\""), 1u);
}

TEST_F(ClaudeTest, FailuresOfClaudeAreItsOwnWords) {
  struct Case {
    std::string on_add;
    std::string failure;
  } cases[] = {
      {"echo 'MCP server velmo already exists' >&2\nexit 1\n", "MCP server velmo already exists\n"},
      {"printf 'half\\377' ; exit 3\n", "half\xEF\xBF\xBD"},
      {"exit 2\n", (bin_ / "claude").string() + ": exit status: 2"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "runs");
    fake_claude(c.on_add);
    auto said = connect_claude_code(desktop(), true);
    ASSERT_FALSE(said) << c.on_add;
    EXPECT_EQ(said.error(), c.failure);
  }
  // Connecting switched MCP on before claude ran, whatever it said.
  EXPECT_TRUE(desktop().control->settings().mcp);
}

TEST_F(ClaudeTest, AClaudeThatHangsIsStoppedWithItsGroup) {
  fake_claude("sleep 300 &\necho $! > " + (root_ / "child").string() + "\nwait\n");
  auto said = connect_claude_code(desktop(), true, std::chrono::seconds(2));
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), (bin_ / "claude").string() + ": didn't finish in 2 seconds");
  // What it started went with it.
  const auto child = std::stoi(text_of(root_ / "child"));
  EXPECT_TRUE(eventually([&] { return gone(child); }));
  // A remove that hangs ends the connecting there.
  fs::remove_all(root_ / "runs");
  write_program(bin_ / "claude", "touch " + (root_ / "ran").string() + "\nsleep 300\n");
  said = connect_claude_code(desktop(), true, std::chrono::seconds(1));
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), (bin_ / "claude").string() + ": didn't finish in 1 seconds");
}

TEST_F(ClaudeTest, WithoutRunOnlyMcpGoesOn) {
  fake_claude("exit 0\n");
  ASSERT_FALSE(desktop().control->settings().mcp);
  auto said = connect_claude_code(desktop(), false);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "");
  EXPECT_TRUE(desktop().control->settings().mcp);
  EXPECT_FALSE(fs::exists(root_ / "runs"));
  if (fs::exists("/usr/local/bin/claude") || fs::exists("/opt/homebrew/bin/claude")) return;
  fs::remove(bin_ / "claude");
  said = connect_claude_code(desktop(), true);
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), "the claude command is not found");
  EXPECT_FALSE(claude_code(desktop()).claude_found);
}

// The page commands over the fake shell: their arguments and replies.
class LinkCommandsTest : public ClaudeTest {
 protected:
  void SetUp() override {
    ClaudeTest::SetUp();
    wire(shell_);
    shell_->start();
    shell_->on_main_wait([&] { ASSERT_TRUE(settings(*shell_, std::nullopt)); });
  }
  shell::Outcome invoke(const std::string& name, shell::Json args = nullptr) {
    auto future = shell_->invoke("settings", name, std::move(args));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return velmo_core::err(std::string("no answer"));
    }
    return future.get();
  }
};

TEST_F(LinkCommandsTest, TheRowsAnswerAsThePageExpects) {
  fake_claude("echo done\n");
  auto state = invoke("claude_code");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, claude_code(desktop()).to_json());
  EXPECT_EQ((*state)["connected"], false);
  auto missing = invoke("connect_claude_code");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "connect_claude_code: \"run\" is required, as a boolean");
  auto ran = invoke("connect_claude_code", {{"run", true}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, "done\n");
  EXPECT_EQ((*invoke("claude_code"))["connected"], true);
  auto url = invoke("open_control_page", {{"url", 5}});
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "open_control_page: \"url\" is required, as a string");
}

// A new token: the old one is refused from the next request on.
TEST_F(LinkCommandsTest, ANewTokenRefusesTheOldOne) {
  shell_->settle();
  auto started = run(
      api::control::Control::serve(desktop().control, desktop().apps,
                                   std::make_shared<Windows>(std::weak_ptr<shell::Shell>(shell_))));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(invoke("connect_claude_code", {{"run", false}}));
  auto status_with = [&](const std::string& token) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*started);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*started) +
        "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    EXPECT_EQ(::send(s, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(s, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    ::close(s);
    return got.substr(0, got.find("\r\n"));
  };
  const std::string old = desktop().control->settings().token;
  EXPECT_EQ(status_with(old), "HTTP/1.1 200 OK");
  ASSERT_TRUE(invoke("new_claude_code_token"));
  const std::string fresh = desktop().control->settings().token;
  EXPECT_NE(fresh, old);
  EXPECT_EQ(status_with(old), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_with(fresh), "HTTP/1.1 200 OK");
  // And after disconnecting, MCP is refused whatever the token.
  ASSERT_TRUE(invoke("disconnect_claude_code"));
  EXPECT_EQ(status_with(fresh), "HTTP/1.1 403 Forbidden");
}

class InstallTest : public LinksTest {
 protected:
  void SetUp() override {
    LinksTest::SetUp();
    program_ = root_ / "studio" / "velmo-desktop";
    write_program(program_, "exit 0\n");
    write_program(root_ / "studio" / "velmocli", "exit 0\n");
    write_text(root_ / "a-file", "");
    home_bin_ = root_ / "home/.local/bin";
  }
  // A system folder that can't be made: under a regular file.
  CommandPlaces blocked() const { return {program_, root_ / "a-file" / "bin"}; }
  fs::path program_, home_bin_;
};

TEST_F(InstallTest, TheLinkGoesToTheSystemFolderElseHome) {
  const fs::path tool = root_ / "studio" / "velmocli";
  // The system folder can't be made: the home folder's, made, and named
  // when PATH lacks it.
  auto said = install_command(blocked());
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "Installed: " + (home_bin_ / "velmocli").string() + ". Add " +
                       home_bin_.string() +
                       " to your PATH, then try `velmocli --help` in a new terminal.");
  EXPECT_EQ(fs::read_symlink(home_bin_ / "velmocli"), tool);
  // On PATH with a trailing or doubled separator, it is found.
  env_.set("PATH", "/usr/bin:" + (root_ / "home//.local/bin/").string());
  said = install_command(blocked());
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "Installed: " + (home_bin_ / "velmocli").string() +
                       ". Try `velmocli --help` in a terminal.");
  // A writable system folder takes it, and is told as found even off PATH;
  // a link there pointing elsewhere is replaced.
  const fs::path system = root_ / "system";
  fs::create_directories(system);
  fs::create_symlink("/elsewhere", system / "velmocli");
  env_.set("PATH", "/usr/bin");
  said = install_command({program_, system});
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "Installed: " + (system / "velmocli").string() +
                       ". Try `velmocli --help` in a terminal.");
  EXPECT_EQ(fs::read_symlink(system / "velmocli"), tool);
}

TEST_F(InstallTest, WhatIsNotALinkIsLeftAlone) {
  const fs::path system = root_ / "system";
  write_text(system / "velmocli", "somebody's own");
  // The system folder fails, the home folder is tried next.
  auto said = install_command({program_, system});
  ASSERT_TRUE(said) << said.error();
  EXPECT_TRUE(said->starts_with("Installed: " + (home_bin_ / "velmocli").string()));
  EXPECT_EQ(text_of(system / "velmocli"), "somebody's own");
  // Both in the way: the home folder's failure is the one told.
  fs::remove(home_bin_ / "velmocli");
  fs::create_directories(home_bin_ / "velmocli");
  said = install_command({program_, system});
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(),
            (home_bin_ / "velmocli").string() + " exists and is not Velmo's: remove it first");
  EXPECT_TRUE(fs::is_directory(home_bin_ / "velmocli"));
  env_.set("HOME", std::nullopt);
  said = install_command({program_, system});
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), "HOME is not set");
}

TEST_F(InstallTest, AMissingCommandSaysHowToGetIt) {
  fs::remove(root_ / "studio" / "velmocli");
  auto said = install_command(blocked());
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), "The velmocli command is missing from Velmo Studio (" +
                              (root_ / "studio" / "velmocli").string() +
                              " not found): install Velmo Studio again.");
  // A build in the source tree: how to build it.
  const fs::path build = root_ / "build";
  write_text(build / "CMakeCache.txt", "");
  write_program(build / "desktop" / "velmo-desktop", "exit 0\n");
  said = install_command({build / "desktop" / "velmo-desktop", root_ / "a-file" / "bin"});
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), "The velmocli command isn't built yet: run `cmake --build " +
                              build.string() +
                              " --target velmocli` in the repository, then try again.");
  EXPECT_FALSE(fs::exists(home_bin_));
}

// Only pages of the console's own site open; the browser gets the address
// as its one argument.
TEST_F(LinksTest, OnlyConsolePagesOpen) {
  const std::string console = velmo::VELMO().console();
  ASSERT_FALSE(console.empty());
  const fs::path bin = root_ / "bin";
  write_program(bin / "xdg-open", "printf '%s\\n' \"$@\" > " + (root_ / "opened").string() + "\n");
  env_.set("PATH", bin.string());
  std::string upper = console;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& url :
       {console, console + ".evil.example/x", console + "@evil.example/", upper + "/x",
        "https://evil.example/" + console + "/", std::string("javascript:alert(1)")}) {
    auto opened = open_control_page(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "not a page of Velmo Console");
  }
  EXPECT_FALSE(fs::exists(root_ / "opened"));
  const std::string page = console + "/apps?x=1 2";
  ASSERT_TRUE(open_control_page(page));
  EXPECT_TRUE(eventually([&] { return text_of(root_ / "opened") == page + "\n"; }));
}

}  // namespace
}  // namespace desktop::testing
