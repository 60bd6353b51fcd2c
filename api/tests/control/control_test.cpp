// The control settings over real files in a temporary folder: the exact
// layout of `control.json`, what loading accepts and refuses, what is left at
// the temporary name, and the Host test of the loopback servers.

#include "api/control/control.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "../served.hpp"
#include "api/local/json_file.hpp"

namespace api::control {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, the same as an empty file, so a test that
// must tell the two apart asks for existence or mode as well.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Empties what was there and follows a link. The stream is a temporary that is closed at the end
// of the statement, so the file is complete on return. The mode of a new file depends on the
// umask, so tests that need a certain one set it themselves.
void put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
// lstat looks at a link itself and not at its target. Linux shows links as 0777, so a link
// standing in for the file fails a check for 0600 even when its target has that mode.
unsigned mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
// The expected file to the byte: two spaces of indent, this order of keys, no newline at the end.
// The token goes in without JSON escaping, so pass only text that needs none.
std::string file_of(std::uint16_t port, const std::string& token, bool mcp) {
  return "{\n  \"port\": " + std::to_string(port) + ",\n  \"token\": \"" + token +
         "\",\n  \"mcp\": " + (mcp ? "true" : "false") + ",\n  \"version\": \"0.1.0\"\n}";
}

TEST(Control, AFirstStartWritesSixLinesWithANewTokenForTheOwnerOnly) {
  testing::TempDir dir;
  // Neither folder exists yet, so load() has to make both before it can write.
  auto data = dir.path() / "not" / "yet";
  auto control = Control::load(data);
  ASSERT_TRUE(control) << control.error();
  auto s = (*control)->settings();
  EXPECT_TRUE(std::regex_match(s.token, std::regex("[0-9a-f]{64}"))) << s.token;
  EXPECT_EQ(read(data / "control.json"), file_of(0, s.token, false));
  EXPECT_EQ(mode(data / "control.json"), 0600u);
  EXPECT_FALSE(fs::exists(data / "control.json.partial"));
  // Kept across starts.
  auto again = Control::load(data);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->settings().token, s.token);
}

TEST(Control, LoadingKeepsWhatItReadsAndRefusesWhatIsNotTheRecord) {
  const std::string token(64, 'a');
  struct Case {
    const char* what;
    std::string file;
    std::string failure;  // "" when it loads
    std::string after;    // the file after a load that succeeded
  };
  const Case cases[] = {
      {"another version",
       R"({"port": 4100, "token": ")" + token + R"(", "mcp": true, "version": "9.9"})", "",
       file_of(4100, token, true)},
      {"an extra key",
       R"({"port": 1, "extra": [1, 2], "token": ")" + token +
           R"(", "mcp": false, "version": "0.1.0"})",
       "", file_of(1, token, false)},
      {"any token text", R"({"port": 1, "token": "x y", "mcp": false, "version": ""})", "",
       file_of(1, "x y", false)},
      {"no mcp", "{\n  \"port\": 1,\n  \"token\": \"t\",\n  \"version\": \"0.1.0\"\n}",
       "missing field `mcp` at line 5 column", ""},
      {"a port past 16 bits", R"({"port": 65536, "token": "t", "mcp": false, "version": ""})",
       "invalid value", ""},
      {"a negative port", R"({"port": -1, "token": "t", "mcp": false, "version": ""})",
       "invalid value", ""},
      {"a port as text", R"({"port": "1", "token": "t", "mcp": false, "version": ""})",
       "invalid type: string \"1\", expected u16", ""},
      {"a key twice", R"({"port": 1, "port": 2, "token": "t", "mcp": false, "version": ""})",
       "duplicate field `port`", ""},
      {"a string", R"("control")", "invalid type: string \"control\", expected struct Settings",
       ""},
      {"a number", "7", "expected struct Settings", ""},
      {"not JSON", "{\"port\": 1,", "EOF while parsing", ""},
  };
  for (const Case& c : cases) {
    // A folder for each case, so that no case finds the file that an earlier one rewrote.
    testing::TempDir dir;
    auto path = dir.path() / "control.json";
    put(path, c.file);
    auto control = Control::load(dir.path());
    if (c.failure.empty()) {
      ASSERT_TRUE(control) << c.what << ": " << control.error();
      EXPECT_EQ(read(path), c.after) << c.what;
      EXPECT_EQ((*control)->settings().version, "0.1.0") << c.what;
    } else {
      ASSERT_FALSE(control) << c.what;
      EXPECT_TRUE(control.error().starts_with(path.string() + ": ")) << control.error();
      EXPECT_NE(control.error().find(c.failure), std::string::npos)
          << c.what << ": " << control.error();
      // A file that can't be read is left for the person to mend.
      EXPECT_EQ(read(path), c.file) << c.what;
    }
  }
}

TEST(Control, AFolderInTheFilesPlaceFailsWithThePath) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "control.json");
  auto control = Control::load(dir.path());
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), (dir.path() / "control.json").string() + ": Is a directory");
}

// A leftover temporary file keeps its mode when it is only emptied, and a
// link there would be written through: the token must reach neither.
TEST(Control, TheTokenNeverLandsInWhatWasLeftAtTheTemporaryName) {
  testing::TempDir dir;
  auto partial = dir.path() / "control.json.partial";
  put(partial, "stale");
  ::chmod(partial.c_str(), 0644);
  auto control = Control::load(dir.path());
  ASSERT_TRUE(control) << control.error();
  // symlink_status doesn't follow links. With a plain exists(), a link left here that points
  // nowhere would look like no file at all.
  EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
  EXPECT_EQ(mode(dir.path() / "control.json"), 0600u);

  put(dir.path() / "readable", "");
  ::chmod((dir.path() / "readable").c_str(), 0644);
  // The second trap is a link to a file that others may read. Writing through it would put the
  // token in `readable`, so that must stay empty. Renaming the link into place would leave a link
  // as `control.json`, which the mode check below would see as 0777.
  fs::create_symlink(dir.path() / "readable", partial);
  ASSERT_TRUE((*control)->regenerate_token());
  EXPECT_EQ(read(dir.path() / "readable"), "");
  EXPECT_EQ(mode(dir.path() / "control.json"), 0600u);
  EXPECT_EQ(read(dir.path() / "control.json"), file_of(0, (*control)->settings().token, false));
}

TEST(Control, ChangesAreInMemoryAtOnceAndInTheFileAfterTheSave) {
  testing::TempDir dir;
  auto control = *Control::load(dir.path());
  const auto path = dir.path() / "control.json";
  const std::string first = control->settings().token;
  ASSERT_TRUE(control->set_mcp(true));
  const std::string once = read(path);
  ASSERT_TRUE(control->set_mcp(true));
  // Switching on what is already on succeeds and leaves the file byte for byte the same.
  EXPECT_EQ(read(path), once);
  EXPECT_EQ(once, file_of(0, first, true));

  ASSERT_TRUE(control->regenerate_token());
  const std::string second = control->settings().token;
  EXPECT_NE(second, first);
  EXPECT_EQ(read(path), file_of(0, second, true));

  // lock() gives access to the settings themselves, and its temporary ends with this statement,
  // before save() starts. The change is in memory only until that save.
  control->lock()->port = 41234;
  ASSERT_TRUE(control->save());
  EXPECT_EQ(control->claude_command(),
            "claude mcp add --transport http --scope user velmo http://127.0.0.1:41234/mcp "
            "--header \"Authorization: Bearer " +
                second + "\"");

  // A save that fails keeps the change in memory; the next one writes it.
  fs::create_directory(dir.path() / "control.json.partial");
  // An empty folder could still be cleared away by a plain remove. With `x` inside it can't, so
  // the temporary file can't be made and the save fails.
  fs::create_directory(dir.path() / "control.json.partial" / "x");
  auto failed = control->set_mcp(false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(path.string() + ": ")) << failed.error();
  EXPECT_FALSE(control->settings().mcp);
  // The file still holds the last good save, with MCP on, while memory already says off. The save
  // further down writes that pending change without set_mcp being called again.
  EXPECT_EQ(read(path), file_of(41234, second, true));
  fs::remove_all(dir.path() / "control.json.partial");
  ASSERT_TRUE(control->save());
  EXPECT_EQ(read(path), file_of(41234, second, false));
}

// The random source made to fail for this process alone: getrandom answers
// "Function not implemented". 0 when it was installed.
int without_random_numbers() {
  // The filter loads the number of the system call and compares it. For getrandom it goes on to
  // the next line, which answers ENOSYS; for any other call it skips that one line and allows the
  // call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Linux lets a process without privileges install a filter only after this flag is set. Neither
  // can be taken back, so call this only in a process that is about to end.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

TEST(ControlDeathTest, AFailingRandomSourceKeepsTheOldToken) {
  // In this style the test program is started afresh for the child, which runs this test again
  // from its top up to EXPECT_EXIT. The filter is therefore installed in the child alone, and
  // later tests here still get random numbers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  auto control = *Control::load(dir.path());
  const std::string before = read(dir.path() / "control.json");
  const std::string token = control->settings().token;
  auto check = [&] {
    // The exit code tells what happened: 2 when the filter couldn't be installed, 1 when a check
    // failed, 0 when all held. _Exit ends the child at once, without destructors or exit handlers.
    if (without_random_numbers() != 0) std::_Exit(2);
    auto r = control->regenerate_token();
    bool right = !r && r.error() == "no random numbers: Function not implemented" &&
                 control->settings().token == token &&
                 read(dir.path() / "control.json") == before &&
                 new_token().error() == "no random numbers: Function not implemented";
    std::_Exit(right ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(Control, TokensAreSixtyFourHexDigitsAndDiffer) {
  auto a = new_token(), b = new_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(*a, *b);
}

// Whether the thread has gone to sleep (on a lock, here): its state in
// /proc is "S". Gives up after a generous bound.
bool asleep(pid_t thread) {
  const std::string stat = "/proc/self/task/" + std::to_string(thread) + "/stat";
  for (int i = 0; i < 20'000; ++i) {
    // The line reads `42 (name) S 1 ...`. The name may itself contain `)` or spaces, so the last
    // `)` is the one to look for; the state stands two characters after it.
    const std::string text = read(stat);
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Two changes race, each with its save, while a third save is writing: the
// saves that waited write the settings of their turn, so the file ends as
// memory holds it, never with the older token or port.
TEST(Control, SavesThatWaitedWriteTheSettingsOfTheirTurn) {
  testing::TempDir dir;
  const auto path = dir.path() / "control.json";
  std::mutex mutex;
  std::vector<Settings> written;
  // `writing` tells the test that the first save has reached the writer; `go_on` lets that save
  // continue. In between, the test lines up the two other saves.
  std::promise<void> writing, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  // Notes what each save was given, then holds back the first one only. The wait is outside the
  // block that holds `mutex`, so that lock covers `written` and nothing slower.
  auto writer = [&](const fs::path& to, const velmo_core::json::Value& value) {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      auto got = velmo_core::json::from_text<Settings>(value.dump());
      EXPECT_TRUE(got) << value.dump();
      if (got) written.push_back(*got);
      first = written.size() == 1;
    }
    if (first) {
      writing.set_value();
      released.wait();
    }
    return local::write_json_file(to, value, true);
  };
  const std::string first_token(64, 'a');
  // Built directly and not through load(), which may save by itself: the first call of `writer` is
  // then surely the one from set_mcp.
  auto control = std::make_shared<Control>(path, Settings{0, first_token, false, "0.1.0"}, writer);

  std::thread mcp([&] { EXPECT_TRUE(control->set_mcp(true)); });
  writing.get_future().wait();
  // While that save writes: a new token, whose save waits its turn ...
  std::promise<pid_t> token_thread;
  // The thread hands out its kernel id, since that is what /proc/self/task lists; a
  // std::thread::id would not do. The id alone only shows that the thread has begun, so asleep()
  // is needed to know that it waits.
  std::thread token([&] {
    token_thread.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    EXPECT_TRUE(control->regenerate_token());
  });
  ASSERT_TRUE(asleep(token_thread.get_future().get()));
  // ... then a port stored as the control server stores it, and its save.
  control->lock()->port = 41234;
  std::promise<pid_t> port_thread;
  std::thread port([&] {
    port_thread.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    EXPECT_TRUE(control->save());
  });
  ASSERT_TRUE(asleep(port_thread.get_future().get()));
  go_on.set_value();
  mcp.join();
  token.join();
  port.join();

  const Settings now = control->settings();
  EXPECT_NE(now.token, first_token);
  EXPECT_EQ(now.port, 41234);
  EXPECT_TRUE(now.mcp);
  EXPECT_EQ(read(path), file_of(41234, now.token, true));
  // The first save was written before the other changes, so it has port 0 and the old token. Both
  // changes were in memory before `go_on`, so the two that waited write the same final settings.
  // Had each taken its settings before waiting, written[1] would hold the new token with port 0.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], (Settings{0, first_token, true, "0.1.0"}));
  EXPECT_EQ(written[1], now);
  EXPECT_EQ(written[2], now);
}

TEST(LoopbackHost, OnlyOneExactLoopbackHostWithThePort) {
  struct Case {
    std::vector<std::string> hosts;
    bool ok;
  };
  // The Host is compared as text and not understood as an address: `04242` is the same number and
  // still refused, as are capitals and the IPv6 loopback. The case with a NUL is given its length,
  // 14 characters and the NUL, since the string would otherwise end before it and pass.
  const Case cases[] = {
      {{"127.0.0.1:4242"}, true},
      {{"localhost:4242"}, true},
      {{}, false},
      {{"127.0.0.1:4242", "127.0.0.1:4242"}, false},
      {{"127.0.0.1"}, false},
      {{"localhost"}, false},
      {{"LOCALHOST:4242"}, false},
      {{"[::1]:4242"}, false},
      {{"evil.example:4242"}, false},
      {{"127.0.0.1:4243"}, false},
      {{"127.0.0.1:04242"}, false},
      {{"127.0.0.1:4242 "}, false},
      {{std::string("127.0.0.1:4242\0", 15)}, false},
      {{"127.0.0.1:4242\xc3\xa9"}, false},
  };
  for (const Case& c : cases) {
    http::Headers h;
    // add() keeps the lines that are already there, which the case with two equal Hosts depends
    // on.
    for (const auto& v : c.hosts) h.add("Host", v);
    std::string shown;
    // The brackets make a space at the end of a Host visible in the message of a failed case.
    for (const auto& v : c.hosts) shown += "[" + v + "]";
    EXPECT_EQ(loopback_host(h, 4242), c.ok) << shown;
  }
}

}  // namespace
}  // namespace api::control
