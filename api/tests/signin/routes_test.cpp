// The sign-in and sign-out routes over loopback on a real app file: return
// paths, the confirmation page, which pages may post a sign-in, what the
// sign-in records, and the cookie.

#include "api/signin/routes.hpp"

#include <gtest/gtest.h>

#include "signin_fixture.hpp"
#include "velmo_core/time.hpp"

namespace api::signin {
namespace {

namespace vc = velmo_core;
using testing::form_post;
using testing::request;

// Both helpers work on the base fixture's state: tokens are signed with sign_in_, whose verifier
// serve() gives the server, and a new title goes into store_, from which serve() builds the app.
class SignInRoutes : public testing::SignInFixture {
 protected:
  // A token of the harness's key for the app, issued a minute ago.
  std::string token(std::string subject, std::optional<std::string> email = {},
                    std::optional<std::string> name = {}, bool verified = false,
                    std::vector<std::string> roles = {}, std::int64_t lasts = 3600) {
    // Expiry counts from now and not from the issue time: the default gives an hour from now, and
    // a negative value gives a token that has already run out, such as -10 for ten seconds ago.
    const auto now = static_cast<std::int64_t>(vc::time::now_seconds());
    // Filled by position, and not in the order of token()'s parameters: roles come second, and the
    // expiry stands before the verified flag.
    vc::identity::Identity who{std::move(subject), std::move(roles), std::move(email),
                               std::move(name),    now + lasts,      verified};
    return sign_in_.signer().sign(who, sign_in_.app(), now - 60);
  }

  void rename(std::string_view title) {
    // The outer dereference opens the store's result, the inner one the optional text; SetUp has
    // already asserted both for this file.
    auto doc = vc::json::Value::parse(**store_->definition_file("app.json"));
    doc["app"]["name"] = std::string(title);
    // A failed ASSERT_ returns from this helper alone, so the calling test would go on with the
    // old title.
    ASSERT_TRUE(store_->set_definition_file("app.json", doc.dump()).ok());
  }

  http::test::Answer post(std::string_view body, std::string_view extra = {}) {
    return ask(form_post("/__velmo/signin", body, extra));
  }
};

TEST(LocalPath, KeepsOnlyPathsOfThisSite) {
  // Browsers read a backslash as a slash and drop tabs and newlines from a URL, so
  // "/\t/evil.example" would turn into "//evil.example", another host. The case with a NUL gives
  // its length, 4, since a plain literal would end at "/a" and pass as a good path.
  const struct {
    std::optional<std::string_view> given;
    std::string_view kept;
  } cases[] = {
      {"/orders?x=1", "/orders?x=1"},
      {"/a/b#c", "/a/b#c"},
      {"//h", "/"},
      {"\\", "/"},
      {"/a\\b", "/"},
      {"https://evil.example/", "/"},
      {"orders", "/"},
      {"", "/"},
      {std::nullopt, "/"},
      {"/\t/evil.example", "/"},
      {"/a\nb", "/"},
      {"/a\x7f", "/"},
      {std::string_view("/a\0b", 4), "/"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_path(c.given), c.kept) << (c.given ? *c.given : "(none)");
  }
}

TEST(Redirect, LeavesOutALocationThatCantBeAHeader) {
  EXPECT_EQ(redirect("/x").headers.first("location"), "/x");
  EXPECT_EQ(redirect("/x").status, 303u);
  // A line break would end the header and let the rest of the path stand as a set-cookie line of
  // its own.
  EXPECT_FALSE(redirect("/x\r\nset-cookie: a=b").headers.has("location"));
  // A tab is allowed inside a header value, so it stays: redirect() looks at what a header can
  // carry, while local_path() decides what is local.
  EXPECT_EQ(redirect("/\tx").headers.first("location"), "/\tx");
}

TEST_F(SignInRoutes, ReturnPathsOfTheFormAndTheQuery) {
  serve({});
  const struct {
    std::string_view field;  // as the form carries it
    std::string_view location;
  } cases[] = {
      {"&return=%2Forders%3Fx%3D1", "/orders?x=1"},
      {"&return=%2F%2Fh", "/"},
      {"&return=%5C", "/"},
      {"&return=https%3A%2F%2Fevil.example%2F", "/"},
      {"&return=orders", "/"},
      {"&return=", "/"},
      {"", "/"},
      {"&return=%2F%09%2Fevil.example", "/"},
      {"&return=/%09/evil.example", "/"},
  };
  // One token serves all the cases, so this also relies on a token being good for more than one
  // sign-in.
  const auto t = token("u1");
  for (const auto& c : cases) {
    // Each field brings its own "&", so the empty one posts a form with no return at all. The last
    // two cases differ only in how the slashes are written; both decode to "/\t/evil.example",
    // which shows that the check comes after decoding.
    auto a = post("token=" + t + std::string(c.field));
    EXPECT_EQ(a.status, 303u) << c.field << a.body;
    EXPECT_EQ(a.headers.first("location"), c.location) << c.field;
  }
  // The page posts back the path it was given, already made local.
  auto page = ask(request("GET", "/__velmo/signin?token=" + t + "&return=%2F%09%2Fevil.example"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("name=\"return\" value=\"/\""), std::string::npos) << page.body;
  page = ask(request("GET", "/__velmo/signin?token=" + t + "&return=%2Forders%3Fx%3D1"));
  EXPECT_NE(page.body.find("name=\"return\" value=\"/orders?x=1\""), std::string::npos);
}

TEST_F(SignInRoutes, ConfirmationPage) {
  // Comes before serve(), which builds the app from the stored file.
  rename("Bob's <Shop> & \"Co\"");
  serve({});
  // With neither address nor name, the page falls back to the id, u1.
  const auto bare = token("u1");
  auto a = ask(request("GET", "/__velmo/signin?token=" + bare));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_NE(a.body.find("<title>Sign in · Bob's &lt;Shop&gt; &amp; &quot;Co&quot;</title>"),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("<h1>Bob's &lt;Shop&gt; &amp; &quot;Co&quot;</h1>"), std::string::npos);
  EXPECT_NE(a.body.find("<p>Sign in as u1?</p>"), std::string::npos);
  EXPECT_NE(a.body.find("name=\"token\" value=\"" + bare + "\""), std::string::npos);
  EXPECT_EQ(a.headers.first("content-type"), "text/html; charset=utf-8");
  // The policy lets the page load nothing but inline styles, post its form only to its own origin
  // and be framed by no one.
  EXPECT_EQ(a.headers.first("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
            "frame-ancestors 'none'");
  // The token stands in the page and in its URL, so neither may stay in a cache or travel on in a
  // Referer header.
  EXPECT_EQ(a.headers.first("cache-control"), "no-store");
  EXPECT_EQ(a.headers.first("referrer-policy"), "no-referrer");

  // An address is preferred to a name, and a name, in the next request, to the id.
  a = ask(request("GET", "/__velmo/signin?token=" + token("u2", "ann@example.com", "Ann", true)));
  EXPECT_NE(a.body.find("<p>Sign in as ann@example.com?</p>"), std::string::npos) << a.body;
  a = ask(request("GET", "/__velmo/signin?token=" + token("u3", {}, "<b>O'Neil & \"Ann\"</b>")));
  EXPECT_NE(a.body.find("<p>Sign in as &lt;b&gt;O'Neil &amp; &quot;Ann&quot;&lt;/b&gt;?</p>"),
            std::string::npos)
      << a.body;
}

TEST_F(SignInRoutes, RefusalsOfTheConfirmationPage) {
  serve({});
  auto a = ask(request("GET", "/__velmo/signin"));
  EXPECT_EQ(a.status, 400u);
  EXPECT_NE(a.body.find("missing field `token`"), std::string::npos) << a.body;
  a = ask(request("GET", "/__velmo/signin?token=a&token=b"));
  EXPECT_EQ(a.status, 400u);
  EXPECT_NE(a.body.find("duplicate field `token`"), std::string::npos) << a.body;
  // An hour past expiry is beyond the verifier's grace; ten seconds past is still accepted, as the
  // cookie test shows.
  a = ask(request("GET", "/__velmo/signin?token=" + token("u1", {}, {}, false, {}, -3600)));
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.body, "not signed in: an expired token: sign in again");
  // A second harness signs for the same id, but this server's verifier doesn't accept its tokens.
  // Only the prefix is compared, which leaves the exact reason open.
  testing::SignIn other;
  a = ask(request("GET", "/__velmo/signin?token=" + other.user("u1")));
  EXPECT_EQ(a.status, 401u);
  EXPECT_TRUE(a.body.starts_with("not signed in: ")) << a.body;
}

TEST_F(SignInRoutes, WithoutIdentitiesNoOneSignsIn) {
  serve({.identities = false});
  const auto t = token("u1");
  // Both requests are sent before the loop body first runs; the page and the form must refuse
  // alike.
  for (auto a : {ask(request("GET", "/__velmo/signin?token=" + t)), post("token=" + t)}) {
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body, "this app's server signs no one in");
  }
  // Signing out needs no set-up.
  EXPECT_EQ(ask(request("POST", "/__velmo/signout")).status, 303u);
}

TEST_F(SignInRoutes, WhichPagesMayPost) {
  const struct {
    std::optional<std::string> console;
    std::string headers;
    unsigned status;
  } cases[] = {
      {std::nullopt, "", 303},
      {std::nullopt, "sec-fetch-site: same-origin\r\norigin: https://evil.example\r\n", 303},
      {std::nullopt, "sec-fetch-site: cross-site\r\n", 403},
      {std::nullopt, "origin: http://127.0.0.1\r\n", 303},
      {std::nullopt, "origin: http://evil.example\r\n", 403},
      {"https://console.example/apps",
       "sec-fetch-site: same-site\r\norigin: https://console.example\r\n", 303},
      {std::nullopt, "sec-fetch-site: same-site\r\norigin: https://console.example\r\n", 403},
      {"https://console.example/apps",
       "sec-fetch-site: cross-site\r\norigin: https://other.example\r\n", 403},
      {"https://console.example/apps", "origin: https://console.example\r\n", 303},
  };
  for (const auto& c : cases) {
    // Each case stops the last server and starts another with its own console; ask() reads the
    // port anew for every request.
    serve({.console = c.console});
    auto a = post("token=" + token("u1"), c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "only the issuer's page or this app's signs in here");
    }
  }
}

TEST_F(SignInRoutes, UnreadableForms) {
  serve({});
  const auto t = token("u1");
  // Written out by hand because form_post() always declares a URL-encoded body.
  auto a =
      ask("POST /__velmo/signin HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: "
          "application/json\r\ncontent-length: 2\r\n\r\n{}");
  EXPECT_EQ(a.status, 415u);
  a = post("return=%2F");
  // The form answers 422 where the confirmation page answers 400 for the same missing or repeated
  // field.
  EXPECT_EQ(a.status, 422u);
  EXPECT_NE(a.body.find("missing field `token`"), std::string::npos) << a.body;
  a = post("token=" + t + "&token=" + t);
  EXPECT_EQ(a.status, 422u);
  EXPECT_NE(a.body.find("duplicate field `token`"), std::string::npos) << a.body;
  // %FF is a well-formed escape, but its byte is not UTF-8; %zz below is no escape at all and gets
  // 400 instead.
  a = post("token=%FF");
  EXPECT_EQ(a.status, 422u);
  a = post("token=%zz");
  EXPECT_EQ(a.status, 400u);
  // Other fields are ignored.
  EXPECT_EQ(post("token=" + t + "&x=1").status, 303u);
}

TEST_F(SignInRoutes, ManagedTokensGiveOnlyTheAppsRolesForPeople) {
  serve({.managed = true});
  auto a =
      post("token=" + token("u1", "ann@example.com", "Ann", true, {"staff", "ghost", "robot"}));
  ASSERT_EQ(a.status, 303u) << a.body;
  // SetUp defines robot as scriptsOnly and ghost nowhere, so only staff is left. The closing "u1"
  // is the entry's user, which logged() puts after the message.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "warning permission_denied the token of u1 gives roles the app doesn't "
                          "define, or keeps for its scripts, ignored: ghost, robot u1"}));
  const auto seen = person("u1");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->roles, (std::vector<std::string>{"staff"}));
  EXPECT_EQ(seen->email, "ann@example.com");
  EXPECT_EQ(seen->name, "Ann");
}

TEST_F(SignInRoutes, OnlyAVerifiedAddressClaimsInvitations) {
  serve({});
  const auto model = std::get<std::shared_ptr<const vc::model::Model>>((*app_)->models.current());
  // The two invitations spell the address in different case, and the token's lower-case one must
  // claim both.
  ASSERT_TRUE(store_->invite(*model, std::string("boss"), "Ann@Example.com", "staff"));
  ASSERT_TRUE(store_->invite(*model, std::string("boss"), "ann@example.com", "clerk"));

  // An unverified address still signs in and records the person, but gives no roles and leaves
  // both invitations open.
  ASSERT_EQ(post("token=" + token("u1", "ann@example.com", {}, false)).status, 303u);
  ASSERT_TRUE(person("u1"));
  EXPECT_TRUE(person("u1")->roles.empty());
  EXPECT_EQ(store_->invitations()->size(), 2u);
  EXPECT_TRUE(logged().empty());

  // The same person signs in again, so the invitations are looked up at later sign-ins too, not
  // just at the first.
  ASSERT_EQ(post("token=" + token("u1", "ann@example.com", {}, true)).status, 303u);
  EXPECT_EQ(person("u1")->roles, (std::vector<std::string>{"clerk", "staff"}));
  EXPECT_TRUE(store_->invitations()->empty());
  // The store gives the roles in the order it reads the invitations.
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0] == "info admin u1 took their invitations: clerk, staff u1" ||
              entries[0] == "info admin u1 took their invitations: staff, clerk u1")
      << entries[0];
}

TEST_F(SignInRoutes, TheCookieLastsAsLongAsTheToken) {
  serve({});
  const auto t = token("u1", {}, {}, false, {}, 600);
  auto a = post("token=" + t);
  ASSERT_EQ(a.status, 303u);
  const std::string cookie(a.headers.first("set-cookie").value_or(""));
  // Ends right before the number, so that what follows it can be read as the age.
  const std::string head = "velmo_identity=" + t + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=";
  ASSERT_TRUE(cookie.starts_with(head)) << cookie;
  const auto age = std::stoll(cookie.substr(head.size()));
  // The age is what is left when the server answers, so up to five seconds may pass after signing.
  EXPECT_GE(age, 595);
  EXPECT_LE(age, 600);
  // Past its expiry but inside the verifier's grace: signed in, for no time.
  a = post("token=" + token("u1", {}, {}, false, {}, -10));
  ASSERT_EQ(a.status, 303u) << a.body;
  // Ten seconds past expiry would make the age -10; it is held at 0, which has the browser drop
  // the cookie at once.
  EXPECT_TRUE(a.headers.first("set-cookie").value_or("").ends_with("; Max-Age=0"));
}

TEST_F(SignInRoutes, SignOut) {
  serve({});
  auto a = ask(request("POST", "/__velmo/signout", "sec-fetch-site: same-origin\r\n"));
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.headers.first("location"), "/");
  // A browser replaces a cookie only when name and path match, so this repeats the path of the
  // sign-in's cookie, with an empty value and no lifetime.
  EXPECT_EQ(a.headers.first("set-cookie"),
            "velmo_identity=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  a = ask(request("POST", "/__velmo/signout", "sec-fetch-site: cross-site\r\n"));
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(a.body, "other sites' pages don't sign you out");
  // A refusal must not carry the clearing cookie, or the other site's request would sign the
  // person out after all.
  EXPECT_FALSE(a.headers.has("set-cookie"));
}

}  // namespace
}  // namespace api::signin
