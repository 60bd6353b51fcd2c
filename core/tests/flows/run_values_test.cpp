// Step values: the plain-name fast path and its fall-back to CEL, the
// pointers of failures inside lists and objects, the shapes that record
// steps and `refuse` need, and the conversion of CEL results.

#include "run_fixture.hpp"

namespace velmo_test {
namespace {

struct Case {
  const char* value;  // the flow value of a `return` step, as JSON
  const char* ends;   // the end value's JSON, or the start of the failure's text
};

void check(Outcome o, const Case& c) {
  if (o.result.ok()) {
    EXPECT_EQ(json::dump(o.result.value()), c.ends) << c.value;
  } else {
    const std::string text = o.result.error().text();
    EXPECT_EQ(text.rfind(c.ends, 0), 0u) << c.value << " failed: " << text;
    EXPECT_EQ(o.result.error().code, store::Code::invalid_argument) << c.value;
    EXPECT_FALSE(o.result.error().limited) << c.value;
  }
}

TEST_F(Flows, PlainNamesAreReadWithoutCelAndEverythingElseGoesThroughIt) {
  // Objects read by name keep their members' order; through CEL they come
  // back sorted.
  const Value event{{"input", {{"deal", {{"title", "Big"}, {"b", 1}, {"a", 2}}}}}};
  const Case cases[] = {
      {R"("=input.deal")", R"({"title":"Big","b":1,"a":2})"},
      {R"("= input.deal\t")", R"({"title":"Big","b":1,"a":2})"},
      {R"("=input.deal.title")", R"("Big")"},
      {R"("=[input.deal][0]")", R"({"a":2,"b":1,"title":"Big"})"},
      {R"("=input.deal.missing")", "/scripts/s/steps/0/return: `input.deal.missing`: "},
      {R"("=input.deal.title.x")", "/scripts/s/steps/0/return: `input.deal.title.x`: "},
      {R"("=input..deal")", "/scripts/s/steps/0/return: `input..deal` is not valid CEL: "},
      {R"("=input.deal.0")", "/scripts/s/steps/0/return: `input.deal.0` is not valid CEL: "},
      {R"("=nobody")", "/scripts/s/steps/0/return: `nobody`: "},
      {R"("=")", "/scripts/s/steps/0/return: `` is not valid CEL: "},
      // The only way to write a text that starts with "=".
      {R"("='=x'")", R"("=x")"},
      {R"("x=1")", R"("x=1")"},
      {R"("")", R"("")"},
      {R"(["=1 + 1", "plain", 3, null])", R"([2,"plain",3,null])"},
      {R"(["plain", "=nope"])", "/scripts/s/steps/0/return/1: `nope`: "},
      {R"({"a/b~": {"c": "=nope"}})", "/scripts/s/steps/0/return/a~1b~0/c: `nope`: "},
      {R"({"n": "=1 + 1", "keep": "=x"})", R"({"n":2,"keep":"=1"})"},
      {R"("={'b': 1, 'a': 2}")", R"({"a":2,"b":1})"},
      {R"("={1: 'one', true: 'yes'}")", R"({"1":"one","true":"yes"})"},
      {R"("=1.0 / 0.0")", "/scripts/s/steps/0/return: inf is not a number JSON has"},
      {R"("=b'ab'")", R"("YWI=")"},
      {R"j("=duration('90.5s')")j", R"("90s")"},
      {R"j("=timestamp('2026-11-07T15:30:00.5+01:00')")j", R"("2026-11-07T14:30:00Z")"},
      {R"("=9223372036854775807")", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    Value flow = Value::array({Value{{"return", parse(c.value)}}});
    // `keep` shows that a computed text starting with "=" is not evaluated again.
    if (std::string_view(c.value).find("keep") != std::string_view::npos) {
      flow = parse(R"([{"set": {"x": "='=1'"}}, {"return": {"n": "=1 + 1", "keep": "=x"}}])");
    }
    check(go(flow, event), c);
  }
}

TEST_F(Flows, FieldsReadBeforeTheirVariableIsConvertedGiveWhatTheWholeGives) {
  // A qualified name into a variable that CEL has not converted yet reads
  // its field alone; once the variable is converted, CEL selects the field.
  // Both give the same values and the same failures.
  const Value event = parse(R"({"input": {"r": {
      "n": 5, "u": 18446744073709551615, "f": 1.5, "s": "short", "b": true, "z": null,
      "long": "a text of more than fourteen bytes", "o": {"k": {"j": 3}}, "l": [1, 2]}}})");
  const Case cases[] = {
      {R"("=input.r.n * 2")", "10"},
      {R"("=input.r.u > 1.0")", "true"},
      {R"("=input.r.f + 0.5")", "2.0"},
      {R"("=input.r.s + '!'")", R"("short!")"},
      {R"("=input.r.long + '!'")", R"("a text of more than fourteen bytes!")"},
      {R"("=input.r.b && input.r.z == null")", "true"},
      {R"("=input.r.o.k.j + input.r.n")", "8"},
      {R"j("=size(input.r.l) + size(input.r.o)")j", "3"},
      {R"("=input.r.missing + 1")", "/scripts/s/steps/1/return: `input.r.missing + 1`: "},
      {R"("=input.r.n.x + 1")", "/scripts/s/steps/1/return: `input.r.n.x + 1`: "},
      {R"("=input.nope.x + 1")", "/scripts/s/steps/1/return: `input.nope.x + 1`: "},
      {R"("=nobody.x + 1")", "/scripts/s/steps/1/return: `nobody.x + 1`: "},
  };
  for (const auto& c : cases) {
    std::string texts[2];
    for (int whole = 0; whole < 2; ++whole) {
      // The first step reads `input` whole through CEL, or reads nothing.
      const Value first = whole ? parse(R"j({"set": {"seen": "=size(input)"}})j")
                                : parse(R"({"set": {"seen": 0}})");
      Outcome o = go(Value::array({first, Value{{"return", parse(c.value)}}}), event);
      texts[whole] = o.result.ok() ? json::dump(o.result.value()) : o.result.error().text();
      check(std::move(o), c);
    }
    EXPECT_EQ(texts[0], texts[1]) << c.value;
  }
  // A loop's items, read field by field in each round.
  const Value loop = parse(R"j([{"set": {"t": 0}},
    {"forEach": {"in": [{"n": 1, "s": "a"}, {"n": 2, "s": "b"}, {"n": 3}], "as": "item", "do": [
      {"set": {"t": "=t + item.n"}},
      {"if": {"condition": "=has(item.s)", "then": [{"set": {"t": "=t + size(item.s)"}}]}}]}},
    {"return": "=t"}])j");
  check(go(loop), {"", "8"});
}

TEST_F(Flows, AnInnerNameHidesTheOuterOneInBothPaths) {
  const Value flow = parse(R"([
    {"set": {"x": {"k": "outer"}}},
    {"forEach": {"in": [{"k": "inner"}], "as": "x", "do": [
      {"return": ["=x.k", "=x.k + ''", "=x"]}]}}])");
  check(go(flow), {"", R"(["inner","inner",{"k":"inner"}])"});
}

TEST_F(Flows, StepsThatNeedAShapeSayWhatTheyGot) {
  const Case cases[] = {
      {R"([{"refuse": "=1 + 1"}])",
       "/scripts/s/steps/0/refuse: a text is needed here, not a number"},
      {R"([{"refuse": "no"}])", R"({"refuse":"no"})"},
      {R"([{"create": {"table": "notes", "values": "=[1]"}}])",
       "/scripts/s/steps/0/create/values: a record's values are an object of its fields, not a "
       "list"},
      {R"([{"get": {"table": "notes", "id": "=true"}}])",
       "/scripts/s/steps/0/get/id: a record's id is a text or a number, not a boolean"},
      {R"([{"get": {"table": "notes", "id": null}}])",
       "/scripts/s/steps/0/get/id: a record's id is a text or a number, not null"},
      {R"([{"delete": {"table": "notes", "id": {"a": 1}}}])",
       "/scripts/s/steps/0/delete/id: a record's id is a text or a number, not an object"},
      {R"([{"list": {"table": "notes", "search": {"text": "=[]"}}}])",
       "/scripts/s/steps/0/list/search/text: a text is needed here, not a list"},
      {R"([{"list": {"table": "notes", "where": [
           {"field": "owner", "op": "eq", "value": "u1"},
           {"field": "title", "op": "eq", "value": "=nope"}]}}])",
       "/scripts/s/steps/0/list/where/1/value: `nope`: "},
  };
  for (const auto& c : cases) check(go(parse(c.value)), c);
}

TEST_F(Flows, ConditionsAreSentAsFieldOperatorAndValue) {
  const Value flow = parse(R"([{"list": {"table": "notes", "where": [
      {"field": "body", "op": "isNull"},
      {"field": "owner", "op": "startsWith", "value": "=user.id"}],
      "search": {"text": "o"}}}])");
  Outcome o = go(flow, Value{{"user", {{"id", "u"}}}}, {}, HandClock().clock());
  ASSERT_TRUE(o.result.ok()) << o.result.error().text();
  ASSERT_EQ(o.trace.size(), 1u);
  EXPECT_EQ(json::dump(o.trace[0]["args"]),
            R"({"where":[{"field":"body","op":"isNull","value":null},)"
            R"({"field":"owner","op":"startsWith","value":"u"}],)"
            R"("search":{"text":"o","fields":[]},"table":"notes"})");
}

}  // namespace
}  // namespace velmo_test
