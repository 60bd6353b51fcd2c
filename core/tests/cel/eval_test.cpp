/*
 * Checks expressions from text to result: the text is parsed, compiled to a Program and evaluated
 * against an Activation that supplies the variables, and the outcome is compared as text. Most
 * tests go through run, which flattens parse errors, evaluation errors and values into one string,
 * so a table of expressions and expected texts is enough. Several tests repeat their expressions
 * with constant folding on and off, because both ways must give the same answer. The later tests
 * build huge or heavily shared values from short texts to see that the limits stop the work, share
 * one program between threads, and feed random text to the parser and evaluator.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "velmo_core/cel/parser.hpp"
#include "velmo_core/cel/program.hpp"

namespace velmo_core::cel {
namespace {

Value list(std::vector<Value> v) {
  return Value::list(std::move(v));
}
Value map(std::vector<std::pair<Value, Value>> e) {
  return Value::map(std::move(e));
}
Value str(std::string_view s) {
  return Value::string(s);
}

// The two table tests below read these names, and their expected texts depend on the values: with
// n as 7, [2, 4] mapped by x + n gives [9, 11]. Changing an entry here means going through both
// tables.
Bindings sample() {
  Bindings b;
  b.set("record", map({{str("amount"), Value::double_(250.5)},
                       {str("status"), str("open")},
                       {str("tags"), list({str("a"), str("b")})},
                       {str("owner"), map({{str("name"), str("Kate")}})}}));
  b.set("user", map({{str("id"), str("u1")}, {str("roles"), list({str("admin")})}}));
  b.set("n", Value::int_(7));
  b.set("none", Value::null());
  return b;
}

// The prefix tells the three outcomes apart: "parse error: ", "error: ", or no prefix for a value.
// Values are shown through debug, so a string result keeps its quotes and the text "7" cannot be
// mistaken for the number 7.
std::string run(std::string_view text, const Activation& a, const CompileOptions& o = {},
                const Limits& limits = {}) {
  auto ast = parse(text);
  if (!ast.ok()) return "parse error: " + describe(ast.error());
  // Compiling never sees the activation or the limits; both come in only with evaluate. Whatever
  // is computed ahead can therefore depend on neither.
  Value v = Program::compile(**ast, o).evaluate(a, limits);
  return v.is_error() ? "error: " + v.message() : debug(v);
}

TEST(CelEval, ComputesWithVariablesAndConstants) {
  // Some expected values worth tracing: 23:30 UTC in May is 01:30 in Paris, so getHours gives 1.
  // Positions in strings count characters, not bytes: 'w' is at 6 in 'héllo wörld' although é
  // takes two bytes, and the two-character substring brings the sum to 8. int(2.9) is 2 and
  // int(-2.9) is -2, both cut towards zero, so 42 + 2 - 2 stays 42.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"record.amount > 100.0 && record.status == 'open'", "true"},
      {"record.owner.name + '!'", "\"Kate!\""},
      {"record.tags[1]", "\"b\""},
      {"{'a': {'b': n}}.a.b", "7"},
      {"[[1, 2], [n]][1][0] * 2", "14"},
      {"has(record.owner) && !has(record.nope)", "true"},
      {"'admin' in user.roles && !('x' in record.tags)", "true"},
      {"record.tags.map(t, t + t)", "[\"aa\", \"bb\"]"},
      {"[1, 2, 3].map(x, [4, 5].map(y, x * y))", "[[4, 5], [8, 10], [12, 15]]"},
      {"[1, 2, 3, 4].filter(x, x % 2 == 0).map(x, x + n)", "[9, 11]"},
      {"[1, 2, 3].map(x, x > 1, x * 10)", "[20, 30]"},
      {"{'k': 1, 'j': 2}.exists_one(k, k == 'j')", "true"},
      {"n > 5 ? 'big' : 'small'", "\"big\""},
      {"none == null && type(none) == null_type", "true"},
      {"size(record.tags) + record.tags.size()", "4"},
      {"1 == 1.0 && 1u == 1 && 2.5 > 2 && 3u < 3.5", "true"},
      {"[1, 'a'] == [1, 'a'] && {1: 2} != {1: 3}", "true"},
      {"timestamp('2024-05-06T07:08:09Z') + duration('36h')",
       "timestamp(\"2024-05-07T19:08:09Z\")"},
      {"timestamp('2024-05-06T23:30:00Z').getHours('Europe/Paris')", "1"},
      {"'a,b,,c'.split(',')", "[\"a\", \"b\", \"\", \"c\"]"},
      {"'%s has %d items costing %.2f'.format(['cart', 3, 9.5])",
       "\"cart has 3 items costing 9.50\""},
      {"'héllo wörld'.indexOf('w') + 'héllo'.substring(1, 3).size()", "8"},
      {"record.status.matches('^op') && !'x'.matches('y')", "true"},
      {"int('42') + int(2.9) + int(-2.9)", "42"},
      {"string(1.5) + string(2u) + string(true)", "\"1.52true\""},
  };
  Bindings b = sample();
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.text, b), c.want) << c.text;
    // With folding off, constant parts such as [1, 2, 3].map(...) are computed by the evaluation
    // itself, so this pass covers code that the first one may bypass.
    EXPECT_EQ(run(c.text, b, {.fold_constants = false}), c.want) << c.text << " (unfolded)";
  }
}

TEST(CelEval, ErrorsAreValuesThatLogicAbsorbs) {
  // The logic cases work in both directions: false && missing and missing && false are both false,
  // since one false operand settles the result whatever the other is. In true && missing nothing
  // settles it, so the error comes through. The macros follow the same rule: exists succeeds on
  // [1, 'x'] because one element matched, while all must report the overload error.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"missing || true", "true"},
      {"true && missing", "error: undeclared reference to 'missing'"},
      {"false && missing", "false"},
      {"missing && false", "false"},
      {"record.nope", "error: no such key: nope"},
      {"user.id.name", "error: no such field `name` on string"},
      {"1 / 0", "error: division by zero"},
      {"5 % 0", "error: modulus by zero"},
      {"9223372036854775807 + 1", "error: integer overflow"},
      {"0u - 1u", "error: integer overflow"},
      {"1 + 1u", "error: no such overload: _+_(int, uint)"},
      {"[1, 2][2]", "error: index out of range: 2"},
      {"{'a': 1}['b']", "error: no such key: \"b\""},
      {"{'a': 1, 'a': 2}", "error: Failed with repeated key"},
      {"[1, 'x'].all(v, v > 0)", "error: no such overload: _>_(string, int)"},
      {"[1, 'x'].exists(v, v == 1)", "true"},
      {"a.B{c: 1}", "error: message types are not supported: `a.B`"},
      {"'x'.nosuch()", "error: no such overload: _.nosuch()"},
      {"nosuch(1)", "error: unknown function 'nosuch'"},
      {"uint(-1)", "error: the int is out of range"},
      {"timestamp('2024-13-01T00:00:00Z')",
       "error: `2024-13-01T00:00:00Z` is not a timestamp such as 2024-01-31T12:00:00Z"},
      {"timestamp('2024-01-01T00:00:00Z').getHours('Mars/Base')",
       "error: `Mars/Base` is not a time zone"},
  };
  Bindings b = sample();
  for (const auto& c : cases) EXPECT_EQ(run(c.text, b), c.want) << c.text;
}

// With both a and a.b bound, a.b.c could be read from either. The binding with the longer name
// wins and gives 2, also inside a comprehension; when only a is bound, the rest of the path is
// selected field by field and gives 1.
TEST(CelEval, QualifiedNamesPreferTheLongestBinding) {
  Bindings b;
  b.set("a", map({{str("b"), map({{str("c"), Value::int_(1)}})}}));
  b.set("a.b", map({{str("c"), Value::int_(2)}}));
  EXPECT_EQ(run("a.b.c", b), "2");
  EXPECT_EQ(run("[0].map(x, a.b.c)", b), "[2]");
  Bindings plain;
  plain.set("a", map({{str("b"), map({{str("c"), Value::int_(1)}})}}));
  EXPECT_EQ(run("a.b.c", plain), "1");
  // A comprehension variable hides a variable of the same name.
  EXPECT_EQ(run("[5].map(a, a + 1)", plain), "[6]");
}

// An activation that records the names it is asked for, answering from
// `values`; dotted names are asked for whole.
class Asked : public Activation {
 public:
  explicit Asked(Bindings values) : values_(std::move(values)) {}
  const Value* find(std::string_view name) const override {
    // The name is recorded before the lookup, so names that turn out to be unbound appear in the
    // log as well.
    asked.emplace_back(name);
    return values_.find(name);
  }
  // Mutable because find is const in the Activation interface but still has to append here.
  mutable std::vector<std::string> asked;

 private:
  Bindings values_;
};

// Each case checks the result and the exact sequence of lookups. For a.c the whole name is tried
// first and then the root, hence {"a.c", "a"}; for false && x > 0 the right side is never reached
// and the log stays empty.
TEST(CelEval, NamesAreLookedUpWhenFirstRead) {
  Bindings values;
  values.set("a", map({{str("b"), Value::int_(1)}}));
  values.set("a.b", Value::int_(2));
  values.set("n", Value::int_(7));
  struct Case {
    const char* text;
    const char* want;
    std::vector<std::string> asked;  // in the order asked, each once
  } cases[] = {
      // Found whole, the qualified name never asks for its root.
      {"a.b + 1", "3", {"a.b"}},
      // Not found whole, it falls back to the root and selects the field.
      {"a.c", "error: no such key: c", {"a.c", "a"}},
      // A name read twice is asked for once; one never read is not asked.
      {"n + n", "14", {"n"}},
      {"false && x > 0", "false", {}},
      {"true || y", "true", {}},
      {"n > 5 ? n : z", "7", {"n"}},
      // An unbound name still fails when read.
      {"n > 9 ? n : z", "error: undeclared reference to 'z'", {"n", "z"}},
  };
  for (const auto& c : cases) {
    // A new Asked for each case starts with an empty log; a shared one would carry over the names
    // of earlier cases.
    Asked a(values);
    EXPECT_EQ(run(c.text, a), c.want) << c.text;
    EXPECT_EQ(a.asked, c.asked) << c.text;
  }
}

TEST(CelEval, HostFunctionsTakeTheirArgumentsAsAList) {
  Functions fns;
  std::vector<std::size_t> seen;
  fns.add("twice", [&](std::span<const Value> args) -> Result<Value, std::string> {
    // The argument count is logged before the arguments are checked, so calls that are refused
    // count too. The later expectations on seen rely on this.
    seen.push_back(args.size());
    if (args.size() != 1 || !args[0].is(Kind::int_)) return err(std::string("it takes one int"));
    return Value::int_(args[0].as_int() * 2);
  });
  // A name the library declares stays the library's.
  fns.add("size",
          [](std::span<const Value>) -> Result<Value, std::string> { return Value::int_(-1); });
  Bindings b(&fns);
  b.set("n", Value::int_(4));
  // With n as 4 this is 8 + 2.
  EXPECT_EQ(run("twice(n) + twice(1)", b), "10");
  // The function's own error text comes back behind a prefix that names the function. It is an
  // ordinary error value, which is why the next line can absorb it with || true.
  EXPECT_EQ(run("twice(n, 2)", b), "error: Error executing function 'twice': it takes one int");
  EXPECT_EQ(run("twice('x') || true", b), "true");
  // The host's size would have answered -1; the 3 shows that the built-in one was used.
  EXPECT_EQ(run("size('abc')", b), "3");
  EXPECT_EQ(run("twice(1 / 0)", b), "error: division by zero");
  // In order: twice(n), twice(1), twice(n, 2) and twice('x'). The call twice(1 / 0) is absent
  // because its argument already failed and the function was not reached.
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1, 2, 1}));
  // A host call is never computed ahead, even on constant arguments.
  EXPECT_EQ(run("twice(2)", b), "4");
  EXPECT_EQ(seen.size(), 5u);
}

TEST(CelEval, LimitsStopTheWholeEvaluation) {
  Bindings b;
  std::string range = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  // Four maps of ten elements inside each other compute a + b + c + d 10,000 times, well beyond a
  // cost budget of 5000, although the final list has only ten elements.
  std::string nested = range + ".map(a, " + range + ".map(b, " + range + ".map(c, " + range +
                       ".map(d, a + b + c + d))))";
  Limits small{.max_cost = 5000};
  EXPECT_EQ(run(nested, b, {}, small), "error: the evaluation exceeded its cost budget of 5000");
  // Absorbing logic does not hide a stop.
  EXPECT_EQ(run(nested + " == [] || true", b, {}, small),
            "error: the evaluation exceeded its cost budget of 5000");
  // The same expression finishes under the default limits, so the stops above come from the small
  // budget alone.
  EXPECT_EQ(run(nested + ".size()", b), "10");

  Limits lists{.max_list = 50};
  // The inner lists hold 100 elements together, yet each list holds just ten. The bound of 50
  // applies to a single list, not to their sum, so this succeeds.
  EXPECT_EQ(run(range + ".map(a, " + range + ".map(b, b)).size()", b, {}, lists), "10");
  Bindings words;
  words.set("s", str("a b c d e f g"));
  // The text comes from a variable, so the split has to happen during the evaluation, where its
  // seven parts exceed the bound of 3.
  EXPECT_EQ(run("s.split(' ').size()", words, {}, Limits{.max_list = 3}),
            "error: a list would hold more than 3 elements");
  // A cheap constant is computed once, ahead, whatever the evaluation's limits.
  EXPECT_EQ(run("'a b c d e f g'.split(' ').size()", b, {}, Limits{.max_list = 3}), "7");
  // Folding is off so that the 16-byte result is built under the evaluation's limit of 10 instead
  // of being computed ahead.
  EXPECT_EQ(run("'abcdefgh' + 'abcdefgh'", b, {.fold_constants = false}, Limits{.max_string = 10}),
            "error: a text would be longer than 10 bytes");

  std::atomic<int> asked{0};
  // The callback answers false twice and true from the third call on, so the stop also shows that
  // a running evaluation asks repeatedly, not just at its start.
  Limits deadline{.expired = [&] { return ++asked > 2; }};
  EXPECT_EQ(run(nested + ".size()", b, {}, deadline), "error: the evaluation ran out of time");
  EXPECT_GT(asked.load(), 2);
}

TEST(CelEval, ResultsOutliveTheirProgram) {
  Bindings b;
  b.set("x", str("variable"));
  Value kept;
  {
    // The syntax tree and the programs live only inside this block, while kept is read after it.
    // The result mixes constants with a variable, so neither sort of part may still depend on what
    // has been destroyed.
    auto ast = parse("['constant', x, {'k': ['deep']}]");
    ASSERT_TRUE(ast.ok());
    for (bool fold : {true, false}) {
      Program p = Program::compile(**ast, {.fold_constants = fold});
      kept = p.evaluate(b);
    }
  }
  EXPECT_EQ(debug(kept), "[\"constant\", \"variable\", {\"k\": [\"deep\"]}]");
  EXPECT_FALSE(kept.holds_pinned());
}

// Ten-element ranges mapped inside each other around a list: each level is
// ten times the one inside while the text grows by 32 characters.
std::string nested_maps(int levels) {
  const std::string range = "[1,2,3,4,5,6,7,8,9,10]";
  std::string text = range;
  // Wrapping goes from the inside out, so x1 ends up as the outermost variable. The result holds
  // 10^(levels + 1) numbers: one level gives 10 lists of 10.
  for (int i = levels; i >= 1; --i) text = range + ".map(x" + std::to_string(i) + ", " + text + ")";
  return text;
}

// A list that holds one list ten times, nested: cheap to compute, but ten
// times larger at every level for whatever copies it element by element.
std::string shared_parts(int levels) {
  std::string text = "[[1,2,3,4,5,6,7,8,9,10]]";
  // The outer list has one element throughout, so each map runs its body once and wraps that
  // element in a list naming it ten times. Written out, the value has 10^(levels + 1) numbers,
  // while each level adds just one new list of ten.
  for (int i = 0; i < levels; ++i) text += ".map(a, [a,a,a,a,a,a,a,a,a,a])";
  return text;
}

// Returns the folded result and hands back the unfolded one through the last parameter, both under
// the same limits.
std::string run_both(const std::string& text, const Limits& limits, std::string& unfolded) {
  Bindings none;
  unfolded = run(text, none, {.fold_constants = false}, limits);
  return run(text, none, {}, limits);
}

TEST(CelFold, ComputingAheadStaysWithinTheLimits) {
  ASSERT_EQ(nested_maps(6).size(), 214u);
  Bindings none;
  // Compiling is cheap however large the value would be; what cannot be
  // computed ahead within the limits is left to the evaluation, where the
  // caller's budget stops it.
  for (int levels : {7, 12}) {
    // Seven and twelve levels stand for 10^8 and 10^13 numbers, so compiling would not finish in
    // reasonable time, or memory, if it tried to build them in full.
    auto ast = parse(nested_maps(levels));
    ASSERT_TRUE(ast.ok());
    Program p = Program::compile(**ast);
    // No limits are passed, so the default budget is the one in the message. Here debug shows the
    // error value itself, hence error("...") and not the "error: " prefix that run adds.
    EXPECT_EQ(debug(p.evaluate(none)),
              "error(\"the evaluation exceeded its cost budget of 10000000\")")
        << levels;
    // The filter translation's way: one sub-expression compiled and run.
    EXPECT_EQ(debug(evaluate(ast.value()->root(), none)),
              "error(\"the evaluation exceeded its cost budget of 10000000\")");
  }
  // Folded or not, the same answers, under the same budget.
  Limits budget{.max_cost = 200'000};
  for (int levels = 1; levels <= 6; ++levels) {
    // Five levels cost 1.4 million units, computed ahead or not.
    std::string unfolded;
    std::string folded = run_both(nested_maps(levels), budget, unfolded);
    EXPECT_EQ(folded, unfolded) << levels;
    // Four levels, 100,000 numbers, must still fit in the budget of 200,000 units and five must
    // not. The comparison pins the change from answer to stop at exactly that level, with and
    // without folding.
    EXPECT_EQ(folded.starts_with("error: the evaluation exceeded"), levels >= 5) << levels;
  }
  for (int levels = 1; levels <= 4; ++levels) {
    std::string unfolded;
    // Reading unfolded in the same statement works because EXPECT_EQ takes its arguments by
    // reference and compares them after run_both has filled it.
    EXPECT_EQ(run_both(shared_parts(levels), {}, unfolded), unfolded) << levels;
  }
}

TEST(CelFold, ASharedPartIsCopiedOnce) {
  // 10^13 numbers written out, 384 characters written in: neither compiling
  // nor handing back the result may copy it element by element.
  auto ast = parse(shared_parts(12));
  ASSERT_TRUE(ast.ok());
  for (bool fold : {true, false}) {
    Value v = Program::compile(**ast, {.fold_constants = fold}).evaluate(Bindings());
    EXPECT_FALSE(v.holds_pinned());
    // Level 0 is the outer list with its single element; the twelve levels below have ten elements
    // each. Following the last element down touches one list per level and ends at the innermost
    // [1, ..., 10].
    for (int level = 0; level <= 12; ++level) {
      ASSERT_TRUE(v.is(Kind::list)) << level;
      ASSERT_EQ(v.as_list().size(), level == 0 ? 1u : 10u) << level;
      // The element lives inside the list that v holds, so it is copied into a value of its own
      // before the assignment replaces that list.
      v = Value(v.as_list().back());
    }
    EXPECT_EQ(debug(v), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]");
  }
}

TEST(CelEval, WalkingASharedPartIsBounded) {
  // Comparing, formatting or quoting a value walks it as written out, 10^20
  // lists here: the walk counts against the limits.
  const std::string big = shared_parts(20);
  Bindings none;
  Limits limits{.max_cost = 100'000, .max_string = 1 << 16};
  for (bool fold : {true, false}) {
    CompileOptions o{.fold_constants = fold};
    EXPECT_EQ(run(big + " == " + big, none, o, limits),
              "error: the evaluation exceeded its cost budget of 100000");
    EXPECT_EQ(run(big + " in [" + big + "]", none, o, limits),
              "error: the evaluation exceeded its cost budget of 100000");
    EXPECT_EQ(run("'%s'.format([" + big + "])", none, o, limits),
              "error: a text would be longer than 65536 bytes");
    // A missing key is quoted in the error message. Written out in full this key would be
    // astronomically long, so the message shows its beginning and is cut, which the size check
    // below confirms.
    std::string missing = run("{1: 2}[" + big + "]", none, o, limits);
    EXPECT_TRUE(missing.starts_with("error: no such key: [[[[[[[[[[[[[[[[[[[[[[1, 2, 3"))
        << missing;
    EXPECT_LT(missing.size(), 1100u);
  }
  // Small values compare and format as always.
  EXPECT_EQ(run(shared_parts(2) + " == " + shared_parts(2), none, {}, limits), "true");
  // The map is written with b first but formatted with a first, so the output does not follow the
  // order of the source text.
  EXPECT_EQ(run("'%s'.format([{'b': [1], 'a': 2.5}])", none), "\"{a: 2.5, b: [1]}\"");
}

TEST(CelEval, OneProgramManyThreads) {
  auto ast = parse("items.filter(i, i % k == 0).map(i, string(i) + tag).size() == want");
  ASSERT_TRUE(ast.ok());
  // All threads evaluate this one program. Everything that differs between them, such as the
  // items, k and the expected size, is in bindings that each round builds for itself.
  Program p = Program::compile(**ast);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        Bindings b;
        std::vector<Value> items;
        for (int i = 0; i < 30; ++i) items.push_back(Value::int_(i));
        int k = t + 1;
        b.set("items", Value::list(std::move(items)));
        b.set("k", Value::int_(k));
        b.set("tag", str("#"));
        // The number of multiples of k from 0 to 29, zero included. For k = 4 that is 29 / 4 + 1 =
        // 8: 0, 4, 8 and so on up to 28.
        b.set("want", Value::int_((29 / k) + 1));
        Value v = p.evaluate(b);
        // The kind is checked first, so an error value counts as wrong and as_bool is called on
        // booleans only. The threads only count; the assertion waits until all are joined.
        if (!v.is(Kind::boolean) || !v.as_bool()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CelEval, SubExpressionsEvaluateOnTheirOwn) {
  // What the filter translation does with the parts that do not read `record`.
  auto ast = parse("record.owner == user.id && record.due < now");
  ASSERT_TRUE(ast.ok());
  // The root is the && node, its first argument the == and that one's second argument user.id.
  // These are references into the tree, so ast has to outlive them.
  const Node& eq = ast.value()->root().args()[0];
  const Node& user_id = eq.args()[1];
  Bindings signed_in;
  signed_in.set("user", map({{str("id"), str("u1")}}));
  // record and now are not bound at all, yet this succeeds, because only the names inside the
  // given node are read.
  EXPECT_EQ(debug(evaluate(user_id, signed_in)), "\"u1\"");
  Bindings visitor;
  visitor.set("user", Value::null());
  EXPECT_TRUE(evaluate(user_id, visitor).is_error());
}

// Random expressions from the grammar's pieces and random edits of them: the
// parser and the evaluator must answer every one, within the limits.
TEST(CelFuzz, NoInputCrashesOrHangs) {
  // The fixed seed gives the same random sequence on every run, so a failure can be repeated with
  // the same build.
  std::mt19937 rng(20261215);
  const char* atoms[] = {
      "1",    "0", "-1", "2.5", "1u",     "'s'",      "b'x'", "true",
      "null", "x", "m",  "l",   "[1, 2]", "{'a': 1}", "''",   "9223372036854775807",
      "1e308"};
  const char* binary[] = {
      " + ", " - ", " * ", " / ", " % ", " == ", " != ", " < ", " >= ", " && ", " || ", " in "};
  const char* methods[] = {".size()",
                           ".contains('a')",
                           ".startsWith('')",
                           ".matches('a*')",
                           ".split('')",
                           ".charAt(0)",
                           ".substring(1)",
                           ".reverse()",
                           ".lowerAscii()",
                           ".join('-')",
                           ".format([1])",
                           "[0]",
                           ".a",
                           "['a']",
                           ".map(v, v)",
                           ".filter(v, v)",
                           ".all(v, v > 0)",
                           ".exists(v, true)",
                           ".exists_one(v, v == 1)",
                           ".getHours()",
                           ".indexOf('s')"};
  const char* wrappers[] = {"int(",  "uint(", "double(", "string(",   "bytes(",
                            "bool(", "type(", "size(",   "duration(", "timestamp(",
                            "dyn(",  "has(",  "!",       "-",         "("};
  // A std::function, because the lambda calls itself by name. Each branch recurses with depth - 1
  // and depth 0 yields an atom, so generation ends; at depth 4 nested conditionals reach at most
  // 3^4 = 81 atoms.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    if (depth <= 0) return atoms[rng() % std::size(atoms)];
    switch (rng() % 6) {
      case 0:
        return gen(depth - 1) + binary[rng() % std::size(binary)] + gen(depth - 1);
      case 1:
        return gen(depth - 1) + methods[rng() % std::size(methods)];
      case 2: {
        std::string w = wrappers[rng() % std::size(wrappers)];
        // Only wrappers ending in a parenthesis need closing: int( around 1 becomes int(1), while
        // - simply becomes a prefix.
        return w + gen(depth - 1) + (w.back() == '(' ? ")" : "");
      }
      case 3:
        return "[" + gen(depth - 1) + ", " + gen(depth - 1) + "]";
      case 4:
        return gen(depth - 1) + " ? " + gen(depth - 1) + " : " + gen(depth - 1);
      default:
        return "{" + gen(depth - 1) + ": " + gen(depth - 1) + "}";
    }
  };
  Bindings b;
  b.set("x", Value::int_(3));
  b.set("m", map({{str("a"), list({Value::int_(1)})}}));
  b.set("l", list({str("p"), str("q")}));
  // Small bounds keep each of the thousands of evaluations short even when a generated expression
  // multiplies its own work.
  Limits limits{.max_cost = 20000, .max_list = 1000, .max_string = 1 << 16};
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = gen(static_cast<int>(rng() % 5));
    // Edits: drop, duplicate or replace a byte (any byte, invalid UTF-8 too).
    int edits = static_cast<int>(rng() % 3);
    // Dropping bytes can empty the text, and the modulo by its size below would then divide by
    // zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, text[at]);
          break;
        default:
          text[at] = static_cast<char>(rng() % 256);
      }
    }
    auto ast = parse(text);
    if (!ast.ok()) {
      // Refusing the text is a valid answer, but it must come with a message.
      ASSERT_FALSE(ast.error().empty()) << text;
      continue;
    }
    ++parsed;
    for (bool fold : {true, false}) {
      Program p = Program::compile(**ast, {.fold_constants = fold});
      // Any value will do here, errors and stops included. It is also printed, so that debug faces
      // the same odd values.
      Value v = p.evaluate(b, limits);
      (void)debug(v);
    }
  }
  // Guards the test itself: if nearly all texts were refused, the evaluator would hardly be
  // exercised. At least 1001 of the 3000 must parse.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace velmo_core::cel
