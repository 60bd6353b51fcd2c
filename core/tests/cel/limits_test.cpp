/*
 * Checks how the bounds in Limits show up to a caller: an evaluation that hits one returns an
 * error value whose stop() names the bound, and logic such as || true must not swallow it.
 * Ordinary errors carry Stop::none and are absorbed as usual. The cases cover the built-in
 * operations, functions supplied by the host, and values nested so deeply that recursing per level
 * would exhaust the stack.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "velmo_core/cel/parser.hpp"
#include "velmo_core/cel/program.hpp"

namespace velmo_core::cel {
namespace {

Value eval(std::string_view text, const Activation& a, const Limits& limits,
           const CompileOptions& o = {}) {
  auto ast = parse(text);
  // A helper that returns a value cannot use ASSERT_TRUE, which returns nothing. The failure is
  // recorded here and the next line leaves before the missing tree is dereferenced.
  EXPECT_TRUE(ast.ok()) << text;
  if (!ast.ok()) return Value::error("parse");
  return Program::compile(**ast, o).evaluate(a, limits);
}

// Lets the tests compare stops as text, so a failure prints cost or list instead of a bare number.
const char* name(Stop s) {
  switch (s) {
    case Stop::none:
      return "none";
    case Stop::cost:
      return "cost";
    case Stop::time:
      return "time";
    case Stop::list:
      return "list";
    case Stop::string:
      return "string";
  }
  return "?";
}

// A caller that enforces its own bounds through Limits must tell a stop from
// an error of the expression, and a stop must survive the logic that
// absorbs errors.
TEST(CelLimits, AStopNamesItsBoundAndNothingAbsorbsIt) {
  const std::string range = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  // Three nested maps compute 1000 sums, twice the cost budget of 500 that the cases give it.
  const std::string nested =
      range + ".map(a, " + range + ".map(b, " + range + ".map(c, a + b + c)))";
  Bindings b;
  // The operands are variables, so the work on them happens during the evaluation and under its
  // limits, with folding on as well. The sizes are chosen against the bounds: seven words and four
  // elements against 3, and two texts of eight bytes against 10.
  b.set("s", Value::string("a b c d e f g"));
  b.set("t", Value::string("abcdefgh"));
  b.set("u", Value::bytes("abcdefgh"));
  b.set("r", Value::list({Value::int_(1), Value::int_(2), Value::int_(3), Value::int_(4)}));
  struct {
    std::string text;
    Limits limits;
    Stop stop;
    const char* message;
  } cases[] = {
      {nested, {.max_cost = 500}, Stop::cost, "the evaluation exceeded its cost budget of 500"},
      {nested + ".size() == 0 || true",
       {.max_cost = 500},
       Stop::cost,
       "the evaluation exceeded its cost budget of 500"},
      {"s.split(' ')", {.max_list = 3}, Stop::list, "a list would hold more than 3 elements"},
      {"s.split(' ').size() > 100 || true",
       {.max_list = 3},
       Stop::list,
       "a list would hold more than 3 elements"},
      {"false && true || r.map(x, x * 2).size() == 4",
       {.max_list = 3},
       Stop::list,
       "a list would hold more than 3 elements"},
      {"r.filter(x, x > 0).exists(x, x == 1) || true",
       {.max_list = 3},
       Stop::list,
       "a list would hold more than 3 elements"},
      {"[r, r, r, r][0] == r || true",
       {.max_list = 3},
       Stop::list,
       "a list would hold more than 3 elements"},
      {"t + t == '' || true",
       {.max_string = 10},
       Stop::string,
       "a text would be longer than 10 bytes"},
      {"u + u == b'' || true",
       {.max_string = 10},
       Stop::string,
       "bytes would be longer than 10 bytes"},
      {"'%s%s'.format([t, t]) == '' || true",
       {.max_string = 10},
       Stop::string,
       "a text would be longer than 10 bytes"},
      {"[t, t].join() == '' || true",
       {.max_string = 10},
       Stop::string,
       "a text would be longer than 10 bytes"},
      // Ordinary errors stay errors, absorbed where CEL absorbs them.
      {"1 / 0", {}, Stop::none, "division by zero"},
      {"missing", {}, Stop::none, "undeclared reference to 'missing'"},
      {"{'a': 1}.b", {}, Stop::none, "no such key: b"},
  };
  for (const auto& c : cases) {
    // A stop must look the same whether or not constant parts were computed ahead.
    for (bool fold : {true, false}) {
      Value v = eval(c.text, b, c.limits, {.fold_constants = fold});
      ASSERT_TRUE(v.is_error()) << c.text << " gave " << debug(v);
      EXPECT_STREQ(name(v.stop()), name(c.stop)) << c.text;
      EXPECT_EQ(v.message(), c.message) << c.text;
    }
  }
  // The counterpart to the stops above: the division by zero is absorbed by || true.
  EXPECT_EQ(debug(eval("1 / 0 == 1 || true", b, {})), "true");
  // stop() may be asked of a value that is no error and then answers none.
  EXPECT_EQ(Value::int_(1).stop(), Stop::none);

  std::atomic<int> asked{0};
  // False on the first call and true from the second, so the stop comes while the evaluation is
  // already under way.
  Limits deadline{.expired = [&] { return ++asked > 1; }};
  const std::string deeper = range + ".map(d, " + nested + ")";
  Value late = eval(deeper + ".size() == 0 || true", b, deadline);
  EXPECT_EQ(late.stop(), Stop::time);
  EXPECT_EQ(late.message(), "the evaluation ran out of time");
}

TEST(CelLimits, HostFunctionsAnswerToTheCallersLimits) {
  Functions fns;
  std::size_t seen_max = 0;
  fns.add("spread", BoundedFunction([&](std::span<const Value> args,
                                        const Limits& limits) -> Result<Value, std::string> {
            // Records the limit that reached the function; the last line of the test expects the
            // caller's 5.
            seen_max = limits.max_list;
            if (args.size() != 1 || !args[0].is(Kind::int_)) return err(std::string("one int"));
            auto n = static_cast<std::size_t>(args[0].as_int());
            // Checked before the vector is built, so an excessive request allocates nothing.
            // Returning Value::stopped rather than err makes it a stop, which || true cannot
            // absorb.
            if (n > limits.max_list)
              return Value::stopped(Stop::list, "spread would make more than the limit");
            return Value::list(std::vector<Value>(n, Value::null()));
          }));
  // A function that ignores the limits: its result is held to them anyway.
  fns.add("careless", [](std::span<const Value> args) -> Result<Value, std::string> {
    return Value::string(std::string(static_cast<std::size_t>(args[0].as_int()), 'x'));
  });
  Bindings b(&fns);
  // The cases sit on either side of the text bound: 20 bytes pass and 21 stop, so the limit itself
  // is still allowed.
  Limits limits{.max_list = 5, .max_string = 20};
  struct {
    const char* text;
    Stop stop;
    const char* message;  // when stopped
  } cases[] = {
      {"spread(3).size() == 3", Stop::none, ""},
      {"spread(6).size() == 0 || true", Stop::list, "spread would make more than the limit"},
      {"careless(20).size() == 20", Stop::none, ""},
      {"careless(21) == '' || true", Stop::string, "a text would be longer than 20 bytes"},
      {"spread('x') || true", Stop::none, ""},
  };
  for (const auto& c : cases) {
    Value v = eval(c.text, b, limits);
    EXPECT_STREQ(name(v.stop()), name(c.stop)) << c.text << ": " << debug(v);
    // Cases without a stop must give true, among them spread('x') || true, where the function's
    // ordinary error is absorbed.
    if (c.stop != Stop::none) {
      EXPECT_EQ(v.message(), c.message) << c.text;
    } else {
      EXPECT_EQ(debug(v), "true") << c.text;
    }
  }
  EXPECT_EQ(seen_max, 5u);
}

// Values a program is handed may nest far deeper than any text it parses:
// freeing, comparing and showing them must not recurse per level.
TEST(CelLimits, DeepValuesNeedNoDeepStack) {
  constexpr int depth = 100'000;
  // Wraps the leaf alternately in a map and a list, starting with a map, so both kinds of
  // container occur at every depth.
  auto nest = [](int n, std::int64_t leaf) {
    Value v = Value::int_(leaf);
    for (int i = 0; i < n; ++i) {
      if (i % 2)
        v = Value::list({std::move(v)});
      else
        v = Value::map({{Value::string("k"), std::move(v)}});
    }
    return v;
  };
  // c differs from a only in the innermost number, so telling them apart means walking all 100,000
  // levels.
  Value a = nest(depth, 1), b = nest(depth, 1), c = nest(depth, 2);
  EXPECT_TRUE(equal(a, b));
  EXPECT_FALSE(equal(a, c));
  std::string shown = debug(a);
  // The text is cut with dots; writing out every level would take far more than 4000 characters.
  EXPECT_NE(shown.find("..."), std::string::npos);
  EXPECT_LT(shown.size(), 4000u);
  Bindings vars;
  vars.set("a", a);
  vars.set("b", b);
  // The outermost wrapper of a is a list holding a map, while [a] is a list holding a list, so the
  // second comparison differs one level down.
  EXPECT_EQ(debug(eval("a == b && a != [a]", vars, {})), "true");
  // Shared parts are freed once, by their last holder.
  Value shared = Value::list({a, a, std::move(b)});
  a = Value();
  shared = Value();
  // Nothing else holds c, so this one assignment frees its whole chain of levels.
  c = Value();
}

}  // namespace
}  // namespace velmo_core::cel
