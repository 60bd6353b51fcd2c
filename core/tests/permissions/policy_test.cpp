/*
 * Checks how a caller's roles become an access decision: which roles count, what is refused, and
 * how the filters, hidden fields and read-only fields of several roles combine. The tests use the
 * fixture's model, altered copies of it, or copies with other roles, and compare the resulting SQL
 * text and parameters; no SQL is run here. The expected SQL is spelled out to the character, so a
 * harmless change in how filters are translated also shows up as a failure. `Masked` is tested
 * last, as a wrapper whose results are compared with those of the role policy inside it.
 */
#include "velmo_core/permissions/policy.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::permissions {
namespace {

using namespace permissions::testing;
using store::Access;
using store::Masking;
using store::SqlFilter;
using store::values::SqlValue;

// A caller with no user, like a visitor, but the flag lets it hold scripts-only roles and keeps it
// from falling back to `public`: with no roles it ends up with none.
store::Caller script(std::vector<std::string> roles) {
  store::Caller c;
  c.roles = std::move(roles);
  c.script_role = true;
  return c;
}

// Roles that the model lacks, or that the caller may not hold, are dropped first, and the fallback
// applies only if nothing is left. So staff, gone, member becomes staff, member, while gone, lost
// becomes `viewer`. The fallback role has to pass the same test: with `public` set to `bot`, a
// visitor gets nothing.
TEST(RolePolicy, EffectiveRolesFallBackOnlyWhenNoneHolds) {
  const model::Model m = load();
  model::Model no_public = m, gone_public = m, script_public = m;
  no_public.access.public_.reset();
  gone_public.access.public_ = "nobody";
  script_public.access.public_ = "bot";
  struct Case {
    const char* what;
    // Points at one of the local models above, which outlive the cases.
    const model::Model* model;
    store::Caller caller;
    std::vector<std::string> roles;
  };
  const std::vector<Case> cases = {
      {"a visitor gets public", &m, visitor(), {"guest"}},
      {"public unset", &no_public, visitor(), {}},
      {"public names no role", &gone_public, visitor(), {}},
      {"public is for scripts", &script_public, visitor(), {}},
      {"a user with no role gets signedIn", &m, user("u1"), {"viewer"}},
      {"a user with a role gets no fallback", &m, user("u1", {"member"}), {"member"}},
      {"roles the model lost", &m, user("u1", {"gone", "lost"}), {"viewer"}},
      {"a scripts-only role isn't a user's", &m, user("u1", {"bot"}), {"viewer"}},
      {"kept in the caller's order",
       &m,
       user("u1", {"staff", "gone", "member"}),
       {"staff", "member"}},
      {"a script's scripts-only role", &m, script({"bot", "member"}), {"bot", "member"}},
      {"a script whose roles are gone", &m, script({"gone"}), {}},
      {"a script without roles", &m, script({}), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_roles(*c.model, c.caller), c.roles) << c.what;
  }
}

// A refusal has the same code and form whether the caller has no role, no rule for the table, or a
// rule without the operation. Only the verb follows the operation, and update reads as "change".
TEST(RolePolicy, RefusesWhatNoRuleGrants) {
  const model::Model m = load();
  model::Model no_public = m;
  no_public.access.public_.reset();
  const RolePolicy policy;
  struct Case {
    const model::Model* model;
    store::Caller caller;
    const char* table;
    model::Op op;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&m, visitor(), "tasks", model::Op::read, "you can't read records of `tasks`"},
      {&no_public, visitor(), "projects", model::Op::read, "you can't read records of `projects`"},
      {&m, user("u1"), "tasks", model::Op::update, "you can't change records of `tasks`"},
      {&m, user("u1", {"member"}), "tasks", model::Op::delete_,
       "you can't delete records of `tasks`"},
      {&m, user("u1", {"viewer"}), "tasks", model::Op::create,
       "you can't create records of `tasks`"},
      // The table's own rule replaces "*" even where it grants less.
      {&m, user("u1", {"everything"}), "tasks", model::Op::read,
       "you can't read records of `tasks`"},
      {&m, user("u1", {"closed"}), "people", model::Op::read, "you can't read records of `people`"},
      {&m, script({"gone"}), "tasks", model::Op::read, "you can't read records of `tasks`"},
  };
  for (const Case& c : cases) {
    auto a = policy.access(*c.model, c.caller, c.table, c.op);
    // Fatal, because the next lines read an error that exists only on a refusal.
    ASSERT_FALSE(a.ok()) << c.message;
    EXPECT_EQ(a.error().code, store::Code::permission_denied);
    EXPECT_EQ(a.error().message, c.message);
  }
  // The granted counterparts show that the refusals above aren't blanket ones: `everything` reads
  // people through `*` and creates tasks through the table's own rule, yet was refused reading
  // tasks.
  EXPECT_TRUE(policy.access(m, visitor(), "projects", model::Op::read).ok());
  EXPECT_TRUE(policy.access(m, user("u1", {"everything"}), "people", model::Op::read).ok());
  EXPECT_TRUE(policy.access(m, user("u1", {"everything"}), "tasks", model::Op::create).ok());
  EXPECT_TRUE(policy.access(m, script({"bot"}), "tasks", model::Op::delete_).ok());
  EXPECT_FALSE(policy.developer());
}

// A field hidden under all the granting roles is hidden outright. One hidden under only some gets
// a Masking, whose filter picks the rows of the roles that show it. For member and viewer reading
// tasks, `pay` is hidden by both, so it is hidden; `note` is hidden by viewer alone, so it shows
// where member's filter holds. `owner` is read-only under member alone, so it isn't listed as
// read-only.
TEST(RolePolicy, CombinesTheRulesOfSeveralRoles) {
  const model::Model m = load();
  const RolePolicy policy;
  // The outermost parentheses in these literals belong to the raw string syntax; the SQL itself is
  // one pair shorter. IS never gives NULL, so this filter needs no coalesce.
  const SqlFilter member{R"((t."owner" IS ?))", {std::string("u1")}};
  // For a NULL status, IN gives NULL; coalesce turns that into 0, a plain false.
  const SqlFilter viewer{R"(coalesce((t."status" IN (?, ?)), 0))",
                         {std::string("open"), std::string("u1")}};
  // Starts from the people the user manages and follows the links downwards. UNION drops people
  // already found, which ends the walk on a cycle: for cyc1 it finds cyc2, then cyc1, then nothing
  // new. The last condition takes the user out again, leaving cyc2. The user's id is therefore
  // bound twice.
  const SqlFilter manager{
      R"(coalesce((t."employee" IN (WITH RECURSIVE velmo_chain(id) AS (SELECT velmo_link."id" )"
      R"(FROM main."people" AS velmo_link WHERE velmo_link."manager" = ? UNION SELECT )"
      R"(velmo_link."id" FROM main."people" AS velmo_link JOIN velmo_chain ON )"
      R"(velmo_link."manager" = velmo_chain.id) SELECT id FROM velmo_chain WHERE id IS NOT ?)), 0))",
      {std::string("u1"), std::string("u1")}};
  // A role's filter gets its own parentheses even when it stands alone, so the expected values
  // need them too.
  auto wrap = [](const SqlFilter& f) { return SqlFilter{"(" + f.sql + ")", f.params}; };
  struct Case {
    const char* what;
    std::vector<std::string> roles;
    const char* table;
    model::Op op;
    // Given in the order hidden, read-only, masking, filter.
    Access expected;
  };
  // Placeholders are matched by position, so the values must follow the SQL: u1 for member, then
  // open and u1 for viewer.
  std::vector<SqlValue> ored = member.params;
  ored.insert(ored.end(), viewer.params.begin(), viewer.params.end());
  const std::vector<Case> cases = {
      {"one role",
       {"member"},
       "tasks",
       model::Op::read,
       Access{{"pay"}, {"owner"}, {}, wrap(member)}},
      // ORed in rule order, with the parameters in the same order; `note` is
      // hidden under viewer only, so it shows on member's rows alone.
      {"two filtered roles",
       {"member", "viewer"},
       "tasks",
       model::Op::read,
       Access{{"pay"},
              {},
              {Masking{"note", wrap(member)}},
              SqlFilter{"(" + member.sql + ") OR (" + viewer.sql + ")", ored}}},
      // An unfiltered granting rule means no filter at all.
      // ... though a field hidden under the unfiltered role shows only on the
      // other's rows.
      {"a filter and none",
       {"staff", "viewer"},
       "projects",
       model::Op::read,
       Access{{}, {}, {Masking{"budget", {R"(((t."owner" IS ?)))", {std::string("u1")}}}}, {}}},
      {"none and a filter",
       {"viewer", "staff"},
       "projects",
       model::Op::read,
       Access{{}, {}, {Masking{"budget", {R"(((t."owner" IS ?)))", {std::string("u1")}}}}, {}}},
      {"no filter, nothing hidden", {"everything"}, "projects", model::Op::read, Access{}},
      // For a write, a field is writable only on the rows of the roles that
      // let it be written.
      {"update under two roles",
       {"member", "manager"},
       "tasks",
       model::Op::update,
       Access{{},
              {},
              {Masking{"owner", wrap(manager)}, Masking{"pay", wrap(manager)}},
              SqlFilter{"(" + member.sql + ") OR (" + manager.sql + ")",
                        {std::string("u1"), std::string("u1"), std::string("u1")}}}},
      {"read-only alone",
       {"member"},
       "tasks",
       model::Op::update,
       Access{{"pay"}, {"owner"}, {}, wrap(member)}},
      {"read-only for reading is no masking",
       {"manager"},
       "people",
       model::Op::read,
       Access{{}, {"manager"}, {}, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto a = policy.access(m, user("u1", c.roles), c.table, c.op);
    // Ends the whole test at the first refused case, since the lines below read the access.
    ASSERT_TRUE(a.ok()) << c.what << ": " << a.error().message;
    EXPECT_EQ(a->hidden, c.expected.hidden) << c.what;
    EXPECT_EQ(a->read_only, c.expected.read_only) << c.what;
    EXPECT_EQ(a->masking, c.expected.masking) << c.what;
    EXPECT_EQ(a->filter, c.expected.filter) << c.what;
  }
}

// With no filter the rule covers all rows of the table. Note that hidden comes before read-only in
// the arguments.
model::TableRule rule(std::vector<model::Op> ops, std::optional<std::string> filter,
                      std::vector<std::string> hidden = {},
                      std::vector<std::string> read_only = {}) {
  model::TableRule r;
  r.ops = std::move(ops);
  r.filter = std::move(filter);
  r.fields.hidden = std::move(hidden);
  r.fields.read_only = std::move(read_only);
  return r;
}

// Replaces all the fixture's roles, so its `signedIn` and `public` settings now name roles that
// are gone, and callers must be given the new names. The rules go into the model after parsing,
// which lets a filter that isn't even a valid expression reach the policy.
model::Model with_roles(std::vector<std::pair<std::string, model::TableRule>> task_rules) {
  model::Model m = load();
  m.roles = {};
  for (auto& [name, r] : task_rules) {
    model::Role role;
    role.tables.add("tasks", std::move(r));
    m.roles.add(name, std::move(role));
  }
  return m;
}

// Neither role lets `note` be written, but for different reasons, so there are no rows on which a
// Masking could allow it.
TEST(RolePolicy, ReadOnlyUnderOneRoleAndHiddenUnderTheOther) {
  using model::Op;
  const model::Model m =
      with_roles({{"a", rule({Op::read, Op::update}, "record.owner == user.id", {}, {"note"})},
                  {"b", rule({Op::read, Op::update}, "record.done", {"note"})}});
  const RolePolicy policy;
  auto update = policy.access(m, user("u1", {"a", "b"}), "tasks", Op::update);
  ASSERT_TRUE(update.ok());
  EXPECT_TRUE(update->hidden.empty());
  // Read-only rather than hidden, because role a still shows the field.
  EXPECT_EQ(update->read_only, std::vector<std::string>{"note"});
  EXPECT_TRUE(update->masking.empty());
  auto read = policy.access(m, user("u1", {"a", "b"}), "tasks", Op::read);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->hidden.empty());
  // For reading, being read-only doesn't matter: a shows `note` and b hides it, so it appears on
  // a's rows only.
  EXPECT_EQ(read->masking,
            (std::vector<Masking>{{"note", {R"(((t."owner" IS ?)))", {std::string("u1")}}}}));
}

TEST(RolePolicy, AFilterThatDoesntTranslateRefusesTheWholeAccess) {
  using model::Op;
  const RolePolicy policy;
  // The main filter.
  const model::Model bad = with_roles({{"a", rule({Op::read}, "record.nosuch == 1")}});
  auto a = policy.access(bad, user("u1", {"a"}), "tasks", Op::read);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().code, store::Code::failed_precondition);
  // The message counts characters from 1, while the expression error checked below holds the
  // offset 0 for the same place.
  EXPECT_EQ(a.error().message,
            "a role's filter on `tasks` is not supported: at character 1: the table `tasks` has "
            "no field `nosuch`");
  // `read_filter` hands back the expression error itself, without the code and the role wording
  // that `access` puts around it.
  auto f = policy.read_filter(bad, user("u1", {"a"}), "tasks", "t", 0);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), (expr::ExprError{"the table `tasks` has no field `nosuch`", 0}));
  // A filter that takes part only in a Masking: the first rule has no filter,
  // so the rows need none, but `note` shows only on the second rule's rows.
  const model::Model masking_only = with_roles(
      {{"a", rule({Op::read}, std::nullopt, {"note"})}, {"b", rule({Op::read}, "record.x +")}});
  auto b = policy.access(masking_only, user("u1", {"a", "b"}), "tasks", Op::read);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code, store::Code::failed_precondition);
  // Only the start is compared, which leaves the parser free to word its own complaint.
  EXPECT_TRUE(b.error().message.starts_with("a role's filter on `tasks` is not supported: at "))
      << b.error().message;
}

// Three outcomes to keep apart: a constant false when no role grants reading, no filter at all
// when reading is unrestricted, and otherwise the roles' filter.
TEST(RolePolicy, ReadFilterOfATableNobodyMayRead) {
  const model::Model m = load();
  const RolePolicy policy;
  auto none = policy.read_filter(m, user("u1", {"viewer"}), "people", "r1", 1);
  ASSERT_TRUE(none.ok());
  // A caller who may not read the table gets a filter that matches no row, not an error.
  EXPECT_EQ(*none, (SqlFilter{"0", {}}));
  auto all = policy.read_filter(m, user("u1", {"viewer"}), "projects", "r1", 1);
  ASSERT_TRUE(all.ok());
  // Tests that the optional is empty, meaning no restriction; it is not a filter that yields
  // false.
  EXPECT_FALSE(*all);
  auto some = policy.read_filter(m, user("u1", {"staff"}), "projects", "r3", 2);
  ASSERT_TRUE(some.ok());
  // The alias passed in, r3, takes the place of `t` in the SQL.
  EXPECT_EQ(*some, (SqlFilter{R"(((r3."owner" IS ?)))", {std::string("u1")}}));
}

// `values` takes no model, so the caller's roles appear as given, in their own order, though
// neither is a role of the app.
TEST(RolePolicy, TheFilterContextHoldsUserAndNow) {
  store::Caller ann = user("u1", {"b", "a"});
  // Only the email is set, so the expected text shows both a present value and a missing one,
  // which becomes null.
  ann.user->email = "ann@example.com";
  const cel::Bindings context = values(ann);
  const cel::Value* who = context.find("user");
  ASSERT_TRUE(who && who->is(cel::Kind::map));
  EXPECT_EQ(cel::debug(*who), R"({"id": "u1", "email": "ann@example.com", "name": null, )"
                              R"("roles": ["b", "a"]})");
  const cel::Value* now = context.find("now");
  ASSERT_TRUE(now && now->is(cel::Kind::timestamp));
  EXPECT_EQ(now->as_instant().nanos, 0);
  // The two clock readings happen at slightly different moments, so a few seconds of difference
  // are allowed.
  EXPECT_LE(std::abs(now->as_instant().seconds -
                     static_cast<std::int64_t>(velmo_core::time::now_seconds())),
            5);
  // For a visitor, `user` is still bound, with the value null, so the lookup finds an entry.
  EXPECT_TRUE(values(visitor()).find("user")->is_null());
}

TEST(Masked, HidesSensitiveFieldsFromReadingOnly) {
  const model::Model m = load();
  const Masked masked(std::make_shared<RolePolicy>());
  EXPECT_EQ(sensitive(m, "tasks"), std::vector<std::string>{"pay"});
  EXPECT_TRUE(sensitive(m, "nope").empty());
  // The qualifier is needed because the local variable `masked` hides the function of that name.
  EXPECT_EQ(permissions::masked(m), (std::vector<std::string>{"projects.budget", "tasks.pay"}));

  // member hides pay, manager doesn't: the inner policy masks it, Masked hides it.
  const RolePolicy inner;
  auto plain = inner.access(m, user("u1", {"member", "manager"}), "tasks", model::Op::read);
  ASSERT_TRUE(plain.ok());
  // Fatal, so that the element read next is sure to exist.
  ASSERT_EQ(plain->masking.size(), 1u);
  EXPECT_EQ(plain->masking[0].field, "pay");
  auto read = masked.access(m, user("u1", {"member", "manager"}), "tasks", model::Op::read);
  ASSERT_TRUE(read.ok());
  // `pay` moves from the inner policy's masking to hidden: being sensitive, it is withheld even on
  // manager's rows, while the row filter stays as it was.
  EXPECT_EQ(read->hidden, std::vector<std::string>{"pay"});
  EXPECT_TRUE(read->masking.empty());
  EXPECT_EQ(read->filter, plain->filter);
  // Named once when the inner policy already hid it.
  auto once = masked.access(m, user("u1", {"member"}), "tasks", model::Op::read);
  // Here `pay` is hidden both by the role and for being sensitive, and must still be listed once.
  EXPECT_EQ(once->hidden, std::vector<std::string>{"pay"});
  // Not hidden for writing.
  auto update = masked.access(m, user("u1", {"manager"}), "tasks", model::Op::update);
  ASSERT_TRUE(update.ok());
  // Someone who can't read `pay` through this wrapper may still write it if the role allows that.
  EXPECT_TRUE(update->hidden.empty());
  // Refusals, developer and read filters are the inner policy's.
  EXPECT_EQ(masked.access(m, visitor(), "tasks", model::Op::read).error().message,
            "you can't read records of `tasks`");
  EXPECT_FALSE(masked.developer());
  // The dereference gives an optional filter, so the expected value is wrapped in one as well.
  EXPECT_EQ(*masked.read_filter(m, user("u1", {"viewer"}), "people", "r1", 1),
            (std::optional<SqlFilter>(SqlFilter{"0", {}})));
}

}  // namespace
}  // namespace velmo_core::permissions
