// Routers without sockets: merging, the fallback, the order of layers and
// the body readers' answers.

#include "api/http/router.hpp"

#include <gtest/gtest.h>

namespace api::http {
namespace {

namespace rt = velmo_core::runtime;

// The text lives in the handler's closure, and the coroutine reads it from there, so the handler
// must outlive the task it returns.
Handler says(std::string text) {
  return [text](Request&) -> Task<Response> { co_return Response::text(200, text); };
}

// A body that fails as the connection would.
class Failing final : public BodySource {
 public:
  explicit Failing(BodyError e) : e_(std::move(e)) {}
  Task<velmo_core::Result<std::string, BodyError>> read(std::size_t) override {
    co_return velmo_core::err(e_);
  }

 private:
  BodyError e_;
};

class RouterTest : public ::testing::Test {
 protected:
  // Hands a request straight to the handler and waits for its response. Without a `source` the
  // request has no body to read.
  Response call(const Handler& h, std::string method, std::string target,
                std::shared_ptr<BodySource> source = nullptr) {
    // Everything is taken by value, so the handler and the request's parts live in the coroutine's
    // own frame until the response is ready.
    auto run = [](Handler h, std::string method, std::string target,
                  std::shared_ptr<BodySource> source) -> Task<Response> {
      Request req;
      req.method = std::move(method);
      req.target = std::move(target);
      req.source = std::move(source);
      co_return co_await h(req);
    };
    auto res = rt::block_on(runtime_, run(h, std::move(method), std::move(target), source));
    EXPECT_TRUE(res) << res.error().text;
    // Status 0 is one no test expects, so a task that failed can't pass for an answer.
    return res ? std::move(*res) : Response(0);
  }
  rt::Runtime runtime_{rt::Runtime::Options{2}};
};

TEST_F(RouterTest, MergedRoutesFallbackAndLayerOrder) {
  Router data;
  data.add("GET", "/api/data/{table}", says("list"));
  Router scripts;
  scripts.add("POST", "/api/scripts/{name}", says("run"), 1024);
  scripts.fallback(says("fallback"));
  std::string order;
  // The merge brings over the fallback as well as the routes: "/elsewhere" is answered by the one
  // set on `scripts`.
  data.merge(std::move(scripts));
  // Layers write to `order` by reference, so it has to outlive the built handler. The layer added
  // last is the outermost and runs first, hence "outer inner " below.
  data.layer([&order](Request& req, const Handler& next) -> Task<Response> {
    order += "inner ";
    co_return co_await next(req);
  });
  data.layer([&order](Request& req, const Handler& next) -> Task<Response> {
    order += "outer ";
    co_return co_await next(req);
  });
  auto h = std::move(data).build();
  EXPECT_EQ(call(h, "GET", "/api/data/orders").bytes(), "list");
  // Checked after a single call, since each further one appends to the same string.
  EXPECT_EQ(order, "outer inner ");
  EXPECT_EQ(call(h, "POST", "/api/scripts/go").bytes(), "run");
  EXPECT_EQ(call(h, "GET", "/elsewhere").bytes(), "fallback");
  // The path is known but not for PUT, so the answer is 405 with the methods it does allow, not
  // the fallback.
  auto wrong = call(h, "PUT", "/api/data/orders");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.headers.first("allow").value_or(""), "GET");
}

TEST_F(RouterTest, TheSameRouteTwiceIsBroken) {
  Router a;
  a.add("GET", "/x", says("a"));
  Router b;
  b.add("GET", "/x", says("b"));
  // The clash is thrown by the merge itself, before the router is built or asked anything.
  EXPECT_ANY_THROW(a.merge(std::move(b)));
}

TEST_F(RouterTest, BodyFailuresBecomeTheirAnswers) {
  Router r;
  r.add("POST", "/b", [](Request& req) -> Task<Response> {
    auto body = co_await bytes(req);
    // What `bytes()` gives on failure can be returned as the response as it is, so a handler needs
    // no mapping of its own.
    if (!body) co_return std::move(body).error();
    co_return Response::text(200, *body);
  });
  auto h = std::move(r).build();
  auto broken = call(h, "POST", "/b", std::make_shared<Failing>(BodyError{false, "end of stream"}));
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(broken.bytes(), "Failed to buffer the request body: end of stream");
  // Flagged as too large, the failure gets the fixed text and its own "x" is dropped; the one
  // above kept its reason.
  auto large = call(h, "POST", "/b", std::make_shared<Failing>(BodyError{true, "x"}));
  EXPECT_EQ(large.status, 413u);
  EXPECT_EQ(large.bytes(), "Failed to buffer the request body: length limit exceeded");
  // A request without a source reads as an empty body, not as a failure.
  EXPECT_EQ(call(h, "POST", "/b").bytes(), "");
}

}  // namespace
}  // namespace api::http
