/*
 * Pins the rules for who may do what in an app: the forms of host patterns, e-mail addresses and
 * secret names, the JSON of the stored records, and then roles, invitations, people and logins on
 * a real app file. An invitation waits under a normalised address until a claim turns it into a
 * role assignment, and assignments are judged against the model given with each call. The tests on
 * the app file act through the store and use raw SQL for states its calls would refuse, such as a
 * role the model lacks. Many messages are compared in full, so rewording one breaks a test.
 */
#include "velmo_core/store/assignments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "store/temp.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/store.hpp"

#include "velmo_core/text.hpp"

namespace velmo_core::store::assignments {
namespace {

// Builds the expected message with the same quoting function the tests elsewhere spell out by
// hand, so the literal messages in the next test keep this helper honest.
std::string text_of(const std::string& pattern) {
  return text::quoted(pattern) + " is not a host name: `api.example.com`, or `*.example.com`";
}

TEST(CheckHosts, AcceptsHostNamesAndWildcardsOnly) {
  const std::string label63(63, 'a');
  // 253 characters: four labels of 63 with three dots between them, minus one.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. With one more
  // letter the last label has only 62, so it is the total length that is refused, not the label's.
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string pattern;
    bool valid;
  } cases[] = {
      {"api.example.com", true},
      {"*.example.com", true},
      {"API.Example.COM", true},
      {"my-host.example.org", true},
      {name253, true},
      {"*." + name253, true},
      {name253 + "a", false},
      {"*." + name253 + "a", false},
      {"localhost", false},
      {"*.com", false},
      {"example.com:8080", false},
      {"*.", false},
      {"*", false},
      {"", false},
      {"https://example.com", false},
      {"exa mple.com", false},
      {"*.*.example.com", false},
      {"ex\xc3\xa4mple.com", false},
  };
  for (const auto& c : cases) {
    // A good pattern goes first, so the check must look beyond the first element to find the bad
    // one.
    auto checked = check_hosts({"ok.example.com", c.pattern});
    EXPECT_EQ(checked.ok(), c.valid) << c.pattern;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().code, Code::invalid_argument);
      EXPECT_EQ(checked.error().message, text_of(c.pattern));
    }
  }
  // No hosts at all is a valid list; host_allowed then lets no host through.
  EXPECT_TRUE(check_hosts({}).ok());
}

TEST(CheckHosts, QuotesTheWholePatternInItsMessage) {
  // Both patterns are bad, and the message names only the first.
  auto checked = check_hosts({"*.com", "bad"});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message,
            "\"*.com\" is not a host name: `api.example.com`, or `*.example.com`");
  // The quote and the line break come out escaped, so the message stays on one line.
  checked = check_hosts({"a\"b\nc"});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message,
            "\"a\\\"b\\nc\" is not a host name: "
            "`api.example.com`, or `*.example.com`");
}

// A wildcard covers names at any depth below its domain but not the domain itself. The dot belongs
// to the match, which keeps "badexample.com" out, and the match is at the end of the name, which
// keeps "example.com.evil.org" out. Case is ignored on both sides.
TEST(HostAllowed, MatchesExactNamesAndDomainsBelowAWildcard) {
  const std::vector<std::string> wild{"*.example.com"};
  EXPECT_TRUE(host_allowed(wild, "api.example.com"));
  EXPECT_TRUE(host_allowed(wild, "a.b.c.example.com"));
  EXPECT_TRUE(host_allowed(wild, "API.Example.COM"));
  EXPECT_FALSE(host_allowed(wild, "example.com"));
  EXPECT_FALSE(host_allowed(wild, "badexample.com"));
  EXPECT_FALSE(host_allowed(wild, "example.com.evil.org"));

  const std::vector<std::string> exact{"API.Example.com"};
  EXPECT_TRUE(host_allowed(exact, "api.example.com"));
  EXPECT_FALSE(host_allowed(exact, "x.api.example.com"));
  EXPECT_FALSE(host_allowed(exact, "api.example.co"));
  // One matching pattern in the list is enough.
  EXPECT_TRUE(host_allowed({"a.example.org", "b.example.org"}, "B.example.org"));
  EXPECT_FALSE(host_allowed({}, "api.example.com"));
  // A lone "*" is a name, not a wildcard: it matches only itself.
  EXPECT_FALSE(host_allowed({"*"}, "api.example.com"));
}

TEST(Email, IsTrimmedAndLowerCasedInFullUnicode) {
  EXPECT_EQ(normal_email("  Ann.Lee@Example.COM \t\n"), "ann.lee@example.com");
  // Letters beyond ASCII are lowered too, so the same address typed in another case gives the same
  // key.
  EXPECT_EQ(normal_email("\xc3\x96ZG\xc3\x9c@B\xc3\x84R.de"), "\xc3\xb6zg\xc3\xbc@b\xc3\xa4r.de");
  EXPECT_EQ(normal_email("\xe2\x80\x83x@y.z\xe3\x80\x80"),
            "x@y.z");  // em space, ideographic space
  // A sigma at the end of a word can have its own lower-case form. The expected value comes from
  // text::lower, so this asks only that both functions agree.
  EXPECT_EQ(normal_email("\xce\xa3\xce\x9f\xce\xa3@x.gr"),
            text::lower("\xce\xa3\xce\x9f\xce\xa3@x.gr"));
}

TEST(Email, HasTheFormOfAnAddress) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"ann@example.com", true},
      {"a@b@c.d", true},
      {"a@.com", true},
      {"a@b.c@d", true},
      {"@example.com", false},
      {"ann@example", false},
      {"ann.lee@example", false},
      {"an n@example.com", false},
      {"", false},
      {"ann@exa\xc2\xa0mple.com", false},
      {"ann", false},
  };
  for (const auto& c : cases) EXPECT_EQ(email_form(c.text), c.valid) << c.text;
}

// A name has 1 to 64 characters and may begin with a digit or an underscore. Lower case is refused
// and not converted.
TEST(SecretName, IsUpperCaseLettersDigitsAndUnderscores) {
  EXPECT_TRUE(secret_name(std::string(64, 'A')));
  EXPECT_FALSE(secret_name(std::string(65, 'A')));
  EXPECT_TRUE(secret_name("1KEY"));
  EXPECT_TRUE(secret_name("_KEY"));
  EXPECT_TRUE(secret_name("API_KEY_2"));
  EXPECT_FALSE(secret_name(""));
  EXPECT_FALSE(secret_name("api_key"));
  EXPECT_FALSE(secret_name("API-KEY"));
  EXPECT_FALSE(secret_name("API KEY"));
  EXPECT_FALSE(secret_name("K\xc3\x84Y"));
}

TEST(SecretUseJson, DefaultsHeaderAndPrefixAndWritesAllThree) {
  // Only the hosts are given; the unknown field is ignored. Writing the value back spells out the
  // defaults as well.
  auto use = json::from_text<SecretUse>(R"({"hosts": ["api.example.com"], "other": 1})");
  ASSERT_TRUE(use.ok());
  EXPECT_EQ(use->header, "Authorization");
  EXPECT_EQ(use->prefix, "Bearer ");
  EXPECT_EQ(json::dump(to_json(*use)),
            R"({"hosts":["api.example.com"],"header":"Authorization","prefix":"Bearer "})");
  // The array form goes by position: hosts, header, prefix. The missing third element takes its
  // default.
  auto array = json::from_text<SecretUse>(R"([["a.example.com"], "X-Key"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, (SecretUse{{"a.example.com"}, "X-Key", "Bearer "}));

  // Hosts are the one required field, so even an empty array fails. A field given twice is an
  // error and not a case of the last one winning.
  struct Case {
    const char* text;
    const char* message;
  } failures[] = {
      {R"({"header": "X"})", "missing field `hosts`"},
      {R"({"hosts": [], "hosts": []})", "duplicate field `hosts`"},
      {R"({"hosts": [], "prefix": "a", "prefix": "b"})", "duplicate field `prefix`"},
      {"[]", "invalid length 0, expected struct SecretUse with 3 elements"},
  };
  for (const auto& f : failures) {
    auto read = json::from_text<SecretUse>(f.text);
    ASSERT_FALSE(read.ok()) << f.text;
    EXPECT_EQ(read.error().message, f.message) << f.text;
  }
}

TEST(RecordsJson, KeepKeyOrderAndWriteAbsentTextsAsNull) {
  EXPECT_EQ(
      json::dump(to_json(Assignment{"u1", "admin", std::nullopt, "2026-01-02T03:04:05Z"})),
      R"({"userId":"u1","role":"admin","grantedBy":null,"grantedAt":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(
      json::dump(to_json(Invitation{"a@b.c", "staff", "u1", "2026-01-02T03:04:05Z"})),
      R"({"email":"a@b.c","role":"staff","invitedBy":"u1","invitedAt":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(
      json::dump(
          to_json(Person{"u1", std::nullopt, "Ann", {"admin", "staff"}, "2026-01-02T03:04:05Z"})),
      R"({"id":"u1","email":null,"name":"Ann","roles":["admin","staff"],"lastSeen":"2026-01-02T03:04:05Z"})");
  // An absent use is written as null, but an absent source leaves its key out altogether.
  EXPECT_EQ(json::dump(to_json(SecretInfo{"KEY", std::nullopt, false, std::nullopt})),
            R"({"name":"KEY","use":null,"set":false})");
  EXPECT_EQ(
      json::dump(to_json(SecretInfo{"KEY", SecretUse{{"a.example.com"}}, true, "env"})),
      R"({"name":"KEY","use":{"hosts":["a.example.com"],"header":"Authorization","prefix":"Bearer "},"set":true,"source":"env"})");
}

// ---- on a real app file ----

struct RoleSpec {
  std::string name;
  bool admin = false;
  // Such a role is in the model, yet user_role, assign and invite all refuse it for a user.
  bool scripts_only = false;
};

// Only the roles are filled in. They keep the order of the list, and the refusal for an unknown
// role names them in that order.
model::Model model_of(const std::vector<RoleSpec>& roles) {
  model::Model m;
  for (const auto& r : roles) {
    model::Role role;
    role.admin = r.admin;
    role.scripts_only = r.scripts_only;
    m.roles.add(r.name, role);
  }
  return m;
}

// Each test starts with a new app file and no assignments. The model has two admin roles, so a
// test can tell the admin flag from the name "admin", one plain role, and one for scripts.
class People : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store = std::move(opened).value();
  }
  // Gives the role without a giver, so the rule against giving a role to oneself never comes into
  // play.
  void give(const std::string& user, const std::string& role) {
    auto given = store->assign(model, std::nullopt, user, role);
    ASSERT_TRUE(given.ok()) << given.error().message;
  }
  // Writes rows directly, past the checks of assign and invite. It doesn't refresh the schema, so
  // it suits changes to rows and not to tables.
  void run(const std::string& sql) {
    auto done = store->sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
      if (!c.exec(sql).ok()) return err(Error::internal(sql));
      return {};
    });
    ASSERT_TRUE(done.ok()) << sql;
  }
  // A failed read or a missing count gives -1, so a comparison with 0 can't pass by mistake.
  std::int64_t count(const std::string& table) {
    auto n = store->count_rows(table);
    return n.ok() && *n ? **n : -1;
  }
  velmo_test::TempDir dir;
  std::shared_ptr<Store> store;
  model::Model model =
      model_of({{"admin", true}, {"boss", true}, {"staff"}, {"robot", false, true}});
};

// Role names are compared with their case, so "Staff" is as unknown as "ghost".
TEST_F(People, OnlyRolesOfTheModelThatAreNotForScriptsAreGiven) {
  EXPECT_TRUE(user_role(model, "staff").ok());
  struct Case {
    std::string role;
    std::string message;
  } cases[] = {
      {"ghost",
       "no role `ghost` in the app's model: the roles are `admin`, "
       "`boss`, `staff`, `robot`"},
      {"Staff",
       "no role `Staff` in the app's model: the roles are `admin`, "
       "`boss`, `staff`, `robot`"},
      {"robot", "`robot` is a role for scripts only: it can't be given to a user"},
  };
  for (const auto& c : cases) {
    auto refused = user_role(model, c.role);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, Code::invalid_argument);
    EXPECT_EQ(refused.error().message, c.message);
    // Both calls run while the list is built. The counts at the end of the test then show that a
    // refusal wrote no row.
    for (auto write : {store->assign(model, std::nullopt, "u1", c.role).ok(),
                       store->invite(model, std::nullopt, "a@b.c", c.role).ok()}) {
      EXPECT_FALSE(write);
    }
  }
  // Without roles the list in the message is simply empty.
  EXPECT_EQ(user_role(model_of({}), "x").error().message,
            "no role `x` in the app's model: the roles are ");
  EXPECT_EQ(count("_velmo_role_assignments"), 0);
  EXPECT_EQ(count("_velmo_invitations"), 0);
}

TEST_F(People, AGrantAnswersTheRowAsStored) {
  auto first = store->assign(model, std::string("boss1"), "u1", "staff");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->user_id, "u1");
  EXPECT_EQ(first->role, "staff");
  EXPECT_EQ(first->granted_by, "boss1");
  // A time such as 2026-01-02T03:04:05Z has 20 characters: whole seconds, in UTC.
  EXPECT_EQ(first->granted_at.size(), 20u);
  // Moves the time into the past. Two grants within the same second would have equal times, and a
  // second grant that overwrote the first would go unnoticed.
  run("UPDATE _velmo_role_assignments SET granted_at = '2020-01-01T00:00:00Z'");
  auto again = store->assign(model, std::string("boss2"), "u1", "staff");
  ASSERT_TRUE(again.ok());
  // Granting a role already held changes nothing: the first giver and the first time stay, and the
  // answer is the stored row, not the new request.
  EXPECT_EQ(*again, (Assignment{"u1", "staff", "boss1", "2020-01-01T00:00:00Z"}));

  auto anyone = store->assign(model, std::nullopt, "u0", "admin");
  ASSERT_TRUE(anyone.ok());
  EXPECT_EQ(anyone->granted_by, std::nullopt);

  auto empty = store->assign(model, std::nullopt, "", "staff");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, Code::invalid_argument);
  EXPECT_EQ(empty.error().message, "the user needs an id");
  // The giver is compared with the user, so u1 is refused and gets no "admin" row, as the list
  // below confirms.
  auto self = store->assign(model, std::string("u1"), "u1", "admin");
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().code, Code::permission_denied);
  EXPECT_EQ(self.error().message, "an admin can't give a role to themselves: another admin does");

  give("u1", "boss");
  auto listed = store->assignments();
  ASSERT_TRUE(listed.ok());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& a : *listed) pairs.emplace_back(a.user_id, a.role);
  // Ordered by user and then by role, not by the time of the grant: u0 was added after u1's first
  // role.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"u0", "admin"}, {"u1", "boss"}, {"u1", "staff"}}));
  EXPECT_EQ(*store->roles_of("u1"), (std::vector<std::string>{"boss", "staff"}));
  EXPECT_TRUE(store->roles_of("nobody")->empty());
}

// u2 holds two admin roles and must still appear once; u3 has only a plain role.
TEST_F(People, AdminsAreTheOwnerFirstThenEachAdminRoleHolderOnce) {
  give("u2", "admin");
  give("u2", "boss");
  give("u3", "staff");
  give("u9", "admin");
  // An assignment of a role the model no longer has counts for nothing.
  run("INSERT INTO _velmo_role_assignments VALUES ('u4', 'ghost', NULL, 'x')");
  auto admins_now = [&] {
    return store->sqlite().read([&](sqlite::Connection& c) { return admins(c, model); });
  };
  auto without_owner = admins_now();
  ASSERT_TRUE(without_owner.ok());
  std::vector<std::string> sorted = *without_owner;
  // Sorted before comparing, so the test doesn't depend on the order of admins who aren't the
  // owner.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"u2", "u9"}));

  // The owner also holds an admin role here, which must put u9 first without listing it a second
  // time.
  ASSERT_TRUE(store->set_setting("owner", "u9").ok());
  EXPECT_EQ(*store->owner(), "u9");
  auto with_owner = admins_now();
  ASSERT_TRUE(with_owner.ok());
  EXPECT_EQ(*with_owner, (std::vector<std::string>{"u9", "u2"}));
  EXPECT_TRUE(*store->is_admin(model, "u2"));
  EXPECT_FALSE(*store->is_admin(model, "u3"));
  EXPECT_FALSE(*store->is_admin(model, "u4"));
  // User ids are compared exactly, case included.
  EXPECT_FALSE(*store->is_admin(model, "U2"));
}

TEST_F(People, TheLastAdminKeepsTheRoleUnlessTheAppHasAnOwner) {
  give("u1", "admin");
  give("u1", "staff");
  // A role the user doesn't have is reported as not found, before any question of the last admin.
  auto missing = store->unassign(model, "u2", "admin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, Code::not_found);
  EXPECT_EQ(missing.error().message, "u2 doesn't have the role `admin`");

  auto last = store->unassign(model, "u1", "admin");
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().code, Code::failed_precondition);
  EXPECT_EQ(last.error().message,
            "the app would have no admin left: give an "
            "admin role to someone else first");
  // The refused withdrawal left the assignment in place.
  EXPECT_EQ(*store->roles_of("u1"), (std::vector<std::string>{"admin", "staff"}));
  // A role that is not an admin role goes without counting.
  EXPECT_TRUE(store->unassign(model, "u1", "staff").ok());

  // An owner counts as an admin without any assignment, so the last admin role can now be
  // withdrawn.
  ASSERT_TRUE(store->set_setting("owner", "owner1").ok());
  EXPECT_TRUE(store->unassign(model, "u1", "admin").ok());
  EXPECT_TRUE(store->roles_of("u1")->empty());
  EXPECT_TRUE(*store->is_admin(model, "owner1"));
}

// Each withdrawal is fine alone, since the other admin remains. If counting and deleting weren't
// one step, both threads could see the other admin and leave the app with none. Repeating the race
// gives a bad interleaving more chances to show.
TEST_F(People, TwoWithdrawalsOfTheLastTwoAdminsCannotBothPass) {
  for (int round = 0; round < 20; ++round) {
    give("a", "admin");
    give("b", "boss");
    // Both start as failures, so a call that never ran can't look like a success. Each thread
    // writes only its own result, and both are read after the joins.
    Outcome<void> first = err(Error::internal("not run")), second = first;
    std::thread one([&] { first = store->unassign(model, "a", "admin"); });
    std::thread two([&] { second = store->unassign(model, "b", "boss"); });
    one.join();
    two.join();
    // Exactly one of the two succeeds, whichever thread gets there first.
    ASSERT_NE(first.ok(), second.ok()) << "round " << round;
    const auto& refused = first.ok() ? second : first;
    EXPECT_EQ(refused.error().code, Code::failed_precondition);
    auto left = store->sqlite().read([&](sqlite::Connection& c) { return admins(c, model); });
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), 1u);
    // Removes the admin that was left, so the next round again starts with just these two.
    run("DELETE FROM _velmo_role_assignments");
  }
}

TEST_F(People, AnInvitationIsStoredAndAnsweredInLowerCaseAsStored) {
  auto invited = store->invite(model, std::string("u1"), "  Ann.Lee@Example.COM ", "staff");
  ASSERT_TRUE(invited.ok()) << invited.error().message;
  EXPECT_EQ(invited->email, "ann.lee@example.com");
  EXPECT_EQ(invited->invited_by, "u1");
  // As with grants, an old time makes it visible if the second invitation replaced the first.
  run("UPDATE _velmo_invitations SET invited_at = '2020-01-01T00:00:00Z'");
  auto again = store->invite(model, std::string("u2"), "ann.lee@example.com", "staff");
  ASSERT_TRUE(again.ok());
  // The same address and role is the same invitation, so the first inviter and time are kept.
  EXPECT_EQ(*again, (Invitation{"ann.lee@example.com", "staff", "u1", "2020-01-01T00:00:00Z"}));
  EXPECT_EQ(*store->invitations(), std::vector<Invitation>{*again});

  for (std::string bad : {"@example.com", "ann@example", "an n@example.com", "", " Ann\t@x"}) {
    auto refused = store->invite(model, std::nullopt, bad, "staff");
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().code, Code::invalid_argument);
    // The message quotes the address as it was typed, with its spaces and capitals, not the
    // normalised form.
    EXPECT_EQ(refused.error().message, text::quoted(bad) + " is not an e-mail address");
  }
  EXPECT_EQ(store->invitations()->size(), 1u);
}

// A claim takes every invitation of the address, whoever sent it, and leaves those of other
// addresses alone.
TEST_F(People, AClaimTurnsInvitationsIntoRolesAndRemovesThemAll) {
  ASSERT_TRUE(store->invite(model, std::string("inviter"), "ann@example.com", "staff").ok());
  ASSERT_TRUE(store->invite(model, std::nullopt, "ann@example.com", "admin").ok());
  ASSERT_TRUE(store->invite(model, std::nullopt, "bob@example.com", "staff").ok());
  // A role that left the model, and one that became a role for scripts.
  run("INSERT INTO _velmo_invitations VALUES ('ann@example.com', 'ghost', "
      "NULL, 'x'), "
      "('ann@example.com', 'robot', NULL, 'x')");
  // u1 already has one of the invited roles. The claim must accept that and still name the role in
  // its answer.
  give("u1", "admin");

  auto claimed = store->claim_invitations(model, "u1", " ANN@Example.com");
  ASSERT_TRUE(claimed.ok()) << claimed.error().message;
  std::vector<std::string> roles = *claimed;
  std::sort(roles.begin(), roles.end());
  EXPECT_EQ(roles, (std::vector<std::string>{"admin", "staff"}));
  EXPECT_EQ(*store->roles_of("u1"), (std::vector<std::string>{"admin", "staff"}));
  // The invitations to "ghost" and "robot" gave no role but are removed all the same, so only
  // bob's is left.
  auto left = store->invitations();
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().email, "bob@example.com");
  auto granted = store->assignments();
  ASSERT_TRUE(granted.ok());
  for (const auto& a : *granted) {
    if (a.role == "staff") {
      // The inviter becomes the giver of the role.
      EXPECT_EQ(a.granted_by, "inviter");
    }
  }
  // An address without invitations gives an empty list and not an error.
  EXPECT_TRUE(store->claim_invitations(model, "u9", "nobody@example.com")->empty());
}

// The address is normalised before the search, and the message shows it in that form. The role
// must match as well, so an invitation to "staff" doesn't serve for "admin".
TEST_F(People, CancellingNeedsTheInvitation) {
  ASSERT_TRUE(store->invite(model, std::nullopt, "ann@example.com", "staff").ok());
  auto missing = store->cancel_invitation(" ANN@example.com ", "admin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, Code::not_found);
  EXPECT_EQ(missing.error().message, "no invitation of ann@example.com to `admin`");
  EXPECT_TRUE(store->cancel_invitation(" ANN@example.com ", "staff").ok());
  EXPECT_TRUE(store->invitations()->empty());
}

TEST_F(People, APersonSeenTwiceHasOneRowAndTheListIsLastSeenFirst) {
  ASSERT_TRUE(store->saw(User{"u1", "a@x.io", "Ann"}, {"admin", "staff"}).ok());
  // A second sight replaces the whole row: the address becomes null instead of keeping the old
  // one, and the roles are the new list only. They aren't checked against a model.
  ASSERT_TRUE(store->saw(User{"u1", std::nullopt, "Ann B"}, {"gone"}).ok());
  auto one = store->people();
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().email, std::nullopt);
  EXPECT_EQ(one->front().name, "Ann B");
  EXPECT_EQ(one->front().roles, std::vector<std::string>{"gone"});

  // A roles column that isn't JSON, or holds something other than texts, reads as no roles, so one
  // damaged row doesn't spoil the whole list.
  run("INSERT INTO _velmo_people VALUES ('u3', NULL, NULL, 'not json', "
      "'2030-01-01T00:00:00Z'), "
      "('u2', NULL, NULL, '[1]', '2030-01-01T00:00:00Z'), "
      "('u0', NULL, NULL, '[]', '2001-01-01T00:00:00Z')");
  std::vector<std::string> ids;
  auto seen = store->people();
  ASSERT_TRUE(seen.ok());
  for (const auto& p : *seen) {
    ids.push_back(p.id);
    if (p.id == "u3" || p.id == "u2") {
      EXPECT_TRUE(p.roles.empty());
    }
  }
  // Latest first, with equal times ordered by id, hence u2 before u3. The time of u1 comes from
  // the clock and is expected to lie between the fixed dates of the others.
  EXPECT_EQ(ids, (std::vector<std::string>{"u2", "u3", "u1", "u0"}));
}

TEST_F(People, ALoginKeepsItsUserAndJoinsByVerifiedEmail) {
  auto first = store->login("google", "g-1", std::string(" Ann@Example.com"));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(files::valid_id(*first));
  // A known provider and subject decide the user by themselves: another address changes nothing
  // and adds no row.
  auto same = store->login("google", "g-1", std::string("other@example.com"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(count("_velmo_logins"), 1);

  // A new login from another provider joins the existing user because the addresses are equal once
  // normalised.
  auto joined = store->login("github", "h-7", std::string("ann@example.COM"));
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, *first);
  // Without an address there is nothing to join by, so each new login gets a user of its own.
  auto a = store->login("github", "h-8", std::nullopt);
  auto b = store->login("github", "h-9", std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *first);
  EXPECT_NE(*a, *b);
  // One row for each pair of provider and subject: g-1, h-7, h-8 and h-9.
  EXPECT_EQ(count("_velmo_logins"), 4);
}

}  // namespace
}  // namespace velmo_core::store::assignments
