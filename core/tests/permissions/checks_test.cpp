/*
 * Tests two checks made on a permissions model: one tries a single filter text against a table,
 * the other warns of roles that can write a manager field which some role's `reportsTo` filter
 * follows. The second rests on a walk over a parsed filter that collects (table, field) links, and
 * that walk is tested by itself on bare expressions first. The models come from the fixture's
 * load(), and each test changes its own copy.
 */
#include "velmo_core/permissions/checks.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace velmo_core::permissions {
namespace {

using namespace permissions::testing;
using Links = std::vector<std::pair<std::string, std::string>>;

TEST(CheckFilter, TriesTheFilterAloneForASampleUserWithEveryRole) {
  model::Model m = load();
  EXPECT_TRUE(check_filter(m, "tasks", "record.owner == user.id").ok());
  EXPECT_TRUE(check_filter(m, "tasks", "'admin' in user.roles && record.owner == user.id").ok());
  EXPECT_TRUE(check_filter(m, "tasks", "record.status in user.roles").ok());
  auto missing = check_filter(m, "tasks", "record.done && record.nosuch == 1");
  ASSERT_FALSE(missing.ok());
  // The position counts from 0 and points at the start of `record.nosuch`, not at the field's
  // name: "record.done && " is 15 characters long.
  EXPECT_EQ(missing.error(), (expr::ExprError{"the table `tasks` has no field `nosuch`", 15}));
  EXPECT_FALSE(check_filter(m, "tasks", "record.done &&").ok());
  // The filters of the tables it reaches are not tried.
  m.roles = {};
  // With the other roles gone, this one holds the only rule for `projects`, and its filter names a
  // missing field. A filter on `tasks` that goes through `projects` still passes, while the last
  // line shows that the rule's own filter does fail.
  model::Role broken;
  model::TableRule rule;
  rule.ops = {model::Op::read};
  rule.filter = "record.nosuch == 1";
  broken.tables.add("projects", rule);
  m.roles.add("broken", broken);
  EXPECT_TRUE(check_filter(m, "tasks", "record.project.name == 'Alpha'").ok());
  EXPECT_FALSE(check_filter(m, "projects", *rule.filter).ok());
}

TEST(Chains, WalkCollectsTheManagerLinksOfReportsTo) {
  struct Case {
    const char* text;
    Links links;
  };
  // The fourth argument is evaluated and split at its first dot, so 'staff.boss.x' gives `staff`
  // and `boss.x`, and 'p' + '.lead' works like a literal. Links come in the order of the walk: a
  // call's own link stands before those in its arguments, hence t2 before t1.
  const std::vector<Case> cases = {
      {"reportsTo(record.employee, user.id, 'people.id', 'people.manager')",
       {{"people", "manager"}}},
      {"record.done || [reportsTo(a, b, 'x.id', 'staff.boss.x')].size() > 0 && "
       "reportsTo(a, b, 'p.id', 'p' + '.lead')",
       {{"staff", "boss.x"}, {"p", "lead"}}},
      {"x.reportsTo(a, b, 'p.id', 'q.m')", {{"q", "m"}}},
      {"reportsTo(a, b, 'p.id', 'q.m').field", {{"q", "m"}}},
      {"reportsTo(reportsTo(a, b, c, 't1.f1'), b, c, 't2.f2')", {{"t2", "f2"}, {"t1", "f1"}}},
      // What can't be evaluated alone, or holds no dot, links nothing.
      {"reportsTo(a, b, 'people.id', user.link)", {}},
      {"reportsTo(a, b, 'people.id', 'manager')", {}},
      {"reportsTo(a, b, 'people.id')", {}},
      // Nothing is looked into inside macros and maps.
      {"[1].exists(x, reportsTo(a, b, c, 't.f'))", {}},
      {"{'k': reportsTo(a, b, c, 't.f')}.k", {}},
  };
  for (const Case& c : cases) {
    auto e = expr::Expr::parse(c.text);
    ASSERT_TRUE(e.ok()) << c.text;
    Links links;
    store::filters::chains::walk(e->root(), links);
    EXPECT_EQ(links, c.links) << c.text;
  }
}

// `writer` is the role that can change the field, `follower` the one whose filter relies on it. In
// the calls below "manager" is both the field and the name of a role.
std::string warning(const std::string& writer, const std::string& table, const std::string& field,
                    const std::string& follower) {
  return "/roles/" + writer + "/tables/" + table + ": `" + writer + "` can write `" + table + "." +
         field + "`, which `" + follower +
         "`'s `reportsTo` follows: whoever changes someone's manager gives themselves access to "
         "them. Keep it from writes (`readOnly`) unless `" +
         writer + "` is who decides it";
}

TEST(Chains, WarnsOfRolesThatCanRewriteAFollowedManager) {
  const model::Model m = load();
  EXPECT_EQ(chain_warnings(m),
            std::vector<std::string>{warning("staff", "people", "manager", "manager")});

  // Applies one change to the role `staff` in a fresh copy of the model and returns the warnings.
  // `m` stays as loaded, so no case sees the change of another.
  auto changed = [&](auto change) {
    model::Model copy = m;
    model::Map<model::Role> roles;
    for (const auto& [name, role] : copy.roles) {
      model::Role r = role;
      if (name == "staff") change(r);
      roles.add(name, std::move(r));
    }
    copy.roles = std::move(roles);
    return chain_warnings(copy);
  };
  // find() gives read-only access; the cast is for writing into the copy that `changed` hands
  // over. The role must have a rule for `people`.
  auto people = [](model::Role& r) -> model::TableRule& {
    return const_cast<model::TableRule&>(*r.tables.find("people"));
  };
  // Each of these silences it.
  EXPECT_TRUE(changed([&](model::Role& r) { people(r).fields.read_only = {"manager"}; }).empty());
  EXPECT_TRUE(changed([&](model::Role& r) { people(r).fields.hidden = {"manager"}; }).empty());
  // Neither reading nor deleting sets a field's value.
  EXPECT_TRUE(changed([&](model::Role& r) {
                people(r).ops = {model::Op::read, model::Op::delete_};
              }).empty());
  EXPECT_TRUE(changed([](model::Role& r) { r.admin = true; }).empty());
  EXPECT_TRUE(changed([](model::Role& r) { r.scripts_only = true; }).empty());
  // Creating is writing too; a rule under "*" counts for the table.
  EXPECT_EQ(changed([&](model::Role& r) { people(r).ops = {model::Op::create}; }).size(), 1u);
  // The whole role is replaced, so "*" is its only rule; the warning still names `people`, the
  // table that the link points to.
  EXPECT_EQ(changed([](model::Role& r) {
              model::Role star;
              model::TableRule all;
              all.ops = {model::Op::update};
              star.tables.add("*", all);
              r = star;
            }),
            std::vector<std::string>{warning("staff", "people", "manager", "manager")});

  // Two filters that follow the same link warn twice; the filter's own role
  // may be the writer.
  model::Model twice = m;
  model::Role watcher;
  model::TableRule rule;
  rule.ops = {model::Op::read, model::Op::update};
  rule.filter = "reportsTo(record.id, user.id, 'people.id', 'people.manager')";
  watcher.tables.add("people", rule);
  twice.roles.add("watcher", watcher);
  // Two followers times two writers make four warnings, grouped by follower: first both writers
  // for `manager`, then both for `watcher`, which also appears as its own writer.
  EXPECT_EQ(chain_warnings(twice),
            (std::vector<std::string>{warning("staff", "people", "manager", "manager"),
                                      warning("watcher", "people", "manager", "manager"),
                                      warning("staff", "people", "manager", "watcher"),
                                      warning("watcher", "people", "manager", "watcher")}));
}

}  // namespace
}  // namespace velmo_core::permissions
