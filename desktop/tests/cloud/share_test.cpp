// Sharing: the model's roles and access, the address check, the refusal
// sentences, and the console's sharing calls on a loopback fake.
#include "desktop/share/share.hpp"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"

namespace desktop_share_test {

using namespace desktop::cloud_testing;
namespace ds = desktop::share;
namespace dc = desktop::cloud;

// Joins the roles, each closed by a semicolon, and the access into one string. Roles keep the
// order of_model gives them, so the comparison covers order as well as content.
std::string roles_and_access(const std::string& model) {
  auto [roles, access] = ds::of_model(Json::parse(model));
  std::string out;
  for (const auto& r : roles) out += ds::to_json(r).dump() + ";";
  return out + ds::to_json(access).dump();
}

TEST(ShareModel, RolesAndAccessAreReadFromTheModel) {
  struct Case {
    std::string model;
    std::string want;
  };
  // In the first row zed stays ahead of admin, as the model's order is kept. Only a scriptsOnly
  // that is the boolean true hides a role: bot goes, while viewer with "yes" stays. A label that
  // is missing or no string gives way to the role's name. The two access fields are judged
  // separately, so signedIn 3 becomes null beside a valid public.
  const Case cases[] = {
      {R"({"roles":{"zed":{"label":"Zed"},"admin":{},"bot":{"scriptsOnly":true},"clerk":{"scriptsOnly":false,"label":7},"viewer":{"scriptsOnly":"yes"}}})",
       R"({"name":"zed","label":"Zed"};{"name":"admin","label":"admin"};{"name":"clerk","label":"clerk"};{"name":"viewer","label":"viewer"};{"signedIn":null,"public":null})"},
      {R"({"roles":["admin"]})", R"({"signedIn":null,"public":null})"},
      {R"({})", R"({"signedIn":null,"public":null})"},
      {R"([])", R"({"signedIn":null,"public":null})"},
      {R"({"access":{"signedIn":"member"}})", R"({"signedIn":"member","public":null})"},
      {R"({"access":{"signedIn":3,"public":"viewer"}})", R"({"signedIn":null,"public":"viewer"})"},
      {R"({"access":"all"})", R"({"signedIn":null,"public":null})"},
  };
  for (const auto& k : cases) EXPECT_EQ(roles_and_access(k.model), k.want) << k.model;
}

TEST(ShareModel, AddressesAreTrimmedLowerCasedAndChecked) {
  struct Case {
    std::string text;
    std::string want;  // the address, or the refusal
  };
  const Case cases[] = {
      {"  Ann@Example.COM\t", "ann@example.com"},
      {"ÅSA@Bü.example", "åsa@bü.example"},
      {"a.b+c@d.e", "a.b+c@d.e"},
      {"@example.com", "“@example.com” isn't an e-mail address."},
      {"ann@", "“ann@” isn't an e-mail address."},
      {"ann@localhost", "“ann@localhost” isn't an e-mail address."},
      {"ann@.example.com", "“ann@.example.com” isn't an e-mail address."},
      {"ann@example.com.", "“ann@example.com.” isn't an e-mail address."},
      {"ann@b@example.com", "“ann@b@example.com” isn't an e-mail address."},
      {" Ann Lee@example.com ", "“ann lee@example.com” isn't an e-mail address."},
      {"ann@exa\tmple.com", "“ann@exa\tmple.com” isn't an e-mail address."},
      {"ann@exa\xc2\xa0mple.com", "“ann@exa\xc2\xa0mple.com” isn't an e-mail address."},
      {"annexample.com", "“annexample.com” isn't an e-mail address."},
      {"", "“” isn't an e-mail address."},
      {"ann@ex\xffmple.com", "“ann@ex\xef\xbf\xbdmple.com” isn't an e-mail address."},
  };
  for (const auto& k : cases) {
    auto got = ds::address(k.text);
    EXPECT_EQ(got ? *got : got.error(), k.want) << k.text;
  }
}

TEST(ShareModel, RefusalsBecomeSentences) {
  struct Case {
    std::string status;
    std::string said;
  };
  // Two statuses have sentences of their own, which drop the console's words. The others pass
  // those words on behind "Velmo Console: ".
  const Case cases[] = {
      {"permission-denied",
       "Only the app's admins share it: ask one of them, or an owner of its organization."},
      {"unimplemented",
       "Velmo Console doesn't share apps from Velmo Studio yet: invite them from the app's page in "
       "Velmo Console meanwhile (Deploy › Open in Velmo Console)."},
      {"not-found", "Velmo Console: The console's words."},
      {"unavailable", "Velmo Console: The console's words."},
  };
  for (const auto& k : cases)
    EXPECT_EQ(ds::said({k.status, "The console's words.", nullptr}), k.said) << k.status;
}

class ShareCalls : public CloudTest {
 protected:
  // Starts signed out, so a test can check the refusal before it calls sign_in. It is built from
  // the base class's members, which exist before this one.
  CloudAccount account_{cloud_, rt_};
  // The first value is what the calls send as appId; the address appears in none of the bodies
  // checked here.
  const dc::Link link_{"cloud-app", "https://shop.example"};
};

// Each early call has more than one thing wrong, which pins the order of the checks: "nobody"
// without roles is refused for the address, a good address without roles for the roles, and only a
// complete request for the missing sign-in.
TEST_F(ShareCalls, SharingChecksTheAddressThenTheRolesThenAsks) {
  auto bad = run(ds::share(account_.account(), link_, "nobody", {}));
  EXPECT_EQ(bad.error(), "“nobody” isn't an e-mail address.");
  auto none = run(ds::share(account_.account(), link_, "a@b.example", {}));
  EXPECT_EQ(none.error(), "Pick a role.");
  EXPECT_EQ(run(ds::share(account_.account(), link_, "a@b.example", {"admin"})).error(),
            "Sign in to Velmo Console first.");
  // All three refusals are decided locally, before anything goes to the console.
  EXPECT_TRUE(cloud_.fake.requests().empty());

  account_.sign_in();
  struct Case {
    Reply reply;
    std::string want;  // "true", "false" or the failure
  };
  // Only the boolean true counts as created. A missing field, "yes" or a null result still means
  // the call succeeded, with false as its answer.
  const Case cases[] = {
      {json_reply(200, R"({"result":{"created":true}})"), "true"},
      {json_reply(200, R"({"result":{"created":false}})"), "false"},
      {json_reply(200, R"({"result":{}})"), "false"},
      {json_reply(200, R"({"result":{"created":"yes"}})"), "false"},
      {json_reply(200, R"({"result":null})"), "false"},
      {json_reply(403, R"({"error":{"status":"permission-denied","message":"x"}})"),
       "Only the app's admins share it: ask one of them, or an owner of its organization."},
      {json_reply(404, R"({"error":{"status":"not-found","message":"No such app."}})"),
       "Velmo Console: No such app."},
  };
  for (const auto& k : cases) {
    cloud_.route("POST /fns/shareApp", k.reply);
    auto got = run(ds::share(account_.account(), link_, " Bo@B.Example ", {"admin", "viewer"}));
    // Two questions in one line: got tells whether the call went through, *got whether the console
    // created something.
    EXPECT_EQ(got ? (*got ? "true" : "false") : got.error(), k.want);
  }
  auto sent = cloud_.to("POST", "/fns/shareApp");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body,
            R"({"data":{"appId":"cloud-app","email":"bo@b.example","roles":["admin","viewer"]}})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + account_.token);
}

// Unlike share, unshare neither trims nor lower-cases: the leading space and the capitals reach
// the console unchanged. Sharing the normalizing between the two would break this.
TEST_F(ShareCalls, UnsharingSendsTheAddressAsGiven) {
  EXPECT_EQ(run(ds::unshare(account_.account(), link_, "a@b.example")).error(),
            "Sign in to Velmo Console first.");
  account_.sign_in();
  cloud_.route("POST /fns/unshareApp", json_reply(200, R"({"result":{"removed":true}})"));
  auto got = run(ds::unshare(account_.account(), link_, " Bo@B.Example"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got);
  EXPECT_EQ(cloud_.to("POST", "/fns/unshareApp")[0].body,
            R"({"data":{"appId":"cloud-app","email":" Bo@B.Example"}})");
  cloud_.route("POST /fns/unshareApp", json_reply(200, R"({"result":{"removed":1}})"));
  // A removed of 1 isn't the boolean true, so the call succeeds with false.
  EXPECT_FALSE(*run(ds::unshare(account_.account(), link_, "a@b.example")));
  cloud_.route("POST /fns/unshareApp",
               json_reply(501, R"({"error":{"status":"unimplemented","message":"x"}})"));
  // The first 47 characters are enough to recognize the sentence, which RefusalsBecomeSentences
  // checks in full.
  EXPECT_EQ(run(ds::unshare(account_.account(), link_, "a@b.example")).error().substr(0, 47),
            "Velmo Console doesn't share apps from Velmo Stu");
}

TEST_F(ShareCalls, ThePeopleOfThePublishedApp) {
  account_.sign_in();
  // The user here has no name and no signedIn; both may be left out.
  cloud_.route("POST /fns/appUsers",
               json_reply(200, R"({"result":{"users":[{"email":"a@x.test","roles":["admin"]}],"roles":{"admin":"Admin"}}})"));
  auto got = run(ds::users(account_.account(), link_));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->users.size(), 1u);
  EXPECT_EQ(got->roles.at("admin"), "Admin");
  EXPECT_EQ(cloud_.to("POST", "/fns/appUsers")[0].body, R"({"data":{"appId":"cloud-app"}})");
  cloud_.route("POST /fns/appUsers", json_reply(200, R"({"result":{"users":[]}})"));
  // The words after the prefix are the console client's own complaint about an answer it couldn't
  // read. They pass through the same sentences as a refusal from the console.
  EXPECT_EQ(run(ds::users(account_.account(), link_)).error(),
            "Velmo Console: appUsers's answer: missing field `roles`");
  cloud_.route("POST /fns/appUsers",
               json_reply(403, R"({"error":{"status":"permission-denied","message":"x"}})"));
  // Here the console's "x" is dropped, as permission-denied has its own sentence.
  EXPECT_EQ(run(ds::users(account_.account(), link_)).error(),
            "Only the app's admins share it: ask one of them, or an owner of its organization.");
}

}  // namespace desktop_share_test
