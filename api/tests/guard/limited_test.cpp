// The rate limits: the bucket arithmetic on given instants, the keying of a
// request, and the guard over loopback in front of the app's own layers.

#include "api/guard/limited.hpp"

#include <gtest/gtest.h>

#include "served.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/time.hpp"

namespace api::guard {
namespace {

namespace vc = velmo_core;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const Instant t0 = Instant() + 1000h;
const Client alice{Client::User{"alice"}};
const Client bob{Client::User{"bob"}};

TEST(RateLimitTest, Buckets) {
  // 0 counts as one request a minute.
  RateLimit zero(0, t0);
  EXPECT_EQ(zero.limit(), 1u);
  EXPECT_FALSE(zero.take(alice, 1, t0));
  ASSERT_TRUE(zero.take(alice, 1, t0));
  EXPECT_EQ(*zero.take(alice, 1, t0), nanoseconds(60s));

  // A first request passes whatever its cost; cost 10 against a limit of 5
  // needs 5 and empties the bucket.
  RateLimit five(5, t0);
  EXPECT_FALSE(five.take(alice, 10, t0));
  EXPECT_TRUE(five.take(alice, 1, t0));
  // Another key has a bucket of its own.
  EXPECT_FALSE(five.take(bob, 1, t0));

  // Limit 60: one token a second. An empty bucket makes cost 1 wait 1 s; a
  // refused request keeps its refill, so the waits shrink.
  RateLimit sixty(60, t0);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(sixty.take(alice, 1, t0)) << i;
  EXPECT_EQ(*sixty.take(alice, 1, t0), nanoseconds(1s));
  auto wait1 = sixty.take(alice, 1, t0 + 300ms);
  auto wait2 = sixty.take(alice, 1, t0 + 600ms);
  ASSERT_TRUE(wait1 && wait2);
  EXPECT_NEAR(std::chrono::duration<double>(*wait1).count(), 0.7, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(*wait2).count(), 0.4, 1e-6);
  EXPECT_FALSE(sixty.take(alice, 1, t0 + 1s));
  // An instant earlier than the bucket's last refill adds nothing.
  EXPECT_TRUE(sixty.take(alice, 1, t0));
  // Refills stop at the limit.
  EXPECT_FALSE(sixty.take(alice, 60, t0 + 1h));
  EXPECT_TRUE(sixty.take(alice, 1, t0 + 1h));
}

TEST(RateLimitTest, PruningKeepsOnlyBucketsNotYetFull) {
  RateLimit limit(60, t0);
  EXPECT_FALSE(limit.take(alice, 1, t0));        // full again 1 s later
  EXPECT_FALSE(limit.take(bob, 60, t0 + 599s));  // empty: full again at 659 s
  EXPECT_EQ(limit.size(), 2u);
  // Exactly 600 s since the limiter was made prunes nothing.
  EXPECT_FALSE(limit.take(Client{Client::WholeApp{}}, 1, t0 + 600s));
  EXPECT_EQ(limit.size(), 3u);
  // Past it, alice's full bucket goes; bob's (59 tokens back of 60) stays,
  // as does the one just used.
  EXPECT_FALSE(limit.take(Client{Client::WholeApp{}}, 1, t0 + 600s + 1ns));
  EXPECT_EQ(limit.size(), 2u);
  // bob's bucket kept its state: 60 tokens needed, ~1 s short.
  EXPECT_TRUE(limit.take(bob, 60, t0 + 600s + 1ns));
}

TEST(RateLimitTest, CostByPath) {
  struct Case {
    std::string target;
    std::uint32_t cost;
  };
  const Case cases[] = {
      {"/__velmo/ui", 0},
      {"/__velmo/ui/app.js?v=2", 0},
      {"/__velmo/uix", 0},
      {"/api/scripts/run", 10},
      {"/api/scripts", 1},
      {"/hooks/x", 10},
      {"/api/import/t", 10},
      {"/api/export/t", 10},
      {"/__velmo/export", 10},
      {"/__velmo/exports", 10},
      {"/api/aggregate/t", 10},
      {"/API/scripts/x", 1},
      {"", 1},
      {"/?/api/scripts/", 1},
      {"/api/records/t", 1},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.target = c.target;
    EXPECT_EQ(cost(request), c.cost) << c.target;
  }
}

TEST(RateLimitTest, ClientAddress) {
  struct Case {
    std::optional<std::string> peer;
    std::optional<std::string> forwarded;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {std::nullopt, "1.2.3.4", std::nullopt},
      {"127.0.0.1", "203.0.113.7, 10.0.0.1", "203.0.113.7"},
      {"10.1.2.3", " 2001:db8::1 ", "2001:db8::1"},
      {"172.16.0.1", "198.51.100.1", "198.51.100.1"},
      {"172.32.0.1", "198.51.100.1", "172.32.0.1"},  // outside 172.16.0.0/12
      {"192.168.1.1", "198.51.100.1", "198.51.100.1"},
      {"::1", "198.51.100.1", "198.51.100.1"},
      {"fd00::5", "198.51.100.1", "198.51.100.1"},
      {"203.0.113.9", "198.51.100.1", "203.0.113.9"},  // a public peer's list is ignored
      {"169.254.1.1", "198.51.100.1", "169.254.1.1"},  // link-local is not private
      {"fe80::1", "198.51.100.1", "fe80::1"},
      {"::ffff:127.0.0.1", "198.51.100.1", "::ffff:127.0.0.1"},
      {"127.0.0.1", "not an address, 1.2.3.4", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "1.2.3.4\x01", "127.0.0.1"},
      {"127.0.0.1", "\t1.2.3.4\t", "1.2.3.4"},
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (c.forwarded) headers.add("X-Forwarded-For", *c.forwarded);
    std::optional<ip::address> peer;
    if (c.peer) peer = ip::make_address(*c.peer);
    auto key = client_address(peer, headers);
    ASSERT_EQ(key.has_value(), c.key.has_value()) << c.peer.value_or("-");
    if (key) {
      EXPECT_EQ(key->to_string(), *c.key) << c.peer.value_or("-");
    }
  }
  // Only the first header counts.
  http::Headers two;
  two.add("x-forwarded-for", "bad");
  two.add("x-forwarded-for", "1.2.3.4");
  EXPECT_EQ(client_address(ip::make_address("127.0.0.1"), two)->to_string(), "127.0.0.1");
}

TEST(RateLimitTest, TooMany) {
  struct Case {
    nanoseconds wait;
    std::string seconds;
  };
  for (const Case& c : {Case{400ms, "1"}, Case{0ns, "1"}, Case{2900ms, "2"}, Case{60s, "60"}}) {
    auto answer = too_many("too many requests", c.wait);
    EXPECT_EQ(answer.status, 429u);
    EXPECT_EQ(answer.headers.first("retry-after"), c.seconds);
    EXPECT_EQ(answer.bytes(), R"({"error":"too many requests: try again in )" + c.seconds +
                                  R"( s","code":"resource-exhausted"})");
  }
}

vc::identity::Signer signer() {
  auto s = vc::identity::Signer::from_seed(std::string(32, 'k'));
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

class LimitedTest : public ::testing::Test {
 protected:
  App make(std::optional<std::uint32_t> client, std::optional<std::uint32_t> app,
           bool signin = false) {
    Options options;
    options.files = dir_.path() / "files";
    options.policy = std::make_shared<vc::store::Unrestricted>();
    options.client_limit = client;
    options.app_limit = app;
    if (signin) {
      auto v =
          vc::identity::Verifier::create(vc::base64::encode_url(signer().public_key()), "app1");
      EXPECT_TRUE(v) << v.error();
      options.identities = signin::Identities{std::move(*v), std::nullopt, nullptr, false};
    }
    return App::from_file(store_, std::move(options));
  }

  // The status the guard gives one request (200: passed on).
  unsigned pass(const App& app, std::string target, std::optional<std::string> peer = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto layer = limited(app.state());
    http::Request request;
    request.method = "GET";
    request.target = std::move(target);
    if (peer) request.peer = ip::make_address(*peer);
    for (auto& [name, value] : headers) request.headers.add(name, value);
    http::Handler next = [](http::Request&) -> http::Task<http::Response> {
      co_return http::Response::text(200, "ok");
    };
    auto answer = vc::runtime::block_on(runtime_, layer(request, next));
    EXPECT_TRUE(answer) << answer.error().text;
    return answer ? answer->status : 0;
  }

  std::string cookie(std::string_view subject, std::string_view audience = "app1") {
    vc::identity::Identity who;
    who.subject = std::string(subject);
    auto now = static_cast<std::int64_t>(vc::time::now_seconds());
    who.expiry = now + 3600;
    return "velmo_identity=" + signer().sign(who, audience, now);
  }

  testing::TempDir dir_;
  std::shared_ptr<vc::store::Store> store_ = testing::new_app(dir_.path());
  vc::runtime::Runtime runtime_{vc::runtime::Runtime::Options{2}};
};

TEST_F(LimitedTest, KeysAndLimiters) {
  // Unset limits pass everything.
  auto open = make(std::nullopt, std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pass(open, "/api/scripts/x"), 200u);

  // Without a verified cookie and a peer, a request has no client key: only
  // the app's limiter applies.
  auto per_client = make(1, std::nullopt, true);
  EXPECT_EQ(pass(per_client, "/x"), 200u);
  EXPECT_EQ(pass(per_client, "/x"), 200u);
  // Keyed by address: the second from one address is refused, another passes.
  EXPECT_EQ(pass(per_client, "/x", "203.0.113.1"), 200u);
  EXPECT_EQ(pass(per_client, "/x", "203.0.113.1"), 429u);
  EXPECT_EQ(pass(per_client, "/x", "127.0.0.1", {{"x-forwarded-for", "203.0.113.1"}}), 429u);
  EXPECT_EQ(pass(per_client, "/x", "203.0.113.2"), 200u);
  // A signed-in user is keyed by id wherever the request comes from.
  auto carol = cookie("carol");
  EXPECT_EQ(pass(per_client, "/x", "203.0.113.1", {{"cookie", carol}}), 200u);
  EXPECT_EQ(pass(per_client, "/x", "203.0.113.3", {{"cookie", carol}}), 429u);
  // A cookie for another app is no refusal: the request falls back to its address.
  EXPECT_EQ(pass(per_client, "/x", "203.0.113.4", {{"cookie", cookie("carol", "other")}}), 200u);
  EXPECT_EQ(pass(per_client, "/x", "203.0.113.4"), 429u);
  // The renderer's files cost nothing.
  EXPECT_EQ(pass(per_client, "/__velmo/ui/a.js", "203.0.113.1"), 200u);

  // A request the client's limiter refuses takes nothing from the app's.
  auto both = make(1, 2);
  EXPECT_EQ(pass(both, "/x", "203.0.113.1"), 200u);
  EXPECT_EQ(pass(both, "/x", "203.0.113.1"), 429u);
  EXPECT_EQ(pass(both, "/x", "203.0.113.2"), 200u);
  EXPECT_EQ(pass(both, "/x", "203.0.113.3"), 429u);
}

TEST_F(LimitedTest, RefusalOverLoopbackCarriesNoSecurityHeaders) {
  auto app = make(std::nullopt, 1);
  testing::Served served(runtime_, app.router());
  auto first = served.ask(testing::request("GET", "/__velmo/health"));
  EXPECT_NE(first.status, 429u);
  EXPECT_TRUE(first.headers.has("x-content-type-options"));
  auto second = served.ask(testing::request("GET", "/__velmo/health"));
  EXPECT_EQ(second.status, 429u);
  // The bucket refills from when the server was made: 59 or 60 s to wait.
  const std::string wait(second.headers.first("retry-after").value_or(""));
  EXPECT_TRUE(wait == "59" || wait == "60") << wait;
  EXPECT_FALSE(second.headers.has("content-security-policy"));
  EXPECT_FALSE(second.headers.has("x-content-type-options"));
  EXPECT_EQ(second.body, R"({"error":"this app gets too many requests: try again in )" + wait +
                             R"( s","code":"resource-exhausted"})");
  // The renderer's files still pass.
  EXPECT_NE(served.ask(testing::request("GET", "/__velmo/ui/none.js")).status, 429u);
}

}  // namespace
}  // namespace api::guard
