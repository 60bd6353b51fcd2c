// The HTTP layer over real loopback sockets: limits, routing answers, event
// streams, timeouts and shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/http/events.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"

namespace api::http {
namespace {

namespace rt = velmo_core::runtime;
using namespace std::chrono_literals;
using test::Client;

constexpr std::size_t MiB = 1024 * 1024;

Task<Response> echo_size(Request& req) {
  auto body = co_await bytes(req);
  if (!body) co_return std::move(body).error();
  co_return Response::text(200, std::to_string(body->size()));
}

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(unsigned faster = 1)
      : runtime_(rt::Runtime::Options{2, 64, std::chrono::milliseconds(10'000),
                                      faster == 1 ? rt::real_clock() : rt::faster_clock(faster)}) {}

  void serve(Router router, Times times = {}) {
    auto started = Server::start(runtime_, std::move(router).build(), 0, times);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  Client client() {
    auto c = Client::connect(server_->port());
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  void TearDown() override {
    if (server_) {
      auto done = rt::block_on(runtime_, server_->shutdown());
      EXPECT_TRUE(done);
    }
  }

  rt::Runtime runtime_;
  std::unique_ptr<Server> server_;
};

Router sized() {
  Router r;
  r.add("POST", "/default", echo_size);
  r.add("POST", "/one", echo_size, 1 * MiB);
  r.add("POST", "/hundred", echo_size, 100 * MiB);
  r.add("POST", "/unread", [](Request&) -> Task<Response> { co_return Response::text(403, "no"); });
  return r;
}

std::string post(std::string_view path, std::string_view framing) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + std::string(framing) +
         "\r\n";
}

std::string chunked(std::size_t total) {
  std::string out;
  std::string piece(MiB, 'c');
  while (total > 0) {
    std::size_t n = std::min(total, piece.size());
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(piece, 0, n);
    out += "\r\n";
    total -= n;
  }
  return out + "0\r\n\r\n";
}

TEST_F(ServerTest, BodiesAtTheirLimitPassAndOneByteOverIsRefused) {
  serve(sized());
  struct Case {
    std::string path;
    std::size_t limit;
  } cases[] = {{"/default", 2 * MiB}, {"/one", 1 * MiB}, {"/hundred", 100 * MiB}};
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {  // at the limit, by length
      auto cl = client();
      ASSERT_TRUE(cl.send(post(c.path, "content-length: " + std::to_string(c.limit) + "\r\n") +
                          std::string(c.limit, 'x')));
      auto a = cl.read(60s);
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->status, 200u);
      EXPECT_EQ(a->body, std::to_string(c.limit));
    }
    {  // one over, by length: answered before a byte of the body is sent
      auto cl = client();
      ASSERT_TRUE(cl.send(post(c.path, "content-length: " + std::to_string(c.limit + 1) + "\r\n")));
      auto a = cl.read(10s);
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->status, 413u);
      EXPECT_EQ(a->body, too_long);
      EXPECT_EQ(a->headers.first("connection").value_or(""), "close");
      EXPECT_TRUE(cl.closed(5s));
    }
    {  // at the limit, by chunks
      auto cl = client();
      ASSERT_TRUE(cl.send(post(c.path, "transfer-encoding: chunked\r\n") + chunked(c.limit)));
      auto a = cl.read(60s);
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->status, 200u);
      EXPECT_EQ(a->body, std::to_string(c.limit));
    }
    {  // one over, by chunks: the answer still arrives
      auto cl = client();
      ASSERT_TRUE(cl.send(post(c.path, "transfer-encoding: chunked\r\n") + chunked(c.limit + 1)));
      auto a = cl.read(60s);
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->status, 413u);
      EXPECT_EQ(a->body, too_long);
      EXPECT_TRUE(cl.closed(5s));
    }
  }
}

TEST_F(ServerTest, AnUnreadBodyIsAnsweredWithCloseAndTheAnswerArrives) {
  serve(sized());
  auto cl = client();
  // The client goes on sending after its header, as clients do.
  ASSERT_TRUE(cl.send(post("/unread", "content-length: 10485760\r\n") + std::string(MiB, 'x')));
  auto a = cl.read(10s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 403u);
  EXPECT_EQ(a->headers.first("connection").value_or(""), "close");
  EXPECT_TRUE(cl.closed(10s));
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  serve(sized());
  {
    auto cl = client();
    ASSERT_TRUE(cl.send(post("/one", "content-length: 3\r\nexpect: 100-continue\r\n")));
    // The body goes only once the server asked for it.
    auto cont = cl.read_head(500ms);
    EXPECT_FALSE(cont);
    EXPECT_TRUE(cl.continued());
    ASSERT_TRUE(cl.send("abc"));
    auto a = cl.read(5s);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->body, "3");
  }
  auto cl = client();
  ASSERT_TRUE(cl.send(post("/unread", "content-length: 3\r\nexpect: 100-continue\r\n")));
  auto a = cl.read(5s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 403u);
  EXPECT_FALSE(cl.continued());
}

TEST_F(ServerTest, RoutingAnswersNotFoundMethodAndBadEscapes) {
  Router r;
  r.add("GET", "/items/{id}",
        [](Request& req) -> Task<Response> { co_return Response::text(200, req.params.at("id")); });
  r.add("GET", "/items/all",
        [](Request&) -> Task<Response> { co_return Response::text(200, "all"); });
  r.add("DELETE", "/items/{id}", [](Request&) -> Task<Response> { co_return Response(204); });
  int seen = 0;
  // A layer sees the router's own 404 and 405 too.
  r.layer([&seen](Request& req, const Handler& next) -> Task<Response> {
    auto res = co_await next(req);
    ++seen;
    res.headers.set("x-layer", "yes");
    co_return res;
  });
  serve(std::move(r));
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
    std::string allow;
  } cases[] = {
      {test::get("/items/a%20b"), 200, "a b", ""},
      {test::get("/items/all"), 200, "all", ""},
      {test::get("/items/%2e%2E?x=1"), 200, "..", ""},
      {test::get("/items/%zz"), 400, "", ""},
      {test::get("/items/%ff"), 400, "", ""},
      {test::get("/nothing"), 404, "", ""},
      {test::get("/items"), 404, "", ""},
      {"POST /items/a HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n", 405, "", "GET, DELETE"},
  };
  auto cl = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(cl.send(c.request));
    auto a = cl.read(5s);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, c.status);
    if (c.status != 400) {
      EXPECT_EQ(a->body, c.body);
    }
    EXPECT_EQ(a->headers.first("allow").value_or(""), c.allow);
    EXPECT_EQ(a->headers.first("x-layer").value_or(""), "yes");
  }
  EXPECT_EQ(seen, 8);
}

TEST_F(ServerTest, HeadAnswersTheLengthWithoutTheBody) {
  Router r;
  r.add("GET", "/x", [](Request&) -> Task<Response> { co_return Response::text(200, "hello"); });
  serve(std::move(r));
  auto cl = client();
  ASSERT_TRUE(cl.send("HEAD /x HTTP/1.1\r\nhost: x\r\n\r\n"));
  auto a = cl.read(5s, true);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->headers.first("content-length").value_or(""), "5");
  // The connection is still in step: the next answer is read whole.
  ASSERT_TRUE(cl.send(test::get("/x")));
  auto b = cl.read(5s);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->body, "hello");
}

TEST_F(ServerTest, EventsGoOutOneByOne) {
  auto second = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.add("GET", "/events", [second](Request&) -> Task<Response> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto events = std::make_shared<Events>(ex);
    auto produce = [](std::shared_ptr<Events> events,
                      std::shared_ptr<std::atomic<bool>> second) -> Task<void> {
      // (named first: g++ 12 destroys a braced temporary in co_await twice)
      Event one{"first", "one\ntwo", ""};
      co_await events->send(std::move(one));
      while (!second->load()) co_await rt::sleep(5ms);
      Event two{"", "three", "7"};
      co_await events->send(std::move(two));
      events->close();
    };
    rt::spawn(rt::Runtime::of(ex), produce(events, second), "events");
    co_return Response::events(events);
  });
  serve(std::move(r));
  auto cl = client();
  ASSERT_TRUE(cl.send(test::get("/events")));
  auto head = cl.read_head(5s);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->headers.first("content-type").value_or(""), "text/event-stream");
  auto one = cl.chunk(5s);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, "event: first\ndata: one\ndata: two\n\n");
  second->store(true);
  auto two = cl.chunk(5s);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, "id: 7\ndata: three\n\n");
  auto end = cl.chunk(5s);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, "");
}

TEST_F(ServerTest, ShutdownClosesIdleRefusesNewAndAnswersOpen) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.add("GET", "/slow", [started, release](Request&) -> Task<Response> {
    started->store(true);
    while (!release->load()) co_await rt::sleep(5ms);
    co_return Response::text(200, "done");
  });
  serve(std::move(r));
  auto idle = client();
  auto busy = client();
  ASSERT_TRUE(busy.send(test::get("/slow")));
  while (!started->load()) std::this_thread::sleep_for(1ms);

  std::atomic<bool> finished{false};
  std::thread stopping([&] {
    auto done = rt::block_on(runtime_, server_->shutdown());
    EXPECT_TRUE(done);
    finished = true;
  });
  EXPECT_TRUE(idle.closed(5s));
  // No new connection is served.
  auto late = Client::connect(server_->port());
  if (late) {
    late->send(test::get("/slow"));
    EXPECT_TRUE(late->closed(5s));
  }
  EXPECT_FALSE(finished.load());
  release->store(true);
  auto a = busy.read(5s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->body, "done");
  EXPECT_EQ(a->headers.first("connection").value_or(""), "close");
  stopping.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(server_->connections(), 0u);
  server_.reset();
}

// Every wait on this runtime lasts 1/100 of what is asked.
class FastServerTest : public ServerTest {
 protected:
  FastServerTest() : ServerTest(100) {}
};

TEST_F(FastServerTest, AnIdleConnectionIsClosedButALongHandlerIsNot) {
  Router r;
  r.add("GET", "/long", [](Request&) -> Task<Response> {
    co_await rt::sleep(40s);
    co_return Response::text(200, "finished");
  });
  serve(std::move(r));
  auto idle = client();
  // 30 s on this clock.
  EXPECT_TRUE(idle.closed(3s));

  auto busy = client();
  ASSERT_TRUE(busy.send(test::get("/long")));
  auto a = busy.read(10s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->body, "finished");
}

TEST_F(ServerTest, BodiesArriveWholeAndTheNextRequestFollows) {
  Router r;
  r.add(
      "POST", "/echo",
      [](Request& req) -> Task<Response> {
        auto body = co_await bytes(req);
        if (!body) co_return std::move(body).error();
        co_return Response::text(200, std::move(*body));
      },
      8 * MiB);
  r.add("GET", "/x", [](Request&) -> Task<Response> { co_return Response::text(200, "next"); });
  serve(std::move(r));
  // Bytes that differ along the body, so a piece lost, doubled or out of
  // place shows; longer than one read, not a multiple of any.
  std::string body(3 * MiB + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  std::string chunks;
  for (std::size_t at = 0; at < body.size(); at += 70001) {
    const auto piece = body.substr(at, 70001);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunks += size + piece + "\r\n";
  }
  chunks += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string rest;
  } cases[] = {
      {"by length", post("/echo", "content-length: " + std::to_string(body.size()) + "\r\n"), body},
      {"by chunks", post("/echo", "transfer-encoding: chunked\r\n"), chunks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = client();
    // Part of the body comes with the header, the rest later, and the next
    // request right behind the body's end.
    ASSERT_TRUE(cl.send(c.head + c.rest.substr(0, 1000)));
    ASSERT_TRUE(cl.send(c.rest.substr(1000) + test::get("/x")));
    auto a = cl.read(60s);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200u);
    EXPECT_TRUE(a->body == body) << a->body.size() << " bytes";
    auto b = cl.read(10s);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->body, "next");
  }
}

TEST_F(ServerTest, AnswerFieldsAndBodiesGoOutAsGiven) {
  Router r;
  r.add("GET", "/fields", [](Request&) -> Task<Response> {
    Response res = Response::text(201, "ok");
    res.headers.add("set-cookie", "a=1");
    res.headers.add("x-one", "  padded\t");
    res.headers.add("set-cookie", "b=2");
    // The framing is the server's own.
    res.headers.add("content-length", "999");
    res.headers.add("connection", "keep-alive");
    res.headers.add("transfer-encoding", "chunked");
    co_return res;
  });
  const std::string large(16 * MiB, 'L');
  r.add("GET", "/large", [&large](Request&) -> Task<Response> { co_return Response(200, large); });
  serve(std::move(r));
  auto cl = client();
  ASSERT_TRUE(cl.send(test::get("/fields")));
  auto a = cl.read(5s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 201u);
  EXPECT_EQ(a->body, "ok");
  std::vector<Headers::Field> want = {{"content-type", "text/plain; charset=utf-8"},
                                      {"set-cookie", "a=1"},
                                      {"set-cookie", "b=2"},
                                      {"x-one", "padded"},
                                      {"content-length", "2"}};
  EXPECT_EQ(a->headers.fields(), want);
  // Larger than the socket takes at once: the rest follows, in order, on
  // the same connection.
  ASSERT_TRUE(cl.send(test::get("/large") + test::get("/fields")));
  auto b = cl.read(60s);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->body.size(), large.size());
  EXPECT_TRUE(b->body == large);
  auto c = cl.read(5s);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->body, "ok");
}

TEST(Query, PairsAreDecodedAndBadEscapesRefused) {
  Request req;
  req.target = "/x?a=1&b=two+words&c=%C3%A9&flag&a=3";
  auto q = query(req);
  ASSERT_TRUE(q) << q.error();
  std::vector<std::pair<std::string, std::string>> want{
      {"a", "1"}, {"b", "two words"}, {"c", "\xC3\xA9"}, {"flag", ""}, {"a", "3"}};
  EXPECT_EQ(*q, want);
  req.target = "/x";
  EXPECT_TRUE(query(req)->empty());
  req.target = "/x?a=%zz";
  EXPECT_FALSE(query(req));
}

TEST(Headers, KeepArrivalOrderAndLowerCase) {
  Headers h;
  h.add("X-One", "1");
  h.add("Cookie", "a=1");
  h.add("cookie", "b=2");
  EXPECT_EQ(h.fields().front().first, "x-one");
  EXPECT_EQ(h.all("COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  h.set("cookie", "c=3");
  EXPECT_EQ(h.all("cookie"), (std::vector<std::string_view>{"c=3"}));
  EXPECT_EQ(h.fields()[1].first, "cookie");
  h.remove("x-one");
  EXPECT_FALSE(h.has("x-one"));
}

}  // namespace
}  // namespace api::http
