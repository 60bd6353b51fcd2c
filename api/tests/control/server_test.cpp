// The control server on a real loopback port over real app files: the guard
// in front of every route, `/command` and `/mcp` with their refusals, the
// port it binds and saves, what it owns and frees, and a real `curl` as a
// person would run it.
//
// The child without a port to bind is this test program itself, started
// again with VELMO_TEST_NO_PORT naming the data folder; it never reaches
// the tests.

#include "api/control/server.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "../mcp/mcp_fixture.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "api/local/apps.hpp"
#include "api/mcp/handshake.hpp"

// Has to be declared by the program itself, as POSIX leaves it to do. run_child() hands its
// entries on to the child.
extern char** environ;

namespace api::control {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::json::Value;

// A desktop for the child, which asks it nothing.
class Idle final : public Desktop {
 public:
  // Each of these calls succeeds at once and does nothing. The class exists because Control::serve
  // can't be called without a desktop.
  vc::runtime::Task<vc::Result<void, std::string>> open_window(local::LocalApp,
                                                               std::string) override {
    co_return vc::Result<void, std::string>{};
  }
  vc::runtime::Task<vc::Result<void, std::string>> hand_over(local::LocalApp, std::string,
                                                             std::string) override {
    co_return vc::Result<void, std::string>{};
  }
  std::optional<fs::path> apps_folder() override { return std::nullopt; }
  vc::runtime::Task<vc::Result<void, std::string>> close_window(local::LocalApp) override {
    co_return vc::Result<void, std::string>{};
  }
};

// Starts the server as the desktop start-up does, with no socket to be had, and reports its failure
// as the start-up would.
[[noreturn]] void serve_without_sockets(const fs::path& data) {
  // The data is loaded before any socket is refused, so a failure here is told apart by its exit
  // code: 3 for the data, 4 and 5 for the filter, 6 for the runtime, 7 when a server came up after
  // all. 0 means that serving failed as it should and that its text was printed.
  auto control = Control::load(data);
  auto apps = local::LocalApps::make(data);
  if (!control || !apps) std::_Exit(3);
  // Every new socket is refused as a spent file limit refuses it. Not the
  // limit itself: the sanitizers' own checks need descriptors too. Before
  // the runtime, so that its threads inherit the filter.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without this flag Linux refuses the filter to a process that has no privileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) std::_Exit(4);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) std::_Exit(5);
  vc::runtime::Runtime runtime;
  // Two results, one inside the other: the outer one tells whether the runtime could run the task
  // at all, the inner one whether the server got a port. Here the inner one has to be the failure.
  auto served =
      vc::runtime::block_on(runtime, Control::serve(*control, *apps, std::make_shared<Idle>()));
  if (!served) std::_Exit(6);
  if (*served) std::_Exit(7);
  // Standard error isn't buffered, so the line is out before _Exit, which flushes nothing.
  std::fprintf(stderr, "control server: %s\n", served->error().c_str());
  std::_Exit(0);
}

// Once main has begun (the libraries' own statics are made by then), before
// any test: the child tries to serve, then ends.
class NoPortChild final : public ::testing::Environment {
 public:
  void SetUp() override {
    // With the variable set this call doesn't return, so the child ends here before its first
    // test. In an ordinary run the variable is missing and nothing happens.
    if (const char* dir = std::getenv("VELMO_TEST_NO_PORT")) serve_without_sockets(dir);
  }
};
// Registering while statics are made puts the environment in place before main runs the tests; the
// work itself waits for SetUp. GoogleTest owns the object from here on and deletes it, so nothing
// else may. The value tells a test whether it runs in the child.
const bool no_port_child = [] {
  ::testing::AddGlobalTestEnvironment(new NoPortChild);
  return std::getenv("VELMO_TEST_NO_PORT") != nullptr;
}();

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the program with the arguments (and extra environment), its
// standard output and error into `out`; the exit code, -1 when it didn't
// end by itself.
int run_child(const std::vector<std::string>& args, const fs::path& out,
              const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: descriptor 1 is opened on the file first, then 2 is made a copy of it. The
  // other way round, standard error would go to the parent's standard output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // argv needs pointers to writable characters, so the arguments are copied. The pointers lead
  // into these strings, so `argv_text` must not change or go away before the spawn. The list ends
  // with a null pointer, and the environment below is built in the same way.
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = extra_env;
  std::vector<char*> env;
  // The child gets the whole environment of the parent with the extra entries behind it. They
  // don't replace anything, so pass only names that the parent doesn't have.
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  // A name without a slash, such as `curl` or `node`, is looked up in PATH. Failure is the return
  // value here and not -1 with errno. It becomes -2, which keeps it apart from the -1 for a child
  // that a signal ended.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -2;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ControlServerTest : public mcp::testing::McpTest {
 protected:
  // The server over the fixture's apps and desktop, its control loaded
  // from the data folder.
  void start() {
    // load() makes `control.json` when there is none. A test that needs a certain port can
    // therefore save one in this folder before it calls start().
    auto loaded = Control::load(dir_.path() / "data");
    ASSERT_TRUE(loaded) << loaded.error();
    control_ = *loaded;
    // serve() gives back the port it really bound, which needn't be the one in the file.
    auto served = run(Control::serve(control_, apps_, desktop_));
    ASSERT_TRUE(served) << served.error();
    port_ = *served;
    // A copy of the moment: after regenerate_token() it is the old token, and a test has to ask
    // settings() for the new one.
    token_ = control_->settings().token;
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_); }
  std::string bearer() const { return "Authorization: Bearer " + token_; }
  // The request with exactly these header lines (and a Content-Length when
  // there is a body), on a connection of its own.
  http::test::Answer send(const std::string& method, const std::string& path,
                          const std::vector<std::string>& lines, const std::string& body = {}) {
    // The request is put together by hand so that a test can leave out the Host, send it twice or
    // send an empty header. A client that builds its own headers would get in the way of that.
    std::string raw = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& l : lines) raw += l + "\r\n";
    // A POST without a body still says `Content-Length: 0`; a GET without one says nothing.
    if (!body.empty() || method == "POST") {
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    auto client = http::test::Client::connect(port_);
    EXPECT_TRUE(client) << client.error();
    // When no answer can be had, an empty one is returned. The test has already failed by then,
    // and its further checks run on empty values.
    if (!client) return {};
    EXPECT_TRUE(client->send(raw));
    auto answer = client->read();
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : http::test::Answer{};
  }
  http::test::Answer command(const std::string& body,
                             const std::string& type = "Content-Type: application/json") {
    return send("POST", "/command", {host(), bearer(), type}, body);
  }
  http::test::Answer mcp(const std::string& body, std::vector<std::string> extra = {}) {
    // No content type: the route reads the bytes whatever it is.
    std::vector<std::string> lines = {host(), bearer()};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return send("POST", "/mcp", lines, body);
  }
  static std::string error_of(const http::test::Answer& a) {
    // Anything but an object with a text under `error` gives a marker with the whole body in it,
    // so a failed comparison shows what the server really sent.
    auto v = vc::json::parse(a.body);
    if (!v || !v->is_object() || !v->contains("error") || !(*v)["error"].is_string()) {
      return "<not an error answer: " + a.body + ">";
    }
    return (*v)["error"].get<std::string>();
  }
  void switch_mcp(bool on) {
    auto switched = control_->set_mcp(on);
    ASSERT_TRUE(switched) << switched.error();
  }

  std::shared_ptr<Control> control_;
  std::uint16_t port_ = 0;
  std::string token_;
};

const std::string web_pages = "requests from web pages are refused";
const std::string token_required =
    "a valid token is required: connect again from Velmo Studio (Settings… › Connect Claude "
    "Code)";

TEST_F(ControlServerTest, TheGuardLooksAtOriginThenHostThenTokenBeforeAnyRoute) {
  start();
  const std::string p = std::to_string(port_);
  const std::string only = "this server answers 127.0.0.1:" + p + " only";
  // One digit is changed at either end, and always to a different one: a token ending in `a` gets
  // `b`, any other gets `a`. Length and alphabet stay right, so only the comparison itself can
  // refuse them.
  std::string last_wrong = token_, first_wrong = token_;
  last_wrong.back() = last_wrong.back() == 'a' ? 'b' : 'a';
  first_wrong.front() = first_wrong.front() == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    unsigned status;
    std::string error;  // "" when the tool answers
  };
  const std::string auth = bearer();
  // Cases with two things wrong show the order of the checks: a bad Origin with a bad Host gets
  // the Origin's error, and a bad Host without a token gets 403 and not 401. An Origin is refused
  // for being there at all, even empty or `null`. The token must match whole: 63 of its 64 digits
  // are not enough.
  const Case cases[] = {
      {"127.0.0.1 with the port", {host(), auth}, 200, ""},
      {"localhost with the port", {"Host: localhost:" + p, auth}, 200, ""},
      {"an Origin of null", {host(), auth, "Origin: null"}, 403, web_pages},
      {"an empty Origin", {host(), auth, "Origin:"}, 403, web_pages},
      {"an Origin before a bad Host",
       {"Host: evil.example", "Origin: http://evil.example"},
       403,
       web_pages},
      {"LOCALHOST in capitals", {"Host: LOCALHOST:" + p, auth}, 403, only},
      {"no port", {"Host: 127.0.0.1", auth}, 403, only},
      {"another port", {"Host: 127.0.0.1:" + std::to_string(port_ + 1), auth}, 403, only},
      {"the IPv6 loopback", {"Host: [::1]:" + p, auth}, 403, only},
      {"two Hosts", {host(), host(), auth}, 403, only},
      {"a bad Host before a missing token", {"Host: rebound.example:" + p}, 403, only},
      {"no Authorization", {host()}, 401, token_required},
      {"bearer in lower case", {host(), "Authorization: bearer " + token_}, 401, token_required},
      {"two spaces", {host(), "Authorization: Bearer  " + token_}, 401, token_required},
      {"another scheme", {host(), "Authorization: Basic " + token_}, 401, token_required},
      {"the last byte wrong", {host(), "Authorization: Bearer " + last_wrong}, 401, token_required},
      {"the first byte wrong",
       {host(), "Authorization: Bearer " + first_wrong},
       401,
       token_required},
      {"a prefix of the token",
       {host(), "Authorization: Bearer " + token_.substr(0, 63)},
       401,
       token_required},
      {"only the scheme", {host(), "Authorization: Bearer "}, 401, token_required},
  };
  for (const auto& c : cases) {
    auto lines = c.lines;
    lines.push_back("Content-Type: application/json");
    auto a = send("POST", "/command", lines, R"({"tool": "list_apps"})");
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.error.empty()) {
      EXPECT_TRUE(a.body.starts_with(R"({"result":{"apps":)")) << c.what << ": " << a.body;
    } else {
      EXPECT_EQ(error_of(a), c.error) << c.what;
      EXPECT_EQ(a.headers.first("content-type").value_or(""), "application/json") << c.what;
    }
    // The header that names the scheme comes with a 401 only. Refusals for the Origin or the Host
    // don't have it, as a token wouldn't help there.
    EXPECT_EQ(a.headers.first("www-authenticate").value_or(""), c.status == 401 ? "Bearer" : "")
        << c.what;
  }
}

TEST_F(ControlServerTest, AnEmptyStoredTokenLetsNoRequestThrough) {
  start();
  // Emptied in memory while the server runs; the refusals show that it reads the control and not a
  // copy from its start. An empty token sent would equal the empty one stored, and even so it gets
  // 401. The last request sends the token that was good a moment ago.
  control_->lock()->token.clear();
  for (const std::vector<std::string>& lines : {std::vector<std::string>{host()},
                                                {host(), "Authorization: Bearer "},
                                                {host(), "Authorization: Bearer " + token_}}) {
    auto a = send("GET", "/mcp", lines);
    EXPECT_EQ(a.status, 401u) << lines.size();
    EXPECT_EQ(error_of(a), token_required);
  }
}

TEST_F(ControlServerTest, CommandCallsTheToolOrRefusesInTheFrameworksWords) {
  start();
  auto app = add("Shop");
  // The fixture leaves MCP off, so every answer below shows that `/command` doesn't depend on that
  // switch.
  ASSERT_FALSE(control_->settings().mcp) << "these are answered with MCP off";
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    unsigned status;
    std::string answer;  // the whole body, or with "error:" the error's text
  };
  const std::string json = "Content-Type: application/json";
  // A tool that ran and failed is still a 200, with `failed` true. The other statuses tell how far
  // the request got: 415 for the content type, 400 for text that is no JSON, 422 for JSON of the
  // wrong shape, 404 for a tool nobody knows. A type ending in `+json` counts as JSON.
  const Case cases[] = {
      {"no arguments", R"({"tool": "list_apps"})", json, 200, ""},
      {"an unknown key", R"({"tool": "list_apps", "extra": [1]})", json, 200, ""},
      {"a +json type", R"({"tool": "list_apps"})", "Content-Type: application/vnd.velmo+json", 200,
       ""},
      {"a failing tool", R"({"tool": "get_run", "arguments": {"app": "nope", "run": "r"}})", json,
       200, "failed"},
      {"text/plain", R"({"tool": "list_apps"})", "Content-Type: text/plain", 415,
       "error:Expected request with `Content-Type: application/json`"},
      {"no tool", R"({"arguments": {}})", json, 422,
       "error:Failed to deserialize the JSON body into the target type: missing field `tool`"},
      {"a tool given twice", R"({"tool": "list_apps", "tool": "x"})", json, 422,
       "error:duplicate field `tool`"},
      {"a tool that is no string", R"({"tool": 5})", json, 422, "error:invalid type"},
      {"not JSON", R"({"tool": )", json, 400, "error:Failed to parse the request body as JSON: "},
      {"an unknown tool", R"({"tool": "x"})", json, 404,
       "error:unknown tool \"x\": is the command another version than the desktop app?"},
      {"an unknown tool with quotes", "{\"tool\": \"a\\\"b\\\\c\\n\"}", json, 404,
       "error:unknown tool \"a\\\"b\\\\c\\n\": is the command another version than the desktop "
       "app?"},
  };
  for (const auto& c : cases) {
    auto a = command(c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.answer.starts_with("error:")) {
      // substr(6) drops the `error:` in front. What is left has to occur somewhere in the answer,
      // so a case may give only the part of the text that matters.
      EXPECT_NE(error_of(a).find(c.answer.substr(6)), std::string::npos)
          << c.what << ": " << a.body;
      continue;
    }
    auto v = vc::json::parse(a.body);
    ASSERT_TRUE(v) << c.what << ": " << a.body;
    ASSERT_TRUE(v->is_object()) << a.body;
    ASSERT_EQ(v->size(), 2u) << a.body;
    // Alphabetical order would put `failed` first, so this also checks that the keys are sent in
    // the order `result`, `failed`.
    EXPECT_EQ(v->begin().key(), "result") << a.body;
    EXPECT_EQ((*v)["failed"], c.answer == "failed") << c.what << ": " << a.body;
    if (c.answer.empty()) {
      ASSERT_EQ((*v)["result"]["apps"].size(), 1u) << a.body;
      EXPECT_EQ((*v)["result"]["apps"][0]["id"], app.id);
    }
  }
  // Past the 2 MiB every body may have.
  auto big = command("{\"tool\": \"" + std::string(3 << 20, 'x') + "\"}");
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(error_of(big), "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ControlServerTest, ACommandIsLoggedInTheAppsRunLogAsTheCommandLineTools) {
  start();
  auto app = add("Shop");
  serve(app.id);
  auto a = command(R"({"tool": "recent_errors", "arguments": {"app": ")" + app.id + R"("}})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto log = call_log(app.id);
  // Exactly one entry, so the call isn't logged a second time on its way from the route to the
  // tool. It names the `velmocli` command, which is how calls through `/command` are told from
  // others.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["message"], "the velmocli command called recent_errors");
}

TEST_F(ControlServerTest, McpAnswersOnlyWhileSwitchedOnAndRefusesBadVersionsAndBodies) {
  start();
  const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
  // The body and the version are both good, so the 403 can only come from the switch being off.
  auto off = mcp(ping, {"MCP-Protocol-Version: 2025-06-18"});
  EXPECT_EQ(off.status, 403u);
  EXPECT_EQ(error_of(off),
            "Claude Code is not connected: in Velmo Studio, Settings… › Connect Claude Code");

  // Switched on while the server runs; the requests below are answered without a restart.
  switch_mcp(true);
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> extra;
    unsigned status;
    std::string answer;  // the whole body
  };
  // A message without an id gets no answer: alone or in a batch of its own kind it gives 202 and
  // an empty body, and among requests it is simply left out of the list. The version may be
  // missing, but one that is sent must be known. The quote in `2025-06-18"` is escaped twice, once
  // when the header is quoted and once more as JSON, hence the three backslashes.
  const Case cases[] = {
      {"a ping", ping, {}, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"each version we speak",
       ping,
       {"MCP-Protocol-Version: 2025-03-26"},
       200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"an older version",
       ping,
       {"MCP-Protocol-Version: 2024-11-05"},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"unsupported MCP protocol version: \"2024-11-05\""}})"},
      {"a quote in the version",
       ping,
       {"MCP-Protocol-Version: 2025-06-18\""},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"unsupported MCP protocol version: \"2025-06-18\\\"\""}})"},
      {"a notification",
       R"({"jsonrpc": "2.0", "method": "notifications/initialized"})",
       {},
       202,
       ""},
      {"an empty batch", "[]", {}, 202, ""},
      {"a batch of notifications", R"([{"jsonrpc": "2.0", "method": "a"}])", {}, 202, ""},
      {"two requests and a notification",
       R"([{"jsonrpc": "2.0", "id": "one", "method": "ping"},
           {"jsonrpc": "2.0", "method": "notifications/initialized"},
           {"jsonrpc": "2.0", "id": 2, "method": "ping"}])",
       {},
       200,
       R"([{"jsonrpc":"2.0","id":"one","result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])"},
      {"any content type",
       ping,
       {"Content-Type: text/plain"},
       200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
  };
  for (const auto& c : cases) {
    auto a = mcp(c.body, c.extra);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.answer.empty()) {
      EXPECT_EQ(a.body, "") << c.what;
      continue;
    }
    auto got = vc::json::parse(a.body);
    auto want = vc::json::parse(c.answer);
    ASSERT_TRUE(got && want) << c.what << ": " << a.body;
    // Compared as JSON values, so spaces in the body make no difference.
    EXPECT_EQ(*got, *want) << c.what << ": " << a.body;
    EXPECT_EQ(a.headers.first("content-type").value_or(""), "application/json") << c.what;
  }

  auto broken = mcp("{");
  EXPECT_EQ(broken.status, 400u);
  auto v = vc::json::parse(broken.body);
  ASSERT_TRUE(v) << broken.body;
  // The id is null because a body that doesn't parse has none to give back. -32700 is JSON-RPC's
  // code for a parse error.
  EXPECT_EQ((*v)["id"], nullptr);
  EXPECT_EQ((*v)["error"]["code"], -32700);
  EXPECT_TRUE((*v)["error"]["message"].get<std::string>().starts_with("not JSON: ")) << broken.body;

  // Three MiB of spaces are no JSON either, yet the answer is 413 and not the parse error: the
  // size is checked first. Here the refusal is plain text, while `/command` puts the same words in
  // a JSON error.
  auto big = mcp(std::string(3 << 20, ' '));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(big.headers.first("content-type").value_or("").starts_with("text/plain"));
}

TEST_F(ControlServerTest, OtherMethodsAndPathsAreAnsweredOnlyAfterTheGuard) {
  start();
  struct Case {
    const char* what;
    std::string method, path;
    bool token;
    unsigned status;
    std::string allow;
    bool empty;
  };
  // The same path with and without the token shows that the guard comes first: 401 takes the place
  // of both 404 and 405, so a caller without a token can't learn which routes exist. Of the two
  // 405 answers only the one from `/mcp` explains itself; the one from `/command` has an empty
  // body.
  const Case cases[] = {
      {"GET /mcp", "GET", "/mcp", true, 405, "POST", false},
      {"DELETE /mcp", "DELETE", "/mcp", true, 405, "POST", false},
      {"GET /mcp without a token", "GET", "/mcp", false, 401, "", false},
      {"GET /", "GET", "/", true, 404, "", true},
      {"GET / without a token", "GET", "/", false, 401, "", false},
      {"PUT /command", "PUT", "/command", true, 405, "POST", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = {host()};
    if (c.token) lines.push_back(bearer());
    auto a = send(c.method, c.path, lines);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.headers.first("allow").value_or(""), c.allow) << c.what;
    if (c.empty) {
      EXPECT_EQ(a.body, "") << c.what;
    } else if (c.status == 405) {
      EXPECT_EQ(error_of(a), "this server answers each request in its response: use POST");
    }
  }
}

TEST_F(ControlServerTest, ATakenPortGivesANewOneThatControlJsonHolds) {
  // A server of any kind will do here: it only has to hold a port, which it keeps until the end of
  // the test.
  auto holder = http::Server::start(runtime_, [](http::Request&) -> http::Task<http::Response> {
    co_return http::Response(204);
  });
  ASSERT_TRUE(holder) << holder.error();
  const std::uint16_t taken = (*holder)->port();
  {
    auto control = Control::load(dir_.path() / "data");
    ASSERT_TRUE(control);
    (*control)->lock()->port = taken;
    // Puts the taken port in `control.json`. The block then lets this control go, and start()
    // reads the file afresh as a new start would.
    ASSERT_TRUE((*control)->save());
  }
  start();
  EXPECT_NE(port_, taken);
  EXPECT_EQ(control_->settings().port, port_);
  auto file = vc::json::parse(file_text(dir_.path() / "data" / "control.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["port"], port_);
  // And it answers there, with the Host of the new port.
  auto a = command(R"({"tool": "list_apps"})");
  EXPECT_EQ(a.status, 200u) << a.body;

  // Started again with that port saved: the same port, nothing to save.
  Control::Writer never = [](const fs::path&, const Value&) -> vc::Result<void, std::string> {
    return vc::err(std::string("no save was asked for"));
  };
  control_.reset();
  auto again = std::make_shared<Control>(dir_.path() / "data" / "control.json",
                                         Settings{port_, token_, false, "0.1.0"}, never);
  // The old server is gone with its control, so its port is free again.
  std::optional<vc::Result<std::uint16_t, std::string>> second;
  // The old listener may take a moment to end. Until then serve() has to take another port, whose
  // save fails in `never`, and the control is left holding that other port. Each try therefore
  // gets a new control with the old port in it. The loop gives up after 200 tries, 10 ms apart.
  for (int i = 0; i < 200; ++i) {
    second = run(Control::serve(again, apps_, desktop_));
    if (*second && **second == port_) break;
    again = std::make_shared<Control>(dir_.path() / "data" / "control.json",
                                      Settings{port_, token_, false, "0.1.0"}, never);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ(**second, port_);
}

TEST_F(ControlServerTest, AFailedSaveOfTheNewPortLeavesNoServerAndNothingMade) {
  auto control = std::make_shared<Control>(
      dir_.path() / "data" / "control.json", Settings{0, std::string(64, 'a'), true, "0.1.0"},
      [](const fs::path& p, const Value&) -> vc::Result<void, std::string> {
        return vc::err(p.string() + ": No space left on device");
      });
  auto served = run(Control::serve(control, apps_, desktop_));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(),
            (dir_.path() / "data" / "control.json").string() + ": No space left on device");
  // Both cells are still empty: a start that fails must leave no context or tools behind for a
  // server that isn't there.
  EXPECT_EQ(control->context().get(), nullptr);
  EXPECT_EQ(control->all_apps().get(), nullptr);
  // The port it had bound answers nothing.
  const std::uint16_t bound = control->settings().port;
  ASSERT_NE(bound, 0);
  bool refused = false;
  // The listener may end a little after serve() has returned, so connecting is tried again for
  // about 2 seconds until it is refused.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !http::test::Client::connect(bound);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

TEST_F(ControlServerTest, TheFirstRouterFillsTheCellsAndTheToolSetMaker) {
  auto control = std::make_shared<Control>(dir_.path() / "data" / "control.json",
                                           Settings{0, std::string(64, 'a'), false, "0.1.0"});
  (void)Control::router(control, apps_, desktop_);
  // The cells are filled by the first call of router(). The pointers are kept to compare them
  // after a second call, which must find the cells full and leave them alone.
  auto context = control->context().get();
  auto all = control->all_apps().get();
  ASSERT_TRUE(context && all);
  EXPECT_FALSE(all->one_app());
  (void)Control::router(control, apps_, desktop_);
  EXPECT_EQ(control->context().get(), context);
  EXPECT_EQ(control->all_apps().get(), all);
  // The context holds the control weakly, and the first context stays
  // the one the tools reach.
  EXPECT_EQ(context->control.lock(), control);
  // The context is reached from the control's own cell, so a strong pointer back would be a cycle
  // and neither would be freed. The apps may be held strongly.
  EXPECT_EQ(context->apps, apps_);
}

TEST_F(ControlServerTest, AControlAndItsContextAreFreedWithTheirServer) {
  start();
  switch_mcp(true);
  // A real request first, so that the control and the context have been used and anything that a
  // request holds on to would show below.
  auto a = mcp(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})");
  EXPECT_EQ(a.status, 200u);
  // Weak pointers, so that the test watches both objects without keeping either alive.
  std::weak_ptr<Control> control = control_;
  std::weak_ptr<mcp::Context> context = control_->context().get();
  ASSERT_FALSE(context.expired());
  control_.reset();
  // Checked without waiting: the fixture's pointer must have been the last one. Were the server an
  // owner too, a control would never go away, and its server would keep the port.
  EXPECT_TRUE(control.expired()) << "something else holds the control";
  // The listener ends on the runtime after its server is dropped.
  for (int i = 0; i < 1000 && !context.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(context.expired()) << "the context outlives its control";
}

TEST(ControlServerPorts, WithNoSocketToBeHadStandardErrorShowsTheSystemsText) {
  // The child ends before any test, so reaching this line with the flag set would mean that it had
  // come too far and was about to start a child of its own.
  ASSERT_FALSE(no_port_child);
  testing::TempDir dir;
  // The link leads to the program that is running now, so the child is the same build wherever it
  // was started from.
  const std::string self = fs::read_symlink("/proc/self/exe");
  const int code = run_child({self}, dir.path() / "stderr.txt",
                             {"VELMO_TEST_NO_PORT=" + (dir.path() / "data").string()});
  const std::string text = file_text(dir.path() / "stderr.txt");
  ASSERT_EQ(code, 0) << text;
  EXPECT_NE(text.find("control server: Too many open files\n"), std::string::npos) << text;
}

TEST_F(ControlServerTest, AListenerThatFailsForGoodWritesItsLineToStandardError) {
  start();
  const int fd = local::testing::listener_of(port_);
  ASSERT_GE(fd, 0);
  // Standard error goes to a file while the listener dies, then comes back.
  const fs::path err = dir_.path() / "stderr.txt";
  // Flushed before the descriptor is switched, so that earlier output goes where it belongs and
  // not into the file that is compared below.
  std::fflush(stderr);
  const int kept = ::dup(2);
  ASSERT_GE(kept, 0);
  const int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  // Accepting now fails for good, not for a passing shortage.
  const bool shut = ::shutdown(fd, SHUT_RDWR) == 0;
  // Nothing is asserted while standard error is away: a failure would return early and leave it in
  // the file. `shut` is therefore only remembered, and checked once the descriptor is back.
  std::string text;
  for (int i = 0; shut && i < 500 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = file_text(err);
  }
  std::fflush(stderr);
  ::dup2(kept, 2);
  ::close(kept);
  ASSERT_TRUE(shut);
  // On Linux accept() on a socket shut down like this gives EINVAL, `Invalid argument`. The whole
  // text is compared, so the failure has to be reported once and not again for every further try.
  EXPECT_EQ(text, "control server: Invalid argument\n");
  // Nothing restarts it, and the saved port stays.
  EXPECT_FALSE(http::test::Client::connect(port_));
  EXPECT_EQ(control_->settings().port, port_);
}

TEST_F(ControlServerTest, CurlWithTheTokenOfControlJsonAsAPersonWouldRunIt) {
  start();
  auto file = vc::json::parse(file_text(dir_.path() / "data" / "control.json"));
  ASSERT_TRUE(file);
  const std::string token = (*file)["token"].get<std::string>();
  const std::string port = std::to_string((*file)["port"].get<int>());
  const fs::path out = dir_.path() / "curl.txt";
  auto curl = [&](const std::string& path, const std::string& with, const std::string& body) {
    // `-o` sends the body to one file, and `-w` prints the status on standard output, which
    // run_child() puts in the other. Without `-f`, curl ends with 0 for a 401 or 403 as well, so a
    // code other than 0 means that the request itself failed.
    const int code =
        run_child({"curl", "-sS", "-o", out.string(), "-w", "%{http_code}", "-H",
                   "Authorization: Bearer " + with, "-H", "Content-Type: application/json",
                   "--data-binary", body, "http://127.0.0.1:" + port + path},
                  dir_.path() / "status.txt");
    EXPECT_EQ(code, 0) << file_text(dir_.path() / "status.txt");
    return std::make_pair(file_text(dir_.path() / "status.txt"), file_text(out));
  };
  auto listed = curl("/command", token, R"({"tool": "list_apps"})");
  EXPECT_EQ(listed.first, "200");
  auto v = vc::json::parse(listed.second);
  ASSERT_TRUE(v) << listed.second;
  EXPECT_EQ((*v)["failed"], false);
  EXPECT_EQ((*v)["result"]["apps"], Value::array());

  // The old token is refused and the new one accepted at the very next request, with no restart
  // between them. The switch for MCP further down works at once in the same way.
  ASSERT_TRUE(control_->regenerate_token());
  EXPECT_EQ(curl("/command", token, R"({"tool": "list_apps"})").first, "401");
  EXPECT_EQ(curl("/command", control_->settings().token, R"({"tool": "list_apps"})").first, "200");

  const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
  const std::string now = control_->settings().token;
  switch_mcp(true);
  EXPECT_EQ(curl("/mcp", now, ping).first, "200");
  switch_mcp(false);
  EXPECT_EQ(curl("/mcp", now, ping).first, "403");
}

TEST_F(ControlServerTest, TheOfficialSdkClientTalksToMcpOverHttp) {
  const fs::path sdk = fs::path(VELMO_SOURCE_DIR) / "api/tests/mcp/sdk";
  // The client needs packages that may not be installed. run_child() gives something other than 0
  // both when node can't be started and when it fails, so either way the test is skipped and not
  // failed.
  if (!fs::is_directory(sdk / "node_modules/@modelcontextprotocol/sdk") ||
      run_child({"node", "--version"}, dir_.path() / "node.txt") != 0) {
    GTEST_SKIP() << "node and the SDK (npm ci in api/tests/mcp/sdk) are needed";
  }
  start();
  auto app = add("Shop");
  switch_mcp(true);
  const fs::path out = dir_.path() / "client.txt";
  const int code = run_child({"node", (sdk / "client.mjs").string(),
                              "http://127.0.0.1:" + std::to_string(port_) + "/mcp", token_},
                             out);
  const std::string text = file_text(out);
  ASSERT_EQ(code, 0) << text;
  // Only the first line is read as JSON. The file also takes what the client writes to standard
  // error, so more may follow.
  auto seen = vc::json::parse(text.substr(0, text.find('\n')));
  ASSERT_TRUE(seen) << text;
  const auto& versions = mcp::protocol_versions;
  EXPECT_NE(
      std::find(versions.begin(), versions.end(), (*seen)["protocolVersion"].get<std::string>()),
      versions.end())
      << text;
  EXPECT_EQ((*seen)["server"], "velmo");
  EXPECT_EQ((*seen)["isError"], false);
  ASSERT_EQ((*seen)["listed"]["apps"].size(), 1u) << text;
  EXPECT_EQ((*seen)["listed"]["apps"][0]["id"], app.id);
  const auto& tools = (*seen)["tools"];
  // The same server offers different tools on its two routes: `list_apps` is there for the agent,
  // `new_app` is not.
  EXPECT_NE(std::find(tools.begin(), tools.end(), Value("list_apps")), tools.end()) << text;
  // The command-line tool's own tools are not the agent's.
  EXPECT_EQ(std::find(tools.begin(), tools.end(), Value("new_app")), tools.end()) << text;
  EXPECT_GT((*seen)["resources"].get<int>(), 0);
  EXPECT_EQ((*seen)["index"], 1);
}

TEST(ControlServerText, AVersionHeaderIsQuotedByteForByte) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"2024-11-05", "\"2024-11-05\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\b\""},
      {"\t~ ", "\"\t~ \""},
      {std::string("\x7f\x80\xff\x01", 4), "\"\\x7f\\x80\\xff\\x01\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"é", "\"\\xc3\\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_header(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace api::control
