// The pieces the filter translation is made of: kinds, joins, guards and
// constants.
#include <gtest/gtest.h>

#include "velmo_core/cel/parser.hpp"
#include "velmo_core/store/filters/filters.hpp"

namespace velmo_core::store::filters {
namespace {

using store::values::Null;

// An order needs more than two operands of one kind: text, number, time and id each order with
// themselves, but a boolean doesn't order with a boolean, nor a list with a list. An id orders
// with text and with a number but not with a time, and null or an error passes beside a time or a
// number. Changing a row here changes which `<` and `>=` filters are refused with "don't compare".
TEST(SqlParts, KindsOrderAndWords) {
  using K = Kind;
  struct Case {
    K a, b;
    bool ordered;
  };
  const std::vector<Case> cases = {
      {K::text, K::text, true},        {K::number, K::number, true}, {K::time, K::time, true},
      {K::id, K::text, true},          {K::number, K::id, true},     {K::null, K::time, true},
      {K::error, K::number, true},     {K::text, K::number, false},  {K::time, K::text, false},
      {K::boolean, K::boolean, false}, {K::boolean, K::null, false}, {K::list, K::list, false},
      {K::choices, K::text, false},    {K::id, K::time, false},      {K::id, K::id, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ordered(c.a, c.b), c.ordered) << word(c.a) << " " << word(c.b);
  }
  // A choice field and a list constant share one word, so a refusal that names both reads "a list
  // can't equal a list" even though the kinds differ.
  EXPECT_EQ(word(K::choices), "a list");
  EXPECT_EQ(word(K::list), "a list");
  EXPECT_EQ(word(K::id), "an id");
  EXPECT_EQ(word(K::error), "an error");
}

TEST(SqlParts, JoinFillsMarksAndParametersInOrder) {
  const Part a = Part::param(std::int64_t{1}, Kind::number);
  const Part b = Part::make("t.\"x\"", Kind::number, Nulls::absent);
  Part c = Part::param(std::string("z"), Kind::text);
  // Parts are taken by position and may repeat. `c` stands first and last, so its "z" is bound
  // twice, around the 1 of `a`; `b` is a bare column and adds text but no parameter. The n-th `?`
  // therefore always meets the n-th parameter.
  const Part j = join("f({}, {}, {}, {})", {&c, &b, &a, &c}, Kind::boolean, Nulls::never);
  EXPECT_EQ(j.sql, "f(?, t.\"x\", ?, ?)");
  EXPECT_EQ(j.params, (std::vector<SqlValue>{std::string("z"), std::int64_t{1}, std::string("z")}));
  EXPECT_EQ(j.kind, Kind::boolean);
  // The marks and the parts must match in number. Two parts for one mark and one part for two
  // marks both throw, since either would leave SQL and parameters out of step.
  EXPECT_THROW(join("{}", {&a, &b}, Kind::text, Nulls::never), Broken);
  EXPECT_THROW(join("{} {}", {&a}, Kind::text, Nulls::never), Broken);
}

TEST(SqlParts, GuardedWrapsOnlyUndecidedOperands) {
  Part absent = Part::make("t.\"a\"", Kind::text, Nulls::absent);
  Part sub = Part::make("(SELECT ?)", Kind::text, Nulls::undecided);
  // The text written by hand above holds one `?`, so its value has to be added by hand too.
  sub.params.push_back(std::int64_t{7});
  Part sub2 = Part::make("(SELECT 2)", Kind::text, Nulls::undecided);
  Part inner = Part::make("(x IS y)", Kind::boolean, Nulls::never);
  inner.params.push_back(std::string("p"));

  const Part* none[] = {&absent};
  // A column whose NULL is merely absent needs no guard: with no undecided operand, the inner part
  // comes back as it was, still never NULL.
  const Part same = guarded(none, inner);
  EXPECT_EQ(same.sql, inner.sql);
  EXPECT_EQ(same.nulls, Nulls::never);

  // The absent operand stands between the two undecided ones to show that it is left out of the
  // guard without disturbing their order.
  const Part* two[] = {&sub, &absent, &sub2};
  const Part g = guarded(two, inner);
  EXPECT_EQ(g.sql,
            "(CASE WHEN (SELECT ?) IS NULL OR (SELECT 2) IS NULL THEN NULL ELSE (x IS y) END)");
  // The guard's text comes before the inner condition, so its 7 must come before "p".
  EXPECT_EQ(g.params, (std::vector<SqlValue>{std::int64_t{7}, std::string("p")}));
  // The inner part was never NULL, but the CASE can now give NULL, so the result has to be marked
  // undecided for whatever wraps it next.
  EXPECT_EQ(g.nulls, Nulls::undecided);
  EXPECT_EQ(g.kind, Kind::boolean);
}

TEST(SqlParts, ConstantsBecomeParametersOrLiterals) {
  struct Case {
    cel::Value value;
    std::string sql;
    std::vector<SqlValue> params;
    Kind kind;
    Nulls nulls;
  };
  // Numbers, texts and times are bound, which is why the quote in `a'b` needs no escaping.
  // Booleans and null are written into the SQL and bind nothing, so the three-item list gives "?,
  // ?, 1" with two parameters. The unsigned 9223372036854775807 is the largest that fits a signed
  // 64-bit integer. A time becomes text in whole seconds: the 999 beside 1706659200 leaves no
  // trace.
  const std::vector<Case> cases = {
      {cel::Value::int_(-5), "?", {std::int64_t{-5}}, Kind::number, Nulls::never},
      {cel::Value::uint(9223372036854775807u),
       "?",
       {std::int64_t{9223372036854775807}},
       Kind::number,
       Nulls::never},
      {cel::Value::double_(1.5), "?", {1.5}, Kind::number, Nulls::never},
      {cel::Value::string("a'b"), "?", {std::string("a'b")}, Kind::text, Nulls::never},
      {cel::Value::boolean(true), "1", {}, Kind::boolean, Nulls::never},
      {cel::Value::boolean(false), "0", {}, Kind::boolean, Nulls::never},
      {cel::Value::null(), "NULL", {}, Kind::null, Nulls::absent},
      {cel::Value::timestamp({1706659200, 999}),
       "?",
       {std::string("2024-01-31T00:00:00Z")},
       Kind::time,
       Nulls::never},
      {cel::Value::list({cel::Value::string("a"), cel::Value::int_(2), cel::Value::boolean(true)}),
       "?, ?, 1",
       {std::string("a"), std::int64_t{2}},
       Kind::list,
       Nulls::never},
      {cel::Value::list({}), "", {}, Kind::list, Nulls::never},
  };
  for (const Case& c : cases) {
    auto p = constant(c.value);
    ASSERT_TRUE(p.ok()) << cel::debug(c.value) << ": " << p.error();
    EXPECT_EQ(p->sql, c.sql) << cel::debug(c.value);
    EXPECT_EQ(p->params, c.params) << cel::debug(c.value);
    EXPECT_EQ(p->kind, c.kind) << cel::debug(c.value);
    EXPECT_EQ(p->nulls, c.nulls) << cel::debug(c.value);
  }
  // The first value is one above the signed 64-bit limit. A null inside a list is refused because
  // SQL's `IN` never matches NULL and gives NULL instead of false when nothing else matches.
  const std::vector<std::pair<cel::Value, std::string>> refused = {
      {cel::Value::uint(9223372036854775808u), "a number too large"},
      {cel::Value::list({cel::Value::list({})}), "a list for `in` holds values, not lists"},
      {cel::Value::list({cel::Value::int_(1), cel::Value::null()}),
       "a list for `in` can't hold null: use `== null`"},
      {cel::Value::bytes("ab"),
       cel::debug(cel::Value::bytes("ab")) + " can't be compared with a field"},
      {cel::Value::map({}), "{} can't be compared with a field"},
  };
  for (const auto& [value, message] : refused) {
    auto p = constant(value);
    ASSERT_FALSE(p.ok()) << cel::debug(value);
    EXPECT_EQ(p.error(), message);
  }
}

// A quote inside a name is doubled, so `a"b` can't end the quoted name early. The search for
// `record` goes into call arguments, list items, map values and macro bodies, and matches the
// whole identifier: `records.x` doesn't count.
TEST(SqlParts, QuoteAndUsesRecord) {
  EXPECT_EQ(quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote(""), "\"\"");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"record", true},
      {"record.a.b", true},
      {"user.id == 'x'", false},
      {"f(1, record.x)", true},
      {"[1, record.x]", true},
      {"{'a': record}", true},
      {"[1, 2].exists(x, x == record.n)", true},
      {"has(user.id)", false},
      {"records.x", false},
      {"1 + 2", false},
  };
  for (const auto& [text, uses] : cases) {
    auto ast = cel::parse(text);
    ASSERT_TRUE(ast.ok()) << text;
    EXPECT_EQ(uses_record((*ast)->root()), uses) << text;
  }
}

}  // namespace
}  // namespace velmo_core::store::filters
