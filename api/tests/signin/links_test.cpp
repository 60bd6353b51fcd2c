// Sign-in links sent by e-mail, over loopback on a real app file: the
// hourly limits and their edges, the link's life, one sign-in per link,
// other sites refused, and what the mailer is handed.

#include "api/issuer/links.hpp"

#include <gtest/gtest.h>

#include "api/issuer/issuer.hpp"
#include "signin_fixture.hpp"

namespace api::issuer::links {
namespace {

namespace vc = velmo_core;
using testing::form_post;
using testing::request;

class LinkRoutes : public testing::SignInFixture {
 protected:
  // The base set-up comes first, then the server starts with the app's own issuer and a mailer.
  // Tests in this class can send requests at once.
  void SetUp() override {
    SignInFixture::SetUp();
    serve({.own = true});
  }
  // The address goes into the form body as it is, so callers must percent-encode it themselves,
  // "%40" for "@". Every ask names /done as the page to return to, and extra takes whole header
  // lines ending in CRLF.
  http::test::Answer ask_for(std::string_view address, std::string_view extra = {}) {
    return ask(form_post("/__velmo/auth/link", "email=" + std::string(address) + "&return=%2Fdone",
                         extra));
  }
  // The secret of the last link mailed.
  std::string last_secret() {
    const auto sent = mailer_->sent();
    EXPECT_FALSE(sent.empty());
    // The checks here don't stop the test, so an empty secret is returned rather than reading past
    // the mails or the text.
    if (sent.empty()) return {};
    const std::string base = issuer_->origin + "/__velmo/auth/link/";
    const auto at = sent.back().text.find(base);
    EXPECT_NE(at, std::string::npos) << sent.back().text;
    if (at == std::string::npos) return {};
    // 43 is the length of a secret; what follows it in the mail is the closing text.
    return sent.back().text.substr(at + base.size(), 43);
  }
  // Opening is a GET that shows a page with a button. Signing in takes the POST that confirm
  // sends.
  http::test::Answer open_link(const std::string& secret) {
    return ask(request("GET", "/__velmo/auth/link/" + secret));
  }
  http::test::Answer confirm(const std::string& secret, std::string_view extra = {}) {
    return ask(form_post("/__velmo/auth/link/confirm", "secret=" + secret, extra));
  }
  // Counts the asks remembered for the hourly limits, across all addresses.
  std::size_t recorded() { return issuer_->links.lock()->recent.size(); }
};

TEST_F(LinkRoutes, TheMailerGetsOneRecipientAndALinkUnderTheOrigin) {
  // Sent with a space on both sides and capitals. The page and the mailer must both see the
  // trimmed, lower-case address.
  auto a = ask_for("%20Ann%40Example.com%20");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_NE(a.body.find("<h1>Check your inbox</h1><p>A link to sign in was sent to "
                        "ann@example.com. It works once, for 15 minutes.</p>"),
            std::string::npos)
      << a.body;
  const auto sent = mailer_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "ann@example.com");
  EXPECT_EQ(sent[0].subject, "Your link to sign in to Shop");
  const auto secret = last_secret();
  ASSERT_EQ(secret.size(), 43u);
  EXPECT_EQ(sent[0].text, "Open this link to sign in to Shop:\n\nhttp://127.0.0.1:" +
                              std::to_string(port()) + "/__velmo/auth/link/" + secret +
                              "\n\nIt works once, for 15 minutes. If you didn't ask for it, "
                              "ignore this e-mail.");
  // The secret is kept only as its hash.
  auto held = issuer_->links.lock();
  // held keeps the links locked until the test ends, so requests belong before this point: one
  // that needs the links would wait for the lock.
  ASSERT_EQ(held->pending.size(), 1u);
  EXPECT_EQ(held->pending.begin()->first, hash(secret));
  EXPECT_EQ(held->pending.begin()->second.return_to, "/done");
}

TEST_F(LinkRoutes, AnAddressWithACommaIsStillOneRecipient) {
  // A mailer that splits recipients at commas would send this to two addresses. It must be handed
  // over as one.
  ASSERT_EQ(ask_for("a%2Cb%40x.org").status, 200u);
  const auto sent = mailer_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "a,b@x.org");
}

TEST_F(LinkRoutes, FiveAsksAnAddressAnHour) {
  // Five spellings of one address. They share a single allowance because the limit counts the
  // normalised address.
  const char* spellings[] = {"ann%40example.com", "ANN%40example.com", "%20ann%40example.com",
                             "Ann%40Example.Com%09", "ann%40EXAMPLE.com"};
  for (const char* s : spellings) ASSERT_EQ(ask_for(s).status, 200u) << s;
  auto a = ask_for("ann%40example.com");
  EXPECT_EQ(a.status, 429u);
  EXPECT_NE(a.body.find("<h1>Too many links</h1><p>Too many links were asked for in the last "
                        "hour. Use the last one you received, or try again later.</p>"),
            std::string::npos)
      << a.body;
  // The refused sixth ask leaves no trace: it isn't recorded, mails nothing and adds no link.
  EXPECT_EQ(recorded(), 5u);
  EXPECT_EQ(mailer_->sent().size(), 5u);
  EXPECT_EQ(issuer_->links.lock()->pending.size(), 5u);
  // Another address is not held back.
  EXPECT_EQ(ask_for("bob%40example.com").status, 200u);
}

TEST_F(LinkRoutes, TwentyAsksForTheSharedClientKey) {
  // Each address is used once, far from its own limit of five, so the refusal after the loop can
  // come just from the limit of 20 for one client. All requests here arrive over loopback and
  // share that client's key.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ask_for("p" + std::to_string(i) + "%40example.com").status, 200u) << i;
  }
  EXPECT_EQ(ask_for("late%40example.com").status, 429u);
  EXPECT_EQ(recorded(), 20u);
}

TEST_F(LinkRoutes, AnAskCountsForAnHourToTheSecond) {
  const auto start = clock_.load();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ask_for("ann%40example.com").status, 200u);
  // All five asks were made at start. At 3599 seconds they still count, and at 3600 they are
  // dropped together.
  clock_ = start + 3599;
  EXPECT_EQ(ask_for("ann%40example.com").status, 429u);
  clock_ = start + 3600;
  EXPECT_EQ(ask_for("ann%40example.com").status, 200u);
  // Just the new ask is left. Had the refused one at 3599 seconds been recorded, this would be 2.
  EXPECT_EQ(recorded(), 1u);
}

TEST_F(LinkRoutes, ALinkWorksForFifteenMinutes) {
  const auto start = clock_.load();
  // Two links made in the same second: the first is used up just before the limit, so the second
  // is needed to test the limit itself.
  ASSERT_EQ(ask_for("ann%40example.com").status, 200u);
  const auto first = last_secret();
  ASSERT_EQ(ask_for("bob%40example.com").status, 200u);
  const auto second = last_secret();
  // 15 minutes are 900 seconds. At 899 the link still opens and signs in; at 900 it does neither.
  clock_ = start + 899;
  EXPECT_EQ(open_link(first).status, 200u);
  auto a = confirm(first);
  EXPECT_EQ(a.status, 303u) << a.body;
  EXPECT_EQ(a.headers.first("location"), "/done");
  clock_ = start + 900;
  a = open_link(second);
  EXPECT_EQ(a.status, 410u);
  EXPECT_NE(a.body.find("<title>Link expired · Shop</title>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<body><h1>This link doesn't work any more</h1><p>A link signs in once, "
                        "for 15 minutes.</p><p><a href=\"/__velmo/auth\">Ask for another "
                        "one</a></p></body>"),
            std::string::npos);
  EXPECT_EQ(confirm(second).status, 410u);
  // Gone, not just refused: even an earlier clock doesn't bring it back.
  clock_ = start;
  // The clock is back at the time of asking, when the link would be valid if it were still stored.
  EXPECT_EQ(confirm(second).status, 410u);
  EXPECT_TRUE(issuer_->links.lock()->pending.empty());
}

TEST_F(LinkRoutes, OpenedAnyNumberOfTimesConfirmedOnce) {
  ASSERT_EQ(ask_for("ann%40example.com").status, 200u);
  const auto secret = last_secret();
  // Opening the link doesn't use it up, so a mail program that fetches it in advance can't spoil
  // it for the person.
  for (int i = 0; i < 2; ++i) {
    auto a = open_link(secret);
    ASSERT_EQ(a.status, 200u);
    EXPECT_NE(a.body.find("<h1>Sign in</h1><p>Sign in to Shop as ann@example.com.</p><form "
                          "method=\"post\" action=\"/__velmo/auth/link/confirm\"><input "
                          "type=\"hidden\" name=\"secret\" value=\"" +
                          secret + "\"><button>Sign in</button></form>"),
              std::string::npos)
        << a.body;
  }
  auto a = confirm(secret);
  ASSERT_EQ(a.status, 303u) << a.body;
  EXPECT_TRUE(a.headers.first("set-cookie").value_or("").starts_with("velmo_identity="));
  // Once confirmed, the secret can be neither confirmed again nor opened.
  EXPECT_EQ(confirm(secret).status, 410u);
  EXPECT_EQ(open_link(secret).status, 410u);
  // The login made a person of the address.
  const auto people = store_->people();
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 1u);
  EXPECT_EQ((*people)[0].email, "ann@example.com");
}

TEST_F(LinkRoutes, AFailedMailStillCounts) {
  // The failing mailer still notes what it was handed, which is why last_secret and the count of
  // sent mails work below.
  mailer_->failing = true;
  auto a = ask_for("ann%40example.com");
  EXPECT_EQ(a.status, 502u);
  EXPECT_NE(a.body.find("<h1>The e-mail couldn&#39;t be sent</h1><p>Try again in a moment.</p>"),
            std::string::npos)
      << a.body;
  // The link is stored although the mail failed, so one that did arrive after all would still
  // work.
  EXPECT_EQ(open_link(last_secret()).status, 200u);
  // One ask before and four here use up the five for this address. The sixth is refused with 429
  // and isn't handed to the mailer.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask_for("ann%40example.com").status, 502u);
  EXPECT_EQ(ask_for("ann%40example.com").status, 429u);
  EXPECT_EQ(mailer_->sent().size(), 5u);
}

TEST_F(LinkRoutes, OtherSitesAndBadAddresses) {
  // The browser's sec-fetch-site header says where a request comes from. Cross-site is refused,
  // while the other tests show that a request without the header passes.
  auto a = ask_for("ann%40example.com", "sec-fetch-site: cross-site\r\n");
  EXPECT_EQ(a.status, 403u);
  EXPECT_NE(a.body.find("<p>Ask for a link from the app&#39;s own page.</p>"), std::string::npos);
  // A mistyped address is answered with the form again, status 200 and an error, and the return
  // path is kept so the person can correct it and go on.
  a = ask_for("not-an-address");
  EXPECT_EQ(a.status, 200u);
  EXPECT_NE(a.body.find("<p class=\"error\">That doesn&#39;t look like an e-mail address.</p>"),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("name=\"return\" value=\"/done\""), std::string::npos);
  // Neither the cross-site ask nor the bad address counts towards the limits, so another site
  // can't use up someone's asks.
  EXPECT_EQ(recorded(), 0u);
  EXPECT_TRUE(mailer_->sent().empty());

  ASSERT_EQ(ask_for("ann%40example.com").status, 200u);
  const auto secret = last_secret();
  a = confirm(secret, "sec-fetch-site: cross-site\r\n");
  EXPECT_EQ(a.status, 403u);
  EXPECT_NE(a.body.find("<p>Sign in from the app&#39;s own page.</p>"), std::string::npos);
  // The refused confirmation left the link for the person's own page.
  EXPECT_EQ(confirm(secret, "sec-fetch-site: same-origin\r\n").status, 303u);

  // A missing field is a malformed request and gets 422, unlike an address that is there but
  // doesn't look right.
  EXPECT_EQ(ask(form_post("/__velmo/auth/link", "return=%2F")).status, 422u);
  EXPECT_EQ(ask(form_post("/__velmo/auth/link/confirm", "")).status, 422u);
}

// Derives from the base fixture, because LinkRoutes already starts a server with a mailer in its
// SetUp.
class LinkRoutesWithoutMailer : public testing::SignInFixture {};

TEST_F(LinkRoutesWithoutMailer, NoLinksAreSent) {
  serve({.own = true, .mailer = false});
  // The address is valid, so the 404 comes from the missing mailer alone.
  auto a = ask(form_post("/__velmo/auth/link", "email=ann%40example.com"));
  EXPECT_EQ(a.status, 404u);
  EXPECT_NE(a.body.find("<h1>Not found</h1><p>This app doesn&#39;t send links to sign in.</p>"),
            std::string::npos)
      << a.body;
}

}  // namespace
}  // namespace api::issuer::links
