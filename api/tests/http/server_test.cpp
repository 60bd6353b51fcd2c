// The HTTP layer over real loopback sockets: limits, routing answers, event
// streams, timeouts and shutdown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <regex>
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

// Being a std::size_t, it keeps products such as 100 * MiB (104857600) in the type the body
// lengths are compared in.
constexpr std::size_t MiB = 1024 * 1024;

// Answers with the number of body bytes that got through the framing, so a test can check a large
// upload by a short text. When bytes() fails, its error is itself the answer: a body over the
// route's limit turns into a refusal here, at the read, and not before the handler runs.
Task<Response> echo_size(Request& req) {
  auto body = co_await bytes(req);
  if (!body) co_return std::move(body).error();
  co_return Response::text(200, std::to_string(body->size()));
}

// Holds one runtime and at most one server for each test. A test calls serve() first and client()
// after it, since client() asks the running server for its port.
class ServerTest : public ::testing::Test {
 protected:
  // With 1 the runtime keeps real time; any other number picks a clock on which the server's waits
  // pass that many times sooner, so long timeouts can be tested quickly.
  explicit ServerTest(unsigned faster = 1)
      : runtime_(rt::Runtime::Options{2, 64, std::chrono::milliseconds(10'000),
                                      faster == 1 ? rt::real_clock() : rt::faster_clock(faster)}) {}

  // Port 0 lets the system pick a free port, so tests running side by side do not collide. A
  // failed start ends only this helper and leaves server_ null, which TearDown() allows for.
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
  // Waits until the shutdown is complete while the runtime still runs, because the shutdown is
  // itself a task on that runtime. A test that has shut its server down itself resets server_, and
  // then nothing is left to do here.
  void TearDown() override {
    if (server_) {
      auto done = rt::block_on(runtime_, server_->shutdown());
      EXPECT_TRUE(done);
    }
  }

  // Declared before server_ so that it is destroyed after it: the server runs on this runtime and
  // must go first.
  rt::Runtime runtime_;
  std::unique_ptr<Server> server_;
};

// The routes differ in how large a body they take. /default names no limit and so shows the
// router's own, which the tests expect to be 2 MiB.
Router sized() {
  Router r;
  r.add("POST", "/default", echo_size);
  r.add("POST", "/one", echo_size, 1 * MiB);
  r.add("POST", "/hundred", echo_size, 100 * MiB);
  // Never calls bytes(), so the body stays unread on the connection. The tests for closing after
  // an unread body and for 100-continue depend on that.
  r.add("POST", "/unread", [](Request&) -> Task<Response> { co_return Response::text(403, "no"); });
  return r;
}

// `framing` is made of whole header lines, each with its own CRLF; the CRLF added last ends the
// header. The caller appends the body, or leaves it out to see what the server does without one.
std::string post(std::string_view path, std::string_view framing) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + std::string(framing) +
         "\r\n";
}

// Frames `total` bytes as chunks of at most 1 MiB. For 1 MiB + 1 the size lines are "100000" and
// "1", so the byte over the limit comes in a chunk of its own; for 0 only the closing chunk is
// written.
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
  // The chunk of size zero ends the body, and the empty line after it stands for an empty trailer.
  return out + "0\r\n\r\n";
}

// What this process starts while it serves (the webviews' helpers) inherits
// none of the server's sockets: a copy of a connection would keep its
// client waiting for an end that never comes.
Task<Response> child_descriptors(Request&) {
  // O_CLOEXEC keeps both pipe ends out of the child. The copy made below as its descriptor 1 does
  // not carry the flag, so that one stays open as the child's output.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) co_return Response::text(500, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The shell puts its own process id in place of $$, so the listing shows the child's descriptors
  // and not the server's. With -l each line names what the descriptor points to, and a socket
  // shows as "socket:[number]".
  char sh[] = "/bin/sh", c[] = "-c", script[] = "ls -l /proc/$$/fd";
  char* argv[] = {sh, c, script, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listed;
  char buffer[4096];
  // The read returns 0 only when every write end is closed, which is why the parent closed its own
  // just before. Reading to the end before waiting also keeps a child with much to write from
  // blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listed.append(buffer, n);
  ::close(out[0]);
  // Reaps the child. After a failed spawn there is no child: pid may still be 0, and waitpid would
  // take that for any child of the process group.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  co_return Response::text(200, listed);
}

TEST_F(ServerTest, ChildrenInheritNoneOfItsSockets) {
  Router r;
  r.add("GET", "/fds", child_descriptors);
  serve(std::move(r));
  auto c = client();
  ASSERT_TRUE(c.send("GET /fds HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"));
  auto answer = c.read();
  ASSERT_TRUE(answer) << answer.error();
  // Shows that a listing was really made. An empty one, as after a failed spawn, would pass the
  // next check without proving anything.
  EXPECT_NE(answer->body.find("0 ->"), std::string::npos) << answer->body;
  EXPECT_EQ(answer->body.find("socket:"), std::string::npos) << answer->body;
}

// Tries each route four ways: at its limit and one byte past it, each with a Content-Length and
// with chunks. Every try has its own connection, because the refused ones end theirs.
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
      // The long wait leaves room for the 100 MiB case, which has to cross the loopback socket and
      // be buffered whole.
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
      // The announced body never came, so the server cannot tell where a next request would start;
      // ending the connection is the only way to stay in step.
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
      // For the 2 MiB route the chunks are 1 MiB, 1 MiB and 1 byte, so the limit is passed only by
      // the last one. The client has written nearly everything by then and must still be able to
      // read the refusal.
      ASSERT_TRUE(cl.send(post(c.path, "transfer-encoding: chunked\r\n") + chunked(c.limit + 1)));
      auto a = cl.read(60s);
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->status, 413u);
      EXPECT_EQ(a->body, too_long);
      EXPECT_TRUE(cl.closed(5s));
    }
  }
}

// A Transfer-Encoding whose framing another reader of the same bytes could
// take otherwise: refused with the connection closed, so that what follows
// on it (here a second request) is never read as a request of its own.
TEST_F(ServerTest, TransferCodingsThatLeaveTheLengthInDoubtAreRefusedAndClosed) {
  serve(sized());
  struct Case {
    std::string request;
    unsigned status;
  };
  // /default takes only POST, so this GET would be answered with 405. That status tells an answer
  // to the second request from one to the first.
  const std::string next = test::get("/default");
  // Builds a request to /one with the given framing lines and body. The version can be changed
  // because chunked framing is refused in an HTTP/1.0 request.
  const auto with = [](std::string_view framing, std::string_view body,
                       std::string_view version = "HTTP/1.1") {
    return "POST /one " + std::string(version) + "\r\nhost: 127.0.0.1\r\n" + std::string(framing) +
           "\r\n" + std::string(body);
  };
  // The answer is 501 where chunked comes once and last behind gzip: the length is then certain,
  // but the coding is not one the server handles. Two Transfer-Encoding lines count as one list,
  // so both ways of writing it give the same answer. The other cases leave the length in doubt, or
  // join chunked with a Content-Length or HTTP/1.0, and get 400.
  const Case cases[] = {
      {with("transfer-encoding: xchunked\r\ncontent-length: 5\r\n", "hello"), 400},
      {with("transfer-encoding: identity\r\ncontent-length: 5\r\n", "hello"), 400},
      {with("transfer-encoding: chunked, identity\r\ncontent-length: 5\r\n", "hello"), 400},
      {with("content-length: 5\r\ntransfer-encoding: xchunked\r\n", "hello"), 400},
      {with("transfer-encoding: chunked\r\ncontent-length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
      {with("transfer-encoding: xchunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
      {with("transfer-encoding: identity\r\n", "hello"), 400},
      {with("transfer-encoding: chunked, identity\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
      {with("transfer-encoding: chunked;x=1\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
      {with("transfer-encoding: chunked, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
      {with("transfer-encoding: \r\n", "hello"), 400},
      {with("transfer-encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.0"), 400},
      {with("transfer-encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 501},
      {with("transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto cl = client();
    // Both requests go out in one write, so the second is already waiting when the first is
    // refused. The check for a closed connection at the end of the round then shows that no answer
    // to it follows.
    ASSERT_TRUE(cl.send(c.request + next));
    auto a = cl.read(10s);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, c.status) << a->body;
    EXPECT_EQ(a->headers.first("connection").value_or(""), "close");
    EXPECT_EQ(a->headers.first("x-content-type-options").value_or(""), "nosniff");
    EXPECT_TRUE(cl.closed(5s));
  }
  // Chunked alone, in any case of letters, frames the body and keeps the
  // connection.
  auto cl = client();
  ASSERT_TRUE(cl.send(with("transfer-encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n") + next));
  auto a = cl.read(10s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->body, "5");
  auto b = cl.read(10s);
  ASSERT_TRUE(b) << b.error();
  // The GET behind the chunked body was read as a request of its own, from exactly the byte after
  // the body's end.
  EXPECT_EQ(b->status, 405u);
}

// A chunk's size past the route's limit is refused as soon as its line
// arrives, as a Content-Length past it is, without a byte of its data; a
// trailer (or a chunk's line) past 64 KiB as soon as it passes.
TEST_F(ServerTest, AChunkPastTheLimitOrALongTrailerIsRefusedAtOnce) {
  serve(sized());
  const std::string chunked_post = post("/one", "transfer-encoding: chunked\r\n");
  // 512 KiB is 80000 in hexadecimal, the size written in front of it below. Two such chunks make
  // exactly the 1 MiB that /one allows.
  const std::string half(512 * 1024, 'h');
  struct Case {
    std::string what, sent;
    unsigned status;
    std::string body;
  };
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  const std::string long_line = "the request's chunk line or trailer is too large";
  // Hexadecimal 100001 is 1048577, one over the limit, and 80000 + 80001 comes to the same sum
  // across two chunks. The largest size is 2^64 - 1, where adding even one would wrap a 64-bit
  // count, and it must still be refused. The two 70 KiB lines have no line end, so their refusal
  // cannot wait for one.
  const Case cases[] = {
      {"the largest size", "FFFFFFFFFFFFFFFF\r\n", 413, too_long},
      {"one byte over", "100001\r\n", 413, too_long},
      {"a second chunk that passes", "80000\r\n" + half + "\r\n80001\r\n", 413, too_long},
      {"a long trailer", "5\r\nhello\r\n0\r\nx-t: " + std::string(70 * 1024, 't'), 431, long_line},
      {"a long chunk extension", "5;e=" + std::string(70 * 1024, 'e'), 431, long_line},
      {"a trailer within bounds", "5\r\nhello\r\n0\r\nx-t: " + std::string(1000, 't') + "\r\n\r\n",
       200, "5"},
      {"at the limit in two", "80000\r\n" + half + "\r\n80000\r\n" + half + "\r\n0\r\n\r\n", 200,
       std::to_string(1024 * 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = client();
    // Nothing more is sent: an answer that waited for the rest would not come.
    ASSERT_TRUE(cl.send(chunked_post + c.sent));
    auto a = cl.read(10s);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    // Only refusals must close. After a 200 the body was read to its end, and the connection can
    // carry another request.
    if (c.status != 200) {
      EXPECT_EQ(a->headers.first("connection").value_or(""), "close");
      EXPECT_TRUE(cl.closed(5s));
    }
  }
}

// Seconds since 1970 of an IMF-fixdate, -1 for any other text.
std::int64_t http_date(std::string_view text) {
  // strptime alone is too lenient: it ignores the case of names and takes numbers without their
  // leading zero. The pattern fixes the exact shape first, and strptime then does the arithmetic
  // part.
  if (!std::regex_match(std::string(text),
                        std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                   "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                   "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"))) {
    return -1;
  }
  // Zeroed because strptime fills in only the fields its format names.
  std::tm tm{};
  // A string_view need not end in a null character, which strptime requires.
  const std::string copy(text);
  if (!::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
  // timegm reads the fields as UTC where mktime would apply the local time zone. "Sun, 06 Nov 1994
  // 08:49:37 GMT" gives 784111777.
  return static_cast<std::int64_t>(::timegm(&tm));
}

// Every answer says when it was made, the connection's own refusals
// included, and those carry "nosniff" as the handler's layers would.
TEST_F(ServerTest, EveryAnswerSaysWhenAndTheConnectionsRefusalsSayNosniff) {
  Router r;
  r.add("GET", "/plain", [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
  r.add("GET", "/dated", [](Request&) -> Task<Response> {
    Response res = Response::text(200, "ok");
    res.headers.set("date", "Sun, 06 Nov 1994 08:49:37 GMT");
    co_return res;
  });
  r.add("GET", "/events", [](Request&) -> Task<Response> {
    auto events = std::make_shared<Events>(co_await boost::asio::this_coro::executor);
    // Closed before the response is returned, so the stream ends without an event and the client's
    // read can finish.
    events->close();
    co_return Response::events(events);
  });
  serve(std::move(r));
  struct Case {
    std::string request;
    unsigned status;
    bool refusal;
  };
  // The last two never reach a handler: one header is past the size the server takes, the other
  // has a line without a colon. The 404 is the router's answer, so it does not count as one of the
  // connection's refusals.
  const Case cases[] = {
      {test::get("/plain"), 200, false},
      {test::get("/events"), 200, false},
      {test::get("/none"), 404, false},
      {test::get("/plain", "x-big: " + std::string(70 * 1024, 'b') + "\r\n"), 431, true},
      {"GET /plain HTTP/1.1\r\nhost x\r\n\r\n", 400, true},
  };
  for (const auto& c : cases) {
    // Cuts the label short, since one of the requests carries a 70 KiB header.
    SCOPED_TRACE(c.request.substr(0, 40));
    // Taken before connecting, as `after` is taken once the answer is in. All three times are
    // whole seconds, so the answer's date must lie between the two, both ends included.
    const std::int64_t before = static_cast<std::int64_t>(::time(nullptr));
    auto cl = client();
    ASSERT_TRUE(cl.send(c.request));
    auto a = cl.read(10s);
    ASSERT_TRUE(a) << a.error();
    const std::int64_t after = static_cast<std::int64_t>(::time(nullptr));
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->headers.all("date").size(), 1u);
    // A missing or misshapen date becomes -1 here and fails the comparison with `before`.
    const std::int64_t said = http_date(a->headers.first("date").value_or(""));
    EXPECT_GE(said, before) << a->headers.first("date").value_or("");
    EXPECT_LE(said, after);
    if (c.refusal) {
      EXPECT_EQ(a->headers.first("x-content-type-options").value_or(""), "nosniff");
    }
  }
  // A handler's own date stands, alone.
  auto cl = client();
  ASSERT_TRUE(cl.send(test::get("/dated")));
  auto a = cl.read(10s);
  ASSERT_TRUE(a) << a.error();
  // all() gives every field of that name, so a list of one shows that the server added no second
  // date beside the handler's.
  EXPECT_EQ(a->headers.all("date"),
            (std::vector<std::string_view>{"Sun, 06 Nov 1994 08:49:37 GMT"}));
}

TEST_F(ServerTest, AnUnreadBodyIsAnsweredWithCloseAndTheAnswerArrives) {
  serve(sized());
  auto cl = client();
  // The client goes on sending after its header, as clients do.
  ASSERT_TRUE(cl.send(post("/unread", "content-length: 10485760\r\n") + std::string(MiB, 'x')));
  auto a = cl.read(10s);
  ASSERT_TRUE(a) << a.error();
  // The announced 10485760 bytes are well over this route's 2 MiB, yet the handler's 403 comes and
  // no 413: the limit counts only when a handler reads the body.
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
    // No final header can have come yet, because the handler is waiting for three bytes that were
    // not sent. The interim 100 is not returned as an answer; the client only notes it, and
    // continued() reports it.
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
  // The handler answered without reading, so the client was never asked for a body the server had
  // no use for.
  EXPECT_FALSE(cl.continued());
}

TEST_F(ServerTest, RoutingAnswersNotFoundMethodAndBadEscapes) {
  Router r;
  // Added before /items/all on purpose: that path must still reach its own handler, so the fixed
  // segment wins over the parameter whatever the order of adding.
  r.add("GET", "/items/{id}",
        [](Request& req) -> Task<Response> { co_return Response::text(200, req.params.at("id")); });
  r.add("GET", "/items/all",
        [](Request&) -> Task<Response> { co_return Response::text(200, "all"); });
  r.add("DELETE", "/items/{id}", [](Request&) -> Task<Response> { co_return Response(204); });
  // Counted before the response goes back through the server, so it is complete once the last
  // answer has been read.
  int seen = 0;
  // A layer sees the router's own 404 and 405 too.
  r.layer([&seen](Request& req, const Handler& next) -> Task<Response> {
    auto res = co_await next(req);
    ++seen;
    res.headers.set("x-layer", "yes");
    co_return res;
  });
  serve(std::move(r));
  // The path is split before it is decoded: "%2e%2E" arrives as the id ".." and does not step up a
  // level, and the query plays no part in the match. "%zz" is not hexadecimal, and "%ff" decodes
  // to a byte that is not valid UTF-8; both get 400. "/items" has one segment too few for any
  // route.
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
  // All the requests share this connection, so a 400, 404 or 405 from routing must leave it open,
  // unlike a 400 for bad framing.
  auto cl = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(cl.send(c.request));
    auto a = cl.read(5s);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, c.status);
    // The table gives no text for the 400 answers, so their bodies are not compared.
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
  // The last argument marks an answer to HEAD: its Content-Length of 5 announces bytes that do not
  // follow, and a client waiting for them would run into its timeout.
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
  // Holds back the second event until the test has read the first. If the server collected events
  // before writing, the first read would time out.
  auto second = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.add("GET", "/events", [second](Request&) -> Task<Response> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto events = std::make_shared<Events>(ex);
    // Takes all it needs as parameters and captures nothing. Parameters are copied into the
    // coroutine's frame, while captures would live in the lambda object, which is gone once the
    // handler returns.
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
    // Runs the producer beside the handler, so the response can be returned, and its header sent,
    // while events are still being made.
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
  // A line break inside the data becomes a second "data:" line, and the empty line ends the event.
  // The id is empty and so is left out.
  EXPECT_EQ(*one, "event: first\ndata: one\ndata: two\n\n");
  second->store(true);
  auto two = cl.chunk(5s);
  ASSERT_TRUE(two) << two.error();
  // With an empty name there is no "event:" line, and the id goes before the data.
  EXPECT_EQ(*two, "id: 7\ndata: three\n\n");
  auto end = cl.chunk(5s);
  ASSERT_TRUE(end) << end.error();
  // An empty chunk is the end of the chunked body, which the producer's close() brings about.
  EXPECT_EQ(*end, "");
}

// A stream that waits on its producer, which goes on only when the test
// says: `step` counts the events the test lets out; each is "n" for its
// number, and the stream ends after `last`.
Router paced_events(std::shared_ptr<std::atomic<int>> step, int last,
                    std::shared_ptr<std::atomic<bool>> gone) {
  Router r;
  r.add("GET", "/events", [step, last, gone](Request&) -> Task<Response> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto events = std::make_shared<Events>(ex);
    auto produce = [](std::shared_ptr<Events> events, std::shared_ptr<std::atomic<int>> step,
                      int last, std::shared_ptr<std::atomic<bool>> gone) -> Task<void> {
      // With `last` at 2, a step of 1 lets out "1", 2 lets out "2", and 3 ends the stream.
      for (int n = 1; n <= last; ++n) {
        while (step->load() < n) co_await rt::sleep(5ms);
        Event e{"", std::to_string(n), ""};
        if (!co_await events->send(std::move(e))) break;
      }
      // Closing waits on nothing that is written: only the client's going
      // can end this wait before the stream is closed here.
      while (step->load() <= last) {
        auto closing = events->closed();
        auto pausing = rt::sleep(5ms);
        // Index 0 means the stream was closed from the other side. Index 1 is only the pause
        // running out, after which `step` is looked at again, so a new wait of each kind is made
        // every round.
        auto raced = co_await rt::first_of(std::move(closing), std::move(pausing));
        if (raced.index() == 0) {
          // Set nowhere else, so a test can tell a stream the client left from one that ran to its
          // end.
          gone->store(true);
          co_return;
        }
      }
      events->close();
    };
    rt::spawn(rt::Runtime::of(ex), produce(events, step, last, gone), "events");
    co_return Response::events(events);
  });
  r.add("GET", "/x", [](Request&) -> Task<Response> { co_return Response::text(200, "next"); });
  return r;
}

TEST_F(ServerTest, ARequestSentWhileAStreamWaitsIsAnsweredAfterIt) {
  auto step = std::make_shared<std::atomic<int>>(1);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  serve(paced_events(step, 2, gone));
  const std::string next = test::get("/x");
  struct Case {
    const char* what;
    // Seven bytes end inside the request line, so in the second case the server has to keep a
    // piece it cannot parse yet.
    std::size_t first;  // bytes of the next request sent while the stream waits
  } cases[] = {{"whole", next.size()}, {"in two pieces, one after the next event", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases share `step`, and the round before left it at 3, which would let the whole stream
    // out at once.
    step->store(1);
    auto cl = client();
    ASSERT_TRUE(cl.send(test::get("/events")));
    ASSERT_TRUE(cl.read_head(5s));
    auto one = cl.chunk(5s);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, "data: 1\n\n");
    // The stream waits on its producer while the next request comes in.
    ASSERT_TRUE(cl.send(next.substr(0, c.first)));
    // Gives the server time to see the early bytes while the stream has nothing to write.
    std::this_thread::sleep_for(50ms);
    step->store(2);
    auto two = cl.chunk(5s);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*two, "data: 2\n\n");
    if (c.first < next.size()) {
      ASSERT_TRUE(cl.send(next.substr(c.first)));
    }
    step->store(3);
    auto end = cl.chunk(5s);
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(*end, "");
    auto after = cl.read(5s);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, 200u);
    EXPECT_EQ(after->body, "next");
    // The early bytes were kept for the next request and not mistaken for the client going away.
    EXPECT_FALSE(gone->load());
  }
}

// `step` stays at 1, equal to `last`, so the producer never reaches its own close() and can end
// only through closed().
TEST_F(ServerTest, AClientLeavingAWaitingStreamClosesItWithoutAWrite) {
  auto step = std::make_shared<std::atomic<int>>(1);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  serve(paced_events(step, 1, gone));
  {
    // Kept in a block of its own so that the client, and its connection with it, goes at the end
    // of the block.
    auto cl = client();
    ASSERT_TRUE(cl.send(test::get("/events")));
    ASSERT_TRUE(cl.read_head(5s));
    auto one = cl.chunk(5s);
    ASSERT_TRUE(one) << one.error();
  }
  // Nothing more is written: only the watch on the socket can tell.
  for (int i = 0; i < 1000 && !gone->load(); ++i) std::this_thread::sleep_for(5ms);
  // The loop above gives up after 1000 pauses of 5 ms, about 5 seconds, so a departure nobody
  // notices fails here and does not hang the test.
  EXPECT_TRUE(gone->load());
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
  // The shutdown waits for the open request, which the test itself has to release, so it needs a
  // thread of its own. By now /slow is known to be in its handler and counts as open.
  std::thread stopping([&] {
    auto done = rt::block_on(runtime_, server_->shutdown());
    EXPECT_TRUE(done);
    finished = true;
  });
  EXPECT_TRUE(idle.closed(5s));
  // No new connection is served.
  auto late = Client::connect(server_->port());
  // Either outcome is right. The system may still complete a connection that the server does not
  // take, and then it has to be closed without an answer.
  if (late) {
    late->send(test::get("/slow"));
    EXPECT_TRUE(late->closed(5s));
  }
  // The shutdown must still be waiting, because /slow has not been released.
  EXPECT_FALSE(finished.load());
  release->store(true);
  auto a = busy.read(5s);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->body, "done");
  EXPECT_EQ(a->headers.first("connection").value_or(""), "close");
  // Joined before server_ is used again, so that shutdown() is no longer running on it.
  stopping.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(server_->connections(), 0u);
  // Leaves nothing for TearDown(), which would otherwise shut the same server down a second time.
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
    // 0.4 s of real time, longer than the 30 s (0.3 s here) after which an idle connection is
    // closed. The answer arrives only if that limit does not run while a handler works.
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
  // The factor 7 alone would repeat every 26 bytes and hide a shift by a multiple of 26. Adding i
  // / 4099 moves the pattern on every 4099 bytes: position 4099 holds 'q' where it would otherwise
  // hold 'p'.
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  std::string chunks;
  // The 3145745 bytes become 44 chunks of 70001 (size line "11171") and a last one of 65701
  // ("100a5").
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
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 3 MiB.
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
  // The cookies come out side by side although x-one was added between them, and x-one has lost
  // its padding. The handler's 999 gives way to 2, the length of "ok", and its connection and
  // transfer-encoding fields are not sent.
  std::vector<Headers::Field> want = {{"content-type", "text/plain; charset=utf-8"},
                                      {"set-cookie", "a=1"},
                                      {"set-cookie", "b=2"},
                                      {"x-one", "padded"},
                                      {"content-length", "2"}};
  // The server's own date goes before its framing.
  auto fields = a->headers.fields();
  // The one field more is the date. It changes from run to run, so it is checked by itself and
  // then taken out before the lists are compared.
  ASSERT_EQ(fields.size(), want.size() + 1);
  EXPECT_EQ(fields[4].first, "date");
  EXPECT_GT(http_date(fields[4].second), 0) << fields[4].second;
  fields.erase(fields.begin() + 4);
  EXPECT_EQ(fields, want);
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
  // One target for several rules: '+' is a space, "%C3%A9" becomes two bytes, a name without '='
  // has an empty value, and a repeated name keeps both its pairs in order.
  req.target = "/x?a=1&b=two+words&c=%C3%A9&flag&a=3";
  auto q = query(req);
  ASSERT_TRUE(q) << q.error();
  std::vector<std::pair<std::string, std::string>> want{
      {"a", "1"}, {"b", "two words"}, {"c", "\xC3\xA9"}, {"flag", ""}, {"a", "3"}};
  EXPECT_EQ(*q, want);
  req.target = "/x";
  // A target without '?' is an empty list and not an error.
  EXPECT_TRUE(query(req)->empty());
  req.target = "/x?a=%zz";
  // One bad escape fails the whole query; the pairs before it are not handed out.
  EXPECT_FALSE(query(req));
}

TEST(Headers, KeepArrivalOrderAndLowerCase) {
  Headers h;
  h.add("X-One", "1");
  h.add("Cookie", "a=1");
  h.add("cookie", "b=2");
  EXPECT_EQ(h.fields().front().first, "x-one");
  // Names are matched without regard to case, in the lookup as well as in what was added, and the
  // values keep their order.
  EXPECT_EQ(h.all("COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // set() replaces every field of that name: both cookies give way to the single new one.
  h.set("cookie", "c=3");
  EXPECT_EQ(h.all("cookie"), (std::vector<std::string_view>{"c=3"}));
  EXPECT_EQ(h.fields()[1].first, "cookie");
  h.remove("x-one");
  EXPECT_FALSE(h.has("x-one"));
}

}  // namespace
}  // namespace api::http
