// The connection slots of the process's servers over real loopback sockets:
// past a cap a new connection takes the place of the one idle longest (of
// its own server when that server's share is full, else of any), waits in
// the backlog while every connection is busy, and idle connections close
// sooner than a header that is still arriving.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "http/eventually.hpp"

namespace api::http::slots_testing {
namespace {

namespace rt = velmo_core::runtime;
using namespace std::chrono_literals;
using test::Client;

using waiting::eventually;

class SlotsTest : public ::testing::Test {
 protected:
  explicit SlotsTest(unsigned faster = 1)
      : runtime_(rt::Runtime::Options{2, 64, std::chrono::milliseconds(10'000),
                                      faster == 1 ? rt::real_clock() : rt::faster_clock(faster)}),
        kept_(connection_caps()) {}
  void TearDown() override {
    for (auto& s : servers_) {
      auto done = rt::block_on(runtime_, s->shutdown());
      EXPECT_TRUE(done);
    }
    servers_.clear();
    set_connection_caps(kept_);
  }

  // A server whose /hold answers once `gate` opens, and /x at once.
  Server& serve(Times times = {}) {
    Router r;
    r.add("GET", "/x", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
    r.add("GET", "/hold", [gate = gate_, holding = holding_](Request&) -> Task<Response> {
      holding->fetch_add(1);
      while (!gate->load()) co_await rt::sleep(2ms);
      co_return Response::text(200, "held");
    });
    auto started = Server::start(runtime_, std::move(r).build(), 0, times);
    EXPECT_TRUE(started) << started.error();
    servers_.push_back(std::move(*started));
    return *servers_.back();
  }
  // `n` connections that send nothing, each taken by the server before
  // the next is made, so that they are idle in this order.
  std::vector<Client> idle(Server& server, std::size_t n) {
    std::vector<Client> out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t before = server.connections();
      auto c = Client::connect(server.port());
      EXPECT_TRUE(c) << c.error();
      out.push_back(std::move(*c));
      EXPECT_TRUE(eventually([&] { return server.connections() == before + 1; }));
    }
    return out;
  }
  static bool open(Client& c) { return !c.closed(0ms); }
  // A request answered on a new connection that stays open, idle after its
  // answer: the server counts it until the test lets it go, whenever the
  // server would notice a closed one.
  static Client answered(Server& server) {
    auto c = Client::connect(server.port());
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->send(test::get("/x")));
    auto a = c->read(20s);
    EXPECT_TRUE(a) << a.error();
    if (a) {
      EXPECT_EQ(a->body, "x");
    }
    return std::move(*c);
  }
  // A request on a new connection, answered.
  static std::string asked(Server& server, const std::string& target = "/x") {
    auto c = Client::connect(server.port());
    if (!c) return c.error();
    c->send(test::get(target));
    auto a = c->read(20s);
    return a ? a->body : a.error();
  }

  rt::Runtime runtime_;
  Caps kept_;
  std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> holding_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::unique_ptr<Server>> servers_;
};

TEST(Caps, AQuarterOfTheDescriptorsHalfOfThemForOneServer) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t total, each;
  } cases[] = {{256, 64, 32}, {1024, 256, 128},       {20, 8, 4},
               {0, 8, 4},     {1u << 20, 4096, 2048}, {~std::uint64_t{0}, 4096, 2048}};
  for (const auto& c : cases) {
    const Caps caps = caps_for(c.descriptors);
    EXPECT_EQ(caps.total, c.total) << c.descriptors;
    EXPECT_EQ(caps.each, c.each) << c.descriptors;
  }
}

TEST(Caps, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  if (kept.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  rlimit lower = kept;
  lower.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  EXPECT_EQ(raise_descriptor_limit(), kept.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, kept.rlim_max);
  // Raised already, it stays.
  EXPECT_EQ(raise_descriptor_limit(), kept.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &kept);
}

TEST_F(SlotsTest, ANewConnectionTakesTheSlotOfTheOneIdleLongest) {
  set_connection_caps({8, 4});
  Server& server = serve();
  auto idlers = idle(server, 4);
  Client first = answered(server);
  EXPECT_TRUE(idlers[0].closed(5s));
  for (std::size_t i = 1; i < idlers.size(); ++i) EXPECT_TRUE(open(idlers[i])) << i;
  // And again: the next idle longest goes.
  EXPECT_EQ(asked(server), "x");
  EXPECT_TRUE(idlers[1].closed(5s));
  EXPECT_TRUE(open(idlers[2]));
  EXPECT_TRUE(open(idlers[3]));
  EXPECT_LE(server.connections(), 4u);
}

TEST_F(SlotsTest, AFullServerGivesUpItsOwnAndTheOthersKeepTheirShare) {
  set_connection_caps({6, 4});
  Server& a = serve();
  Server& b = serve();
  auto as = idle(a, 4);
  auto bs = idle(b, 2);
  // `a` has its whole share: its own idle connection goes, not `b`'s.
  Client first = answered(a);
  EXPECT_TRUE(as[0].closed(5s));
  EXPECT_TRUE(open(bs[0]));
  EXPECT_TRUE(open(bs[1]));
  // `b` is within its share but every slot is taken: the connection idle
  // longest of any server goes, here `a`'s.
  EXPECT_EQ(asked(b), "x");
  EXPECT_TRUE(as[1].closed(5s));
  EXPECT_TRUE(open(bs[0]));
  EXPECT_TRUE(open(bs[1]));
  EXPECT_TRUE(open(as[2]));
  EXPECT_TRUE(open(as[3]));
}

TEST_F(SlotsTest, WithEverySlotBusyANewConnectionWaitsForOne) {
  set_connection_caps({2, 2});
  Server& server = serve();
  std::vector<Client> busy;
  for (int i = 0; i < 2; ++i) {
    auto c = Client::connect(server.port());
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->send(test::get("/hold", "connection: close\r\n")));
    busy.push_back(std::move(*c));
  }
  // Both in the handler, so busy: one merely accepted, its request not yet
  // read, would be idle and give its slot away.
  ASSERT_TRUE(eventually([&] { return holding_->load() == 2; }));
  auto waiting = Client::connect(server.port());
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_TRUE(waiting->send(test::get("/x")));
  // Busy connections are never given up: it is not taken meanwhile.
  EXPECT_FALSE(waiting->read(300ms));
  EXPECT_EQ(server.connections(), 2u);
  gate_->store(true);
  for (auto& c : busy) {
    auto a = c.read(20s);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->body, "held");
  }
  auto a = waiting->read(20s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->body, "x");
}

// A flood of idle connections, several times the caps, to two servers:
// requests to both are still answered, and nothing is held past the caps.
TEST_F(SlotsTest, AFloodOfIdleConnectionsLeavesRequestsTheirWay) {
  set_connection_caps({16, 8});
  Server& a = serve();
  Server& b = serve();
  std::vector<Client> flood;
  for (int i = 0; i < 100; ++i) {
    for (Server* s : {&a, &b}) {
      auto c = Client::connect(s->port());
      ASSERT_TRUE(c) << c.error();
      flood.push_back(std::move(*c));
    }
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(asked(a), "x") << round;
    EXPECT_EQ(asked(b), "x") << round;
  }
  EXPECT_LE(a.connections(), 8u);
  EXPECT_LE(b.connections(), 8u);
  flood.clear();
  EXPECT_EQ(asked(a), "x");
  EXPECT_EQ(asked(b), "x");
}

// Every wait on this runtime lasts 1/100 of what is asked.
class FastSlotsTest : public SlotsTest {
 protected:
  FastSlotsTest() : SlotsTest(100) {}
};

TEST_F(FastSlotsTest, AnIdleConnectionClosesWhileAHeaderComingSlowlyIsWaitedFor) {
  Times times;
  times.idle = 10s;      // 100 ms here
  times.header = 10min;  // 6 s here
  Server& server = serve(times);
  auto idlers = idle(server, 1);
  auto slow = Client::connect(server.port());
  ASSERT_TRUE(slow) << slow.error();
  ASSERT_TRUE(slow->send("GET /x HTTP/1.1\r\n"));
  EXPECT_TRUE(idlers[0].closed(5s));
  ASSERT_TRUE(slow->send("host: 127.0.0.1\r\n\r\n"));
  auto a = slow->read(5s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->body, "x");
  // Between two requests it is idle again, and closes as idle.
  EXPECT_TRUE(slow->closed(5s));
}

}  // namespace
}  // namespace api::http::slots_testing
