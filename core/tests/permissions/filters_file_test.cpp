// Translated filters run against a real SQLite file: the rows they reach.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "velmo_core/permissions/checks.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/filters/filters.hpp"

namespace velmo_core::permissions {
namespace {

using namespace permissions::testing;
using store::SqlFilter;
using Ids = std::vector<std::string>;

class Filters : public SqlFile {
 protected:
  // The rows a filter reaches on `table` for a caller, every related table
  // read through the caller's role policy.
  Ids reach(std::string_view text, std::string_view table, const store::Caller& caller) {
    auto e = expr::Expr::parse(text);
    EXPECT_TRUE(e.ok()) << text;
    if (!e.ok()) return {};
    const cel::Bindings context = values(caller);
    store::filters::Translator t(*e, model, context, filter_sql(model, caller, context));
    auto f = t.filter(table, "t");
    EXPECT_TRUE(f.ok()) << text << ": " << f.error().text();
    if (!f.ok()) return {};
    return ids(table, *f);
  }
  Ids policy_reach(std::string_view table, const store::Caller& caller) {
    auto a = RolePolicy().access(model, caller, table, model::Op::read);
    EXPECT_TRUE(a.ok()) << a.error().message;
    return a.ok() ? ids(table, a->filter) : Ids{};
  }
  model::Model model = load();
};

TEST_F(Filters, ReachTheRowsTheirMeaningSays) {
  const store::Caller u1 = user("u1", {"admin"});
  struct Case {
    const char* filter;
    const char* table;
    Ids rows;
  };
  const std::vector<Case> cases = {
      {"record.owner == user.id", "tasks", {"t1", "t4", "t7"}},
      {"record.owner != user.id", "tasks", {"t2", "t3", "t5", "t6"}},
      {"record.owner == null", "tasks", {"t3"}},
      {"record.status in []", "tasks", {}},
      {"!(record.status in [])", "tasks", {"t1", "t2", "t3", "t4", "t5", "t6", "t7"}},
      {"record.status in ['open', 'done']", "tasks", {"t1", "t2", "t5", "t6", "t7"}},
      // An absent status is a value, and it is not "open".
      {"!(record.status in ['open'])", "tasks", {"t2", "t3", "t4", "t6"}},
      {"'urgent' in record.tags", "tasks", {"t1"}},
      {"'work' in record.tags", "tasks", {"t1", "t5"}},
      // Without tags nothing can be said.
      {"!('work' in record.tags)", "tasks", {"t2", "t3"}},
      {"record.tags.size() == 0", "tasks", {"t3"}},
      {"size(record.title) == 0", "tasks", {"t6"}},
      {"record.due < timestamp('2024-02-01T00:00:00Z')", "tasks", {"t1"}},
      {"record.due <= timestamp('2024-02-01T00:00:00Z')", "tasks", {"t1", "t2"}},
      {"record.due > now", "tasks", {}},
      {"record.at >= timestamp('2024-02-01T00:00:00Z')", "tasks", {"t2"}},
      {"record.count >= 3 && record.done", "tasks", {"t2", "t5"}},
      {"record.count < 1 || record.id == 't3'", "tasks", {"t3", "t6"}},
      {"record.done == false", "tasks", {"t1", "t3", "t6", "t7"}},
      {"record.title.startsWith('Alpha')", "tasks", {"t1"}},
      {"record.title.endsWith('e')", "tasks", {"t1", "t3", "t4"}},
      {"record.title.endsWith('')", "tasks", {"t1", "t2", "t3", "t4", "t5", "t6", "t7"}},
      {"record.title.contains('a')", "tasks", {"t1", "t2", "t3", "t5", "t7"}},
      {"record.project == 'p1'", "tasks", {"t1", "t6"}},
      {"record.project.name == 'Alpha'", "tasks", {"t1", "t6"}},
      {"record.project.client.region == 'north'", "tasks", {"t1", "t6"}},
      // The relation points nowhere or to a project without owner: undecided.
      {"record.project.owner == null", "tasks", {}},
      {"record.project.owner != null", "tasks", {"t1", "t2", "t6", "t7"}},
      // `!` around an undecided part never widens the filter.
      {"!(record.project.owner == user.id)", "tasks", {"t2", "t7"}},
      {"!(record.project.owner == null)", "tasks", {"t1", "t2", "t6", "t7"}},
      {"!(record.project.client.region != 'south')", "tasks", {"t2", "t7"}},
      // A self-relation.
      {"record.manager.name == 'Mo'", "people", {"low", "low2"}},
      {"record.manager.manager.name == 'Bea'", "people", {"low", "low2"}},
      {"record.manager == null", "people", {"boss", "loner"}},
      // A missing record and a value it lacks are alike: undecided.
      {"record.manager.manager == null", "people", {}},
      {"record.manager.team == record.team", "people", {"low"}},
      {"true", "tasks", {"t1", "t2", "t3", "t4", "t5", "t6", "t7"}},
      {"null", "tasks", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(reach(c.filter, c.table, u1), c.rows) << c.filter;
}

TEST_F(Filters, AVisitorReachesNoRowOfAFilterOnItsUser) {
  EXPECT_EQ(reach("record.owner == user.id", "tasks", visitor()), Ids{});
  EXPECT_EQ(reach("record.owner != user.id", "tasks", visitor()), Ids{});
  EXPECT_EQ(reach("!(record.owner == user.id)", "tasks", visitor()), Ids{});
  EXPECT_EQ(reach("record.project.owner == user.id", "tasks", visitor()), Ids{});
  // The guest role (public) filters projects by owner: a visitor sees none.
  EXPECT_EQ(policy_reach("projects", visitor()), Ids{});
  EXPECT_EQ(policy_reach("projects", user("u1", {"guest"})), Ids{"p1"});
}

TEST_F(Filters, ReportingChainsFollowManagersAndEndOnCycles) {
  const auto manager = [](const char* id) { return user(id, {"manager"}); };
  EXPECT_EQ(policy_reach("tasks", manager("boss")), (Ids{"t1", "t2", "t5"}));
  EXPECT_EQ(policy_reach("tasks", manager("mid")), (Ids{"t2", "t5"}));
  EXPECT_EQ(policy_reach("tasks", manager("low")), Ids{});
  // cyc1 manages cyc2 who manages cyc1: the chain ends, and never holds its start.
  EXPECT_EQ(policy_reach("tasks", manager("cyc1")), Ids{});
  EXPECT_EQ(policy_reach("tasks", manager("cyc2")), Ids{"t6"});
  EXPECT_EQ(
      reach("reportsTo(record.id, user.id, 'people.id', 'people.manager')", "people", user("boss")),
      (Ids{"low", "low2", "mid"}));
  EXPECT_EQ(
      reach("reportsTo(record.id, user.id, 'people.id', 'people.manager')", "people", visitor()),
      Ids{});
}

TEST_F(Filters, RelationsSeeOnlyTheRelatedRowsTheCallerMayRead) {
  // staff reads tasks of the project Alpha, and only the projects it owns.
  EXPECT_EQ(policy_reach("tasks", user("u1", {"staff"})), (Ids{"t1", "t6"}));
  EXPECT_EQ(policy_reach("tasks", user("u2", {"staff"})), Ids{});
  // A table the caller can't read at all makes every path through it undecided.
  EXPECT_EQ(reach("record.employee.name != 'nobody'", "tasks", user("u1", {"viewer"})), Ids{});
  EXPECT_EQ(reach("record.employee.name != 'nobody'", "tasks", user("u1", {"manager"})),
            (Ids{"t1", "t2", "t3", "t5", "t6", "t7"}));
}

TEST_F(Filters, AFieldHiddenUnderOneOfTwoRolesReadsNullOutsideTheOthersFilter) {
  const store::Caller both = user("u1", {"member", "viewer"});
  auto a = RolePolicy().access(model, both, "tasks", model::Op::read);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->masking.size(), 1u);
  const store::Masking& note = a->masking[0];
  EXPECT_EQ(note.field, "note");
  // How a read applies it: the field where the Masking holds, NULL elsewhere.
  std::vector<store::values::SqlValue> params = note.filter.params;
  params.insert(params.end(), a->filter->params.begin(), a->filter->params.end());
  auto got = rows("SELECT t.\"id\", CASE WHEN (" + note.filter.sql +
                      ") THEN t.\"note\" END FROM main.\"tasks\" AS t WHERE (" + a->filter->sql +
                      ") ORDER BY t.\"id\"",
                  params);
  using Row = std::vector<std::optional<std::string>>;
  EXPECT_EQ(got,
            (std::vector<Row>{{"t1", "n1"}, {"t4", "n4"}, {"t5", std::nullopt}, {"t7", "n7"}}));
}

TEST_F(Filters, BlockFiltersNarrowTheCallersRows) {
  const RolePolicy policy;
  const store::Caller staff = user("u1", {"staff"});
  auto block = [&](const store::Caller& caller, std::string_view table, std::string_view text,
                   const json::Value& variables = json::Value::object()) {
    return block_filter(model, policy, caller, table, text, variables);
  };
  // A relation into a table with a row filter respects it in the subquery.
  auto own = block(staff, "tasks", "record.project.owner == 'u2'");
  ASSERT_TRUE(own.ok()) << own.error().text();
  EXPECT_NE(own->sql.find(R"(AND (((r1."owner" IS ?))))"), std::string::npos) << own->sql;
  EXPECT_EQ(ids("tasks", *own), Ids{});
  EXPECT_EQ(ids("tasks", *block(user("u1", {"admin"}), "tasks", "record.project.owner == 'u2'")),
            (Ids{"t2", "t7"}));

  // No screen in the variables: screen.record is null, nothing can be said.
  auto no_screen =
      block(user("u1", {"admin"}), "tasks", "record.project.client.name == screen.record.name");
  ASSERT_TRUE(no_screen.ok()) << no_screen.error().text();
  EXPECT_EQ(ids("tasks", *no_screen), Ids{});
  const json::Value screen = json::Value::parse(R"({"screen": {"record": {"name": "Acme"}}})");
  auto with_screen = block(user("u1", {"admin"}), "tasks",
                           "record.project.client.name == screen.record.name", screen);
  ASSERT_TRUE(with_screen.ok());
  EXPECT_EQ(ids("tasks", *with_screen), (Ids{"t1", "t6"}));
  json::Value not_utf8 = json::Value::object();
  not_utf8["screen"] = "\xff";
  auto bad_screen = block(user("u1", {"admin"}), "tasks", "screen == null", not_utf8);
  ASSERT_TRUE(bad_screen.ok());
  EXPECT_EQ(bad_screen->sql, "1");
  auto params = block(staff, "tasks", "size(screen.params) == 0 && record.done");
  ASSERT_TRUE(params.ok()) << params.error().text();
  EXPECT_EQ(params->sql, "(1 AND t.\"done\")");

  // What the caller's roles hide is refused as missing.
  struct Refusal {
    store::Caller caller;
    const char* table;
    const char* filter;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      {user("u1", {"viewer"}), "tasks", "record.note == 'x'",
       "the table `tasks` has no field `note`"},
      {user("u1", {"viewer"}), "tasks", "record.employee.name == 'x'",
       "the table `people` has no field `name`"},
      // Shown on some rows only: fine on the block's own table, not through a relation.
      {user("u1", {"staff", "viewer"}), "tasks", "record.project.budget > 1",
       "the table `projects` has no field `budget`"},
      {user("u1", {"viewer"}), "tasks",
       "reportsTo(record.employee, user.id, 'people.id', "
       "'people.manager')",
       "the table `people` has no field `manager`"},
      {user("u1", {"viewer"}), "tasks", "record.", ""},
  };
  for (const Refusal& r : refusals) {
    auto f = block(r.caller, r.table, r.filter);
    ASSERT_FALSE(f.ok()) << r.filter;
    if (r.message[0] != '\0') {
      EXPECT_EQ(f.error().message, r.message) << r.filter;
    }
  }
  auto masked_own = block(user("u1", {"staff", "viewer"}), "projects", "record.budget > 1");
  ASSERT_TRUE(masked_own.ok()) << masked_own.error().text();
  EXPECT_EQ(ids("projects", *masked_own), (Ids{"p1", "p2"}));
  // Under Masked the sensitive fields are hidden too.
  const Masked ai(std::make_shared<RolePolicy>());
  auto sensitive = block_filter(model, ai, user("u1", {"admin"}), "tasks", "record.pay > 1",
                                json::Value::object());
  ASSERT_FALSE(sensitive.ok());
  EXPECT_EQ(sensitive.error().message, "the table `tasks` has no field `pay`");
}

// The app's roles, but people are read only where their team is "ops".
class OpsOnly : public store::Policy {
 public:
  store::Outcome<store::Access> access(const model::Model& model, const store::Caller& caller,
                                       std::string_view table, model::Op op) const override {
    auto a = roles_.access(model, caller, table, op);
    if (a.ok() && table == "people")
      a->filter = SqlFilter{R"(t."team" IS ?)", {std::string("ops")}};
    return a;
  }
  bool developer() const override { return false; }
  Result<std::optional<SqlFilter>, expr::ExprError> read_filter(const model::Model& model,
                                                                const store::Caller& caller,
                                                                std::string_view table,
                                                                std::string_view alias,
                                                                unsigned depth) const override {
    if (table == "people") {
      return std::optional(SqlFilter{std::string(alias) + R"(."team" IS ?)", {std::string("ops")}});
    }
    return roles_.read_filter(model, caller, table, alias, depth);
  }

 private:
  RolePolicy roles_;
};

TEST_F(Filters, ABlocksReportingChainReadsOnlyWhatTheCallerMay) {
  // A chain reads its table with no mask over it: a field the caller sees
  // on some rows only (or not at all) would be tested on all of them, for
  // an exact guess; it is refused as missing, as reading the field is.
  const RolePolicy policy;
  struct Refusal {
    store::Caller caller;
    const char* table;
    const char* filter;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      // `note` shows only on the member's own tasks.
      {user("u1", {"member", "viewer"}), "tasks",
       "reportsTo(record.id, 'a guess', 'tasks.id', 'tasks.note')",
       "the table `tasks` has no field `note`"},
      {user("u1", {"member", "viewer"}), "tasks",
       "reportsTo(record.id, 'a guess', 'tasks.note', 'tasks.owner')",
       "the table `tasks` has no field `note`"},
      // `budget` shows only on the projects of the staff filter.
      {user("u1", {"staff", "viewer"}), "projects",
       "reportsTo(record.id, 'x', 'projects.id', 'projects.budget')",
       "the table `projects` has no field `budget`"},
      {user("u1", {"viewer"}), "tasks", "reportsTo(record.id, 'x', 'tasks.id', 'tasks.note')",
       "the table `tasks` has no field `note`"},
      // A table the caller may not read at all.
      {user("u1", {"viewer"}), "tasks",
       "reportsTo(record.employee, 'boss', 'people.id', 'people.team')",
       "the table `people` has no field `team`"},
  };
  for (const Refusal& r : refusals) {
    auto f = block_filter(model, policy, r.caller, r.table, r.filter, json::Value::object());
    ASSERT_FALSE(f.ok()) << r.filter;
    EXPECT_EQ(f.error().message, r.message) << r.filter;
  }
  // Where the caller sees the field everywhere, the chain is a filter.
  auto own =
      block_filter(model, policy, user("u1", {"member"}), "tasks",
                   "reportsTo(record.id, 'u1', 'tasks.id', 'tasks.owner')", json::Value::object());
  ASSERT_TRUE(own.ok()) << own.error().text();
  // Of a table it can't read, ids alone reach no row.
  auto unread = block_filter(model, policy, user("u1", {"viewer"}), "tasks",
                             "reportsTo(record.employee, 'low', 'people.id', 'people.id')",
                             json::Value::object());
  ASSERT_TRUE(unread.ok()) << unread.error().text();
  EXPECT_EQ(ids("tasks", *unread), Ids{});

  // The chain runs only through the people the caller may read: from boss,
  // mid and low of the team "ops", not low2 beneath mid.
  const store::Caller admin = user("u1", {"admin"});
  const char* chain = "reportsTo(record.employee, 'boss', 'people.id', 'people.manager')";
  auto everyone = block_filter(model, policy, admin, "tasks", chain, json::Value::object());
  ASSERT_TRUE(everyone.ok()) << everyone.error().text();
  EXPECT_EQ(ids("tasks", *everyone), (Ids{"t1", "t2", "t5"}));
  const OpsOnly ops;
  auto some = block_filter(model, ops, admin, "tasks", chain, json::Value::object());
  ASSERT_TRUE(some.ok()) << some.error().text();
  EXPECT_EQ(ids("tasks", *some), (Ids{"t1", "t2"}));
  // A role's own chain still reads the whole table: it decides the reach.
  EXPECT_EQ(policy_reach("tasks", user("boss", {"manager"})), (Ids{"t1", "t2", "t5"}));
}

}  // namespace
}  // namespace velmo_core::permissions
