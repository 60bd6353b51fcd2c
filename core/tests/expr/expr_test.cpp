/*
 * Checks expressions against a scope and compares the findings with exact texts, so the wording,
 * the order of the listed variables and the character positions are pinned here. In the table
 * tests a case goes through `findings`, which parses the text, runs `check` with the fake tables
 * and turns what comes back into strings. A case with an empty `want` must pass without a finding.
 * The last two tests go around that helper and look at the parser's error positions and at the
 * list and error texts directly.
 */
#include "velmo_core/expr/expr.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmo_core::expr {
namespace {

// Tables as the model's data section answers: "id" on every table, relation
// fields with their target.
class FakeTables : public Tables {
 public:
  // A field maps to its target table, or to nullopt when it is a plain value. `lost` points at
  // `gone`, which has no entry here, so a walk through it meets an unknown table.
  std::map<std::string, std::map<std::string, std::optional<std::string>>> tables = {
      {"orders", {{"total", std::nullopt}, {"customer", "people"}, {"lost", "gone"}}},
      {"tasks", {{"status", std::nullopt}, {"project", "projects"}}},
      {"projects", {{"name", std::nullopt}, {"owner", "people"}}},
      {"people", {{"name", std::nullopt}, {"manager", "people"}}},
  };
  // The two optionals answer two questions: the outer one is empty when the table or field is
  // unknown, the inner one is empty when the field exists but leads nowhere. For `orders`, "total"
  // gives an outer value holding nothing, "customer" gives "people", and "status" gives no outer
  // value.
  std::optional<std::optional<std::string>> field(std::string_view table,
                                                  std::string_view field) const override {
    auto t = tables.find(std::string(table));
    if (t == tables.end()) return std::nullopt;
    // This has to come after the table lookup, so that `record.lost.id` is still a finding. A bare
    // nullopt here would empty the outer optional and say that the field does not exist.
    if (field == "id") return std::optional<std::string>();
    auto f = t->second.find(std::string(field));
    if (f == t->second.end()) return std::nullopt;
    return f->second;
  }
};

std::vector<std::string> findings(std::string_view text, const Scope& scope) {
  auto e = Expr::parse(text);
  // A text that does not parse becomes a finding of its own. No expected text starts with "parse:
  // ", so such a case fails with the reason shown instead of passing as one without findings.
  if (!e.ok()) return {"parse: " + e.error().text()};
  std::vector<std::string> out;
  for (const auto& f : e->check(scope, FakeTables())) out.push_back(f.text());
  return out;
}

using V = std::vector<std::string>;

TEST(ExprCheck, RecordFieldsFollowRelations) {
  // The same expression is run under both scopes: `record.status` passes on `tasks` and is a
  // finding on `orders`, which shows that the fields come from `record_table`.
  Scope orders{.record = true, .record_table = "orders", .user = true};
  Scope tasks{.record = true, .record_table = "tasks"};
  struct Case {
    const char* text;
    const Scope& scope;
    V want;
  } cases[] = {
      {"record.status == 'done'", tasks, {}},
      {"record.status == 'done'",
       orders,
       {"at character 1: `record` is a record of `orders`, which has no field `status`"}},
      {"record.customer.name", orders, {}},
      {"record.customer.manager.nick",
       orders,
       {"at character 1: `record.customer.manager` is a record of `people`, which has no field "
        "`nick`"}},
      {"record.total.amount > 1",
       orders,
       {"at character 1: `record.total` is not a relation: it has no `amount`"}},
      {"record.id == '1' && record.customer.id == user.id", orders, {}},
      {"record.lost.id",
       orders,
       {"at character 1: `record.lost` is a record of `gone`, which has no field `id`"}},
      {"record.project.owner.name", tasks, {}},
      {"1 + record.nope",
       tasks,
       {"at character 5: `record` is a record of `tasks`, which has no field `nope`"}},
  };
  for (const auto& c : cases) EXPECT_EQ(findings(c.text, c.scope), c.want) << c.text;
}

TEST(ExprCheck, VariablesOfTheScope) {
  Scope empty;
  // Without a `record_table` there is nothing to check fields against, so `record.anything.goes`
  // passes in this scope.
  Scope ru{.record = true, .user = true};
  Scope now{.now = true};
  // `deal` is walked by the fields of `orders`, as `record` would be, while anything may be
  // selected on the plain `items` and `row`. No `screen_record` is given, so `screen.record` is a
  // finding here although the screen itself exists.
  Scope all{.record = true,
            .user = true,
            .now = true,
            .screen = std::vector<std::string_view>{"from", "to"},
            .record_variables = {{"deal", "orders"}},
            .plain_variables = {"items", "row"}};
  // An empty parameter list still means that there is a screen: `ru` gives no list at all and gets
  // "there is no `screen` here".
  Scope screen_rec{.screen = std::vector<std::string_view>{}, .screen_record = "tasks"};
  struct Case {
    const char* text;
    const Scope& scope;
    V want;
  } cases[] = {
      {"items.all(i, i.price > 0)", all, {}},
      {"items.all(i, i.price > 0)",
       ru,
       {"at character 1: unknown variable `items`: here, there is `record`, `user`"}},
      {"[1, 2].exists(x, x > y)",
       ru,
       {"at character 22: unknown variable `y`: here, there is `record`, `user`"}},
      {"now.getHours() > 3", now, {}},
      {"now.year",
       now,
       {"at character 1: `now` is a timestamp, with no `year`: use `now.getHours()`..."}},
      {"now", empty, {"at character 1: unknown variable `now`: here, there is nothing"}},
      {"user.phone",
       ru,
       {"at character 1: `user` has no `phone`: it has `id`, `email`, `name`, `roles`"}},
      {"user.roles.size() > 0 && user.name.first == 'x'", ru, {}},
      {"foo + 1", ru, {"at character 1: unknown variable `foo`: here, there is `record`, `user`"}},
      {"foo + 1", empty, {"at character 1: unknown variable `foo`: here, there is nothing"}},
      {"record", empty, {"at character 1: there is no `record` here"}},
      {"record.anything.goes", ru, {}},
      {"screen.params.from", all, {}},
      {"screen.params.until",
       all,
       {"at character 1: the screen has no parameter `until`: declare it in its `params`"}},
      {"screen.params", all, {}},
      {"screen.record.id",
       all,
       {"at character 1: this screen shows no record: give it `record` to use `screen.record`"}},
      {"screen.record.status", screen_rec, {}},
      {"screen.record.nope",
       screen_rec,
       {"at character 1: `screen.record` is a record of `tasks`, which has no field `nope`"}},
      {"screen.title",
       all,
       {"at character 1: `screen` has no `title`: it has `record` and `params`"}},
      {"screen", ru, {"at character 1: there is no `screen` here"}},
      {"deal.total.x", all, {"at character 1: `deal.total` is not a relation: it has no `x`"}},
      {"row.a.b.c", all, {}},
      {"zz",
       all,
       {"at character 1: unknown variable `zz`: here, there is `record`, `user`, `now`, "
        "`screen`, `deal`, `items`, `row`"}},
      {"a.B{x: 1}", all, {"at character 1: message types are not supported"}},
      {"has(row.x) && [1].map(r, r + q)",
       all,
       {"at character 30: unknown variable `q`: here, there is `record`, `user`, `now`, "
        "`screen`, `deal`, `items`, `row`"}},
      // The bound name covers only the comprehension's body.
      {"[1].all(k, k > 0) && k",
       all,
       {"at character 22: unknown variable `k`: here, there is `record`, `user`, `now`, "
        "`screen`, `deal`, `items`, `row`"}},
      // A selection on a call walks into the call.
      {"f(x).y", empty, {"at character 3: unknown variable `x`: here, there is nothing"}},
  };
  for (const auto& c : cases) EXPECT_EQ(findings(c.text, c.scope), c.want) << c.text;
}

TEST(ExprParse, ErrorPositionsCountLinesWithTheirBreaks) {
  // The error is at the end of the text, where the operand after `+` should be. Positions count
  // from 0 over the whole text.
  auto e = Expr::parse("a &&\nb +");
  ASSERT_FALSE(e.ok());
  // "a &&\n" is five characters; the error stands at column 4 of line 2.
  EXPECT_EQ(e.error().position, 8u);
  auto first = Expr::parse(")");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().position, 0u);
  // The stored position 0 is printed as character 1.
  EXPECT_EQ(first.error().text().rfind("at character 1: ", 0), 0u);
  auto ok = Expr::parse("record.a == 'é'");
  ASSERT_TRUE(ok.ok());
  // The text comes back unchanged, with its character outside ASCII.
  EXPECT_EQ(ok->text(), "record.a == 'é'");
}

TEST(ExprList, NamesInBackquotes) {
  std::vector<std::string_view> none;
  // This word completes the message "here, there is nothing" for a scope without variables.
  EXPECT_EQ(list(none), "nothing");
  std::vector<std::string_view> abc = {"a", "b", "c"};
  EXPECT_EQ(list(abc), "`a`, `b`, `c`");
  EXPECT_EQ(ExprError({"m", 0}).text(), "at character 1: m");
}

}  // namespace
}  // namespace velmo_core::expr
