// Aggregates through the Store on a real file: each function's value and
// its kind, groups and their order, the refusals in the order they are
// checked, the 1,000-group cap, masked values, and the audit's description.

#include "velmo_core/store/records/aggregate.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace velmo_core::store::records {
namespace {

using testing::StoreFile;

// The expected values in the tests below are worked out from the four rows inserted here, so a
// changed row means new totals and groups. `notes`, `done`, `count`, `amount`, `status` and `due`
// are each NULL in exactly one row, which tells a count of rows (4) from a count of a field's
// values (3).
class Aggregate : public StoreFile {
 protected:
  // The base set-up has to run first: it opens `store` and creates the `tasks` table that the
  // insert fills.
  void SetUp() override {
    StoreFile::SetUp();
    exec(
        R"(INSERT INTO tasks (id, title, notes, done, count, amount, status, due, owner, region) VALUES
              ('a', 'A', 'x', 1, 3, 10.5, 'open', '2026-01-05', 'u1', 'south'),
              ('b', 'B', 'x', 0, NULL, 20, 'done', '2026-02-01', 'u2', 'north'),
              ('c', 'C', 'x', NULL, 7, 30, NULL, NULL, 'u2', 'south'),
              ('d', 'D', NULL, 1, 3, NULL, 'open', '2026-03-01', 'u1', 'north');)");
  }
  // The nested `query` stays at its defaults here; a test that needs conditions, a filter or
  // paging sets them on the result.
  static AggregateQuery of(Function f, std::optional<std::string> field = std::nullopt,
                           std::vector<std::string> group_by = {}) {
    AggregateQuery q;
    q.aggregate = f;
    q.field = std::move(field);
    q.group_by = std::move(group_by);
    return q;
  }
  // The groups as compact JSON, to compare kinds as well as values.
  Outcome<std::string> run(const AggregateQuery& q, const Actor& actor) {
    // The table is fixed to `tasks`, and a refusal comes back to the test as the outcome's error.
    VELMO_TRY(Groups g, store->aggregate(actor, "tasks", q));
    // The dumped text keeps an integer 30 apart from a real 30.0, and null from 0, which a
    // comparison of numbers could blur.
    return json::Value(g).dump();
  }
  // Without an actor the query runs as the developer, so no role's row filter or hidden field
  // changes the numbers.
  Outcome<std::string> run(const AggregateQuery& q) { return run(q, developer()); }
};

TEST_F(Aggregate, FunctionsAndTheKindsOfTheirValues) {
  using F = Function;
  // No row has the region `west`, so a query given this one runs over an empty selection. `none`
  // replaces the whole nested query on its own copy of `q`.
  ListQuery nothing;
  nothing.where = {{"region", Operator::eq, "west"}};
  auto none = [&](AggregateQuery q) {
    q.query = nothing;
    return q;
  };
  // Counts 3, 7 and 3 sum to 13, and the NULL is left out of the average too: 13 / 3 =
  // 4.333333333333333, not 13 / 4. A sum follows its field's kind: 13 for the integer `count`,
  // 60.5 for `amount`. Over nothing, a count is 0 and a sum is 0 or 0.0, while an average or a
  // minimum is null.
  struct Case {
    AggregateQuery q;
    const char* groups;
  } cases[] = {
      {of(F::count), R"({"groups":[{"keys":[],"value":4}],"truncated":false})"},
      {of(F::count, "count"), R"({"groups":[{"keys":[],"value":3}],"truncated":false})"},
      {of(F::count, "notes"), R"({"groups":[{"keys":[],"value":3}],"truncated":false})"},
      {of(F::sum, "count"), R"({"groups":[{"keys":[],"value":13}],"truncated":false})"},
      {of(F::sum, "amount"), R"({"groups":[{"keys":[],"value":60.5}],"truncated":false})"},
      {of(F::avg, "count"),
       R"({"groups":[{"keys":[],"value":4.333333333333333}],"truncated":false})"},
      {of(F::min, "due"), R"({"groups":[{"keys":[],"value":"2026-01-05"}],"truncated":false})"},
      {of(F::max, "due"), R"({"groups":[{"keys":[],"value":"2026-03-01"}],"truncated":false})"},
      {of(F::max, "amount"), R"({"groups":[{"keys":[],"value":30.0}],"truncated":false})"},
      // Nothing selected: still one group.
      {none(of(F::count)), R"({"groups":[{"keys":[],"value":0}],"truncated":false})"},
      {none(of(F::sum, "count")), R"({"groups":[{"keys":[],"value":0}],"truncated":false})"},
      {none(of(F::sum, "amount")), R"({"groups":[{"keys":[],"value":0.0}],"truncated":false})"},
      {none(of(F::avg, "amount")), R"({"groups":[{"keys":[],"value":null}],"truncated":false})"},
      {none(of(F::min, "due")), R"({"groups":[{"keys":[],"value":null}],"truncated":false})"},
  };
  for (const auto& k : cases) {
    auto g = run(k.q);
    // The fatal check ends the test before `*g` is read from a failed outcome, and prints the
    // query that failed.
    ASSERT_TRUE(g.ok()) << json::Value(k.q).dump() << ": " << g.error().message;
    EXPECT_EQ(*g, k.groups) << json::Value(k.q).dump();
  }
}

TEST_F(Aggregate, GroupsInSqliteOrderWithNullFirst) {
  using F = Function;
  // Null comes first, then the keys ascend, by the first field and then by the second. Checkbox
  // keys come back as false and true though the column holds 0 and 1. The `true` group sums a's
  // 10.5 and d's NULL to 10.5. In the group whose `count` is null there is nothing to take a
  // maximum of, so its value is null as well.
  struct Case {
    AggregateQuery q;
    const char* groups;
  } cases[] = {
      {of(F::count, std::nullopt, {"status"}),
       R"({"groups":[{"keys":[null],"value":1},{"keys":["done"],"value":1},)"
       R"({"keys":["open"],"value":2}],"truncated":false})"},
      {of(F::sum, "amount", {"done"}),
       R"({"groups":[{"keys":[null],"value":30.0},{"keys":[false],"value":20.0},)"
       R"({"keys":[true],"value":10.5}],"truncated":false})"},
      {of(F::count, std::nullopt, {"region", "owner"}),
       R"({"groups":[{"keys":["north","u1"],"value":1},{"keys":["north","u2"],"value":1},)"
       R"({"keys":["south","u1"],"value":1},{"keys":["south","u2"],"value":1}],"truncated":false})"},
      {of(F::max, "count", {"count"}),
       R"({"groups":[{"keys":[null],"value":null},{"keys":[3],"value":3},)"
       R"({"keys":[7],"value":7}],"truncated":false})"},
      {of(F::count, std::nullopt, {"id"}),
       R"({"groups":[{"keys":["a"],"value":1},{"keys":["b"],"value":1},{"keys":["c"],"value":1},)"
       R"({"keys":["d"],"value":1}],"truncated":false})"},
  };
  for (const auto& k : cases) {
    auto g = run(k.q);
    ASSERT_TRUE(g.ok()) << json::Value(k.q).dump() << ": " << g.error().message;
    EXPECT_EQ(*g, k.groups) << json::Value(k.q).dump();
  }
}

// Several cases carry two faults at once, and the message shows which check ran first. The number
// of group fields is checked before their names, the group fields before the function's own field,
// and that field before the nested query's conditions.
TEST_F(Aggregate, RefusalsInTheOrderOfTheChecks) {
  using F = Function;
  // The `member` role hides `notes`, and a hidden field has to be refused in the same words as one
  // that doesn't exist.
  const Caller member = testing::user("u1", {"member"});
  // Adds a condition on an unknown field as a second fault. With `Sum` on `title` the function's
  // refusal still wins; with a plain count the condition's own refusal comes through.
  auto with_bad_condition = [](AggregateQuery q) {
    q.query.where = {{"bogus", Operator::eq, 1}};
    return q;
  };
  struct Case {
    AggregateQuery q;
    const char* message;
    // Set only for the two cases on `notes`, a field that the developer can see.
    bool as_member = false;
  } cases[] = {
      {of(F::count, std::nullopt, {"x", "y", "z"}), "group by two fields at most"},
      {of(F::sum, std::nullopt, {"status", "region", "bogus"}), "group by two fields at most"},
      {of(F::count, std::nullopt, {"bogus"}), "the table `tasks` has no field `bogus`"},
      {of(F::count, std::nullopt, {"notes"}), "the table `tasks` has no field `notes`", true},
      {of(F::count, std::nullopt, {"tags"}),
       "records aren't grouped by `tags`: it holds several values"},
      {of(F::count, std::nullopt, {"status", "attachment"}),
       "records aren't grouped by `attachment`: it holds several values"},
      {of(F::sum, std::nullopt, {"tags"}),
       "records aren't grouped by `tags`: it holds several values"},
      {of(F::sum), "`Sum` is computed on a field: give `field`"},
      {of(F::max), "`Max` is computed on a field: give `field`"},
      {of(F::count, "bogus"), "the table `tasks` has no field `bogus`"},
      {of(F::avg, "notes"), "the table `tasks` has no field `notes`", true},
      {of(F::min, "done"), "`Min` isn't computed on `done`: it takes a number, a date or a moment"},
      {of(F::max, "id"), "`Max` isn't computed on `id`: it takes a number, a date or a moment"},
      {of(F::avg, "due"), "`Avg` isn't computed on `due`: it takes a number"},
      {of(F::sum, "title"), "`Sum` isn't computed on `title`: it takes a number"},
      {with_bad_condition(of(F::sum, "title")),
       "`Sum` isn't computed on `title`: it takes a number"},
      {with_bad_condition(of(F::count)), "the table `tasks` has no field `bogus`"},
  };
  for (const auto& k : cases) {
    auto g = k.as_member ? run(k.q, as_user(member)) : run(k.q);
    ASSERT_FALSE(g.ok()) << k.message;
    // The whole error is compared, so the code must be that of an invalid argument and not only
    // the text equal.
    EXPECT_EQ(g.error(), Error::invalid(k.message));
  }
  // No case above may leave a line: a refused query read nothing, so it must be turned down before
  // the audit is written.
  EXPECT_TRUE(audit->lines.empty());
}

TEST_F(Aggregate, AtMostOneThousandGroups) {
  // The recursion starts at 1 and stops once `i` reaches 1001, giving the ids 1 to 1001, one more
  // than the cap.
  exec(R"(WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1001)
          INSERT INTO counters (id, n) SELECT i, i FROM k;)");
  // Grouping by `id` makes one group of each row. Up to 1000 the groups exactly fill the cap and
  // nothing is cut; up to 1001 one group is dropped and `truncated` has to say so.
  for (auto [last, truncated] : {std::pair{1000, false}, std::pair{1001, true}}) {
    AggregateQuery q = of(Function::count, std::nullopt, {"id"});
    q.query.where = {{"id", Operator::le, last}};
    // Called on the store directly, because `run` is tied to `tasks` and gives text instead of the
    // groups.
    auto g = store->aggregate(developer(), "counters", q);
    ASSERT_TRUE(g.ok()) << g.error().message;
    EXPECT_EQ(g->groups.size(), 1000u);
    EXPECT_EQ(g->truncated, truncated);
    // In the second round this shows that the group cut off is the last in order, 1001, and not
    // some other one.
    EXPECT_EQ(g->groups.back().keys, std::vector<json::Value>{1000});
  }
}

TEST_F(Aggregate, TheNestedQuerySelectsButDoesNotPage) {
  AggregateQuery q = of(Function::count, std::nullopt, {"region"});
  // Rows a and d have a `count` of 3 and both belong to u1; a is in the south and d in the north,
  // so two groups of one row are left.
  q.query.where = {{"count", Operator::eq, 3}};
  q.query.filter = "record.owner == 'u1'";
  auto plain = run(q);
  // Each of the three would show if it were applied: the sort would put `south` first, the limit
  // would leave one group, and the offset would skip both.
  q.query.sort = {{"region", Direction::desc}};
  q.query.limit = 1;
  q.query.offset = 5;
  auto paged = run(q);
  ASSERT_TRUE(plain.ok() && paged.ok());
  EXPECT_EQ(*plain, *paged);
  EXPECT_EQ(
      *plain,
      R"({"groups":[{"keys":["north"],"value":1},{"keys":["south"],"value":1}],"truncated":false})");
}

TEST_F(Aggregate, MaskedValuesAreNotCounted) {
  // b's amount (20) is masked for this caller: u2's, seen through `north`.
  const Caller both = testing::user("u1", {"member", "north"});
  // The caller reaches a and d as their owner and b through `north`. a gives 10.5, b's 20 is
  // hidden and d's amount is NULL, so the sum is 10.5; an unmasked b would make it 30.5.
  auto sum = run(of(Function::sum, "amount"), as_user(both));
  ASSERT_TRUE(sum.ok()) << sum.error().message;
  EXPECT_EQ(*sum, R"({"groups":[{"keys":[],"value":10.5}],"truncated":false})");
  // A count without a field counts rows, so b is included in spite of its masked amount: a, b and
  // d make 3. Only c, u2's in the south, is out of reach.
  auto count = run(of(Function::count), as_user(both));
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, R"({"groups":[{"keys":[],"value":3}],"truncated":false})");
}

TEST_F(Aggregate, TheAuditDescribesTheQueryWithoutItsValues) {
  AggregateQuery q = of(Function::sum, "amount", {"status"});
  q.query.where = {{"count", Operator::eq, 3}, {"region", Operator::ne, "west"}};
  q.query.filter = "record.owner == 'u1'";
  auto g = run(q);
  ASSERT_TRUE(g.ok()) << g.error().message;
  ASSERT_EQ(audit->lines.size(), 1u);
  // The two conditions appear only as their number, without 3 or `west`, while the filter's text
  // is written out in full. The final 1 is the number of groups, not of rows: a and d are both
  // selected and both `open`.
  EXPECT_EQ(audit->lines[0],
            (AuditRead{"aggregate",
                       "tasks",
                       {},
                       std::nullopt,
                       R"({"aggregate":"sum","field":"amount","groupBy":["status"],)"
                       R"("filter":"record.owner == 'u1'","where":2})",
                       1}));
  auto count = run(of(Function::count));
  ASSERT_TRUE(count.ok());
  // This is the second read of the test, hence index 1. An absent field or filter is written as
  // null and not left out.
  EXPECT_EQ(audit->lines[1].query,
            std::optional<std::string>(
                R"({"aggregate":"count","field":null,"groupBy":[],"filter":null,"where":0})"));
  // Two lines are already recorded, so the next one, index 2, is the one refused, and the
  // aggregate must fail with the audit's code instead of giving its result.
  audit->fail_at = 2;
  auto failed = run(of(Function::count));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, Code::unavailable);
}

}  // namespace
}  // namespace velmo_core::store::records
