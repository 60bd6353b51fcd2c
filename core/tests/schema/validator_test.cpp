/*
 * Checks the JSON Schema validator from compilation to error text, along with the URI resolution
 * that references need. Most tests parse a schema literal with `j`, turn it into a `Validator`
 * with `compiled`, then run instances through `validate`, which lists the errors, and `valid`,
 * which gives a plain yes or no. Where both are called on one instance the two must agree, so a
 * shortcut in one that changes the outcome shows up here. Error wording, error order and the exact
 * nesting limit are pinned, so a change to one of them has to be made in these tables too.
 */
#include "velmo_core/schema/validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/schema/uri.hpp"

namespace velmo_core::schema {
namespace {

// A parse failure is recorded without ending the test, and a default `Value` stands in so that the
// caller can carry on.
json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The fatal gtest assertions need a function returning void, so a refused schema is reported with
// `ADD_FAILURE` here.
Validator compiled(std::string_view schema) {
  auto v = Validator::compile(j(schema));
  if (!v.ok()) ADD_FAILURE() << v.error().text();
  return std::move(v).value();
}

// Flattens each error to `place: message`, so a whole result compares with a list of strings. The
// place of the root value is the empty string, which is why many expected lines start with a bare
// `: `.
std::vector<std::string> lines(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.instance + ": " + e.message);
  return out;
}

// Besides the wording, the rows pin some finer rules. Lengths count characters and not UTF-8
// bytes: `ééééé` is 5 long though it takes 10 bytes. Places are JSON Pointers, so in the member
// `b~/` the `~` becomes `~0` and the `/` becomes `~1`. Numbers compare by value, so 1 and 1.0 are
// duplicates under `uniqueItems`.
TEST(SchemaErrors, MessagesAndPlaces) {
  struct Case {
    const char* schema;
    const char* instance;
    // The complete list in the order expected; an extra error fails the row just as a missing one
    // does.
    std::vector<std::string> errors;
  } cases[] = {
      {R"({"type": "string"})", "5", {": must be a string, not an integer"}},
      {R"({"type": ["string", "null"]})", "{}", {": must be a string or null, not an object"}},
      {R"({"maxLength": 3})", R"("ééééé")", {": is 5 characters long: at most 3 are allowed"}},
      {R"({"minLength": 1})", R"("")", {": is 0 characters long: at least 1 is required"}},
      {R"({"properties": {"a": {"const": 1}}, "additionalProperties": false})",
       R"({"a": 2, "b~/": 1})",
       {"/a: must be 1", "/b~0~1: unknown member `b~/`, expected `a`"}},
      {R"({"required": ["name", "id"]})",
       "{}",
       {": missing member `name`", ": missing member `id`"}},
      {R"({"enum": ["a", "b", "c"]})", R"("d")", {R"(: must be one of "a", "b" or "c")"}},
      {R"({"pattern": "^[a-z]+$"})", R"("A")", {": does not match the pattern `^[a-z]+$`"}},
      {R"({"maximum": 30, "minimum": 1})", "31", {": must be at most 30"}},
      {R"({"exclusiveMinimum": 0.5})", "0.5", {": must be greater than 0.5"}},
      {R"({"multipleOf": 3})", "-7", {": must be a multiple of 3"}},
      {R"({"maxItems": 1, "uniqueItems": true})",
       "[1, 1.0]",
       {": has 2 items: at most 1 is allowed",
        ": items 0 and 1 are equal: each item must be different"}},
      {R"({"propertyNames": {"pattern": "^[a-z]+$"}})",
       R"({"ok": 1, "Bad": 2})",
       {"/Bad: the name `Bad` does not match the pattern `^[a-z]+$`"}},
      {R"({"oneOf": [{"type": "string"}, {"maxLength": 2}]})",
       R"("ab")",
       {": matches more than one of the forms allowed here (forms 1 and 2): it must match exactly "
        "one"}},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})",
       "1",
       {": matches none of the 2 forms allowed here"}},
      {R"({"not": {"const": "id"}})", R"("id")", {": is not allowed here"}},
      {R"({"dependentRequired": {"a": ["b"]}})",
       R"({"a": 1})",
       {": missing member `b`, which `a` requires"}},
      {R"({"items": false})", "[1]", {"/0: no value is allowed here"}},
      {R"({"unevaluatedProperties": false, "properties": {"a": true}})",
       R"({"a": 1, "z": 2})",
       {"/z: unknown member `z`"}},
      {R"({"if": {"properties": {"type": {"const": "x"}}}, "then": {"required": ["x"]}})",
       R"({"type": "x"})",
       {": missing member `x`"}},
  };
  for (const auto& c : cases) {
    Validator v = compiled(c.schema);
    EXPECT_EQ(lines(v.validate(j(c.instance))), c.errors) << c.schema << " on " << c.instance;
    // Each row above lists at least one error, so here `valid` has to answer false throughout.
    EXPECT_EQ(v.valid(j(c.instance)), c.errors.empty()) << c.schema;
  }
}

// Errors come in the order of the instance, whatever the schema's order, a
// value's own errors before its members'.
TEST(SchemaErrors, InDocumentOrder) {
  // The schema names z, a, m while the instance holds m, a, z, so following the schema's order
  // would give a different list. The missing member belongs to the root value and therefore comes
  // first, with the empty place.
  Validator v = compiled(R"({
    "properties": {"z": {"type": "string"}, "a": {"type": "string"}, "m": {"items": {"type": "string"}}},
    "required": ["missing"]
  })");
  auto errors = v.validate(j(R"({"m": [1, "x", 2], "a": 1, "z": 1})"));
  std::vector<std::string> places;
  for (const auto& e : errors) places.push_back(e.instance);
  EXPECT_EQ(places, (std::vector<std::string>{"", "/m/0", "/m/2", "/a", "/z"}));
  // The second argument caps the number of errors. This instance has six: the missing member,
  // three items in `m`, then `a` and `z`. Only two may come back.
  EXPECT_EQ(v.validate(j(R"({"m": [1, 2, 3], "a": 1, "z": 1})"), 2).size(), 2u);
}

// These schemas must be refused by `compile` itself, before an instance is seen. The last row
// shows that a definition under `$defs` is checked even when nothing refers to it.
TEST(SchemaCompile, RefusesBadSchemas) {
  struct Case {
    const char* schema;
    const char* message;  // a fragment of the message
  } cases[] = {
      {R"({"type": "text"})", "`type` must be one of"},
      {R"({"minLength": -1})", "`minLength` must be a whole number"},
      {R"({"pattern": "(["})", "is not a valid regular expression"},
      {R"({"properties": {"a": 5}})", "a schema must be an object or a boolean"},
      {R"({"$ref": "#/$defs/nowhere"})", "points at nothing"},
      {R"({"$ref": "https://example.com/schema.json"})", "names no schema known here"},
      {R"({"$ref": "#nope"})", "names an anchor that does not exist"},
      {R"({"required": ["a", "a"]})", "names \"a\" twice"},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#"})", "unknown meta-schema"},
      {R"({"multipleOf": 0})", "`multipleOf` must be a number above 0"},
      {R"({"$defs": {"x": {"type": 3}}})", "`type` must be one of"},
  };
  for (const auto& c : cases) {
    auto v = Validator::compile(j(c.schema));
    // Fatal, because the next line reads `error()`, which only makes sense on a failed result.
    ASSERT_FALSE(v.ok()) << c.schema;
    EXPECT_NE(v.error().text().find(c.message), std::string::npos) << v.error().text();
  }
}

TEST(SchemaCompile, KnowsTheMetaSchemaAndHandedDocuments) {
  // No documents are handed over here, so the reference resolves only if the validator carries the
  // 2020-12 meta-schema itself.
  Validator meta = compiled(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})");
  EXPECT_TRUE(meta.valid(j(R"({"type": "string", "properties": {"a": {"minLength": 1}}})")));
  // The bad `minLength` sits one schema down, under `properties`, so the meta-schema has to apply
  // itself recursively to find it.
  EXPECT_FALSE(meta.valid(j(R"({"properties": {"a": {"minLength": -1}}})")));

  Options options;
  // Maps an absolute URI to its parsed document. The `$ref` below must spell the same URI, as the
  // refusal table shows that an unknown one fails to compile.
  auto docs = std::make_shared<std::map<std::string, json::Value>>();
  (*docs)["https://example.com/name.json"] = j(R"({"type": "string", "maxLength": 2})");
  options.documents = docs;
  auto v =
      Validator::compile(j(R"({"items": {"$ref": "https://example.com/name.json"}})"), options);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_TRUE(v->valid(j(R"(["ab"])")));
  // `abc` has 3 characters against the `maxLength` of 2 in the referenced document, so the
  // keywords behind the reference really are applied to each item.
  EXPECT_FALSE(v->valid(j(R"(["abc"])")));
}

// A pattern that backtracks without end fails its match instead of hanging.
TEST(SchemaPattern, HostilePatternEndsWithinItsLimits) {
  Validator v = compiled(R"({"pattern": "^(a+)+$"})");
  // The closing `!` makes the match fail, and 40 letters can be split among the repeats of the
  // group in 2^39 ways, which a plain backtracking matcher would try one by one. The quotes make
  // the subject JSON text for `j`.
  const std::string subject = "\"" + std::string(40, 'a') + "!\"";
  auto errors = v.validate(j(subject));
  // Giving up counts as a validation error, so a value whose match was cut short is not accepted.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("within the matching limits"), std::string::npos)
      << errors[0].message;
}

TEST(SchemaPattern, EcmaDialect) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  } cases[] = {
      {R"(^\\d+$)", "123", true},
      {R"(^\\d+$)", "١٢٣", false},  // \d is ASCII only
      {R"(^\\w$)", "é", false},
      {R"(^\\s$)", "\u00a0", true},  // ECMA white space is Unicode's
      {R"(^\\p{Letter}+$)", "éa", true},
      {R"(^\\u0041$)", "A", true},
      {R"(^a$)", "a\n", false},  // `$` is the very end
      {R"(^.$)", "😀", true},     // a code point, not a byte
      {"x", "yyxyy", true},      // not anchored
  };
  for (const auto& c : cases) {
    Validator v = compiled(std::string(R"({"pattern": ")") + c.pattern + "\"}");
    // The subject becomes a `Value` directly, without the JSON parser, so the newline in one row
    // needs no escaping.
    EXPECT_EQ(v.valid(json::Value(c.subject)), c.matches) << c.pattern << " on " << c.subject;
  }
}

TEST(SchemaRecursion, SelfReferenceEndsWithAnError) {
  // `a` refers to itself without stepping into the instance, so no input, however small, would end
  // the recursion; only the nesting limit does.
  Validator v = compiled(R"({"$defs": {"a": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})");
  EXPECT_FALSE(v.valid(j("1")));
  auto errors = v.validate(j("1"));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].message.find("nest too deep"), std::string::npos);
  // A recursive schema over a deep instance is fine.
  Validator tree = compiled(R"({"type": "array", "items": {"$ref": "#"}})");
  // Here each step through `#` also goes one array deeper, so the instance bounds the recursion.
  // Ten arrays pass, and a 1 in the innermost fails because it is not an array.
  EXPECT_TRUE(tree.valid(j("[[[[[[[[[[]]]]]]]]]]")));
  EXPECT_FALSE(tree.valid(j("[[[[[[[[[[1]]]]]]]]]]")));
}

// A variant chosen by its tag, the way the app schema chooses a field's kind:
// only the form whose tag the object holds applies, and every form applies
// to what is not an object.
TEST(SchemaForms, ChosenByTag) {
  // `required` in each `if` matters: `properties` alone passes when `kind` is absent, and the form
  // would then apply to `{"y": 1}`. On a string both keywords hold vacuously, so the `then` of the
  // first form runs and reports the wrong type. The third form has no `then` and so adds no
  // errors.
  const char* tagged = R"({"allOf": [
    {"if": {"properties": {"kind": {"const": "a"}}, "required": ["kind"]},
     "then": {"type": "object", "required": ["x"]}},
    {"if": {"properties": {"kind": {"const": "b"}}, "required": ["kind"]},
     "then": {"properties": {"y": {"type": "string"}}}},
    {"if": {"properties": {"kind": {"const": "c"}}, "required": ["kind"]}}
  ]})";
  // The same tag twice: both forms apply.
  const char* twice = R"({"allOf": [
    {"if": {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}, "then": {"required": ["x"]}},
    {"if": {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}, "then": {"required": ["z"]}}
  ]})";
  // Tags on two members: each form tests its own.
  const char* two_members = R"({"allOf": [
    {"if": {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}, "then": {"required": ["x"]}},
    {"if": {"properties": {"sort": {"const": "a"}}, "required": ["sort"]}, "then": {"required": ["z"]}}
  ]})";
  struct Case {
    const char* schema;
    const char* instance;
    // Empty where the instance must pass, such as a tag that no form names. Where two forms apply,
    // their errors follow the order of the forms.
    std::vector<std::string> errors;
  } cases[] = {
      {tagged, R"({"kind": "a"})", {": missing member `x`"}},
      {tagged, R"({"kind": "a", "x": 1})", {}},
      {tagged, R"({"kind": "b", "y": 1})", {"/y: must be a string, not an integer"}},
      {tagged, R"({"kind": "c"})", {}},
      {tagged, R"({"kind": "d"})", {}},
      {tagged, R"({"kind": 1, "y": 1})", {}},
      {tagged, R"({"y": 1})", {}},
      {tagged, R"("a")", {": must be an object, not a string"}},
      {twice, R"({"kind": "a"})", {": missing member `x`", ": missing member `z`"}},
      {two_members,
       R"({"kind": "a", "sort": "a"})",
       {": missing member `x`", ": missing member `z`"}},
      {two_members, R"({"sort": "a"})", {": missing member `z`"}},
  };
  for (const auto& c : cases) {
    Validator v = compiled(c.schema);
    EXPECT_EQ(lines(v.validate(j(c.instance))), c.errors) << c.schema << " on " << c.instance;
    EXPECT_EQ(v.valid(j(c.instance)), c.errors.empty()) << c.schema << " on " << c.instance;
  }
}

// A schema that only points at another one still counts as a level of
// nesting: the limit stands where it stood, on chains of references and on
// forms chosen by tag alike.
TEST(SchemaRecursion, PointersCountTowardsTheNestingLimit) {
  // Wraps `inner` in the given number of arrays: `nested(2, 0)` is `[[0]]`.
  auto nested = [](int arrays, json::Value inner) {
    for (int i = 0; i < arrays; ++i) inner = json::Value::array({std::move(inner)});
    return inner;
  };
  // Three nodes a level: the `items` schema, `a` and `b`; 400 nodes at most.
  Validator chain = compiled(R"({"$defs": {"a": {"$ref": "#/$defs/b"},
                                           "b": {"items": {"$ref": "#/$defs/a"}}},
                                 "$ref": "#/$defs/a"})");
  for (int arrays = 128; arrays <= 136; ++arrays) {
    // The root value takes three nodes as well, hence the `+ 1`. 132 arrays need 3 * 133 = 399
    // nodes and fit; 133 need 402 and do not. The loop covers both sides of that edge.
    const bool fits = 3 * (arrays + 1) <= 400;
    EXPECT_EQ(chain.valid(nested(arrays, 0)), fits) << arrays;
    EXPECT_EQ(chain.validate(nested(arrays, 0)).empty(), fits) << arrays;
  }
  // Through a form chosen by tag: the level, its form and its `then`.
  Validator tagged = compiled(R"({"$defs": {"t": {"allOf": [
      {"if": {"properties": {"k": {"const": "n"}}, "required": ["k"]},
       "then": {"properties": {"in": {"$ref": "#/$defs/t"}}}},
      {"if": {"properties": {"k": {"const": "m"}}, "required": ["k"]}, "then": false}]}},
    "$ref": "#/$defs/t"})");
  // Builds a chain linked through `in`: `chained(1)` is `{"k": "n", "in": {"k": "leaf"}}`. The
  // innermost tag matches neither form, so the chain ends there without an error of its own.
  auto chained = [](int levels) {
    json::Value v = {{"k", "leaf"}};
    for (int i = 0; i < levels; ++i) v = {{"k", "n"}, {"in", std::move(v)}};
    return v;
  };
  std::vector<bool> answers;
  std::vector<std::size_t> errors;
  // Results are gathered and compared as a whole, so a shifted limit shows where it moved to. 95
  // to 99 levels pass; from 100 on, `valid` says false and `validate` reports exactly one error.
  for (int levels = 95; levels <= 102; ++levels) {
    answers.push_back(tagged.valid(chained(levels)));
    errors.push_back(tagged.validate(chained(levels)).size());
  }
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, true, true, false, false, false}));
  EXPECT_EQ(errors, (std::vector<std::size_t>{0, 0, 0, 0, 0, 1, 1, 1}));
}

// One compiled validator must serve concurrent `valid` and `validate` calls without the caller
// locking, including the pattern matching and the tracking of evaluated items.
TEST(SchemaThreads, OneValidatorManyThreads) {
  Validator v = compiled(
      R"({"items": {"type": "string", "pattern": "^[a-z]+$"}, "unevaluatedItems": false})");
  const json::Value good = j(R"(["abc", "def"])"), bad = j(R"(["abc", "DEF"])");
  std::vector<std::thread> threads;
  // Threads only count wrong answers, and the main thread asserts once at the end. The counter is
  // atomic because all four may raise it at once.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // `bad` has a single fault, the capitals in `DEF`, so any count other than 1 means a
        // result was lost, repeated or mixed up between threads.
        if (!v.valid(good) || v.valid(bad) || v.validate(bad).size() != 1) ++wrong;
      }
    });
  }
  // The joins must come before the count is read, and before the vector goes away, since
  // destroying a joinable `std::thread` terminates the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A relative path replaces what follows the last slash of the base, so `g` drops `d;p?q`, and
// surplus `..` steps stop at the root. A bare fragment keeps the base's path and query, and
// replaces a fragment already there, even on a `urn:` base that has no slashes to work with.
TEST(SchemaUri, Resolves) {
  struct Case {
    const char* base;
    const char* ref;
    const char* target;
  } cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"urn:uuid:1234#x", "#/$defs/a", "urn:uuid:1234#/$defs/a"},
      {"http://localhost:1234/root", "folder/", "http://localhost:1234/folder/"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri::resolve(c.base, c.ref), c.target) << c.ref;
}

}  // namespace
}  // namespace velmo_core::schema
