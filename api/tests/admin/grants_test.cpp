// Role assignments and invitations over loopback on a real app file: grants
// kept at their first grantor, the tests against oneself, addresses, and
// the last admin, also when two withdrawals race.

#include <gtest/gtest.h>

#include <thread>

#include "admin_fixture.hpp"

namespace api::admin {
namespace {

namespace vc = velmo_core;
using testing::AdminFixture;
using vc::json::Value;

// Each test seeds roles with `hold` or `own`, starts one or more servers with `serve`, sends
// requests and then checks three things: the status, the body and what was logged. The seeding
// leaves no log entries, so `logged` shows only what the requests did. A log line ends with the
// caller's id, or `-` when the request acted without a user. The servers of one test work on the
// same store, so the order of requests matters: later checks build on the grants, invitations and
// withdrawals before them.
class AdminGrants : public AdminFixture {};

// Giving a role that is already held succeeds with 201 again but changes nothing: the answer is
// the stored record, not one made from the new request.
TEST_F(AdminGrants, GrantsKeepTheirFirstGrantor) {
  hold("ann", "boss");
  hold("carl", "boss");
  auto& dev = serve();
  auto a = dev.ask(sending("POST", "/api/admin/assignments",
                           R"({"userId": "bob", "role": "staff"})", as("ann")));
  ASSERT_EQ(a.status, 201u) << a.body;
  auto first = parsed(a);
  EXPECT_EQ(first["userId"], "bob");
  EXPECT_EQ(first["grantedBy"], "ann");
  a = dev.ask(sending("POST", "/api/admin/assignments", R"({"userId": "bob", "role": "staff"})",
                      as("carl")));
  ASSERT_EQ(a.status, 201u) << a.body;
  // The whole record is compared, so `grantedBy` must still be ann although carl asked.
  EXPECT_EQ(parsed(a), first);
  // The developer acts without a user.
  a = dev.ask(sending("POST", "/api/admin/assignments", R"({"userId": "dee", "role": "staff"})"));
  EXPECT_EQ(parsed(a)["grantedBy"], nullptr) << a.body;
  // The log tells who asked, the record who came first: carl's repeat gets its own entry although
  // it stored nothing new.
  EXPECT_EQ(logged(), (std::vector<std::string>{"info gave the role `staff` to bob ann",
                                                "info gave the role `staff` to bob carl",
                                                "info gave the role `staff` to dee -"}));

  a = dev.ask(testing::request("GET", "/api/admin/assignments"));
  auto listing = parsed(a);
  EXPECT_EQ(listing["owner"], nullptr) << a.body;
  // Four rows: ann and carl as `boss`, bob and dee as `staff`; bob's two grants made one row.
  // Index 1 is bob although carl was seeded before him, so the list isn't in order of insertion.
  ASSERT_EQ(listing["assignments"].size(), 4u);
  EXPECT_EQ(listing["assignments"][1]["userId"], "bob");
  EXPECT_EQ(listing["invitations"], Value::array());
}

// The rows run in order against one store through two servers. They hold references to both, so
// starting the second server must leave the first one where it is.
TEST_F(AdminGrants, RefusedGrantsAndBodies) {
  hold("ann", "boss");
  auto& dev = serve();
  auto& enforcing = serve({.developer = false});
  const struct {
    testing::Served& server;
    std::string body;
    std::string headers;
    unsigned status;
    std::string error;  // the whole text, or "~" and a part of it
  } cases[] = {
      {dev, R"({"userId": "ann", "role": "staff"})", as("ann"), 403,
       "an admin can't give a role to themselves: another admin does"},
      {dev, R"({"userId": "Ann", "role": "staff"})", as("ann"), 201, ""},
      {dev, R"({"userId": "", "role": "staff"})", "", 400, "the user needs an id"},
      {dev, R"({"userId": "bob", "role": "chief"})", "", 400,
       "no role `chief` in the app's model: the roles are `boss`, `staff`, `robot`"},
      {dev, R"({"userId": "bob", "role": "robot"})", "", 400,
       "`robot` is a role for scripts only: it can't be given to a user"},
      {dev, R"({"userId": "bob", "role": "staff", "why": 1})", "", 400, "~unknown field `why`"},
      {dev, R"({"userId": "bob"})", "", 400, "~missing field `role`"},
      {dev, R"({"userId": "bob", "role": "staff", "role": "boss"})", "", 400,
       "~duplicate field `role`"},
      {dev, R"({"userId": 5, "role": "staff"})", "", 400, ""},
      // The body is judged before the guard.
      {enforcing, R"({"userId": "bob"})", "", 400, "~missing field `role`"},
      {enforcing, R"({"userId": "bob", "role": "staff"})", "", 403,
       "sign in as an admin of the app"},
  };
  // User ids are compared exactly: ann may not give `staff` to "ann", but "Ann" counts as somebody
  // else and gets 201.
  for (const auto& c : cases) {
    auto a = c.server.ask(sending("POST", "/api/admin/assignments", c.body, c.headers));
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    // `substr(1)` drops the mark, so "~missing field `role`" is searched for as "missing field
    // `role`" anywhere in the message. An empty error leaves the text unchecked, as in the row
    // with a number for `userId`.
    if (c.error.starts_with("~")) {
      EXPECT_NE(error_of(a).find(c.error.substr(1)), std::string::npos) << a.body;
    } else if (!c.error.empty()) {
      EXPECT_EQ(error_of(a), c.error) << c.body;
    }
    if (c.status == 400) {
      EXPECT_EQ(parsed(a)["code"], "invalid-argument") << a.body;
    }
  }
  // The JSON is well formed and the developer may grant; what this request lacks is the
  // `testing::json_body` header, because `asking` gets empty headers. It must end in a 400 in the
  // API's own error form.
  auto a =
      dev.ask(asking("POST", "/api/admin/assignments", "", R"({"userId": "b", "role": "staff"})"));
  EXPECT_EQ(a.status, 400u) << a.body;
  EXPECT_EQ(parsed(a)["code"], "invalid-argument");
  // Only the one grant that passed was logged; of the refusals, only the
  // store's permission failure, with its caller.
  EXPECT_EQ(logged(), std::vector<std::string>{"info gave the role `staff` to Ann ann"});
  EXPECT_EQ(logged("permission_denied"),
            std::vector<std::string>{
                "warning an admin can't give a role to themselves: another admin does ann"});
}

TEST_F(AdminGrants, Invitations) {
  hold("kate", "boss");
  auto& dev = serve();
  // The second argument gives kate an e-mail address. The test against inviting oneself compares
  // addresses, so an id alone would not trigger it.
  const std::string kate = as("kate", "kate@x.org");
  const struct {
    std::string email;
    unsigned status;
    std::string error;
  } cases[] = {
      // Folded as the store folds addresses: the Kelvin sign is a "k".
      {"\u212Aate@x.org", 403, "an admin can't invite themselves to a role: another admin does"},
      {"  KATE@X.ORG\t", 403, "an admin can't invite themselves to a role: another admin does"},
      {"@x.org", 400, "\"@x.org\" is not an e-mail address"},
      {"kate", 400, "\"kate\" is not an e-mail address"},
      {"kate@xorg", 400, "\"kate@xorg\" is not an e-mail address"},
      {"ka te@x.org", 400, "\"ka te@x.org\" is not an e-mail address"},
      {"\"q\"@x\norg", 400, "\"\\\"q\\\"@x\\norg\" is not an e-mail address"},
  };
  for (const auto& c : cases) {
    // The body is built as a value and dumped, so that the tab, the quotes and the line break in
    // the addresses arrive escaped. Pasted into a JSON text they would break it, and the request
    // would fail for another reason than its address.
    Value body = {{"email", c.email}, {"role", "staff"}};
    auto a = dev.ask(sending("POST", "/api/admin/invitations", body.dump(), kate));
    EXPECT_EQ(a.status, c.status) << c.email << ": " << a.body;
    EXPECT_EQ(error_of(a), c.error) << c.email;
  }
  auto invitations = store_->invitations();
  ASSERT_TRUE(invitations);
  EXPECT_TRUE(invitations->empty());
  // Refused before the store: nothing logged.
  EXPECT_TRUE(logged("permission_denied").empty());

  // Stored trimmed and in lower case; a repeated invitation answers, and
  // keeps, the first inviter.
  auto a = dev.ask(sending("POST", "/api/admin/invitations",
                           R"({"email": " Bob@X.org ", "role": "staff"})", kate));
  ASSERT_EQ(a.status, 201u) << a.body;
  auto first = parsed(a);
  EXPECT_EQ(first["email"], "bob@x.org");
  EXPECT_EQ(first["invitedBy"], "kate");
  // The repeat comes from the developer, who has no user. Had it replaced the record, `invitedBy`
  // would now be null.
  a = dev.ask(
      sending("POST", "/api/admin/invitations", R"({"email": "bob@x.org", "role": "staff"})"));
  ASSERT_EQ(a.status, 201u) << a.body;
  EXPECT_EQ(parsed(a), first);

  // Withdrawn in any case and with spaces; a second time there is none.
  a = dev.ask(testing::request("DELETE", "/api/admin/invitations/%20BOB@x.ORG/staff"));
  EXPECT_EQ(a.status, 204u) << a.body;
  a = dev.ask(testing::request("DELETE", "/api/admin/invitations/bob@x.org/staff"));
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(error_of(a), "no invitation of bob@x.org to `staff`");
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"info invited  Bob@X.org  to the role `staff` kate",
                                      "info invited bob@x.org to the role `staff` -",
                                      "info withdrew the invitation of  BOB@x.ORG to `staff` -"}));
}

TEST_F(AdminGrants, TheLastAdminStays) {
  hold("ann", "boss");
  // The second role gives no admin rights. It must not save ann from the refusal below, and it is
  // withdrawn later while she is still the only admin.
  hold("ann", "staff");
  auto& dev = serve();
  auto a = dev.ask(testing::request("DELETE", "/api/admin/assignments/ann/boss", as("ann")));
  EXPECT_EQ(a.status, 412u) << a.body;
  EXPECT_EQ(error_of(a),
            "the app would have no admin left: give an admin role to someone else first");
  EXPECT_EQ(*store_->roles_of("ann"), (std::vector<std::string>{"boss", "staff"}));
  // The app's model has no role `clerk`, yet a withdrawal answers that ann doesn't have it, with
  // 404, where a grant of an unknown role gets 400.
  a = dev.ask(testing::request("DELETE", "/api/admin/assignments/ann/clerk"));
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(error_of(a), "ann doesn't have the role `clerk`");
  // A role that gives no admin rights goes whatever is left.
  a = dev.ask(testing::request("DELETE", "/api/admin/assignments/ann/staff"));
  EXPECT_EQ(a.status, 204u) << a.body;
  // An owner counts as an admin, so the very request that was refused with 412 now passes. It also
  // shows that admins may take a role from themselves, though they can't give themselves one.
  own("olga");
  a = dev.ask(testing::request("DELETE", "/api/admin/assignments/ann/boss", as("ann")));
  EXPECT_EQ(a.status, 204u) << a.body;
  EXPECT_EQ(logged(), (std::vector<std::string>{"info took the role `staff` from ann -",
                                                "info took the role `boss` from ann ann"}));
}

TEST_F(AdminGrants, RacingWithdrawalsOfTheLastTwoAdmins) {
  for (int round = 0; round < 5; ++round) {
    // Each round leaves one of the two admins behind. Emptying the table lets every round start
    // from the same two rows.
    sql(R"(DELETE FROM "_velmo_role_assignments")");
    hold("ann", "boss");
    hold("carl", "boss");
    auto& dev = servers_.empty() ? serve() : *servers_.front();
    // Each thread writes its own element and both are joined before the reads, so no lock is
    // needed.
    unsigned statuses[2] = {0, 0};
    std::thread first([&] {
      statuses[0] = dev.ask(testing::request("DELETE", "/api/admin/assignments/ann/boss")).status;
    });
    std::thread second([&] {
      statuses[1] = dev.ask(testing::request("DELETE", "/api/admin/assignments/carl/boss")).status;
    });
    first.join();
    second.join();
    // Either thread may win, so the pair is checked by its smallest and largest value: 204 and 412
    // in any order. If both withdrawals passed, the largest would be 204 and the app would have no
    // admin.
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 204u) << round;
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 412u) << round;
    auto admins = store_->assignments();
    ASSERT_TRUE(admins);
    EXPECT_EQ(admins->size(), 1u) << round;
  }
}

}  // namespace
}  // namespace api::admin
