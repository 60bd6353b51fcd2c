// Who the administration routes admit, over loopback on a real app file:
// the developer, test users and signed-in users who administer the app or
// not, bearer tokens good, bad and foreign, console-managed servers; and
// what /api/me, /api/people, /api/admin/roles and /_admin answer.

#include "api/admin/guards.hpp"

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "api/admin/routes.hpp"

namespace api::admin {
namespace {

namespace vc = velmo_core;
using testing::AdminFixture;
using vc::json::Value;

// The tests send the same few routes different credentials (none, a test user's header, a sign-in
// cookie, a bearer token) on servers started with different options, and check who gets in and how
// a refusal reads. On an ordinary server a user's rights come from the roles and owner in the
// store; on a console-managed one they come from the roles in the sign-in cookie. `sign_in_`
// issues the cookies and tokens that the servers with identities accept. One test calls the
// settings guard directly instead of going through a route.
class AdminGuards : public AdminFixture {};

TEST_F(AdminGuards, WhomTheAdminGuardAdmits) {
  own("olga");
  hold("ann", "boss");
  hold("sam", "staff");
  auto& dev = serve();
  auto& enforcing = serve({.developer = false});
  // A second `SignIn` stands for another console: its admin tokens have the right form but don't
  // belong to the console this server accepts.
  testing::SignIn stranger;
  auto& signed_in = serve({.developer = false, .identities = true});
  const struct {
    testing::Served& server;
    std::string_view what;
    std::string target;
    std::string headers;
    unsigned status;
    std::string error;  // empty: not checked
  } cases[] = {
      {dev, "the developer", "/api/people", "", 200, ""},
      {dev, "the owner as a test user", "/api/people", as("olga"), 200, ""},
      {dev, "an admin role as a test user", "/api/people", as("ann"), 200, ""},
      {dev, "a test user who is neither", "/api/people", as("sam"), 403,
       "only the app's admins manage its roles"},
      {dev, "a test user claiming the admin role", "/api/people",
       "x-velmo-as: {\"id\": \"sam\", \"roles\": [\"boss\"]}\r\n", 403,
       "only the app's admins manage its roles"},
      {dev, "a bearer token on a server without sign-in", "/api/people", bearer("x"), 403,
       "not Velmo Console's admin token for this app: this app's server takes no token"},
      {dev, "the same under /api/admin/", "/api/admin/roles", bearer("x"), 404,
       "no route /api/admin/roles"},
      {dev, "a lower-case scheme is no token", "/api/people", "authorization: bearer x\r\n", 200,
       ""},
      {dev, "another site's page", "/api/people", "sec-fetch-site: cross-site\r\n", 403,
       "other sites' pages can't reach this app's data"},
      {enforcing, "no user", "/api/people", "", 403, "sign in as an admin of the app"},
      {enforcing, "no user, backups", "/api/admin/backups", "", 403,
       "sign in as an admin of the app"},
      {signed_in, "a signed-in admin", "/api/people", sign_in_.cookie("ann"), 200, ""},
      {signed_in, "a signed-in owner", "/api/admin/roles", sign_in_.cookie("olga"), 200, ""},
      {signed_in, "a signed-in user who is neither", "/api/people", sign_in_.cookie("sam"), 403,
       "only the app's admins manage its roles"},
      {signed_in, "neither, on the logs", "/api/admin/logs", sign_in_.cookie("sam"), 403,
       "only the app's admins manage its roles"},
      {signed_in, "the console's admin token", "/api/people", bearer(sign_in_.admin()), 200, ""},
      {signed_in, "the console's token from another site", "/api/people",
       bearer(sign_in_.admin()) + "sec-fetch-site: cross-site\r\n", 200, ""},
      {signed_in, "the console's developer token is no admin token", "/api/people",
       bearer(sign_in_.developer()), 403, ""},
      {signed_in, "another console's admin token", "/api/people", bearer(stranger.admin()), 403,
       ""},
      {signed_in, "another console's token under /api/admin/", "/api/admin/roles",
       bearer(stranger.admin()), 404, "no route /api/admin/roles"},
  };
  // The same bad token gets two answers: 403 with the reason on /api/people, but 404 under
  // /api/admin/, as if the route didn't exist. A signed-in user without rights gets 403 in both
  // places. The role that sam claims in the test header doesn't count either, since the store
  // gives him only `staff`.
  for (const auto& c : cases) {
    auto a = c.server.ask(testing::request("GET", c.target, c.headers));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(a), c.error) << c.what;
    }
    // These are the rows with the console's developer token and the other console's admin token.
    // Only the start of the message is fixed; the reason after the colon is left open.
    if (c.status == 403 && c.error.empty()) {
      EXPECT_TRUE(error_of(a).starts_with("not Velmo Console's admin token for this app: "))
          << c.what << ": " << a.body;
    }
  }
  // Refusals are not logged.
  EXPECT_TRUE(logged("permission_denied").empty());
}

TEST_F(AdminGuards, TheConsoleActsAsItsPersonWithoutTheTokensRoles) {
  auto& server = serve({.developer = false, .identities = true});
  // The token itself claims the admin role `boss`, so that the test can show the claim has no
  // effect.
  Value claims = {{"roles", {"boss"}}};
  auto a =
      server.ask(sending("POST", "/api/admin/assignments", R"({"userId": "bob", "role": "staff"})",
                         bearer(sign_in_.admin(claims, "maker")) + testing::from_another_site));
  ASSERT_EQ(a.status, 201u) << a.body;
  // The grant is recorded and logged under the person named in the token, not as a grant without a
  // user. The request also carries the header of another site's page, which a valid admin token
  // may do.
  EXPECT_EQ(parsed(a)["grantedBy"], "maker");
  EXPECT_EQ(logged(), std::vector<std::string>{"info gave the role `staff` to bob maker"});
  // The console's person holds no role of the app here, and it can't give
  // itself one either.
  a = server.ask(sending("POST", "/api/admin/assignments", R"({"userId": "maker", "role": "boss"})",
                         bearer(sign_in_.admin(claims, "maker"))));
  EXPECT_EQ(a.status, 403u) << a.body;
}

TEST_F(AdminGuards, ConsoleManagedServers) {
  auto& managed = serve({.developer = false, .identities = true, .managed = true});
  const std::string admin_token = bearer(sign_in_.admin());
  // The people and role routes answer the console's refusal before any guard.
  for (const auto& target : {"/api/admin/roles", "/api/admin/assignments"}) {
    // The token is a good one, which elsewhere opens these routes. Here it gets 412, so the
    // refusal depends on the server and not on the caller.
    auto a = managed.ask(testing::request("GET", target, admin_token));
    EXPECT_EQ(a.status, 412u) << target;
    EXPECT_EQ(a.body,
              R"({"error":"on Velmo Cloud, the app's users and their roles are managed in Velmo )"
              R"(Console","code":"failed-precondition","console":"https://console.velmo.test"})");
  }
  // The body is broken JSON sent as JSON. A 412 instead of a 400 shows that the refusal comes
  // before the body is read.
  auto a =
      managed.ask(asking("POST", "/api/admin/assignments", admin_token + testing::json_body, "{"));
  EXPECT_EQ(a.status, 412u) << a.body;
  // A signed-in holder of an admin role of the token passes the admin guard
  // without the store: the app file holds no assignment.
  a = managed.ask(testing::request("GET", "/api/people", sign_in_.cookie("ann", {"boss"})));
  EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(parsed(a)["console"], "https://console.velmo.test");
  // The counterpart to the request above: being signed in is not enough, the role in the cookie
  // must be one with admin rights.
  a = managed.ask(testing::request("GET", "/api/people", sign_in_.cookie("ann", {"staff"})));
  EXPECT_EQ(a.status, 403u) << a.body;
  // Console routes without a token stay hidden on such a server.
  a = managed.ask(testing::request("GET", "/api/admin/secrets", sign_in_.cookie("ann", {"boss"})));
  EXPECT_EQ(a.status, 404u) << a.body;
  a = managed.ask(testing::request("GET", "/api/admin/secrets", admin_token));
  EXPECT_EQ(a.status, 200u) << a.body;

  // Without a console address the refusal names none.
  auto& bare = serve({.identities = true, .managed = true, .console = std::nullopt});
  a = bare.ask(testing::request("GET", "/api/admin/roles", admin_token));
  EXPECT_EQ(parsed(a)["console"], nullptr) << a.body;
}

TEST_F(AdminGuards, TheSettingsGuard) {
  // The returned server isn't used. The call is made for the entry it adds to `apps_`, whose state
  // the guard takes.
  serve({.developer = false, .identities = true, .managed = true});
  auto state = apps_.back().state();
  // Runs the guard on headers written as the fixture's helpers give them, and returns its verdict:
  // the admitted caller or the error.
  auto judge = [&](std::string lines) {
    http::Headers headers;
    std::string_view rest = lines;
    while (!rest.empty()) {
      // Each line must end in `\r\n` and have one space after its colon. For "a: b\r\n", `end` is
      // 4 and `colon` is 1, so the name is "a", the value starts at 3 and is "b", and 6 characters
      // are dropped before the next line.
      auto end = rest.find("\r\n");
      auto line = rest.substr(0, end);
      auto colon = line.find(':');
      headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
      rest.remove_prefix(end + 2);
    }
    auto task = settings_admin(state, headers);
    // `block_on` waits for the task to end, so `headers` outlives the guard's use of it. There are
    // two layers of result: `done` says whether the task ran through, and `*done` is the guard's
    // own verdict.
    auto done = vc::runtime::block_on(runtime_, std::move(task));
    EXPECT_TRUE(done);
    return std::move(*done);
  };
  // A signed-in admin of the app: the network, services and secrets are the
  // console's on such a server.
  auto refused = judge(sign_in_.cookie("ann", {"boss"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "on Velmo Cloud, the app's network, services and secrets are its admin's: in Velmo "
            "Console, on the app's page");
  // A token that fails is judged by the admin guard, in its words.
  refused = judge(bearer("nonsense"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("not Velmo Console's admin token for this app"))
      << refused.error().message;
  auto passed = judge(bearer(sign_in_.admin(nullptr, "maker")));
  // The streamed message is evaluated only if the assertion fails, which is when there is an error
  // to read.
  ASSERT_TRUE(passed) << passed.error().message;
  ASSERT_TRUE(passed->caller.user);
  EXPECT_EQ(passed->caller.user->id, "maker");
  // Admission and roles are separate: the console's person passes as an admin while holding no
  // role of the app.
  EXPECT_TRUE(passed->caller.roles.empty());
}

TEST_F(AdminGuards, Me) {
  hold("ann", "boss");
  auto& dev = serve();
  auto a = dev.ask(testing::request("GET", "/api/me"));
  ASSERT_EQ(a.status, 200u) << a.body;
  // The body is compared as text, so the order of the keys counts, and so does whether a key is
  // null or left out.
  EXPECT_EQ(a.body,
            R"({"user":null,"roles":[],"admin":true,"developer":true,"signIn":null,)"
            R"("signOut":false,"preview":true,"expired":false,"console":null,"adminPage":null})");
  // Acting as a test user gives up the developer's standing: `developer` turns false, and `admin`
  // is true only because ann holds `boss`.
  a = dev.ask(testing::request("GET", "/api/me", as("ann", "ann@x.org")));
  EXPECT_EQ(a.body,
            R"({"user":{"id":"ann","email":"ann@x.org","name":null},"roles":["boss"],)"
            R"("admin":true,"developer":false,"signIn":null,"signOut":false,"preview":true,)"
            R"("expired":false,"console":null,"adminPage":null})");
  a = dev.ask(testing::request("GET", "/api/me", as("sam")));
  EXPECT_EQ(parsed(a)["admin"], false) << a.body;

  // An expired sign-in: eight keys, even from another site.
  auto& signed_in = serve({.developer = false, .identities = true, .managed = true});
  // The negative number makes a cookie that has already expired. Its `boss` no longer counts, so
  // `admin` is false, and the keys `console` and `adminPage` are left out instead of being null.
  a = signed_in.ask(testing::request(
      "GET", "/api/me", sign_in_.cookie("ann", {"boss"}, -120) + testing::from_another_site));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"user":null,"roles":[],"admin":false,"developer":false,)"
                    R"("signIn":"https://console.velmo.test/apps/app1/signin","signOut":true,)"
                    R"("preview":false,"expired":true})");
  // A live one on the managed server: the console's pages for an admin.
  a = signed_in.ask(testing::request("GET", "/api/me", sign_in_.cookie("ann", {"boss"})));
  auto me = parsed(a);
  EXPECT_EQ(me["admin"], true) << a.body;
  EXPECT_EQ(me["signOut"], true);
  EXPECT_EQ(me["console"], "https://console.velmo.test");
  EXPECT_EQ(me["adminPage"], "https://console.velmo.test/admin/apps/" + sign_in_.app());
  // `adminPage` is for admins only; a signed-in `staff` user gets null on the same server.
  a = signed_in.ask(testing::request("GET", "/api/me", sign_in_.cookie("sam", {"staff"})));
  EXPECT_EQ(parsed(a)["adminPage"], nullptr) << a.body;

  // A store that fails while asked about admins: not an admin, still 200.
  sql(R"(ALTER TABLE "_velmo_settings" RENAME TO "_velmo_settings_gone")");
  a = dev.ask(testing::request("GET", "/api/me", as("ann")));
  EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(parsed(a)["admin"], false) << a.body;
  sql(R"(ALTER TABLE "_velmo_settings_gone" RENAME TO "_velmo_settings")");
}

TEST_F(AdminGuards, PeopleRolesAndTheAdminPage) {
  auto& dev = serve();
  auto a = dev.ask(testing::request("GET", "/api/people"));
  EXPECT_EQ(a.body, R"({"people":[],"console":null})");
  ASSERT_TRUE(store_->saw({"u2", "b@x.org", "B"}, {"staff"}).ok());
  ASSERT_TRUE(store_->saw({"u1", std::nullopt, std::nullopt}, {}).ok());
  // Puts text that is no JSON list into u1's roles. The route must still answer for everyone and
  // show that person with an empty list.
  sql(R"(UPDATE "_velmo_people" SET "roles" = 'not a list' WHERE "id" = 'u1')");
  a = dev.ask(testing::request("GET", "/api/people"));
  auto people = parsed(a)["people"];
  ASSERT_EQ(people.size(), 2u) << a.body;
  // The order of the people isn't fixed here, so each one is found by id.
  for (const auto& p : people) {
    if (p["id"] == "u1") {
      EXPECT_EQ(p["roles"], Value::array());
    }
    if (p["id"] == "u2") {
      EXPECT_EQ(p["roles"], Value({"staff"}));
    }
  }

  // The model also has `robot`, which is for scripts only and can't be given to a user, so it is
  // missing from this list. A role without a label answers null.
  a = dev.ask(testing::request("GET", "/api/admin/roles"));
  EXPECT_EQ(a.body, R"({"roles":[{"name":"boss","label":"Boss","admin":true},)"
                    R"({"name":"staff","label":null,"admin":false}]})");

  a = dev.ask(testing::request("GET", "/_admin"));
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.headers.first("location"), "/__velmo/admin");
  // The same path leads to two places: a page on the server itself by default, and the console's
  // page for this app when the console manages it.
  auto& managed = serve({.identities = true, .managed = true});
  a = managed.ask(testing::request("GET", "/_admin"));
  EXPECT_EQ(a.headers.first("location"), "https://console.velmo.test/admin/apps/app1");
}

}  // namespace
}  // namespace api::admin
