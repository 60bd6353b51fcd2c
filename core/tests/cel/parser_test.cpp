/*
 * Tests the CEL parser through its results. Most cases parse a text, write the tree back with
 * `unparse` and compare strings, so that grouping shows as parentheses. Others look at the nodes
 * themselves for kind, value, height, ids and offsets. Refused input is checked by the line and
 * column of its single error, and the caps on length and depth by whether parsing succeeds at all.
 */
#include "velmo_core/cel/parser.hpp"

#include <gtest/gtest.h>

namespace velmo_core::cel {
namespace {

// A failed parse comes back as text starting with `error: `, so a case that should have parsed
// shows the parser's message in the mismatch and the rest of the table still runs.
std::string tree(std::string_view text) {
  auto r = parse(text);
  if (!r.ok()) return "error: " + describe(r.error());
  return unparse(r.value()->root());
}

// The sign has to be read together with the digits: 9223372036854775808 alone is one above the
// largest int64 and is refused further down, while -9223372036854775808 is the smallest int64.
TEST(CelParser, WritesOperatorsWithCelPrecedence) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"a || b && c", "(a || (b && c))"},
      {"a ? b : c ? d : e", "(a ? b : (c ? d : e))"},
      {"!a == b", "(!a == b)"},
      {"-x.y", "-x.y"},
      {"a in [1, 2u, 3.5]", "(a in [1, 2u, 3.5])"},
      {"x[0].y['k']", "x[0].y[\"k\"]"},
      {"a.b.startsWith('c')", "a.b.startsWith(\"c\")"},
      {"{'a': 1, 2: b}", "{\"a\": 1, 2: b}"},
      {"has(a.b)", "has(a.b)"},
      {"--19", "19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0x1F + 0xffu", "(31 + 255u)"},
      {"1e3 + .5 + 2.5e-1", "((1000.0 + 0.5) + 0.25)"},
      {"a.b.C{x: 1}", "a.b.C{x: 1}"},
      {"a // comment\n + b", "(a + b)"},
      {"m.`content-type`", "m.content-type"},
      {"a.while()", "a.while()"},
      {"a < b == c >= d", "(((a < b) == c) >= d)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.text), c.tree) << c.text;
}

TEST(CelParser, BalancesLogicalChains) {
  std::string text = "a";
  for (int i = 0; i < 300; ++i) text += " && a";
  auto r = parse(text);
  ASSERT_TRUE(r.ok()) << describe(r.error());
  // 301 operands chained to one side would be about 300 high. Balanced, they need 9 levels of
  // `&&`, since 512 is the first power of two to reach 301; 12 leaves a little room.
  EXPECT_LT(r.value()->root().height, 12u);
}

TEST(CelParser, ExpandsMacrosIntoComprehensions) {
  auto r = parse("items.all(i, i.price > 0)");
  ASSERT_TRUE(r.ok());
  const Node& c = r.value()->root();
  ASSERT_EQ(c.kind, NodeKind::comprehension);
  EXPECT_EQ(c.macro, Macro::all);
  EXPECT_EQ(c.iter_var, "i");
  // `@` can't begin an identifier in CEL source, so the accumulator can't clash with a name the
  // expression uses.
  EXPECT_EQ(c.accu_var, "@result");
  EXPECT_TRUE(is_ident(c.range(), "items"));
  EXPECT_EQ(unparse(c.step()), "(@result && (i.price > 0))");
  // With three arguments the middle one filters: where `x > 0` is false, the step hands on
  // `@result` unchanged.
  EXPECT_EQ(tree("[1].map(x, x > 0, x * 2)"),
            "__comprehension__(x, [1], @result, [], true, ((x > 0) ? (@result + [(x * 2)]) : "
            "@result), @result)");
  // A method that merely shares a macro's name keeps its own arguments.
  EXPECT_EQ(tree("a.all(b)"), "a.all(b)");
}

// An escape in a bytes literal is one byte, so `\xff` gives FF, while a plain `ÿ` gives its two
// UTF-8 bytes, C3 BF.
TEST(CelParser, DecodesStringAndBytesLiterals) {
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {R"('a\tb\x41\101\u00e9')", "a\tbAA\xC3\xA9"},
      {R"(r'a\tb')", "a\\tb"},
      {"'''multi\nline'''", "multi\nline"},
      {R"("\U0001F62C")", "\xF0\x9F\x98\xAC"},
      {R"(b'\xff\377')", "\xff\xff"},
      {R"(b'ÿ')", "\xC3\xBF"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << describe(r.error());
    EXPECT_EQ(r.value()->root().value.as_string(), c.value) << c.text;
  }
}

TEST(CelParser, NodesCarryIdsAndCodePointOffsets) {
  auto r = parse("'é' == x.y");
  ASSERT_TRUE(r.ok());
  const Node& eq = r.value()->root();
  EXPECT_EQ(eq.offset, 0u);
  const Node& sel = eq.args()[1];
  EXPECT_EQ(sel.kind, NodeKind::select);
  // Before `x` come `'é'`, a space, `==` and a space: 7 code points but 8 bytes, since `é` takes
  // two.
  EXPECT_EQ(sel.offset, 7u);
  EXPECT_EQ(sel.operand().offset, 7u);
  EXPECT_NE(sel.id, sel.operand().id);
}

TEST(CelParser, RefusesBadInputWithLineAndColumn) {
  struct Case {
    const char* text;
    std::uint32_t line, column;
  } cases[] = {
      {"a +", 1, 4},
      {"a\n  + * b", 2, 5},
      {"'open", 1, 1},
      {"9223372036854775808", 1, 1},
      {"18446744073709551616u", 1, 1},
      {"if", 1, 1},
      {"a = b", 1, 3},
      {"'\\q'", 1, 1},
      {"has(a)", 1, 1},
      {"[1].all(x.y, true)", 1, 5},
      {"b'\\u0041'", 1, 1},
      {"'\\uD800'", 1, 1},
      {"(", 1, 2},
      {"a.'b'", 1, 3},
  };
  // Columns count from 1. Input that ends too soon is reported just past its end (`a +` at 4), an
  // unclosed string at its opening quote.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    ASSERT_EQ(r.error().size(), 1u);
    EXPECT_EQ(r.error()[0].line, c.line) << c.text << ": " << r.error()[0].message;
    EXPECT_EQ(r.error()[0].column, c.column) << c.text << ": " << r.error()[0].message;
  }
}

TEST(CelParser, CapsNesting) {
  std::string deep(5000, '(');
  deep += "1";
  deep += std::string(5000, ')');
  EXPECT_FALSE(parse(deep).ok());
  // `+` groups to the left, so this flat text still makes a tree about 5000 deep.
  std::string chain = "a";
  for (int i = 0; i < 5000; ++i) chain += " + a";
  EXPECT_FALSE(parse(chain).ok());
  // Signs before a number are folded into it, as `--19` is above, so a long run of them adds no
  // depth.
  std::string minus(99990, '-');
  EXPECT_TRUE(parse(minus + "1").ok());
  std::string too_long(100001, ' ');
  EXPECT_FALSE(parse(too_long + "1").ok());
}

}  // namespace
}  // namespace velmo_core::cel
