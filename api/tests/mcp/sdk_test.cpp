// The official MCP SDK (TypeScript, in api/tests/mcp/sdk at the versions its
// lock file pins) checks our answers with its own schemas, in a Node child
// process, once for each protocol version we speak.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "api/mcp/answer.hpp"
#include "api/mcp/handshake.hpp"
#include "mcp_fixture.hpp"

// POSIX leaves the declaration of environ to the program. run_checker hands it to posix_spawn so
// that node starts with this process's environment.
extern char** environ;

namespace api::mcp::testing {
namespace {

// Walks PATH from left to right and gives the first match this process may execute. An unset PATH
// counts as an empty list, and no match gives an empty string, on which the test skips itself.
std::string program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // For an empty entry, as in "/bin::/usr/bin", the candidate would become "/node", a file at
    // the root.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs node on the checker with the cases' file; its output and exit code.
std::pair<int, std::string> run_checker(const std::string& node, const fs::path& cases,
                                        const fs::path& output) {
  const std::string checker = std::string(VELMO_SOURCE_DIR) + "/api/tests/mcp/sdk/check.mjs";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they were added. Descriptor 1 must be on the
  // file before 2 becomes its copy; the other way round, errors would still go to the parent's
  // output.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> argv_text{node, checker, cases.string()};
  // The pointers lead into the strings of argv_text, so that vector must not change or go away
  // before the spawn. The list has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn doesn't search PATH, so node must already be a path. It returns the error number
  // itself, with 0 for success.
  const int spawned = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, "could not start " + node};
  int status = 0;
  // The wait comes before the read below, because the output file is complete only once the child
  // has ended.
  if (::waitpid(pid, &status, 0) != pid) return {-1, "lost the child"};
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

class SdkTest : public McpTest {
 protected:
  // An empty answer fails the test but doesn't end it: a null value stands in, so the later cases
  // are still gathered.
  Value answered(const std::string& message) {
    auto got = run(answer(*context(), parsed(message)));
    EXPECT_TRUE(got) << message;
    return got ? *got : Value();
  }
};

TEST_F(SdkTest, TheSdksSchemasAcceptOurAnswers) {
  const std::string node = program_on_path("node");
  const fs::path modules =
      fs::path(VELMO_SOURCE_DIR) / "api/tests/mcp/sdk/node_modules/@modelcontextprotocol/sdk";
  if (node.empty() || !fs::is_directory(modules)) {
    GTEST_SKIP() << "node and the SDK (npm ci in api/tests/mcp/sdk) are needed";
  }
  auto app = add("Shop");
  serve(app.id);

  Value cases = Value::array();
  auto check = [&](const std::string& version, const std::string& schema,
                   const std::string& message) {
    Value c = Value::object();
    c["schema"] = schema;
    c["version"] = version;
    c["answer"] = answered(message);
    cases.push_back(std::move(c));
  };
  std::size_t per_version = 0;
  for (std::string_view v : protocol_versions) {
    const std::string version(v);
    const std::size_t before = cases.size();
    check(version, "InitializeResultSchema",
          R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": ")" +
              version + R"(", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})");
    check(version, "ListToolsResultSchema",
          R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})");
    // The order counts: initialize and tools/list are cases 0 and 1, so get_doc "nope", third
    // here, is case 4, the one whose isError is checked below.
    const std::vector<std::string> calls = {
        R"({"name": "list_apps"})",
        R"({"name": "get_doc", "arguments": {"id": "menus"}})",
        R"({"name": "get_doc", "arguments": {"id": "nope"}})",
        R"({"name": "search_docs", "arguments": {"query": "publish", "limit": 3}})",
        R"({"name": "search_docs", "arguments": {"query": "zzqqxx"}})",
        R"({"name": "app_url", "arguments": {"app": ")" + app.id + R"("}})",
        R"({"name": "get_app_schema"})",
        R"({"name": "check_app", "arguments": {"app": ")" + app.id + R"("}})",
    };
    for (const auto& params : calls) {
      check(version, "CallToolResultSchema",
            R"({"jsonrpc": "2.0", "id": "c", "method": "tools/call", "params": )" + params + "}");
    }
    check(version, "ListResourcesResultSchema",
          R"({"jsonrpc": "2.0", "id": 4, "method": "resources/list"})");
    check(
        version, "ReadResourceResultSchema",
        R"({"jsonrpc": "2.0", "id": 5, "method": "resources/read", "params": {"uri": "velmo://docs/index"}})");
    // These carry "error" in place of a schema name: the request itself fails, while a failing
    // tool such as get_doc "nope" still answers with a result.
    for (
        const std::string message :
        {R"({"jsonrpc": "2.0", "id": 6, "method": "Ping"})",
         R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "nope"}})",
         R"({"jsonrpc": "2.0", "id": 8, "method": "resources/read", "params": {"uri": 5}})",
         R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "list_apps", "arguments": [1]}})"}) {
      check(version, "error", message);
    }
    // Each pass adds the same 16 cases (2 + 8 + 2 + 4), so the last count serves for all. The
    // total expected below is 3 * 16 = 48, which ties the test to three protocol versions.
    per_version = cases.size() - before;
  }
  // A failing tool was among them.
  EXPECT_EQ(cases[4]["answer"]["result"]["isError"], true);

  const fs::path file = dir_.path() / "answers.json";
  // The unnamed stream is closed at the end of this statement, so the file is fully written before
  // node opens it.
  std::ofstream(file) << vc::json::dump(cases);
  auto [code, output] = run_checker(node, file, dir_.path() / "checker.txt");
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("mcp sdk: all checks passed (" + std::to_string(3 * per_version) + ")"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace api::mcp::testing
