#include "velmo_core/http/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/certs.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::http {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using velmo_testing::FakeServer;
using velmo_testing::Loopback;
using velmo_testing::Recorded;
using velmo_testing::Reply;
using Act = Reply::Act;

runtime::Runtime::Options on(std::shared_ptr<const runtime::Clock> clock = nullptr,
                             unsigned workers = 2) {
  runtime::Runtime::Options o;
  o.workers = workers;
  o.clock = std::move(clock);
  return o;
}

// A client on a runtime of its own, trusting `ca` and sending the test names
// to 127.0.0.1.
struct Rig {
  explicit Rig(std::string ca, std::shared_ptr<const runtime::Clock> clock = nullptr,
               unsigned workers = 2)
      : names(std::make_shared<Loopback>(std::vector<std::string>{"fake.test", "other.test"})),
        rt(on(std::move(clock), workers)),
        client(make(std::move(ca))) {}

  Client make(std::string ca) {
    Options o;
    o.extra_ca = std::move(ca);
    o.resolver = names;
    auto c = Client::make(rt, std::move(o));
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }
  Result<Response, Error> send(Request r) {
    auto got = runtime::block_on(rt, client.send(std::move(r)));
    if (!got) return err(Error{Fault::failed, "the task failed: " + got.error().text});
    return std::move(got).value();
  }

  std::shared_ptr<Loopback> names;
  runtime::Runtime rt;
  Client client;
};

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A stream's whole body and the pieces it came in; at a failure, its text
// and the pieces before it.
Task<std::pair<std::string, int>> read_all(Stream& s) {
  std::string all;
  int pieces = 0;
  for (;;) {
    auto piece = co_await s.next();
    if (!piece) co_return std::pair{"next: " + piece.error().message, pieces};
    if (!*piece) break;
    all += **piece;
    ++pieces;
  }
  co_return std::pair{all, pieces};
}

class HttpClient : public ::testing::Test {
 protected:
  FakeServer server{{"fake.test", "other.test"}};
  Rig rig{server.ca_pem()};
};

TEST_F(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswerOverTls) {
  server.on([](const Recorded& r) {
    Reply reply = Reply::ok("hello " + r.method);
    reply.status = 201;
    reply.headers = {{"X-Answer", "  padded  "}, {"Set-Thing", "one"}};
    return reply;
  });
  Request r = get(server.url("/a/b?c=d"));
  r.method = "PUT";
  r.headers = {{"X-Twice", "1"}, {"x-twice", "2"}, {"X-Empty", ""}, {"Content-Type", "text/plain"}};
  r.body = "the body";
  auto got = rig.send(r);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "hello PUT");
  ASSERT_GE(got->headers.size(), 2u);
  EXPECT_EQ(got->headers[0], (Header{"x-answer", "padded"}));
  EXPECT_EQ(got->headers[1], (Header{"set-thing", "one"}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/a/b?c=d");
  EXPECT_EQ(seen[0].body, "the body");
  EXPECT_EQ(seen[0].count("x-twice"), 2u);
  EXPECT_EQ(seen[0].count("x-empty"), 1u);
  EXPECT_EQ(seen[0].header("content-type"), "text/plain");
  EXPECT_EQ(seen[0].header("host"), "fake.test:" + std::to_string(server.https_port()));
  EXPECT_EQ(rig.names->calls(), 1u);
}

// libcurl would add a form content-type to a body, and wait for "100
// Continue" on a large one; neither was asked for.
TEST_F(HttpClient, ABodyGoesWithoutHeadersTheCallerDidNotGive) {
  Request r = get(server.url("/post"));
  r.method = "POST";
  r.body = std::string(200'000, 'b');
  auto got = rig.send(r);
  ASSERT_TRUE(got.ok()) << got.error().message;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), 200'000u);
  EXPECT_EQ(seen[0].count("content-type"), 0u);
  EXPECT_EQ(seen[0].count("expect"), 0u);
  EXPECT_EQ(seen[0].header("content-length"), "200000");

  // The next call on the same client carries nothing of this one.
  auto next = rig.send(get(server.url("/after")));
  ASSERT_TRUE(next.ok()) << next.error().message;
  seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].count("content-length"), 0u);
}

// The client keeps its easy handles, their shared options set, from one
// call to the next: each call must go exactly as asked whatever the calls
// before it set, and so must a call after one that ended early.
TEST_F(HttpClient, CallsOfEveryShapeInTurnCarryNothingOfTheOnesBefore) {
  server.on([](const Recorded& r) {
    if (r.target == "/big") return Reply::ok(std::string(2000, 'b'));
    return Reply::ok(r.method + " " + r.target);
  });
  struct Call {
    std::string method, url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    std::size_t limit = 1 << 20;
    bool ok = true;
  };
  const std::string other = "https://other.test:" + std::to_string(server.https_port());
  const std::vector<Call> calls = {
      {"GET", server.url("/a?x=1"), {}, std::nullopt},
      {"POST", server.url("/b"), {{"X-One", "1"}, {"Content-Type", "text/plain"}}, "posted"},
      {"GET", server.url("/c"), {}, std::nullopt},
      {"HEAD", server.url("/d"), {{"X-Two", "2"}}, std::nullopt},
      {"PUT", other + "/e", {}, std::string(70'000, 'p')},
      {"DELETE", server.url("/f"), {{"X-Three", ""}}, std::nullopt},
      {"GET", server.url("/big"), {{"X-Four", "4"}}, std::nullopt, 1000, false},
      {"PATCH", server.url("/g"), {}, ""},
      {"GET", other + "/h", {}, std::nullopt},
      {"GET", server.url("/i"), {}, std::nullopt},
  };
  std::size_t answered = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    Request r = get(c.url);
    r.method = c.method;
    r.headers = c.headers;
    r.body = c.body;
    r.limit = c.limit;
    auto got = rig.send(r);
    ASSERT_EQ(got.ok(), c.ok) << i << ": " << (got.ok() ? "answered" : got.error().message);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), ++answered) << i;
    const Recorded& s = seen.back();
    std::string target = c.url.substr(c.url.find('/', 8));
    EXPECT_TRUE(s.tls) << i;
    EXPECT_EQ(s.method, c.method) << i;
    EXPECT_EQ(s.target, target) << i;
    EXPECT_EQ(s.header("host"), c.url.substr(8, c.url.find('/', 8) - 8)) << i;
    EXPECT_EQ(s.header("user-agent"), "velmo/0.1.0") << i;
    EXPECT_EQ(s.body, c.body.value_or("")) << i;
    if (c.body) {
      EXPECT_EQ(s.header("content-length"), std::to_string(c.body->size())) << i;
    } else {
      EXPECT_EQ(s.count("content-length"), 0u) << i;
    }
    EXPECT_EQ(s.count("transfer-encoding"), 0u) << i;
    EXPECT_EQ(s.count("expect"), 0u) << i;
    bool typed = !c.headers.empty() && c.headers.back().name == "Content-Type";
    EXPECT_EQ(s.count("content-type"), typed ? 1u : 0u) << i;
    // Only this call's own headers beside the ones every call sends.
    for (const char* name : {"x-one", "x-two", "x-three", "x-four"}) {
      bool asked = std::any_of(c.headers.begin(), c.headers.end(),
                               [&](const Header& h) { return same_text(h.name, name); });
      EXPECT_EQ(s.count(name), asked ? 1u : 0u) << i << ": " << name;
    }
    if (!c.ok) {
      EXPECT_EQ(got.error().fault, Fault::too_large) << i;
    } else if (c.method == "HEAD") {
      EXPECT_EQ(got->body, "") << i;
    } else {
      EXPECT_EQ(got->body, c.method + " " + target) << i;
    }
  }
}

// A URL read a moment ago is not read again: called in turn, more of them
// than the client keeps, each call still goes where its own URL says, and
// a URL refused once is refused again in the same words.
TEST_F(HttpClient, AddressesCalledInTurnEachGoWhereTheirOwnSays) {
  server.on([](const Recorded& r) { return Reply::ok(r.target); });
  struct Address {
    std::string url, host, target;
  };
  const std::string port = std::to_string(server.https_port());
  std::vector<Address> addresses;
  for (int i = 0; i < 12; ++i) {
    std::string host = (i % 3 == 0 ? "other.test:" : "fake.test:") + port;
    std::string target = "/p" + std::to_string(i) + (i % 2 ? "?q=" + std::to_string(i) : "");
    addresses.push_back({"https://" + host + target, host, target});
  }
  addresses.push_back({"http://fake.test:" + std::to_string(server.http_port()) + "/plain",
                       "fake.test:" + std::to_string(server.http_port()), "/plain"});
  std::size_t answered = 0;
  // Each refused URL's message the first time.
  std::map<std::string, std::string> first;
  for (int round = 0; round < 3; ++round) {
    for (const auto& a : addresses) {
      auto got = rig.send(get(a.url));
      ASSERT_TRUE(got.ok()) << a.url << ": " << got.error().message;
      EXPECT_EQ(got->body, a.target) << round;
      auto seen = server.requests();
      ASSERT_EQ(seen.size(), ++answered);
      EXPECT_EQ(seen.back().header("host"), a.host) << round;
      EXPECT_EQ(seen.back().tls, a.url.starts_with("https:")) << round;
    }
    for (std::string url : {"ftp://fake.test/x", "https://", "https://fake.test:99999/"}) {
      auto got = rig.send(get(url));
      ASSERT_FALSE(got.ok()) << url;
      EXPECT_EQ(got.error().fault, Fault::refused) << url;
      auto it = first.emplace(url, got.error().message).first;
      EXPECT_EQ(got.error().message, it->second) << url;
    }
  }
}

TEST_F(HttpClient, ARedirectIsAnAnswerAndHeadWaitsForNoBody) {
  server.on([&](const Recorded& r) {
    if (r.target == "/moved") return Reply::redirect(server.url("/elsewhere"));
    return Reply::ok("should not be read");
  });
  auto moved = rig.send(get(server.url("/moved")));
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);

  Request head = get(server.url("/head"));
  head.method = "HEAD";
  auto got = rig.send(head);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "");
  auto after = rig.send(get(server.url("/after-head")));
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->body, "should not be read");
}

TEST_F(HttpClient, AskedRedirectsAreFollowedOnlyToSafeAddressesAndAtMostTen) {
  const std::string other = "https://other.test:" + std::to_string(server.https_port());
  const std::string loop = "http://127.0.0.1:" + std::to_string(server.http_port());
  server.on([&](const Recorded& r) {
    if (r.target == "/post-moved") return Reply::redirect(other + "/landed?x=1#frag", 302);
    if (r.target == "/keep") return Reply::redirect("/kept", 307);
    if (r.target == "/relative/a") return Reply::redirect("b?q", 301);
    if (r.target == "/to-plain")
      return Reply::redirect("http://fake.test:" + std::to_string(server.http_port()) + "/x");
    if (r.target == "/to-loopback") return Reply::redirect(loop + "/home", 308);
    if (r.target == "/to-ftp") return Reply::redirect("ftp://fake.test/x");
    if (r.target.rfind("/hop/", 0) == 0) {
      int n = std::stoi(r.target.substr(5));
      return Reply::redirect("/hop/" + std::to_string(n + 1), 302);
    }
    return Reply::ok("at " + r.target);
  });
  auto post = [&](std::string path, int redirects) {
    Request r;
    r.method = "POST";
    r.url = server.url(path);
    r.headers = {{"authorization", "Bearer secret"}, {"content-type", "text/plain"}};
    r.body = "payload";
    r.redirects = redirects;
    return rig.send(r);
  };

  // Not asked: the 3xx is the answer.
  auto plain = post("/post-moved", 0);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 302);

  // 302 after a POST: a GET elsewhere, without the body or the credentials.
  auto moved = post("/post-moved", 10);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(moved->body, "at /landed?x=1");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("host").rfind("other.test", 0), 0u);
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].count("authorization"), 0u);
  EXPECT_EQ(seen[2].count("content-type"), 0u);

  // 307 on the same origin: the same request again.
  auto kept = post("/keep", 1);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_EQ(kept->body, "at /kept");
  seen = server.requests();
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().body, "payload");
  EXPECT_EQ(seen.back().header("authorization"), "Bearer secret");

  Request relative = get(server.url("/relative/a"));
  relative.redirects = 2;
  EXPECT_EQ(rig.send(relative)->body, "at /relative/b?q");

  // Plain http only to this machine's own addresses; other schemes never.
  for (std::string path : {"/to-plain", "/to-ftp"}) {
    Request r = get(server.url(path));
    r.redirects = 5;
    std::size_t before = server.requests().size();
    auto got = rig.send(r);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error().fault, Fault::refused) << path;
    EXPECT_EQ(server.requests().size(), before + 1) << "the unsafe target is not called";
  }
  Request home = get(server.url("/to-loopback"));
  home.redirects = 1;
  auto at_home = rig.send(home);
  ASSERT_TRUE(at_home.ok()) << at_home.error().message;
  EXPECT_EQ(at_home->body, "at /home");
  EXPECT_FALSE(server.requests().back().tls);

  // Ten hops are followed, the eleventh is refused; more than ten asked is ten.
  for (int asked : {10, 50}) {
    Request hops = get(server.url("/hop/0"));
    hops.redirects = asked;
    std::size_t before = server.requests().size();
    auto got = rig.send(hops);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "more than 10 redirects");
    EXPECT_EQ(server.requests().size(), before + 11);
  }
  Request three = get(server.url("/hop/0"));
  three.redirects = 3;
  auto short_chain = rig.send(three);
  ASSERT_FALSE(short_chain.ok());
  EXPECT_EQ(short_chain.error().message, "more than 3 redirects");
}

TEST_F(HttpClient, PlainHttpWorksAndOtherSchemesAreRefusedUnsent) {
  auto plain = rig.send(get(server.url("/plain", false)));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_FALSE(server.requests().at(0).tls);
  for (std::string url : {"ftp://fake.test/x", "file:///etc/passwd", "gopher://fake.test/",
                          "not a url", "https://"}) {
    auto got = rig.send(get(url));
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().fault, Fault::refused) << url << ": " << got.error().message;
    EXPECT_FALSE(got.error().sent) << url;
  }
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(HttpClient, BadMethodsHeaderNamesAndValuesAreRefusedBeforeAnyConnection) {
  struct Case {
    std::string method, name, value, message;
  } cases[] = {
      {"GET", "Bad Name", "v", "the header name \"Bad Name\" is not an HTTP token"},
      {"GET", "X\r\nInjected", "v", "the header name \"X\\r\\nInjected\" is not an HTTP token"},
      {"GET", "", "v", "the header name \"\" is not an HTTP token"},
      {"GET", "X-A", "a\r\nInjected: yes",
       "the value of the header \"X-A\" holds a CR, LF or NUL byte"},
      {"GET", "X-A", "a\nb", "the value of the header \"X-A\" holds a CR, LF or NUL byte"},
      {"GET", "X-A", "a\rb", "the value of the header \"X-A\" holds a CR, LF or NUL byte"},
      {"GET", "X-A", std::string("a\0b", 3),
       "the value of the header \"X-A\" holds a CR, LF or NUL byte"},
      {"GET /x HTTP/1.1\r\n", "X-A", "v",
       "the method \"GET /x HTTP/1.1\\r\\n\" is not an HTTP token"},
      {"", "X-A", "v", "the method \"\" is not an HTTP token"},
  };
  for (const auto& c : cases) {
    Request r = get(server.url("/x"));
    r.method = c.method;
    r.headers = {{c.name, c.value}};
    auto got = rig.send(r);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().fault, Fault::refused);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_FALSE(got.error().sent);
  }
  Request fine = get(server.url("/x"));
  fine.headers = {{"X-Odd!#$%&'*+-.^_`|~", "tabs\tand obs-text \xC3\xA9"}};
  EXPECT_TRUE(rig.send(fine).ok());
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(rig.names->calls(), 1u);
}

TEST_F(HttpClient, OnlyTheGivenCasAreTrustedBesideTheSystemStore) {
  auto plain = Client::make(rig.rt);  // the system's store alone
  ASSERT_TRUE(plain.ok());
  Options o;
  o.resolver = rig.names;
  o.extra_ca = velmo_testing::Authority("another CA").cert_pem();
  auto other = Client::make(rig.rt, o);
  ASSERT_TRUE(other.ok());
  // The system store does not know the test CA; reach the server by address.
  std::string by_address = "https://127.0.0.1:" + std::to_string(server.https_port()) + "/";
  for (auto [client, url] : {std::pair{*plain, by_address}, std::pair{*other, server.url("/")}}) {
    auto got = runtime::block_on(rig.rt, client.send(get(url)));
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got->ok()) << url;
    EXPECT_EQ(got->error().fault, Fault::tls) << got->error().message;
    EXPECT_FALSE(got->error().sent);
  }
  EXPECT_TRUE(server.requests().empty());
  // The right CA, but a name the certificate does not carry.
  Options wrong_name;
  wrong_name.extra_ca = server.ca_pem();
  auto strict = Client::make(rig.rt, wrong_name);
  ASSERT_TRUE(strict.ok());
  std::string localhost = "https://localhost:" + std::to_string(server.https_port()) + "/";
  auto got = runtime::block_on(rig.rt, strict->send(get(localhost)));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().fault, Fault::tls) << got->error().message;

  EXPECT_FALSE(Client::make(rig.rt, Options{"not a certificate", nullptr, 8}).ok());
}

TEST_F(HttpClient, TheResolverDecidesWhereConnectionsGo) {
  auto got = rig.send(get("https://example.com/"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().fault, Fault::unresolved);
  EXPECT_EQ(got.error().message, "example.com is not a test host");
  EXPECT_FALSE(got.error().sent);
  // An address literal is asked about too.
  auto literal = rig.send(get("http://10.0.0.1:" + std::to_string(server.http_port()) + "/"));
  ASSERT_FALSE(literal.ok());
  EXPECT_EQ(literal.error().message, "10.0.0.1 is not a test host");
  auto idn =
      rig.send(get("https://b\xC3\xBC"
                   "cher.test/"));
  ASSERT_FALSE(idn.ok());
  EXPECT_EQ(idn.error().fault, Fault::refused);
  EXPECT_EQ(server.accepted(), 0u);
}

// Says an address literal lives elsewhere: libcurl connects to the literal
// itself, so only the check of each opening socket stands in the way.
class Elsewhere : public Resolver {
 public:
  Task<Result<std::vector<boost::asio::ip::address>, std::string>> resolve(std::string) override {
    co_return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
  }
  std::string refused(const std::string& host) const override { return host + " strayed"; }
};

TEST_F(HttpClient, EverySocketGoesOnlyWhereTheResolverSaid) {
  Options o;
  o.extra_ca = server.ca_pem();
  o.resolver = std::make_shared<Elsewhere>();
  auto client = Client::make(rig.rt, o);
  ASSERT_TRUE(client.ok());
  // 127.0.0.2 is loopback too, and the fake listens on 127.0.0.1 only: a
  // check at connect time would see "couldn't connect" instead.
  std::string url = "http://127.0.0.2:" + std::to_string(server.http_port()) + "/";
  auto got = runtime::block_on(rig.rt, client->send(get(url)));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().fault, Fault::unresolved);
  EXPECT_EQ(got->error().message, "127.0.0.2 strayed");
  EXPECT_FALSE(got->error().sent);
  // The address it gave is reached.
  auto fine = runtime::block_on(
      rig.rt, client->send(get("http://127.0.0.1:" + std::to_string(server.http_port()) + "/")));
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(fine->ok()) << fine->error().message;
}

// Gives whatever addresses the test last set for any host.
class Moving : public Resolver {
 public:
  explicit Moving(std::string first) { to(std::move(first)); }
  void to(std::string address) {
    std::lock_guard<std::mutex> lock(mutex_);
    address_ = boost::asio::ip::make_address(address);
  }
  Task<Result<std::vector<boost::asio::ip::address>, std::string>> resolve(std::string) override {
    std::vector<boost::asio::ip::address> found;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      found.push_back(address_);
    }
    co_return found;
  }

 private:
  std::mutex mutex_;
  boost::asio::ip::address address_;
};

TEST_F(HttpClient, EachNewConnectionGoesWhereTheResolverNowSays) {
  auto moving = std::make_shared<Moving>("127.0.0.1");
  Options o;
  o.extra_ca = server.ca_pem();
  o.resolver = moving;
  auto client = Client::make(rig.rt, o);
  ASSERT_TRUE(client.ok());
  // The fake closes each connection after its answer, so every call opens
  // one of its own and needs the host's address again.
  auto call = [&] {
    Request r = get(server.url("/"));
    r.headers = {{"Connection", "close"}};
    return runtime::block_on(rig.rt, client->send(std::move(r)));
  };
  struct Step {
    std::string address;
    bool answered;
  };
  // 127.0.0.2 is loopback too, where nothing listens: a connection there is
  // refused, while one still pinned to the address before would be answered
  // (or, checked against the new one, stray).
  const std::vector<Step> steps = {
      {"127.0.0.1", true}, {"127.0.0.1", true},  {"127.0.0.2", false},
      {"127.0.0.1", true}, {"127.0.0.2", false}, {"127.0.0.2", false},
  };
  std::size_t answered = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    moving->to(steps[i].address);
    auto got = call();
    ASSERT_TRUE(got.ok()) << i;
    if (steps[i].answered) {
      EXPECT_TRUE(got->ok()) << i << ": " << got->error().message;
      ++answered;
    } else {
      ASSERT_FALSE(got->ok()) << i;
      EXPECT_EQ(got->error().fault, Fault::unreachable) << i << ": " << got->error().message;
    }
  }
  EXPECT_EQ(server.accepted(), answered);
}

TEST_F(HttpClient, AnHttpsOnlyClientRefusesPlainHttpUnsent) {
  Options o;
  o.extra_ca = server.ca_pem();
  o.resolver = rig.names;
  o.https_only = true;
  auto client = Client::make(rig.rt, o);
  ASSERT_TRUE(client.ok());
  auto plain = runtime::block_on(rig.rt, client->send(get(server.url("/", false))));
  ASSERT_TRUE(plain.ok());
  ASSERT_FALSE(plain->ok());
  EXPECT_EQ(plain->error().fault, Fault::refused);
  EXPECT_EQ(plain->error().message, "only https:// addresses are called");
  EXPECT_EQ(server.accepted(), 0u);
  auto tls = runtime::block_on(rig.rt, client->send(get(server.url("/"))));
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->ok()) << tls->error().message;
}

TEST_F(HttpClient, AClosedPortIsUnreachableAndNothingWasSent) {
  unsigned short port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto got = rig.send(get("http://fake.test:" + std::to_string(port) + "/"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().fault, Fault::unreachable);
  EXPECT_EQ(got.error().message, "couldn't connect to server");
  EXPECT_FALSE(got.error().sent);
}

// A loopback port may change hands between a check and the connection: the
// peer check sees the very connection the request would go over, a kept
// one too, and a refusal sends nothing.
TEST_F(HttpClient, APeerCheckSeesTheConnectionAndARefusalSendsNothing) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> seen;
  bool allow = true;
  auto checked = [&](std::string path) {
    Request r = get(server.url(path, false));
    r.method = "POST";
    r.body = "token";
    r.peer = [&](std::uint16_t local, std::uint16_t remote) {
      seen.emplace_back(local, remote);
      return allow;
    };
    r.refused_peer = "port 1 is not this user's desktop app";
    return r;
  };
  auto first = rig.send(checked("/a"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].first, 0);
  EXPECT_EQ(seen[0].second, server.http_port());

  allow = false;
  auto refused = rig.send(checked("/b"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fault, Fault::refused);
  EXPECT_EQ(refused.error().message, "port 1 is not this user's desktop app");
  EXPECT_FALSE(refused.error().sent);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second, server.http_port());

  // A call without a check, on a handle the refused one may have used, is
  // not asked about.
  auto plain = rig.send(get(server.url("/c", false)));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(seen.size(), 2u);
  const auto heard = server.requests();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].target, "/a");
  EXPECT_EQ(heard[1].target, "/c");
}

TEST_F(HttpClient, TheBodyCapHoldsTheLimitAndRefusesOneByteMore) {
  struct Case {
    std::size_t body, limit;
    bool ok;
  } cases[] = {{1024, 1024, true}, {1025, 1024, false},      {0, 0, true},
               {1, 0, false},      {300'000, 300'000, true}, {300'001, 300'000, false}};
  for (const auto& c : cases) {
    server.on([&](const Recorded&) { return Reply::ok(std::string(c.body, 'y')); });
    Request r = get(server.url("/cap"));
    r.limit = c.limit;
    auto got = rig.send(r);
    EXPECT_EQ(got.ok(), c.ok) << c.body << " bytes under " << c.limit;
    if (got.ok()) {
      EXPECT_EQ(got->body.size(), c.body);
    } else {
      EXPECT_EQ(got.error().fault, Fault::too_large);
      EXPECT_EQ(got.error().status, 200);
      EXPECT_TRUE(got.error().body);
      EXPECT_TRUE(got.error().sent);
    }
  }
  Request r = get(server.url("/cap"));
  r.limit = 1'048'576;
  server.on([&](const Recorded&) { return Reply::ok(std::string(1'048'577, 'y')); });
  auto got = rig.send(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "the answer is larger than 1,048,576 bytes");
}

// The answer would go on for a gigabyte: reading stops at the cap and the
// connection is closed, so the server stops writing.
TEST_F(HttpClient, AnEndlessAnswerStopsBeingReadAtTheCap) {
  server.on([](const Recorded&) { return Reply::with(Act::huge_body, std::size_t{1} << 30); });
  Request r = get(server.url("/endless"));
  r.limit = 1 << 20;
  auto got = rig.send(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().fault, Fault::too_large);
  EXPECT_TRUE(server.wait_open(0, 10s));
  EXPECT_LT(server.overflow_written(), std::size_t{64} << 20);
}

TEST_F(HttpClient, TheHeadersHaveTheirOwnCap) {
  server.on([](const Recorded&) { return Reply::with(Act::huge_headers, 200'000); });
  Request r = get(server.url("/headers"));
  r.header_limit = 64 << 10;
  auto got = rig.send(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().fault, Fault::too_large);
  EXPECT_EQ(got.error().message, "the answer's headers are larger than 65,536 bytes");
  EXPECT_FALSE(got.error().body);
  r.header_limit = 256 << 10;
  auto fits = rig.send(r);
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_GT(fits->headers.size(), 1000u);
}

TEST_F(HttpClient, ABrokenAnswerFailsAfterTheRequestLeft) {
  struct Case {
    Reply reply;
    std::string message;
  } cases[] = {
      {Reply::with(Act::cut), "server returned nothing (no headers, no data)"},
      {Reply::with(Act::cut_body, 3, "123456789"), "transferred a partial file"},
  };
  for (const auto& c : cases) {
    server.on([&](const Recorded&) { return c.reply; });
    auto got = rig.send(get(server.url("/broken")));
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().fault, Fault::failed);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_TRUE(got.error().sent);
  }
}

// On a clock 20 times faster: the time-outs below last 1/20 of what they say.
// Each timed call goes on a connection opened by a call before it, so that
// the handshake's time (long under the sanitizers) is not what is timed.
TEST(HttpClientTime, TheWholeExchangeAndSilenceHaveTheirOwnTimeOuts) {
  FakeServer server;
  Rig rig(server.ca_pem(), runtime::faster_clock(20));
  auto answer = [&](Reply reply) {
    server.on(
        [reply](const Recorded& r) { return r.target == "/warm" ? Reply::ok("warm") : reply; });
  };
  auto warm = [&] {
    Request w = get(server.url("/warm"));
    w.timeout = 10min;
    // The first handshake loads the certificates: on a busy machine that
    // outlasts the 30 s of silence allowed by default, 1.5 s at this pace.
    w.idle = 10min;
    ASSERT_TRUE(rig.send(w).ok());
  };

  // Silence: two bytes of the body, then nothing.
  answer(Reply::with(Act::stall_body, 2, "0123456789"));
  warm();
  Request quiet = get(server.url("/quiet"));
  quiet.timeout = 10min;
  quiet.idle = 2s;
  auto idle = rig.send(quiet);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().fault, Fault::idle);
  EXPECT_EQ(idle.error().message, "nothing was sent or received for 2 s");
  EXPECT_EQ(idle.error().status, 200);
  EXPECT_TRUE(idle.error().sent);

  // Bytes keep coming, but the whole answer takes too long.
  Reply trickle = Reply::with(Act::trickle, 0, std::string(200, 't'));
  trickle.every = 10ms;
  answer(trickle);
  warm();
  Request slow = get(server.url("/slow"));
  slow.timeout = 4s;
  slow.idle = 10s;
  auto late = rig.send(slow);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().fault, Fault::timeout);
  EXPECT_EQ(late.error().message, "no complete answer within 4 s");
  EXPECT_TRUE(late.error().sent);

  // No answer at all.
  answer(Reply::with(Act::stall));
  warm();
  Request stalled = get(server.url("/stall"));
  stalled.timeout = 3s;
  auto none = rig.send(stalled);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().fault, Fault::timeout);
  EXPECT_TRUE(none.error().sent);
  EXPECT_TRUE(server.wait_open(0, 10s));
}

// Answers "/quiet" with two bytes of its body, then silence; "/talk" with
// `talk` bytes 10 ms apart; anything else at once. A first call opens the
// connection that the timed calls then go on.
void quiet_or_talking(FakeServer& server, Rig& rig, std::size_t talk) {
  Reply trickle = Reply::with(Act::trickle, 0, std::string(talk, 't'));
  trickle.every = 10ms;
  server.on([trickle](const Recorded& r) {
    if (r.target == "/quiet") return Reply::with(Act::stall_body, 2, "0123456789");
    if (r.target == "/talk") return trickle;
    return Reply::ok("warm");
  });
  Request warm = get(server.url("/warm"));
  warm.timeout = 10min;
  warm.idle = 10min;
  ASSERT_TRUE(rig.send(warm).ok());
}

// On a clock 20 times faster: 200 bytes 10 ms apart take 40 s there, past
// the default 30 s for the whole exchange. Without a time-out the answer
// comes whole; silence still ends such a call.
TEST(HttpClientTime, WithoutATimeOutOnlySilenceEndsACall) {
  FakeServer server;
  Rig rig(server.ca_pem(), runtime::faster_clock(20));
  ASSERT_NO_FATAL_FAILURE(quiet_or_talking(server, rig, 200));

  struct Case {
    const char* target;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<Fault> fault;  // none: the whole answer
  } cases[] = {
      {"/talk", std::nullopt, std::nullopt},
      {"/talk", Request{}.timeout, Fault::timeout},
      {"/quiet", std::nullopt, Fault::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.timeout ? " with the default time-out" : ""));
    Request r = get(server.url(c.target));
    r.timeout = c.timeout;
    r.idle = 2s;
    auto got = rig.send(r);
    if (!c.fault) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->body, std::string(200, 't'));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().fault, *c.fault) << got.error().message;
    }
  }
}

// Calls running together are watched for silence one by one: a silent call
// ends while a slower, talkative one beside it goes on to its answer, and a
// call made after a long-silence call has ended is still watched.
TEST(HttpClientTime, SilenceEndsOnlyTheCallThatWentQuiet) {
  FakeServer server;
  Rig rig(server.ca_pem(), runtime::faster_clock(20));
  ASSERT_NO_FATAL_FAILURE(quiet_or_talking(server, rig, 30));

  auto both = runtime::block_on(
      rig.rt, [&]() -> Task<std::pair<Result<Response, Error>, Result<Response, Error>>> {
        Request quiet = get(server.url("/quiet"));
        quiet.timeout = 10min;
        quiet.idle = 2s;
        Request talk = get(server.url("/talk"));
        talk.timeout = 10min;
        talk.idle = 4s;
        auto sending = rig.client.send(quiet) && rig.client.send(talk);
        auto pair = co_await std::move(sending);
        co_return std::pair{std::move(std::get<0>(pair)), std::move(std::get<1>(pair))};
      }());
  ASSERT_TRUE(both.ok());
  ASSERT_FALSE(both->first.ok());
  EXPECT_EQ(both->first.error().fault, Fault::idle);
  EXPECT_EQ(both->first.error().message, "nothing was sent or received for 2 s");
  ASSERT_TRUE(both->second.ok()) << both->second.error().message;
  EXPECT_EQ(both->second->body, std::string(30, 't'));

  Request again = get(server.url("/quiet"));
  again.timeout = 10min;
  again.idle = 3s;
  auto late = rig.send(again);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().fault, Fault::idle);
  EXPECT_EQ(late.error().message, "nothing was sent or received for 3 s");
}

TEST_F(HttpClient, AnAwaiterThatGoesAwayStopsItsTransfer) {
  server.on([](const Recorded&) { return Reply::with(Act::stall); });
  // The awaiter goes once the server has the request.
  auto raced = runtime::block_on(rig.rt, [&]() -> Task<std::size_t> {
    auto seen = [&]() -> Task<void> {
      while (server.requests().empty()) co_await runtime::sleep(5ms);
    };
    auto r = co_await runtime::first_of(rig.client.send(get(server.url("/stall"))), seen());
    co_return r.index();
  }());
  ASSERT_TRUE(raced.ok());
  EXPECT_EQ(*raced, 1u);
  EXPECT_TRUE(server.wait_open(0, 10s));

  // A stream dropped after its first piece.
  server.on([](const Recorded&) { return Reply::with(Act::huge_body, std::size_t{1} << 30); });
  auto first = runtime::block_on(rig.rt, [&]() -> Task<std::size_t> {
    Request r = get(server.url("/endless"));
    r.limit = std::size_t{4} << 30;
    auto s = co_await rig.client.open(r);
    if (!s) co_return 0;
    auto piece = co_await s->next();
    co_return piece.ok() && *piece ? (*piece)->size() : 0;
  }());
  ASSERT_TRUE(first.ok());
  EXPECT_GT(*first, 0u);
  EXPECT_TRUE(server.wait_open(0, 10s));
  EXPECT_LT(server.overflow_written(), std::size_t{64} << 20);
}

// A request without a cap reads any length, whole or as a stream; the
// default cap still holds for one that sets nothing.
TEST_F(HttpClient, WithoutACapAnyLengthIsRead) {
  const std::string body(3 * (1 << 20) + 7, 'n');
  server.on([&](const Recorded&) { return Reply::ok(body); });
  Request r = get(server.url("/uncapped"));
  r.limit.reset();
  auto whole = rig.send(r);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->body.size(), body.size());
  auto streamed = runtime::block_on(rig.rt, [&]() -> Task<std::pair<std::string, int>> {
    auto s = co_await rig.client.open(r);
    if (!s) co_return std::pair{"open: " + s.error().message, 0};
    auto reading = read_all(*s);
    co_return co_await std::move(reading);
  }());
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(streamed->first.size(), body.size()) << streamed->first.substr(0, 200);
  auto capped = rig.send(get(server.url("/capped")));
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().fault, Fault::too_large);
  EXPECT_EQ(capped.error().message, "the answer is larger than 1,048,576 bytes");
}

TEST_F(HttpClient, AStreamGivesTheBodyInPiecesThenItsEnd) {
  std::string body;
  for (int i = 0; body.size() < 3'000'000; ++i) body += std::to_string(i) + ",";
  server.on([&](const Recorded&) {
    Reply r = Reply::ok(body);
    r.headers = {{"X-Kind", "numbers"}};
    return r;
  });
  auto got = runtime::block_on(rig.rt, [&]() -> Task<std::pair<std::string, int>> {
    Request r = get(server.url("/stream"));
    r.limit = 4 << 20;
    auto s = co_await rig.client.open(r);
    if (!s) co_return std::pair{"open: " + s.error().message, 0};
    if (s->status() != 200 || s->headers().empty() || s->headers()[0].name != "x-kind")
      co_return std::pair{std::string("head"), 0};
    auto reading = read_all(*s);
    co_return co_await std::move(reading);
  }());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first.size(), body.size());
  EXPECT_TRUE(got->first == body);
  EXPECT_GT(got->second, 1);

  // The cap holds for a stream too: here the announced length passes it, so
  // the stream does not even open.
  auto capped = runtime::block_on(rig.rt, [&]() -> Task<std::string> {
    Request r = get(server.url("/stream"));
    r.limit = 1 << 20;
    auto s = co_await rig.client.open(r);
    if (!s) co_return s.error().message;
    for (;;) {
      auto piece = co_await s->next();
      if (!piece) co_return piece.error().message;
      if (!*piece) co_return "read to the end";
    }
  }());
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(*capped, "the answer is larger than 1,048,576 bytes");
}

TEST_F(HttpClient, ManyCallsAtOnceShareTheClientAndItsConnections) {
  server.on([](const Recorded& r) { return Reply::ok(r.target); });
  constexpr int n = 40;
  auto got = runtime::block_on(rig.rt, [&]() -> Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto right = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(n);
    for (int i = 0; i < n; ++i) {
      std::string path = "/" + std::to_string(i);
      auto one = [](Client c, Request r, std::string path, std::shared_ptr<std::atomic<int>> right,
                    std::shared_ptr<std::atomic<int>> left) -> Task<void> {
        auto got = co_await c.send(std::move(r));
        if (got.ok() && got->body == path) ++*right;
        --*left;
      };
      boost::asio::co_spawn(ex, one(rig.client, get(server.url(path)), path, right, left),
                            boost::asio::detached);
    }
    while (*left > 0) co_await runtime::sleep(5ms);
    co_return right->load();
  }());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, n);
  // One after another, the calls reuse one connection.
  std::size_t before = server.accepted();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.send(get(server.url("/again"))).ok());
  EXPECT_LE(server.accepted() - before, 1u);
}

// A worker the runtime can spare waits for the answer itself a short while,
// and leaves what comes later to the loop; on one worker the loop waits for
// everything. Each way, the same answers.
class HttpClientOnWorkers : public ::testing::TestWithParam<unsigned> {
 protected:
  FakeServer server{{"fake.test"}};
  Rig rig{server.ca_pem(), nullptr, GetParam()};
};

TEST_P(HttpClientOnWorkers, AnswersAtOnceAndLaterAreTheSame) {
  Reply trickle = Reply::with(Act::trickle, 0, "slow and steady");
  trickle.every = 2ms;
  Reply stalled = Reply::with(Act::stall_body, 3, "abcdef");
  server.on([&](const Recorded& r) {
    if (r.target == "/later") return trickle;
    if (r.target == "/stalled") return stalled;
    Reply reply = Reply::ok(std::string(1024, 'k'));
    reply.headers = {{"X-Kind", "at once"}};
    return reply;
  });
  struct Case {
    std::string path;
    std::string body;
    std::optional<Fault> fault;
  };
  const std::vector<Case> cases = {
      {"/now", std::string(1024, 'k'), std::nullopt}, {"/later", "slow and steady", std::nullopt},
      {"/now", std::string(1024, 'k'), std::nullopt}, {"/stalled", "", Fault::idle},
      {"/now", std::string(1024, 'k'), std::nullopt}, {"/later", "slow and steady", std::nullopt},
  };
  // Twice over, on connections kept from the calls before.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      Request r = get(server.url(c.path));
      if (c.fault) r.idle = 200ms;
      auto got = rig.send(r);
      if (c.fault) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().fault, *c.fault);
        EXPECT_EQ(got.error().status, 200);
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, c.body);
    }
  }
}

// Pieces that come faster than they are read (the transfer pauses and goes
// on), and bytes that come apart, slower than a worker looks out.
TEST_P(HttpClientOnWorkers, AStreamIsReadInPiecesHoweverTheyCome) {
  std::string big;
  for (int i = 0; big.size() < 1'500'000; ++i) big += std::to_string(i) + ";";
  Reply trickle = Reply::with(Act::trickle, 0, "bytes apart");
  trickle.every = 5ms;
  server.on([&](const Recorded& r) { return r.target == "/slow" ? trickle : Reply::ok(big); });
  for (const std::string path : {"/big", "/slow", "/big"}) {
    SCOPED_TRACE(path);
    auto got = runtime::block_on(rig.rt, [&]() -> Task<std::pair<std::string, int>> {
      Request r = get(server.url(path));
      r.limit = 4 << 20;
      auto s = co_await rig.client.open(r);
      if (!s) co_return std::pair{"open: " + s.error().message, 0};
      auto reading = read_all(*s);
      co_return co_await std::move(reading);
    }());
    ASSERT_TRUE(got.ok());
    const std::string& want = path == "/slow" ? trickle.body : big;
    EXPECT_EQ(got->first.size(), want.size());
    EXPECT_TRUE(got->first == want);
    // How the slow bytes fall into pieces is the network's business.
    if (path == "/big") {
      EXPECT_GT(got->second, 1);
    }
  }
}

// The awaiter is cancelled once the server has the request, while its
// worker may still be looking out for the answer: the call ends cancelled,
// and the connection goes.
TEST_P(HttpClientOnWorkers, ACancelledCallEndsWhetherOrNotItsWorkerLooksOut) {
  server.on([](const Recorded& r) {
    return r.target == "/stall" ? Reply::with(Act::stall) : Reply::ok("fine");
  });
  ASSERT_TRUE(rig.send(get(server.url("/warm"))).ok());
  auto got = runtime::block_on(rig.rt, [&]() -> Task<Result<Response, Error>> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::cancellation_signal stop;
    auto out = std::make_shared<std::optional<Result<Response, Error>>>();
    auto mutex = std::make_shared<std::mutex>();
    auto one = [](Client c, Request r, std::shared_ptr<std::optional<Result<Response, Error>>> out,
                  std::shared_ptr<std::mutex> mutex) -> Task<void> {
      auto got = co_await c.send(std::move(r));
      std::lock_guard<std::mutex> lock(*mutex);
      out->emplace(std::move(got));
    };
    boost::asio::co_spawn(ex, one(rig.client, get(server.url("/stall")), out, mutex),
                          boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
    while (server.requests().size() < 2) co_await runtime::sleep(1ms);
    stop.emit(boost::asio::cancellation_type::terminal);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(*mutex);
        if (*out) co_return std::move(**out);
      }
      co_await runtime::sleep(1ms);
    }
  }());
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().fault, Fault::cancelled);
  EXPECT_EQ(got->error().message, "the request was cancelled");
  EXPECT_TRUE(server.wait_open(0, 10s));
  // The client goes on with the next call.
  auto next = rig.send(get(server.url("/after")));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->body, "fine");
}

INSTANTIATE_TEST_SUITE_P(Workers, HttpClientOnWorkers, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::to_string(info.param) + "Workers";
                         });

}  // namespace
}  // namespace velmo_core::http
