// velmocli run for real against a raw loopback fake of the desktop: the
// command line read into exactly one tool call (or none), the answer
// printed, the exit codes; and the link itself: the data folder, what
// control.json may hold, whose listener gets the token, starting the
// desktop, and replies of every shape.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness.hpp"
#include "testing/stranger.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/pdf/process.hpp"
#include "velmocli/desktop.hpp"
#include "velmocli/velmocli.hpp"

namespace velmocli::testing {
namespace {

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at every position and the loop
// would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The complaint, a blank line and then the whole usage text. The tests compare standard error in
// full, so the wording and the line breaks are both fixed by this.
std::string usage_error(const std::string& message) {
  return "velmocli: " + message + "\n\n" + std::string(usage);
}

// The answer a case gets when it names none. Printed without --json, it becomes the single line
// "Shop (/p/shop.velmodb), app abc".
const std::string shop_answer =
    R"({"result":{"app":{"name":"Shop","path":"/p/shop.velmodb","id":"abc"}},"failed":false})";

// Runs with a control file that already points at the fake desktop, and with three entries in the
// current folder: a file, a folder and a link to the file.
class CommandLine : public CommandTest {
 protected:
  void SetUp() override {
    control_for(server_.port());
    std::ofstream(folder_ / "shop.velmodb") << "an app's file";
    // A directory exists but is no app's file: add and dev must refuse it with the same words as a
    // missing path.
    fs::create_directory(folder_ / "folder");
    // Lets a case show that add sends the path the link leads to and not the link's own.
    fs::create_symlink(folder_ / "shop.velmodb", folder_ / "link.velmodb");
  }
  RawServer server_;
};

// Every case: the words, the desktop's answer, and what the command sends,
// prints and exits with. {F} is the current folder; "" for `sent` means
// that nothing reaches the desktop.
TEST_F(CommandLine, ArgumentsBecomeOneToolCallOrAnError) {
  struct Case {
    std::vector<std::string> args;
    std::string sent;
    // In this table 0 is a success, 1 an answer the desktop marked as failed, and 2 a refusal by
    // the command itself before anything was sent.
    int code;
    std::string out, err;
    // Also set up for cases that must send nothing: a mistaken call would still be answered, and
    // show up in the count of requests.
    std::string answer = shop_answer;
  };
  const std::string usage_text(usage);
  const std::string shop = "Shop (/p/shop.velmodb), app abc\n";
  // Some rules the rows hold down: an option that needs a value takes the next word even if that
  // is --json; of two --name the later wins; an unknown option is reported before a missing value,
  // and bad --input before a bad path. The extension is matched in lower case only, so
  // Shop.VELMODB gets a second one. In a relative path "." and doubled slashes go, but ".." stays.
  // A name without a slash is passed to the desktop as it is, unless an entry of that name is in
  // the folder.
  const Case cases[] = {
      {{}, "", 0, usage_text, ""},
      {{"help"}, "", 0, usage_text, ""},
      {{"-h"}, "", 0, usage_text, ""},
      {{"--help"}, "", 0, usage_text, ""},
      {{"--help=x"}, "", 0, usage_text, ""},
      {{"--json"}, "", 0, usage_text, ""},
      {{"-V"}, "", 0, "velmocli 0.1.0\n", ""},
      {{"--version"}, "", 0, "velmocli 0.1.0\n", ""},
      {{"new", "x", "--help"}, "", 2, "", usage_error("unknown command help")},
      {{"help", "me"}, "", 2, "", usage_error("unknown command help")},
      {{"-hV"}, "", 2, "", usage_error("unknown command -hV")},
      {{"-x", "new"}, "", 2, "", usage_error("unknown command -x")},
      {{"new"}, "", 2, "", usage_error("wrong arguments for new")},
      {{"mcp", "now"}, "", 2, "", usage_error("wrong arguments for mcp")},
      {{"run", "a"}, "", 2, "", usage_error("wrong arguments for run")},
      {{"frob"}, "", 2, "", usage_error("unknown command frob")},
      {{"--frob=1", "new", "x"}, "", 2, "", usage_error("unknown option --frob")},
      {{"new", "--frob", "--name"}, "", 2, "", usage_error("unknown option --frob")},
      {{"new", "x", "--"}, "", 2, "", usage_error("unknown option --")},
      {{"new", "x", "--name"}, "", 2, "", usage_error("--name needs a value")},
      {{"new", "x", "--name", "--json"},
       R"({"tool":"new_app","arguments":{"file":"{F}/x.velmodb","name":"--json"}})",
       0,
       shop,
       ""},
      {{"new", "x", "--name="},
       R"({"tool":"new_app","arguments":{"file":"{F}/x.velmodb","name":""}})",
       0,
       shop,
       ""},
      {{"new", "x", "--name", "a", "--name=b"},
       R"({"tool":"new_app","arguments":{"file":"{F}/x.velmodb","name":"b"}})",
       0,
       shop,
       ""},
      {{"new", "shop"},
       R"({"tool":"new_app","arguments":{"file":"{F}/shop.velmodb","name":"shop"}})",
       0,
       shop,
       ""},
      {{"new", "shop.db"},
       R"({"tool":"new_app","arguments":{"file":"{F}/shop.db.velmodb","name":"shop.db"}})",
       0,
       shop,
       ""},
      {{"new", "Shop.VELMODB"},
       R"({"tool":"new_app","arguments":{"file":"{F}/Shop.VELMODB.velmodb","name":"Shop.VELMODB"}})",
       0,
       shop,
       ""},
      {{"new", "a/../b.velmodb"},
       R"({"tool":"new_app","arguments":{"file":"{F}/a/../b.velmodb","name":"b"}})",
       0,
       shop,
       ""},
      {{"new", "./a//./c"},
       R"({"tool":"new_app","arguments":{"file":"{F}/a/c.velmodb","name":"c"}})",
       0,
       shop,
       ""},
      {{"new", "/abs/s", "--json"},
       R"({"tool":"new_app","arguments":{"file":"/abs/s.velmodb","name":"s"}})",
       0,
       "{\n  \"app\": {\n    \"name\": \"Shop\",\n    \"path\": \"/p/shop.velmodb\",\n"
       "    \"id\": \"abc\"\n  }\n}\n",
       ""},
      {{"new", ""}, "", 2, "", "velmocli: : cannot make an empty path absolute\n"},
      {{"new", "caf\xe9"},
       "",
       2,
       "",
       "velmocli: the argument \"caf\xEF\xBF\xBD\" is not UTF-8 text\n"},
      {{"add", "missing.velmodb"}, "", 2, "", "velmocli: missing.velmodb: no such app's file\n"},
      {{"add", "folder"}, "", 2, "", "velmocli: folder: no such app's file\n"},
      {{"add", "link.velmodb"},
       R"({"tool":"add_app","arguments":{"file":"{F}/shop.velmodb"}})",
       0,
       shop,
       ""},
      {{"add", "shop.velmodb"},
       R"({"tool":"add_app","arguments":{"file":"{F}/shop.velmodb"}})",
       1,
       "",
       "velmocli: no such file\n",
       R"({"result":{"error":"no such file"},"failed":true})"},
      {{"dev", "shop"},
       R"({"tool":"app_url","arguments":{"app":"shop","open":true}})",
       0,
       "http://127.0.0.1:5000/\n",
       "",
       R"({"result":{"url":"http://127.0.0.1:5000/"},"failed":false})"},
      {{"dev", "folder"}, "", 2, "", "velmocli: folder: no such app's file\n"},
      {{"dev", "./shop.velmodb"},
       R"({"tool":"app_url","arguments":{"app":"{F}/shop.velmodb","open":true}})",
       0,
       "http://x/\n",
       "",
       R"({"result":{"url":"http://x/"},"failed":false})"},
      {{"run", "shop", "s", "--input", "5"},
       R"({"tool":"run_script","arguments":{"app":"shop","script":"s","input":5,"developer":true}})",
       0,
       "",
       "",
       R"({"result":{"output":null,"runId":"r1"},"failed":false})"},
      {{"run", "shop", "s", "--input", "hello"}, "", 2, "", usage_error("--input must be JSON")},
      {{"run", "folder", "s", "--input", "hello"}, "", 2, "", usage_error("--input must be JSON")},
      {{"run", "shop", "s", "--user", "u1"},
       R"({"tool":"run_script","arguments":{"app":"shop","script":"s","input":null,"user":{"id":"u1"}}})",
       0,
       "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}\n",
       "",
       R"({"result":{"output":{"a":[1],"b":{}},"runId":"r1"},"failed":false})"},
      {{"run", "shop", "s"},
       R"({"tool":"run_script","arguments":{"app":"shop","script":"s","input":null,"developer":true}})",
       1,
       "",
       "boom: at step 2\n(run r9)\n",
       R"({"result":{"output":null,"error":"boom: at step 2","runId":"r9"},"failed":true})"},
      {{"run", "shop", "s", "--json"},
       R"({"tool":"run_script","arguments":{"app":"shop","script":"s","input":null,"developer":true}})",
       1,
       "{\n  \"output\": null,\n  \"error\": \"boom\",\n  \"runId\": \"r9\"\n}\n",
       "",
       R"({"result":{"output":null,"error":"boom","runId":"r9"},"failed":true})"},
      {{"check", "shop"},
       R"({"tool":"check_app","arguments":{"app":"shop"}})",
       0,
       "app.json:12: error: no table `x`\nscripts/a.json: warning: slow\n1 error(s), 1 "
       "warning(s)\n",
       "",
       R"({"result":{"problems":[{"severity":"error","file":"app.json","line":12,"message":"no table `x`"},)"
       R"({"severity":"warning","file":"scripts/a.json","message":"slow"}],"errors":1,"warnings":1},"failed":false})"},
      {{"check", "shop"},
       R"({"tool":"check_app","arguments":{"app":"shop"}})",
       0,
       "app.json: error: x\nnull error(s), 0 warning(s)\n",
       "",
       R"({"result":{"problems":[{"severity":"error","file":"app.json","line":-1,"message":"x"}],"warnings":0},"failed":false})"},
      {{"mcp"},
       R"({"tool":"mcp_command","arguments":{}})",
       0,
       "claude mcp add velmo\n",
       "",
       R"({"result":{"command":"claude mcp add velmo"},"failed":false})"},
  };
  const std::string f = folder_.string();
  // The server keeps its requests across the cases, so each case is judged by how many came on top
  // of this number.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep an empty argument, or one with spaces, visible in a failure's message.
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    // Has to be set before the command runs, since the command waits for its reply before it ends.
    server_.answer(RawServer::ok(c.answer));
    const Ran ran = run(c.args);
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.out, replaced(c.out, "{F}", f));
    EXPECT_EQ(ran.err, replaced(c.err, "{F}", f));
    const auto requests = server_.requests();
    if (c.sent.empty()) {
      EXPECT_EQ(requests.size(), seen) << "the desktop was called";
    } else if (requests.size() == seen + 1) {
      // The body is compared as text, so the order of the keys and the absence of spaces count
      // too.
      EXPECT_EQ(body_of(requests.back()), replaced(c.sent, "{F}", f));
    } else {
      ADD_FAILURE() << "the desktop was called " << requests.size() - seen << " times";
    }
    // Moved on even after a failure, so that one unexpected call doesn't make all later cases fail
    // as well.
    seen = requests.size();
  }
}

// Starts without a control file, unlike CommandLine: what that file holds, or that it is missing,
// is the subject of many of these tests, so they write it themselves.
class Link : public CommandTest {
 protected:
  RawServer server_;
};

TEST_F(Link, TheRequestIsSixLinesAndTheBody) {
  control_for(server_.port());
  server_.answer(RawServer::ok(R"({"result":{"command":"c"},"failed":false})"));
  const Ran ran = run({"mcp"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "c\n");
  const auto requests = server_.requests();
  // Stops the test here if the count is wrong, since the next check reads the first element.
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = R"({"tool":"mcp_command","arguments":{}})";
  // The whole request is compared byte for byte, so an added header, another order or a wrong
  // length shows. The body has 37 bytes, which makes the fifth line "Content-Length: 37". The
  // token t0k is the one control_for writes when it is given no other fields.
  EXPECT_EQ(requests[0],
            "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                "\r\nAuthorization: Bearer t0k\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// A token that is a number is treated like a missing one: the request is still sent, with nothing
// after "Bearer ", and it is left to the desktop to accept or refuse it.
TEST_F(Link, WithoutATokenTheHeaderEndsAfterBearer) {
  control_for(server_.port(), ",\"token\":7");
  server_.answer(RawServer::ok(R"({"result":null,"failed":false})"));
  EXPECT_EQ(run({"mcp"}).code, 0);
  // The same file is written again, now without a token. The second run reads it afresh and gets
  // the answer set above, which stays in place.
  control_for(server_.port(), "");
  EXPECT_EQ(run({"mcp"}).code, 0);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests)
    EXPECT_NE(r.find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
}

// Replies of every shape, and the one line each gives.
TEST_F(Link, RepliesBecomeAnAnswerOrOneLine) {
  control_for(server_.port());
  const std::string port = std::to_string(server_.port());
  const std::string not_http = "velmocli: the desktop app didn't answer: not an HTTP response\n";
  // 48 bytes long. The first case sends 16 of them, announced as 10 in hexadecimal, and then the
  // other 32, announced as 20.
  const std::string body = R"({"result":{"command":"chunked!"},"failed":false})";
  // Chunk sizes are written in base 16 without a prefix: 32 gives "20".
  auto hex = [](std::size_t n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx", n);
    return std::string(buffer);
  };
  // Chunked bodies must be complete: a size that isn't hexadecimal, one larger than what follows,
  // or a missing closing 0 chunk makes the reply unusable. So do a doubled space before the
  // status, a missing blank line and a header byte that isn't UTF-8. A readable reply is judged by
  // its body: HTML means some other program, while an object with "error" is a refusal, worded "no
  // message" when that field is not a string. The status may carry a plus sign: +403 is shown as
  // 403.
  struct Case {
    std::string reply;
    int code;
    std::string out, err;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\ntransfer-ENCODING:  Chunked \r\n\r\n10;name=value\r\n" +
           body.substr(0, 16) + "\r\n" + hex(body.size() - 16) + "\r\n" + body.substr(16) +
           "\r\n0\r\n\r\n",
       0, "chunked!\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 2, "",
       not_http},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{}\r\n0\r\n\r\n", 2, "",
       not_http},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}", 2, "", not_http},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", 2, "", not_http},
      {"HTTP/1.1  200 OK\r\n\r\n{}", 2, "", not_http},
      {"HTTP/1.1 200 OK\r\n{}", 2, "", not_http},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n{}", 2, "", not_http},
      {"HTTP/1.1 2x0 OK\r\n\r\n{}", 2, "", not_http},
      {"", 2, "", "velmocli: the desktop app didn't answer: not an HTTP response\n"},
      {"HTTP/1.1 200 OK\r\n\r\n<html>hello</html>", 2, "",
       "velmocli: the program on port " + port + " is not the desktop app (HTTP 200)\n"},
      {"HTTP/1.1 404 Not Found\r\n\r\n<html>no</html>", 2, "",
       "velmocli: the program on port " + port + " is not the desktop app (HTTP 404)\n"},
      {"HTTP/1.1 401 No\r\n\r\n{\"error\":7}", 2, "",
       "velmocli: the desktop app refused: no message (HTTP 401)\n"},
      {"HTTP/1.1 +403 No\r\n\r\n{\"error\":\"a web page may not\"}", 2, "",
       "velmocli: the desktop app refused: a web page may not (HTTP 403)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The bytes go out just as written, with no header added, which is what allows broken replies
    // to be tried.
    server_.answer(c.reply);
    const Ran ran = run({"mcp"});
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
}

// Only a "failed" that is really the boolean false gives exit code 0. Missing, or the text "no",
// it gives 1, yet the result is still printed, and an answer without a result prints null.
TEST_F(Link, AnAnswerWithoutItsFailedFlagCountsAsFailed) {
  control_for(server_.port());
  struct Case {
    std::string body;
    std::string out;
  } cases[] = {
      {R"({"result":5})", "5\n"}, {"{}", "null\n"}, {R"({"result":[],"failed":"no"})", "[]\n"}};
  for (const auto& c : cases) {
    server_.answer(RawServer::ok(c.body));
    const Ran ran = run({"mcp", "--json"});
    EXPECT_EQ(ran.code, 1) << c.body;
    EXPECT_EQ(ran.out, c.out);
  }
}

// A version that is missing or not a string is refused like a different one, and shown as
// "unknown".
TEST_F(Link, AnotherVersionIsRefusedOnceItsPortAnswers) {
  struct Case {
    std::string extra;
    std::string shown;
  } cases[] = {
      {R"(,"version":"0.2.0"})", "0.2.0"}, {"}", "unknown"}, {R"(,"version":1})", "unknown"}};
  for (const auto& c : cases) {
    // Each extra piece brings the closing brace itself, so the file is written through control,
    // which takes the whole text.
    control("{\"port\":" + std::to_string(server_.port()) + ",\"token\":\"t\"" + c.extra);
    const Ran ran = run({"mcp"});
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.err, "velmocli: the desktop app is version " + c.shown +
                           ", and this command 0.1.0: install the command again from the desktop "
                           "app\n");
  }
  // The refusal comes before the request: a desktop of another version gets neither the command
  // nor the token.
  EXPECT_TRUE(server_.requests().empty());
}

// No desktop: the command goes on to start one, here one that isn't there.
TEST_F(Link, ABadPortOrNoListenerMeansNoDesktop) {
  // The server lives only inside the block below. What remains is a well-formed port number on
  // which this test no longer listens.
  std::uint16_t free_port = 0;
  {
    RawServer gone;
    free_port = gone.port();
  }
  const std::string missing =
      "velmocli: the desktop app isn't installed: /nonexistent/velmo-desktop not found\n";
  // The values go into the JSON unquoted, so they differ in type as well as in range: 70000 is
  // above 65535, 8080.5 is not whole, and the quoted 8080 is a string. None may be rounded, cut
  // down or converted into a usable port.
  for (const std::string& port : std::vector<std::string>{"0", "70000", "-5", "8080.5", "\"8080\"",
                                                          "null", std::to_string(free_port)}) {
    SCOPED_TRACE(port);
    control("{\"port\":" + port + R"(,"token":"t","version":"0.1.0"})");
    const Ran ran = run({"mcp"});
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.err, missing);
  }
  // No file at all, and then valid JSON that is not an object, count as no desktop too. Text that
  // is not JSON is another matter and gives an error.
  fs::remove(data_ / "control.json");
  EXPECT_EQ(run({"mcp"}).err, missing);
  control("[1, 2]");
  EXPECT_EQ(run({"mcp"}).err, missing);
  // A file that can't be run is said so, with the system's words.
  std::ofstream(folder_ / "plain") << "not a program";
  // Without an execute bit the system refuses to start the file, even for root, so the result
  // doesn't depend on who runs the test.
  fs::permissions(folder_ / "plain", fs::perms::owner_read | fs::perms::owner_write);
  const Ran plain = velmocli({"mcp"}, env((folder_ / "plain").string()));
  EXPECT_EQ(plain.code, 2);
  EXPECT_EQ(plain.err, "velmocli: " + (folder_ / "plain").string() + ": Permission denied\n");
  // A folder in place of the desktop program is no program.
  const Ran folder = velmocli({"mcp"}, env(folder_.string()));
  EXPECT_EQ(folder.err,
            "velmocli: the desktop app isn't installed: " + folder_.string() + " not found\n");
}

// When the control file is there but can't be read or parsed, the command stops with that error
// and doesn't go on to start a desktop.
TEST_F(Link, ABrokenControlFileIsAnError) {
  control("{\"port\": 5,");
  const Ran ran = run({"mcp"});
  EXPECT_EQ(ran.code, 2);
  // Only the beginning is compared: the parser's own words follow the path.
  EXPECT_TRUE(ran.err.starts_with("velmocli: " + (data_ / "control.json").string() + ": "))
      << ran.err;
  fs::remove(data_ / "control.json");
  // The file had to be removed first, as a directory can't be made over it. Reading the directory
  // then fails with the system's message.
  fs::create_directory(data_ / "control.json");
  EXPECT_EQ(run({"mcp"}).err,
            "velmocli: " + (data_ / "control.json").string() + ": Is a directory\n");
}

// The order is VELMO_DATA_DIR, then XDG_DATA_HOME, then HOME. In each run the variables that
// should lose point to /nowhere, so a wrong choice finds no control file and doesn't print
// "found".
TEST_F(Link, TheDataFolderComesFromTheEnvironment) {
  server_.answer(RawServer::ok(R"({"result":{"command":"found"},"failed":false})"));
  const std::string control = "{\"port\":" + std::to_string(server_.port()) +
                              R"(,"token":"t","mcp":false,"version":"0.1.0"})";
  // Writes straight into the folder it is given, since these are not the data folder the fixture
  // uses.
  auto put = [&](const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "control.json") << control;
  };
  put(folder_ / "xdg/io.tarvesk.velmo");
  put(folder_ / "home/.local/share/io.tarvesk.velmo");
  // Names a program that doesn't exist, so that a lookup in the wrong folder ends in an error and
  // can't start an installed desktop.
  const std::string base = "VELMO_DESKTOP=/nonexistent/velmo-desktop";
  // VELMO_DATA_DIR names the folder itself, nothing appended.
  EXPECT_EQ(
      velmocli({"mcp"}, {base, "VELMO_DATA_DIR=" + (folder_ / "xdg/io.tarvesk.velmo").string(),
                         "XDG_DATA_HOME=/nowhere", "HOME=/nowhere"})
          .out,
      "found\n");
  EXPECT_EQ(
      velmocli({"mcp"}, {base, "XDG_DATA_HOME=" + (folder_ / "xdg").string(), "HOME=/nowhere"}).out,
      "found\n");
  EXPECT_EQ(velmocli({"mcp"}, {base, "HOME=" + (folder_ / "home").string()}).out, "found\n");
  // The list is the command's whole environment: with none of the three variables in it there is
  // no folder to look in, and the run ends before it reaches the server.
  const Ran none = velmocli({"mcp"}, {base});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "velmocli: HOME is not set\n");
  EXPECT_EQ(server_.requests().size(), 3u);
}

// The command starts the desktop program (here a script that writes the
// control file once started) and waits for its port to answer.
TEST_F(Link, ADesktopThatIsNotRunningIsStartedAndWaitedFor) {
  server_.answer(RawServer::ok(R"({"result":{"command":"started"},"failed":false})"));
  const fs::path program = folder_ / "velmo-desktop";
  // The script sleeps first, so the command really has to wait. It writes under another name and
  // then renames, so a reader sees either no control file or a complete one. The stream is a
  // temporary and closes with its statement: a program still open for writing can't be started.
  auto write_program = [&](const std::string& version) {
    std::ofstream(program)
        << "#!/bin/sh\nsleep 0.3\nprintf '{\"port\":" << server_.port()
        << ",\"token\":\"t\",\"version\":\"" << version
        << "\"}' > \"$VELMO_DATA_DIR/control.json.new\"\n"
           "mv \"$VELMO_DATA_DIR/control.json.new\" \"$VELMO_DATA_DIR/control.json\"\n";
    fs::permissions(program, fs::perms::owner_all);
  };
  write_program("0.1.0");
  Ran ran = velmocli({"mcp"}, env(program.string()));
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "started\n");
  // A started desktop of another version ends the wait at once.
  fs::remove(data_ / "control.json");
  // The first start's control file is gone by now. Left in place, it would lead the command to the
  // answering port, and the new script would not be started.
  write_program("0.2.0");
  ran = velmocli({"mcp"}, env(program.string()));
  EXPECT_EQ(ran.code, 2);
  EXPECT_TRUE(ran.err.starts_with("velmocli: the desktop app is version 0.2.0")) << ran.err;
  // Only the first run sent its command; the other stopped at the version.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A started desktop that ends with a failure before it answers ends the
// wait at once: its last line on standard error is the command's, exit code
// 1, and nothing is sent.
TEST_F(Link, AStartedDesktopThatFailsFirstIsHeardAtOnce) {
  struct Case {
    const char* name;
    std::string script;
    std::string err;
  };
  // The last line that isn't blank is shown, with or without its line break. Control bytes become
  // "?" and a byte that isn't UTF-8 becomes the replacement character, so the escape sequence
  // can't colour the terminal. When nothing was written, the exit code or the name of the signal
  // takes the line's place.
  const Case cases[] = {
      {"its last line",
       "echo 'Gtk-WARNING: first' >&2\n"
       "printf 'the desktop app starts: cannot open the display\\n\\n  \\n' >&2\nexit 1\n",
       "velmocli: the desktop app starts: cannot open the display\n"},
      // Far more than a pipe holds: the desktop is read while it is waited
      // for, and only the tail is kept.
      {"after much more",
       "head -c 300000 /dev/zero | tr '\\0' x >&2\necho >&2\n"
       "echo 'the last words' >&2\nexit 1\n",
       "velmocli: the last words\n"},
      {"a last line cut short", "printf 'one\\ntwo' >&2\nexit 1\n", "velmocli: two\n"},
      {"control bytes and not UTF-8", "printf 'one\\n\\033[31mred \\377\\r\\n' >&2\nexit 1\n",
       "velmocli: ?[31mred \xEF\xBF\xBD\n"},
      {"nothing said", "exit 3\n",
       "velmocli: the desktop app stopped before it answered (exit code 3)\n"},
      {"a signal", "kill -KILL $$\n",
       "velmocli: the desktop app stopped before it answered: Killed\n"},
  };
  const fs::path program = folder_ / "velmo-desktop";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(program, std::ios::trunc) << "#!/bin/sh\n" << c.script;
    fs::permissions(program, fs::perms::owner_all);
    const Ran ran = velmocli({"mcp"}, env(program.string()));
    // Not the 2 that a missing or unstartable program gives: here the desktop did start and then
    // failed.
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
  // None of the scripts writes a control file, so the command has no port to send to, although the
  // server is listening.
  EXPECT_TRUE(server_.requests().empty());
}

// A started desktop that ends well has handed its work to the desktop of
// the data folder, which answers: the wait goes on. One that answered goes
// on once the command has ended, though what it writes on standard error
// then reaches nobody.
TEST_F(Link, AStartedDesktopThatHandsOverOrOutlivesTheCommand) {
  server_.answer(RawServer::ok(R"({"result":{"command":"started"},"failed":false})"));
  const fs::path program = folder_ / "velmo-desktop";
  // A piece of shell shared by both scripts. It ends with a line break, so more commands can
  // follow it directly.
  const std::string write_control =
      "printf '{\"port\":" + std::to_string(server_.port()) +
      ",\"token\":\"t\",\"version\":\"0.1.0\"}' > \"$VELMO_DATA_DIR/control.json.new\"\n"
      "mv \"$VELMO_DATA_DIR/control.json.new\" \"$VELMO_DATA_DIR/control.json\"\n";
  auto write_program = [&](const std::string& body) {
    std::ofstream(program, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(program, fs::perms::owner_all);
  };
  // The script itself ends at once with code 0, while a background shell writes the control file
  // 0.3 seconds later. A command that took every early end for a failure would give up in between.
  write_program("echo 'handing over' >&2\n(sleep 0.3\n" + write_control + ") &\nexit 0\n");
  Ran ran = velmocli({"mcp"}, env(program.string()));
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "started\n");
  // What the started program wrote is only shown when it fails, so "handing over" must not appear
  // here.
  EXPECT_EQ(ran.err, "");

  fs::remove(data_ / "control.json");
  // This script stays alive after its port is known and waits for the file "go", at most 600 times
  // 0.05 seconds, about 30 seconds, so it doesn't linger if the test stops early. It then writes
  // to standard error; if that killed it, "alive" would not be made.
  write_program(write_control +
                "i=0\nwhile [ ! -e \"$VELMO_DATA_DIR/go\" ] && [ $i -lt 600 ]; do sleep 0.05; "
                "i=$((i+1)); done\n"
                "echo 'the command has gone' >&2\necho 'and again' >&2\n"
                "touch \"$VELMO_DATA_DIR/alive\"\n");
  ran = velmocli({"mcp"}, env(program.string()));
  EXPECT_EQ(ran.code, 0) << ran.err;
  // Made only after the command has returned, so both lines are written when the command can no
  // longer read them.
  std::ofstream(data_ / "go") << "";
  bool alive = false;
  // Waits up to 500 times 20 milliseconds, 10 seconds in all, but leaves as soon as the file
  // appears.
  for (int i = 0; i < 500 && !alive; ++i) {
    alive = fs::exists(data_ / "alive");
    if (!alive) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(alive) << "the desktop ended when it wrote after the command had gone";
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST(LastLine, TheLastLineWithAnythingInItPrintable) {
  // Blank lines at the end are passed over and the line found is trimmed, while a tab inside it
  // stays. The length 11 is needed because a string built from the literal alone would stop at the
  // zero byte. The two bytes of a cut character give a single replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\n\n \t\n", ""},
      {"one", "one"},
      {"one\ntwo\n", "two"},
      {"one\ntwo\r\n\n  \n", "two"},
      {"  padded\t \n", "padded"},
      {"a\tb", "a\tb"},
      {std::string("nul\0inside\n", 11), "nul?inside"},
      {"bell\a and \x7f", "bell? and ?"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
  };
  for (const auto& [written, line] : cases) {
    EXPECT_EQ(desktop::last_line(written), line) << written;
  }
}

// Once the desktop has gone, another user may listen on its port: that
// listener is no desktop, and never sees the token.
TEST_F(Link, AnotherUsersListenerGetsNoToken) {
  // Listening as another user needs rights that not every machine gives, so the test is skipped
  // where that can't be done.
  if (!velmo_testing::Stranger::possible()) GTEST_SKIP() << velmo_testing::Stranger::impossible;
  auto stranger = velmo_testing::Stranger::listening();
  // Without a real port the command would find no listener at all, and the checks below would pass
  // for the wrong reason.
  ASSERT_NE(stranger.port(), 0);
  control_for(stranger.port(), ",\"token\":\"secret-token\"");
  const Ran ran = run({"mcp"});
  EXPECT_EQ(ran.code, 2);
  // The same words as when nobody listens: the command goes on to start a desktop, which in this
  // setup isn't there.
  EXPECT_EQ(ran.err,
            "velmocli: the desktop app isn't installed: /nonexistent/velmo-desktop not found\n");
  // Not a single byte may arrive, so the owner has to be checked before the request is written,
  // not just before the token.
  EXPECT_EQ(stranger.heard(), "");
}

// The command starts in milliseconds: none of the studio's libraries (the
// database, HTTP, TLS, Unicode data, the windows) is loaded with it.
TEST(Program, LinksNoneOfTheStudiosLibraries) {
  namespace process = velmo_core::builtins::pdf::process;
  // ldd also lists the libraries that other libraries bring in, so an indirect dependency is
  // caught as well.
  const auto ran =
      process::run({"/usr/bin/ldd", {velmocli_program().string()}}, "", std::chrono::seconds(60));
  ASSERT_EQ(ran.end, process::Ran::End::exited);
  ASSERT_EQ(ran.exit.code, 0) << ran.err;
  // Shows that ldd really listed something: in an empty output the names below would be absent
  // too.
  EXPECT_NE(ran.out.find("libc.so"), std::string::npos) << ran.out;
  for (const char* library : {"sqlite", "curl", "ssl", "crypto", "icu", "gtk", "webkit", "gdk",
                              "glib", "soup", "secret", "fmt"}) {
    // A plain search through the whole output, so a short name such as "ssl" is found inside a
    // longer file name, and in a folder's name as well.
    EXPECT_EQ(ran.out.find(library), std::string::npos) << library << " in\n" << ran.out;
  }
}

// ---- The reply's reading, as functions.

TEST(ReplyReading, StatusBodyAndChunks) {
  struct Case {
    std::string bytes;
    // Empty when the bytes must be rejected; otherwise the status and the body after any chunks
    // are joined.
    std::optional<std::pair<int, std::string>> read;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nbody", std::pair{200, std::string("body")}},
      {"HTTP/1.1 200\r\n\r\n", std::pair{200, std::string()}},
      {"X +65535 y\r\nA: b\r\n\r\n\r\n", std::pair{65535, std::string("\r\n")}},
      {"HTTP/1.1 65536 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1 -1 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1 + OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1\r\n\r\n", std::nullopt},
      {"\r\n\r", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\nnot chunks",
       std::pair{200, std::string("not chunks")}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\nas is",
       std::pair{200, std::string("as is")}},
      {"HTTP/1.1 200 OK\r\nTRANSFER-encoding:\tchunked\r\n\r\n+3 ; x\r\nabc\r\n0\r\ntrailer",
       std::pair{200, std::string("abc")}},
  };
  // The word before the status isn't checked, and the status has to fit 16 bits: 65535 passes,
  // 65536 doesn't. Only a header named exactly Transfer-Encoding, in any case of letters, with the
  // single value chunked has its body decoded. A space before the colon, or "gzip, chunked",
  // leaves the body as it came.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = desktop::parse_response(c.bytes);
    if (!c.read) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "not an HTTP response");
      // A rejected reply has no status or body to look at, so the checks below are passed over.
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.read->first);
    EXPECT_EQ(r->body, c.read->second);
  }
  struct Chunks {
    std::string bytes;
    // An empty body and no body differ: "0" with its line break is a complete message of no bytes,
    // while broken chunks give no value.
    std::optional<std::string> body;
  } chunks[] = {
      {"0\r\n", std::string()},
      {"A\r\n0123456789\r\n0\r\n\r\n", std::string("0123456789")},
      {"1;a=b;c\r\nx??0\r\n", std::string("x")},
      {"ffffffffffffffff\r\nx\r\n0\r\n", std::nullopt},
      {"10000000000000000\r\n", std::nullopt},
      {"-1\r\nx\r\n0\r\n", std::nullopt},
      {"++1\r\nx\r\n0\r\n", std::nullopt},
      {";\r\n", std::nullopt},
      {"1\r\nx\r\n", std::nullopt},
      {"1\r\nx", std::nullopt},
      {"1", std::nullopt},
      {"\xff\r\n", std::nullopt},
  };
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(desktop::dechunk(c.bytes), c.body);
  }
}

// The test is on the extension and not on the last letters: ".velmodb" alone is a name without an
// extension, so it gets one added. After "d/" the file name is empty and the extension becomes the
// whole name.
TEST(Paths, TheExtensionIsExactlyVelmodb) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a.velmodb", "a.velmodb"},
               {"a.VELMODB", "a.VELMODB.velmodb"},
               {"a", "a.velmodb"},
               {"a.db", "a.db.velmodb"},
               {".velmodb", ".velmodb.velmodb"},
               {"d/", "d/.velmodb"},
               {"a.velmodb.x", "a.velmodb.x.velmodb"}};
  // Compares the stored text, because two paths also count as equal when they differ only in
  // doubled slashes.
  for (const auto& c : cases) EXPECT_EQ(with_extension(c.in).native(), c.out) << c.in;
}

}  // namespace
}  // namespace velmocli::testing
