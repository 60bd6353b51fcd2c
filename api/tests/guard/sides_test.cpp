// The developer and console sides, the masking of internal failures and the
// security headers, over loopback with a real app file.

#include "api/guard/sides.hpp"

#include <gtest/gtest.h>

#include "api/data/failure.hpp"
#include "api/error.hpp"
#include "api/sandboxed.hpp"
#include "served.hpp"
#include "velmo_core/store/policy.hpp"

namespace api::guard {
namespace {

namespace vc = velmo_core;
using testing::request;

using testing::Enforcing;

// The path and query are there to be dropped: the sign-in set-up gets this whole URL, while the
// preflight case expects the allowed origin to be just the scheme and host held in `console`.
constexpr std::string_view console_url = "https://console.example.com/orgs/7?x=1";
constexpr std::string_view console = "https://console.example.com";

// One server set-up. `managed` has three states: none leaves `options.identities` unset, while
// false and true both set it and differ only in the flag handed to `sign_in_.identities`.
struct Side {
  bool developer;
  std::optional<bool> managed;  // none: no sign-in set-up
};

// Each test calls `serve` for a server with the wanted set-up and asks it over loopback. The
// routes are stubs with known answers, so a different status, body or header comes from the layers
// around them.
class SidesTest : public ::testing::Test {
 protected:
  // The app's routes for these tests, inside the three layers.
  std::unique_ptr<testing::Served> serve(Side setup) {
    Options options;
    options.files = dir_.path() / "files";
    // The policy alone makes a server a developer's: with `Unrestricted` the dev routes open
    // without a token and internal failures keep their text, and with `Enforcing` neither holds.
    if (setup.developer) {
      options.policy = std::make_shared<vc::store::Unrestricted>();
    } else {
      options.policy = std::make_shared<Enforcing>();
    }
    // This tests whether `managed` has a value, not whether it is true. With {false, false} the
    // server still has identities and can check tokens, as the dev token case needs.
    if (setup.managed) {
      options.identities = sign_in_.identities(*setup.managed, std::string(console_url));
    }
    // The app is kept in a member because the layers below are built from its state. A further
    // call replaces it, so a test that calls `serve` in a loop lets the previous server go at the
    // end of each pass.
    app_ = App::from_file(store_, std::move(options));
    auto reached = [](http::Request&) -> http::Task<http::Response> {
      co_return http::Response::text(200, "reached");
    };
    http::Router r;
    // All these paths have a handler, the ones without a trailing slash and in upper case too. A
    // 404 on one of them is therefore a refusal by a layer and not a missing route, and the body
    // "reached" proves that the request got through.
    for (auto path : {"/api/dev/x", "/api/admin/x", "/api/dev", "/api/admin", "/API/DEV/x"}) {
      r.add("GET", path, reached);
      r.add("OPTIONS", path, reached);
    }
    // The three failing routes separate code from status: an internal code with 500, another code
    // with 404, and a 500 with no code at all. Of these, just the first is expected to be masked.
    r.add("GET", "/fail/internal", [](http::Request&) -> http::Task<http::Response> {
      co_return data::failure(vc::store::Error::internal("disk on fire"));
    });
    r.add("GET", "/fail/missing", [](http::Request&) -> http::Task<http::Response> {
      co_return data::failure(vc::store::Error::not_found("no record 7"));
    });
    r.add("GET", "/fail/plain",
          [](http::Request&) -> http::Task<http::Response> { co_return error(500, "plain"); });
    // This route and the next set the same policy header and differ only in the `OwnPolicy`
    // marker, so the pair shows that the marker, not the header's presence, lets a handler keep
    // its policy.
    r.add("GET", "/policy/own", [](http::Request&) -> http::Task<http::Response> {
      http::Response res(200, "mine");
      res.headers.set("content-security-policy", "default-src 'none'");
      res.markers.put(OwnPolicy{});
      co_return res;
    });
    r.add("GET", "/policy/unmarked", [](http::Request&) -> http::Task<http::Response> {
      http::Response res(200, "mine");
      res.headers.set("content-security-policy", "default-src 'none'");
      co_return res;
    });
    r.add("GET", "/policy/renderer", [](http::Request&) -> http::Task<http::Response> {
      http::Response res(200, "page");
      res.markers.put(Renderer{});
      co_return res;
    });
    // The order matters. A refusal made by `sides` is still expected to carry the security
    // headers, so `sandboxed` has to wrap it; with those two swapped, the "/api/dev/x" case of the
    // header test would find no policy.
    r.layer(masked(app_->state()));
    r.layer(sides(app_->state()));
    r.layer(sandboxed());
    return std::make_unique<testing::Served>(runtime_, std::move(r).build());
  }

  // Members are built in this order and destroyed in reverse: `store_` needs the path of `dir_`
  // for its initializer, and the directory goes only after the app, the runtime and the fixture's
  // hold on the store.
  testing::TempDir dir_;
  // The server's key, and another one whose tokens it doesn't take.
  testing::SignIn sign_in_, foreign_;
  std::shared_ptr<vc::store::Store> store_ = testing::new_app(dir_.path());
  vc::runtime::Runtime runtime_{vc::runtime::Runtime::Options{2}};
  // Empty until the first `serve`, since the app depends on the set-up that the test passes in.
  std::optional<App> app_;
};

TEST_F(SidesTest, DeveloperAndConsoleRoutesOpenOnlyToWhomTheyMay) {
  // These are raw header lines, each with its own line end, so a case can join them: `from_console
  // + bearer_admin` sends an origin and a token in one request.
  std::string bearer_admin = "authorization: Bearer " + sign_in_.admin() + "\r\n";
  std::string bearer_dev = "authorization: Bearer " + sign_in_.developer() + "\r\n";
  std::string foreign_admin = "authorization: Bearer " + foreign_.admin() + "\r\n";
  std::string from_console = "origin: " + std::string(console) + "\r\n";
  // Rows are best read in pairs that differ in one thing. OPTIONS from the console to
  // "/api/admin/x" gets 204 without a token, but the same request to "/api/dev/x" gets 404. A
  // token can also close a route: without a set-up the console side is open to a request with no
  // token and refuses one with "Bearer x".
  struct Case {
    std::string name;
    Side side;
    std::string method, path, headers;
    unsigned status;
    // Whether both the allowed origin and `vary` are expected. It is independent of the status: a
    // 404 to the console has them, and a 200 to an origin spelled with ":443" does not.
    bool cors;
    bool preflight = false;
  } cases[] = {
      {"developer policy opens dev routes",
       {true, std::nullopt},
       "GET",
       "/api/dev/x",
       "",
       200,
       false},
      {"no slash: not a dev route", {false, std::nullopt}, "GET", "/api/dev", "", 200, false},
      {"no slash: not a console route", {false, true}, "GET", "/api/admin", "", 200, false},
      {"upper case: not a dev route", {false, std::nullopt}, "GET", "/API/DEV/x", "", 200, false},
      {"enforcing, no set-up: dev refused",
       {false, std::nullopt},
       "GET",
       "/api/dev/x",
       "",
       404,
       false},
      {"enforcing: dev token passes", {false, false}, "GET", "/api/dev/x", bearer_dev, 200, false},
      {"enforcing: admin token is no dev token",
       {false, false},
       "GET",
       "/api/dev/x",
       bearer_admin,
       404,
       false},
      {"lower-case scheme is no token",
       {false, false},
       "GET",
       "/api/dev/x",
       "authorization: bearer " + sign_in_.developer() + "\r\n",
       404,
       false},
      {"bare Bearer is no token",
       {false, false},
       "GET",
       "/api/dev/x",
       "authorization: Bearer\r\n",
       404,
       false},
      {"no set-up, no token: console open",
       {false, std::nullopt},
       "GET",
       "/api/admin/x",
       "",
       200,
       false},
      {"no set-up, any token: console refused",
       {true, std::nullopt},
       "GET",
       "/api/admin/x",
       "authorization: Bearer x\r\n",
       404,
       false},
      {"unmanaged, no token: console open", {false, false}, "GET", "/api/admin/x", "", 200, false},
      {"managed, no token: console refused", {false, true}, "GET", "/api/admin/x", "", 404, false},
      {"managed, admin token passes",
       {false, true},
       "GET",
       "/api/admin/x",
       bearer_admin,
       200,
       false},
      {"managed, another key's token refused",
       {false, true},
       "GET",
       "/api/admin/x",
       foreign_admin,
       404,
       false},
      {"unmanaged, bad token refused though none passes",
       {false, false},
       "GET",
       "/api/admin/x",
       "authorization: Bearer nonsense\r\n",
       404,
       false},
      {"preflight from the console",
       {false, true},
       "OPTIONS",
       "/api/admin/x",
       from_console,
       204,
       true,
       true},
      {"options from elsewhere is checked",
       {false, true},
       "OPTIONS",
       "/api/admin/x",
       "origin: https://evil.example\r\n",
       404,
       false},
      {"options to a dev route: no preflight",
       {false, true},
       "OPTIONS",
       "/api/dev/x",
       from_console,
       404,
       false},
      {"refusal from the console carries CORS",
       {false, true},
       "GET",
       "/api/admin/x",
       from_console,
       404,
       true},
      {"answer to the console carries CORS",
       {false, true},
       "GET",
       "/api/admin/x",
       from_console + bearer_admin,
       200,
       true},
      {"explicit default port is another origin",
       {false, true},
       "GET",
       "/api/admin/x",
       "origin: https://console.example.com:443\r\n" + bearer_admin,
       200,
       false},
      {"upper-case host is another origin",
       {false, true},
       "GET",
       "/api/admin/x",
       "origin: https://CONSOLE.example.com\r\n" + bearer_admin,
       200,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve(c.side);
    auto a = served->ask(request(c.method, c.path, c.headers));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 404) {
      // A refusal reads like a missing route and names the path asked for, for example
      // {"error":"no route /api/dev/x"}, so the caller isn't told that the route exists.
      EXPECT_EQ(a.body, R"({"error":"no route )" + c.path + "\"}");
    } else if (c.status == 200) {
      EXPECT_EQ(a.body, "reached");
    }
    // A browser hides an answer without the allowed origin from the page's script, refusals
    // included. `vary` must come with it because the answer differs by the request's origin, which
    // a cache has to know.
    EXPECT_EQ(a.headers.first("access-control-allow-origin").has_value(), c.cors);
    EXPECT_EQ(a.headers.first("vary").has_value(), c.cors);
    EXPECT_EQ(a.headers.first("access-control-max-age").has_value(), c.preflight);
    if (c.preflight) {
      EXPECT_EQ(a.headers.first("access-control-allow-methods").value_or(""),
                "GET, POST, PUT, DELETE");
      EXPECT_EQ(a.headers.first("access-control-allow-headers").value_or(""),
                "Authorization, Content-Type");
      EXPECT_EQ(a.headers.first("access-control-allow-origin").value_or(""), console);
    }
    // Every answer that passes the layer carries the security headers.
    EXPECT_EQ(a.headers.first("x-content-type-options").value_or(""), "nosniff");
  }
}

TEST_F(SidesTest, InternalFailuresAreMaskedForAllButTheDeveloper) {
  const std::string masked_body =
      R"({"error":"something went wrong on the server: it is in the app's logs","code":"internal"})";
  struct Case {
    bool developer;
    std::string path;
    unsigned status;
    std::string body;
  } cases[] = {
      {false, "/fail/internal", 500, masked_body},
      {true, "/fail/internal", 500, R"({"error":"disk on fire","code":"internal"})"},
      {false, "/fail/missing", 404, R"({"error":"no record 7","code":"not-found"})"},
      {false, "/fail/plain", 500, R"({"error":"plain"})"},
  };
  // No row has a sign-in set-up, so the policy is all that differs between the two
  // "/fail/internal" rows: the same failure shows "disk on fire" to the developer and the fixed
  // text otherwise.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve({c.developer, std::nullopt});
    auto a = served->ask(request("GET", c.path));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Checked on the masked row too: replacing the body must leave the answer typed as JSON.
    EXPECT_EQ(a.headers.first("content-type").value_or(""), "application/json");
  }
}

TEST_F(SidesTest, SecurityHeadersFollowTheMarkers) {
  // One server does for all rows, as the routes keep no state between requests.
  auto served = serve({false, std::nullopt});
  struct Case {
    std::string path;
    std::string policy;
  } cases[] = {
      {"/policy/own", "default-src 'none'"},
      {"/policy/unmarked", std::string(sandbox_policy)},
      {"/policy/renderer", std::string(renderer_policy)},
      {"/api/dev/x", std::string(sandbox_policy)},  // the refusal of the sides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = served->ask(request("GET", c.path));
    // Comparing the whole list proves that there is exactly one policy header. Browsers enforce
    // several policies together, so for "/policy/unmarked" the sandbox policy has to replace the
    // handler's "default-src 'none'" and not join it.
    EXPECT_EQ(a.headers.all("content-security-policy"), std::vector<std::string_view>{c.policy});
    EXPECT_EQ(a.headers.first("x-content-type-options").value_or(""), "nosniff");
  }
}

// The name must match exactly, case and trailing space included, and the value runs to the next
// semicolon, so "a=b" keeps its second equals sign. An empty value is still a find, unlike no
// cookie. A header with a control character is passed over for the next one. That literal is split
// after \x01 because b, a and d are hex digits and would otherwise join the escape.
TEST(Signin, CookieIsTheFirstIdentityPiece) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> want;
  } cases[] = {
      {{"other=1; velmo_identity=T1", "velmo_identity=T2"}, "T1"},
      {{"velmo_identity =T1; velmo_identity=T2"}, "T2"},
      {{"  velmo_identity=a=b  ; x=1"}, "a=b"},
      {{"velmo_identity="}, ""},
      {{"velmo_identity=\x01"
        "bad",
        "velmo_identity=good"},
       "good"},
      {{"Velmo_identity=x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& v : c.values) h.add("cookie", v);
    // The last row has no values, so the message must not index into the list.
    EXPECT_EQ(signin::cookie(h), c.want) << (c.values.empty() ? "" : c.values[0]);
  }
}

// The origin ends at the first slash, question mark or hash after the authority. Case, port and
// user part stay as written, with no normalizing, and a URL without a scheme gives none.
TEST(Signin, OriginIsSchemeAndAuthority) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://Console.example.com:8443/a?b#c", "https://Console.example.com:8443"},
      {"https://a.example?x", "https://a.example"},
      {"https://a.example#x", "https://a.example"},
      {"http://u:p@h:1", "http://u:p@h:1"},
      {"console.example.com/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = signin::origin_of(c.url);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.url;
  }
}

TEST(Failure, BodyHasErrorThenCodeAndTheMarker) {
  auto res = data::failure(vc::store::Error(vc::store::Code::conflict, "taken"));
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(res.bytes(), R"({"error":"taken","code":"conflict"})");
  // Stops the test here if the marker is absent, since the next line dereferences it. The marker
  // carries the code itself, so a layer can tell the kind of failure without parsing the body.
  ASSERT_TRUE(res.markers.has<Failed>());
  EXPECT_EQ(res.markers.get<Failed>()->code, vc::store::Code::conflict);
}

}  // namespace
}  // namespace api::guard
