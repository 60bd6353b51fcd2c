// Whose a connection is, to a server that answers this user alone, over
// real loopback sockets: a client that sent its request and left before the
// server took the connection is nobody's, this user's own or another's.

#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "http/eventually.hpp"
#include "testing/stranger.hpp"
#include "velmo_core/runtime/runtime.hpp"

extern char** environ;

namespace api::http::callers_testing {
namespace {

namespace rt = velmo_core::runtime;
using namespace std::chrono_literals;
using test::Client;
using velmo_testing::Stranger;

using waiting::eventually;

// What the handler was told of each path's request: whether its caller
// was a stranger.
struct Seen {
  std::mutex mutex;
  std::map<std::string, bool> strangers;
  std::optional<bool> of(const std::string& path) {
    std::lock_guard lock(mutex);
    auto found = strangers.find(path);
    return found == strangers.end() ? std::nullopt : std::optional<bool>(found->second);
  }
};

class CallersTest : public ::testing::Test {
 protected:
  CallersTest() : kept_(connection_caps()) {}
  void SetUp() override {
    auto seen = seen_;
    auto gate = gate_;
    Handler handler = [seen, gate](Request& req) -> Task<Response> {
      if (req.target == "/hold") {
        gate->holding.store(true);
        while (!gate->open.load()) co_await rt::sleep(2ms);
      }
      {
        std::lock_guard lock(seen->mutex);
        seen->strangers[req.target] = req.stranger;
      }
      co_return Response::text(200, req.stranger ? "stranger" : "own");
    };
    auto started = Server::start(runtime_, handler, 0, {}, "app server", Callers::this_user);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override {
    if (server_) {
      auto done = rt::block_on(runtime_, server_->shutdown());
      EXPECT_TRUE(done);
    }
    set_connection_caps(kept_);
  }
  // The server's only slot taken by a request that waits on the gate: what
  // connects next waits in the backlog, not accepted.
  Client holding() {
    set_connection_caps({1, 1});
    auto c = Client::connect(server_->port());
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->send(test::get("/hold", "connection: close\r\n")));
    // In the handler, so busy: a connection merely accepted, its request
    // not yet read, is idle and would give its slot to the next.
    EXPECT_TRUE(eventually([&] { return gate_->holding.load(); }));
    return std::move(*c);
  }
  void release(Client& held) {
    gate_->open.store(true);
    auto a = held.read(20s);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->body, "own");
  }

  rt::Runtime runtime_{rt::Runtime::Options{2, 64, std::chrono::milliseconds(10'000), nullptr}};
  Caps kept_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  struct Gate {
    std::atomic<bool> holding{false}, open{false};
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<Server> server_;
};

// The kernel keeps a closed client's socket a while and says it is root's:
// a server running as root must not take that for its own user.
TEST_F(CallersTest, ARequestWhoseClientLeftBeforeAcceptIsAStrangers) {
  Client held = holding();
  {
    auto gone = Client::connect(server_->port());
    ASSERT_TRUE(gone) << gone.error();
    ASSERT_TRUE(gone->send(test::get("/gone")));
  }
  release(held);
  ASSERT_TRUE(eventually([&] { return seen_->of("/gone").has_value(); }));
  EXPECT_EQ(seen_->of("/gone"), true);
  // One that waits for its answer is this user's.
  auto live = Client::connect(server_->port());
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(live->send(test::get("/live")));
  auto a = live->read(20s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->body, "own");
}

TEST_F(CallersTest, AnotherUsersRequestSentAndLeftBeforeAcceptIsAStrangers) {
  if (!Stranger::possible()) GTEST_SKIP() << Stranger::impossible;
  Client held = holding();
  Stranger left = Stranger::leaving(server_->port(), test::get("/gone"));
  EXPECT_EQ(left.heard(), "");
  release(held);
  ASSERT_TRUE(eventually([&] { return seen_->of("/gone").has_value(); }));
  EXPECT_EQ(seen_->of("/gone"), true);
  // And one that waits for its answer is a stranger too.
  Stranger asks = Stranger::asking(server_->port(), test::get("/asks", "connection: close\r\n"));
  const std::string heard = asks.heard();
  EXPECT_TRUE(heard.starts_with("HTTP/1.1 200 ")) << heard;
  EXPECT_TRUE(heard.ends_with("\r\n\r\nstranger")) << heard;
}

// The child of the test below: a server answering this user alone, in a
// process where asking the kernel whose a socket is fails as it does short of
// descriptors (a netlink socket, or the socket table's file, refused with
// EMFILE; seccomp, because starving the process of descriptors for real
// starves the sanitizers' own checks too). Its one request must be answered
// 503 without reaching the handler; the exit status says whether it was.
[[noreturn]] void untold_child() {
  rt::Runtime runtime{rt::Runtime::Options{2, 64, std::chrono::milliseconds(10'000), nullptr}};
  std::atomic<bool> handled{false};
  Handler handler = [&handled](Request&) -> Task<Response> {
    handled.store(true);
    co_return Response::text(200, "handled");
  };
  auto started = Server::start(runtime, handler, 0, {}, "app server", Callers::this_user);
  if (!started) std::_Exit(3);
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx || seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) != 0 ||
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EMFILE), SCMP_SYS(socket), 1,
                       SCMP_A0(SCMP_CMP_EQ, AF_NETLINK)) != 0 ||
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EMFILE), SCMP_SYS(openat), 0) != 0 ||
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EMFILE), SCMP_SYS(open), 0) != 0 ||
      seccomp_load(ctx) != 0) {
    std::_Exit(4);
  }
  seccomp_release(ctx);
  auto client = Client::connect((*started)->port());
  if (!client || !client->send(test::get("/untold"))) std::_Exit(5);
  auto a = client->read(20s);
  if (!a) std::_Exit(6);
  const bool told = a->status == 503 &&
                    a->body ==
                        "the server can't tell whose this connection is just now: try again in a "
                        "moment";
  std::fprintf(stderr, "child: %u %s\n", a->status, a->body.c_str());
  std::_Exit(told && !handled.load() ? 0 : 7);
}

class Children : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("VELMO_TEST_UNTOLD")) untold_child();
  }
};
[[maybe_unused]] auto* const children = ::testing::AddGlobalTestEnvironment(new Children);

// Short of descriptors, the server can't ask the kernel whose a connection
// is: its request is answered 503 and never reaches the handler.
TEST_F(CallersTest, AConnectionNobodyCanNameForWantOfDescriptorsIsAnswered503) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> own = {"VELMO_TEST_UNTOLD=1"};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (auto& v : own) env.push_back(v.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=CallersTest.AConnectionNobodyCanName*";
  std::string program = self;
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; ++i) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace api::http::callers_testing
