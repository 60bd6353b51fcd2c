/*
 * Translates filter expressions into SQL conditions and compares the exact text and bound
 * parameters, or the exact refusal. A filter is parsed, then translated against the model from
 * `load()` with the caller's values and a fixed `now` as its context, for a row named `t`. Two
 * callbacks shape the result: one supplies a further condition for each related table that a path
 * crosses, the other hides fields. Parse errors and translation errors come back through the same
 * result, each with a message and a position in the filter.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/filters/filters.hpp"

namespace velmo_core::store::filters {
namespace {

using namespace permissions::testing;
using store::SqlFilter;

// 2024-01-31T12:00:00Z
constexpr std::int64_t noon = 1706702400;

// The clock is fixed so that a filter using `now` binds a known text: `record.due < now` expects
// exactly "2024-01-31T12:00:00Z".
cel::Bindings context_of(const store::Caller& caller) {
  cel::Bindings context = values(caller);
  context.set("now", cel::Value::timestamp({noon, 0}));
  return context;
}

// An empty optional means that the related table adds no condition, so a subquery keeps only its
// link on `id`. A test that wants a condition there passes its own callback.
Related every_row() {
  return [](std::string_view, std::string_view, std::uint32_t) {
    return Result<std::optional<SqlFilter>, expr::ExprError>(std::nullopt);
  };
}

// The alias `t` given here is the one every expected text uses for the filtered row. The default
// caller is `u1` with the role `staff`, which is where the "u1" parameters of the tests come from.
// A text that doesn't parse returns before any translator exists.
Result<SqlFilter, expr::ExprError> translate(const model::Model& model, std::string_view text,
                                             std::string_view table,
                                             const store::Caller& caller = user("u1", {"staff"}),
                                             Related related = every_row(), Hidden hidden = {}) {
  auto e = expr::Expr::parse(text);
  if (!e.ok()) return err(e.error());
  const cel::Bindings context = context_of(caller);
  return Translator(*e, model, context, std::move(related), std::move(hidden)).filter(table, "t");
}

std::vector<SqlValue> texts(std::initializer_list<const char*> list) {
  std::vector<SqlValue> out;
  for (const char* s : list) out.emplace_back(std::string(s));
  return out;
}

// The subquery for one step through a relation: `r1` is the related row, tied to the outer row by
// its id. Expected texts use it twice, because a guarded comparison names its operand once in the
// NULL test and once in the comparison itself.
const std::string project_owner =
    R"((SELECT r1."owner" FROM main."projects" AS r1 WHERE r1."id" = t."project"))";

// Texts are compared character by character, so even a changed space or bracket in the generated
// SQL shows up as a failure.
struct Case {
  const char* filter;
  const char* table;
  std::string sql;
  std::vector<SqlValue> params;
};

// Fields of the row itself are compared with `IS`, which gives true or false even when the field
// is NULL. A path through a relation may find no row, so its comparison is wrapped in a CASE that
// gives NULL. That matters under `!`: NOT NULL is still NULL and picks no row, whereas a plain
// false would turn true.
TEST(Translator, TurnsEachFormIntoItsSql) {
  const model::Model m = load();
  // The chain starts with the people whose manager is the first `?` and keeps adding those whose
  // manager is already in it. UNION drops ids already found, so a loop among managers ends instead
  // of running forever. Such a loop could also bring the starting person back in, which `id IS NOT
  // ?` takes out, hence "u1" twice. The outer coalesce turns the NULL of an empty `employee` into
  // 0.
  const std::string chain_sql =
      R"(coalesce((t."employee" IN (WITH RECURSIVE velmo_chain(id) AS (SELECT velmo_link."id" )"
      R"(FROM main."people" AS velmo_link WHERE velmo_link."manager" = ? UNION SELECT )"
      R"(velmo_link."id" FROM main."people" AS velmo_link JOIN velmo_chain ON )"
      R"(velmo_link."manager" = velmo_chain.id) SELECT id FROM velmo_chain WHERE id IS NOT ?)), 0))";
  // Parts without `record` are computed before any SQL is made: `3 - 1` binds 2 and `1 == 2`
  // becomes 0. `due` gets a midnight suffix so that it compares as text with a full time; `at` is
  // compared as it is. A parameter repeats for each `?` that needs it: `startsWith` binds 'A'
  // twice, `endsWith` binds 'e' three times. `endsWith` treats an empty suffix apart because a
  // start of -0 would take the whole text. `in []` tests `IS NULL AND 0`, which is 0 for any
  // status.
  const std::vector<Case> cases = {
      {"record.owner == user.id", "tasks", R"((t."owner" IS ?))", texts({"u1"})},
      {"user.id != record.owner", "tasks", R"((? IS NOT t."owner"))", texts({"u1"})},
      {"record.manager == null", "people", R"((t."manager" IS NULL))", {}},
      {"record.manager != null", "people", R"((t."manager" IS NOT NULL))", {}},
      {"record.project.owner == null",
       "tasks",
       "(CASE WHEN " + project_owner + " IS NULL THEN NULL ELSE (" + project_owner +
           " IS NULL) END)",
       {}},
      {"record.project.name == 'Alpha'", "tasks",
       R"((CASE WHEN (SELECT r1."name" FROM main."projects" AS r1 WHERE r1."id" = t."project") IS )"
       R"(NULL THEN NULL ELSE ((SELECT r1."name" FROM main."projects" AS r1 WHERE r1."id" = )"
       R"(t."project") IS ?) END))",
       texts({"Alpha"})},
      {"record.project.client.region == 'north'", "tasks",
       R"((CASE WHEN (SELECT (SELECT r2."region" FROM main."clients" AS r2 WHERE r2."id" = )"
       R"(r1."client") FROM main."projects" AS r1 WHERE r1."id" = t."project") IS NULL THEN NULL )"
       R"(ELSE ((SELECT (SELECT r2."region" FROM main."clients" AS r2 WHERE r2."id" = r1."client") )"
       R"(FROM main."projects" AS r1 WHERE r1."id" = t."project") IS ?) END))",
       texts({"north"})},
      {"record.status in []", "tasks", R"((t."status" IS NULL AND 0))", {}},
      {"record.status in ['a', 'b']", "tasks", R"(coalesce((t."status" IN (?, ?)), 0))",
       texts({"a", "b"})},
      {"record.id in [1, 2u, 'x']",
       "tasks",
       R"(coalesce((t."id" IN (?, ?, ?)), 0))",
       {std::int64_t{1}, std::int64_t{2}, std::string("x")}},
      {"'urgent' in record.tags", "tasks",
       R"((CASE WHEN t."tags" IS NULL THEN NULL ELSE EXISTS (SELECT 1 FROM json_each(t."tags") )"
       R"(WHERE value IS ?) END))",
       texts({"urgent"})},
      {"user.id in record.tags", "tasks",
       R"((CASE WHEN t."tags" IS NULL THEN NULL ELSE EXISTS (SELECT 1 FROM json_each(t."tags") )"
       R"(WHERE value IS ?) END))",
       texts({"u1"})},
      {"record.due < now", "tasks", R"(((t."due" || 'T00:00:00Z') < ?))",
       texts({"2024-01-31T12:00:00Z"})},
      {"record.at >= timestamp('2024-01-31T00:00:00Z')", "tasks", R"((t."at" >= ?))",
       texts({"2024-01-31T00:00:00Z"})},
      {"record.count > 3 - 1", "tasks", R"((t."count" > ?))", {std::int64_t{2}}},
      {"record.count <= 2.5", "tasks", R"((t."count" <= ?))", {2.5}},
      {"record.done", "tasks", R"(t."done")", {}},
      {"!record.done", "tasks", R"((NOT t."done"))", {}},
      {"record.done == true", "tasks", R"((t."done" IS 1))", {}},
      {"record.done && record.count >= 2 || record.id == 'x'",
       "tasks",
       R"(((t."done" AND (t."count" >= ?)) OR (t."id" IS ?)))",
       {std::int64_t{2}, std::string("x")}},
      {"record.project == 'p1'", "tasks", R"((t."project" IS ?))", texts({"p1"})},
      {"record.id == 7", "tasks", R"((t."id" IS ?))", {std::int64_t{7}}},
      {"record.title.startsWith('A')", "tasks", R"((substr(t."title", 1, length(?)) = ?))",
       texts({"A", "A"})},
      {"record.title.endsWith('e')", "tasks",
       R"((CASE WHEN length(?) = 0 THEN t."title" IS NOT NULL ELSE substr(t."title", -length(?)) )"
       R"(= ? END))",
       texts({"e", "e", "e"})},
      {"record.title.contains(user.id)", "tasks", R"((instr(t."title", ?) > 0))", texts({"u1"})},
      {"size(record.title) > 3", "tasks", R"((length(t."title") > ?))", {std::int64_t{3}}},
      {"record.tags.size() == 0",
       "tasks",
       R"((CASE WHEN json_array_length(t."tags") IS NULL THEN NULL ELSE )"
       R"((json_array_length(t."tags") IS ?) END))",
       {std::int64_t{0}}},
      {"true", "tasks", "1", {}},
      {"1 == 2", "tasks", "0", {}},
      {"null", "tasks", "NULL", {}},
      {"reportsTo(record.employee, user.id, 'people.id', 'people.manager')", "tasks", chain_sql,
       texts({"u1", "u1"})},
      // A self-relation: a person's manager's manager.
      {"record.manager.manager.name == 'Bea'", "people",
       R"((CASE WHEN (SELECT (SELECT r2."name" FROM main."people" AS r2 WHERE r2."id" = )"
       R"(r1."manager") FROM main."people" AS r1 WHERE r1."id" = t."manager") IS NULL THEN NULL )"
       R"(ELSE ((SELECT (SELECT r2."name" FROM main."people" AS r2 WHERE r2."id" = r1."manager") )"
       R"(FROM main."people" AS r1 WHERE r1."id" = t."manager") IS ?) END))",
       texts({"Bea"})},
  };
  for (const Case& c : cases) {
    auto f = translate(m, c.filter, c.table);
    // The assertion has to stop the test here, since the lines below read the translated filter
    // through `f`.
    ASSERT_TRUE(f.ok()) << c.filter << ": " << f.error().text();
    EXPECT_EQ(f->sql, c.sql) << c.filter;
    EXPECT_EQ(f->params, c.params) << c.filter;
  }
}

// A visitor has no `user.id`, and the translation still succeeds: the missing value becomes a
// literal NULL. In the first case the guard reads `NULL IS NULL`, which always holds, so the
// condition is NULL for every row. The role list collapses the whole filter to NULL and the chain
// to 0. A WHERE clause takes a row only when its condition is true, so none of the three lets one
// through, and nothing is left to bind.
TEST(Translator, ValuesThatCantBeComputedReachNoRow) {
  const model::Model m = load();
  const std::vector<Case> cases = {
      // user.id of a visitor: an error part, undecided.
      {"record.owner == user.id",
       "tasks",
       R"((CASE WHEN NULL IS NULL THEN NULL ELSE (t."owner" IS NULL) END))",
       {}},
      {"record.status in user.roles", "tasks", "NULL", {}},
      {"reportsTo(record.employee, user.id, 'people.id', 'people.manager')", "tasks", "0", {}},
  };
  for (const Case& c : cases) {
    auto f = translate(m, c.filter, c.table, visitor());
    ASSERT_TRUE(f.ok()) << c.filter << ": " << f.error().text();
    EXPECT_EQ(f->sql, c.sql) << c.filter;
    EXPECT_EQ(f->params, c.params) << c.filter;
  }
}

TEST(Translator, RelatedTablesBringTheirOwnFilter) {
  const model::Model m = load();
  // Keeps the table, alias and depth of each request, so that both the order of the calls and
  // their arguments can be checked afterwards.
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> asked;
  Related related = [&](std::string_view table, std::string_view alias,
                        std::uint32_t depth) -> Result<std::optional<SqlFilter>, expr::ExprError> {
    asked.emplace_back(table, alias, depth);
    // Only `projects` gets a condition, built on the alias passed in so that it speaks of the
    // subquery's row and not of `t`. `clients` gets none, and its subquery must then show no
    // trailing AND.
    if (table == "projects") {
      return std::optional<SqlFilter>(
          SqlFilter{std::string(alias) + ".\"owner\" IS ?", {std::string("u9")}});
    }
    return std::optional<SqlFilter>();
  };
  auto f = translate(m, "record.count == 1 && record.project.client.name == 'Acme'", "tasks",
                     user("u1"), related);
  ASSERT_TRUE(f.ok()) << f.error().text();
  // The related condition goes inside the subquery, in brackets, after the link on `id`. A project
  // that fails it is not found at all, so the path gives NULL just as for a missing row.
  const std::string sub =
      R"((SELECT (SELECT r2."name" FROM main."clients" AS r2 WHERE r2."id" = r1."client") FROM )"
      R"(main."projects" AS r1 WHERE r1."id" = t."project" AND (r1."owner" IS ?)))";
  EXPECT_EQ(f->sql, R"(((t."count" IS ?) AND (CASE WHEN )" + sub + " IS NULL THEN NULL ELSE (" +
                        sub + " IS ?) END))");
  // The count, then the subquery's parameter at each of its two places, then 'Acme'.
  EXPECT_EQ(f->params, (std::vector<SqlValue>{std::int64_t{1}, std::string("u9"), std::string("u9"),
                                              std::string("Acme")}));
  // Inner relations first: the clients' filter is asked while the projects'
  // subquery is being built.
  ASSERT_EQ(asked.size(), 2u);
  // The alias number follows the depth: `clients` is the second step from `tasks`, so it is `r2`
  // at depth 2.
  EXPECT_EQ(asked[0], std::make_tuple(std::string("clients"), std::string("r2"), 2u));
  EXPECT_EQ(asked[1], std::make_tuple(std::string("projects"), std::string("r1"), 1u));

  // A refusal of a related filter ends the translation with its error.
  Related refusing = [](std::string_view, std::string_view,
                        std::uint32_t) -> Result<std::optional<SqlFilter>, expr::ExprError> {
    // Position 3 is made up, and differs from 0, where the path starts in the filter below, so a
    // translator that replaced the position with its own would be noticed.
    return err(expr::ExprError{"the related refusal", 3});
  };
  auto refused = translate(m, "record.project.name == 'x'", "tasks", user("u1"), refusing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (expr::ExprError{"the related refusal", 3}));
}

// `at` counts characters from 0. In `record.done && -record.count < 0` the refused minus stands
// after eleven characters of field, a space, `&&` and another space, so it is 15.
struct Refusal {
  const char* filter;
  const char* table;
  std::string message;
  std::uint32_t at;
};

TEST(Translator, RefusesEveryOtherFormWithItsRemedyAndPosition) {
  const model::Model m = load();
  // Begins with the closing backtick of a name that each case puts in front: "`int" for a call,
  // "`_[_]" for an index, which goes by its operator name.
  const std::string unsupported =
      "` is not supported in filters: use comparisons, `&&`, `||`, `!`, `in`, `startsWith`, "
      "`endsWith`, `contains`, `size`, `reportsTo`";
  // Three arguments and five get the same text. In the method form the receiver is the person, so
  // `record.employee.reportsTo` with four arguments has one too many.
  const std::string reports_usage =
      "`reportsTo` takes the person, who the chain starts from, and where the chain is: "
      "`reportsTo(record.employee, user.id, 'people.id', 'people.manager')`";
  // The position tells which part is at fault. Two kinds that don't fit are reported at the start
  // of the comparison, so `record.count == 'x'` gives 0, while a constant that can't be bound is
  // reported where it stands, so the too large number gives 16. The chain texts of `reportsTo`
  // likewise point at themselves, 36 for the first and 49 for the second. For `has(record.title)`
  // the 4 is the start of its argument.
  const std::vector<Refusal> cases = {
      {"record.count + 1 > 3", "tasks",
       "arithmetic on fields is not supported in filters: compare the fields with values", 0},
      {"record.done && -record.count < 0", "tasks",
       "arithmetic on fields is not supported in filters: compare the fields with values", 15},
      {"record.due < '2024-01-31'", "tasks", "a time and text don't compare", 0},
      {"record.done < record.done", "tasks", "a boolean and a boolean don't compare", 0},
      {"record.title", "tasks", "a filter is true or false, not text", 0},
      {"record.tags", "tasks", "a filter is true or false, not a list", 0},
      {"record.project", "tasks", "a filter is true or false, not an id", 0},
      {"startsWith(record.title, 'A')", "tasks",
       "`startsWith` is called on text: `record.name.startsWith('a')`", 0},
      {"record.title.startsWith(1)", "tasks", "`startsWith` takes text, not a number", 0},
      {"record.count.endsWith('1')", "tasks", "`endsWith` takes text, not a number", 0},
      {"'urgent' in record.status", "tasks", "`in` takes a list, not text", 0},
      {"record.count in record.tags", "tasks", "`in` a choice field takes text, not a number", 0},
      {"record.tags in ['a']", "tasks", "a list isn't in a list", 0},
      {"record.count in [[1]]", "tasks", "a list for `in` holds values, not lists", 16},
      {"record.count in [1, null]", "tasks", "a list for `in` can't hold null: use `== null`", 16},
      {"record.count == 18446744073709551615u", "tasks", "a number too large", 16},
      {"record.title == b'x'", "tasks", "b\"x\" can't be compared with a field", 16},
      {"record.title == {'a': 1}", "tasks", "{\"a\": 1} can't be compared with a field", 16},
      {"record.count == 'x'", "tasks", "a number can't equal text", 0},
      {"record.done == record.title", "tasks", "a boolean can't equal text", 0},
      // The kinds are tested before the lists: a choice field and a list
      // constant are two kinds.
      {"record.tags == ['a']", "tasks", "a list can't equal a list", 0},
      {"record.tags == record.tags", "tasks", "lists are compared with `in`", 0},
      {"!record.title", "tasks", "`!` takes a boolean, not text", 0},
      {"record.title && true", "tasks", "`&&` and `||` takes a boolean, not text", 0},
      {"record.done || record.count", "tasks", "`&&` and `||` takes a boolean, not a number", 0},
      {"size(record.count) > 1", "tasks", "`size` takes text or a choice field, not a number", 0},
      {"record.nosuch == 1", "tasks", "the table `tasks` has no field `nosuch`", 0},
      {"record.done && record.project.nosuch == 1", "tasks",
       "the table `projects` has no field `nosuch`", 15},
      {"record.attachment == null", "tasks", "`attachment` holds files: filters can't look into it",
       0},
      {"record.title.name == 'x'", "tasks", "`title` is not a relation: it has no `name`", 0},
      {"record.id.name == 1", "tasks", "`id` is not a relation", 0},
      {"record", "tasks", "`record` is a record: name one of its fields, `record.<field>`", 0},
      {"has(record.title)", "tasks",
       "`has()` is not supported in filters: use `record.field != null`", 4},
      {"record.tags.exists(x, x == 'a')", "tasks",
       "macros over a record (`exists`, `all`, `map`, `filter`) are not supported in filters: use "
       "`in`",
       0},
      {"record.title.matches('a')", "tasks",
       "`matches` is not supported in filters: use `startsWith`, `endsWith` or `contains`", 0},
      {"record.done ? true : false", "tasks",
       "`? :` is not supported in filters: write `(a && b) || (!a && c)`", 0},
      {"int(record.count) > 1", "tasks", "`int" + unsupported, 0},
      {"record['title'] == 'x'", "tasks", "`_[_]" + unsupported, 0},
      {"[record.title] == ['x']", "tasks", "this is not supported in filters", 0},
      {"[record][0].title == 'x'", "tasks", "only `record.<field>` is a field here", 0},
      {"record.manager.manager.manager.manager.manager.name == 'x'", "people",
       "relations are followed 4 deep at most", 0},
      {"reportsTo(record.employee, user.id, 'people.id')", "tasks", reports_usage, 0},
      {"record.employee.reportsTo(user.id, 'people.id', 'people.manager', 'x')", "tasks",
       reports_usage, 0},
      {"reportsTo(record.done, user.id, 'people.id', 'people.manager')", "tasks",
       "`reportsTo`'s person is an id, not a boolean", 0},
      {"reportsTo(record.employee, record.owner, 'people.id', 'people.manager')", "tasks",
       "`reportsTo` starts from someone, `user.id`: not from a field of the record", 0},
      {"reportsTo(record.employee, [user.id], 'people.id', 'people.manager')", "tasks",
       "`reportsTo` starts from someone, `user.id`: not from a list", 0},
      {"reportsTo(record.employee, user.id, 'people', 'people.manager')", "tasks",
       "`reportsTo`'s chain is two texts, `'people.id'` and `'people.manager'`", 36},
      {"reportsTo(record.employee, user.id, 'people.id', 3)", "tasks",
       "`reportsTo`'s chain is two texts, `'people.id'` and `'people.manager'`", 49},
      {"reportsTo(record.employee, user.id, 'nobody.id', 'nobody.manager')", "tasks",
       "no table `nobody` for `reportsTo`", 36},
      {"reportsTo(record.employee, user.id, 'people.id', 'people.boss')", "tasks",
       "the table `people` has no field `boss`", 49},
      {"reportsTo(record.employee, user.id, 'tasks.id', 'people.manager')", "tasks",
       "`reportsTo`'s person and manager are fields of one table", 0},
      {"record.count >", "tasks", "", 0},  // a parse error is the compiler's own
  };
  for (const Refusal& c : cases) {
    auto f = translate(m, c.filter, c.table);
    // On an unexpected success the generated SQL is printed, which shows how the form was
    // understood.
    ASSERT_FALSE(f.ok()) << c.filter << " gave " << f->sql;
    // An empty message asks only that the filter be refused, and skips the position too, so the
    // parser's wording can change without touching this table.
    if (c.message.empty()) continue;
    EXPECT_EQ(f.error().message, c.message) << c.filter;
    EXPECT_EQ(f.error().position, c.at) << c.filter;
  }
}

// The refusal is word for word the one for a field that doesn't exist, so its text doesn't reveal
// that the field is there. A different message for hidden fields would give that away.
TEST(Translator, HiddenFieldsAreRefusedAsMissing) {
  const model::Model m = load();
  // Hiding goes by the table that holds the field: `owner` of `projects` is hidden, while `owner`
  // of `tasks` stays usable.
  Hidden hidden = [](std::string_view table, std::string_view field) {
    return table == "projects" && field == "owner";
  };
  auto f = translate(m, "record.project.owner == 'u1'", "tasks", user("u1"), every_row(), hidden);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "the table `projects` has no field `owner`");
  // The columns of a chain are named in plain texts and not as fields of `record`, so they need
  // the same check. `record.owner` belongs to `tasks` and passes; the refusal comes from
  // 'projects.owner'.
  auto chain = translate(m, "reportsTo(record.owner, user.id, 'projects.id', 'projects.owner')",
                         "tasks", user("u1"), every_row(), hidden);
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().message, "the table `projects` has no field `owner`");
  // Another field of the same table still translates, so hiding one field doesn't close the
  // relation.
  EXPECT_TRUE(
      translate(m, "record.project.name == 'x'", "tasks", user("u1"), every_row(), hidden).ok());
}

TEST(Translator, DepthCountsOnAcrossRelatedFilters) {
  const model::Model m = load();
  // Four relations from depth 0 are fine; from depth 1 (a related table's
  // own filter) the fourth goes too deep.
  const std::string four = "record.manager.manager.manager.manager.name == 'x'";
  EXPECT_TRUE(translate(m, four, "people").ok());
  auto e = expr::Expr::parse(four);
  const cel::Bindings context = context_of(user("u1"));
  // The last argument is the depth already used. Starting at 1, the four managers would reach
  // depth 5, over the limit of 4. Without this carried count, related filters that follow
  // relations of their own could nest beyond the limit.
  auto deeper = Translator(*e, m, context, every_row(), {}, 1).filter("people", "r1");
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message, "relations are followed 4 deep at most");
}

}  // namespace
}  // namespace velmo_core::store::filters
