// JSON Patch on ordered documents: the examples of RFC 6902's appendix, the
// four reasons an operation fails with its place in the patch, and the
// reader's words for what is no patch at all.

#include <gtest/gtest.h>

#include "api/tools/model.hpp"
#include "velmo_core/json/reader.hpp"

namespace api::tools {
namespace {

namespace vc = velmo_core;
using vc::json::Value;

// A text that doesn't parse marks the test as failed but doesn't stop it: the caller gets a
// default Value and goes on, so a later mismatch in the same case may only be the echo of this
// one.
Value json(const char* text) {
  auto v = vc::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// One row of the table below. Both inputs are JSON text and go through json(); `name` only labels
// a failure.
struct Applies {
  const char* name;
  const char* document;
  const char* patch;
  const char* expected;  // compact, keys in the order the result must hold
};

// The result is compared as dumped text, not as a Value, so the order of the keys and the spelling
// of the numbers count: a replaced member that moved to the end, or 2.0 written as 2, would fail
// here.
TEST(Patched, AppliesAsTheStandardsExamplesSay) {
  // In A.7 the element is taken out before the target index is counted: without "grass" the array
  // is all, cows, eat, and index 3 is its end. In A.14 "/~01" has to name the key "~1", which
  // holds 10. Unescaping ~0 before ~1 would turn it into "/", which holds 9, and the test
  // operation would fail.
  const Applies cases[] = {
      {"A.1 object member", R"({"foo":"bar"})", R"([{"op":"add","path":"/baz","value":"qux"}])",
       R"({"foo":"bar","baz":"qux"})"},
      {"A.2 array element", R"({"foo":["bar","baz"]})",
       R"([{"op":"add","path":"/foo/1","value":"qux"}])", R"({"foo":["bar","qux","baz"]})"},
      {"A.3 remove member", R"({"baz":"qux","foo":"bar"})", R"([{"op":"remove","path":"/baz"}])",
       R"({"foo":"bar"})"},
      {"A.4 remove element", R"({"foo":["bar","qux","baz"]})",
       R"([{"op":"remove","path":"/foo/1"}])", R"({"foo":["bar","baz"]})"},
      {"A.5 replace", R"({"baz":"qux","foo":"bar"})",
       R"([{"op":"replace","path":"/baz","value":"boo"}])", R"({"baz":"boo","foo":"bar"})"},
      {"A.6 move member", R"({"foo":{"bar":"baz","waldo":"fred"},"qux":{"corge":"grault"}})",
       R"([{"op":"move","from":"/foo/waldo","path":"/qux/thud"}])",
       R"({"foo":{"bar":"baz"},"qux":{"corge":"grault","thud":"fred"}})"},
      {"A.7 move element", R"({"foo":["all","grass","cows","eat"]})",
       R"([{"op":"move","from":"/foo/1","path":"/foo/3"}])",
       R"({"foo":["all","cows","eat","grass"]})"},
      {"A.8 test", R"({"baz":"qux","foo":["a",2,"c"]})",
       R"([{"op":"test","path":"/baz","value":"qux"},{"op":"test","path":"/foo/1","value":2}])",
       R"({"baz":"qux","foo":["a",2,"c"]})"},
      {"A.10 nested object", R"({"foo":"bar"})",
       R"([{"op":"add","path":"/child","value":{"grandchild":{}}}])",
       R"({"foo":"bar","child":{"grandchild":{}}})"},
      {"A.11 unknown members", R"({"foo":"bar"})",
       R"([{"op":"add","path":"/baz","value":"qux","xyz":123}])", R"({"foo":"bar","baz":"qux"})"},
      {"A.14 escapes", R"({"/":9,"~1":10})", R"([{"op":"test","path":"/~01","value":10}])",
       R"({"/":9,"~1":10})"},
      {"A.16 array value", R"({"foo":["bar"]})",
       R"([{"op":"add","path":"/foo/-","value":["abc","def"]}])",
       R"({"foo":["bar",["abc","def"]]})"},
      // Beyond the examples.
      {"add over a member replaces it in place", R"({"a":1,"b":2})",
       R"([{"op":"add","path":"/a","value":3}])", R"({"a":3,"b":2})"},
      {"a move to its own path changes nothing", R"({"a":{"b":1},"c":2})",
       R"([{"op":"move","from":"/a","path":"/a"}])", R"({"a":{"b":1},"c":2})"},
      {"numbers are equal by value", R"({"n":1,"m":2.0})",
       R"([{"op":"test","path":"/n","value":1.0},{"op":"test","path":"/m","value":2}])",
       R"({"n":1,"m":2.0})"},
      {"objects are equal in any key order", R"({"o":{"x":1,"y":[{"p":1,"q":2}]}})",
       R"([{"op":"test","path":"/o","value":{"y":[{"q":2,"p":1}],"x":1}}])",
       R"({"o":{"x":1,"y":[{"p":1,"q":2}]}})"},
      {"a null value is a value", R"({"a":1})", R"([{"op":"add","path":"/b","value":null}])",
       R"({"a":1,"b":null})"},
      {"the whole document replaced", R"({"a":1})", R"([{"op":"replace","path":"","value":[1]}])",
       R"([1])"},
      {"copy", R"({"a":{"b":[1]},"c":{}})", R"([{"op":"copy","from":"/a/b","path":"/c/d"}])",
       R"({"a":{"b":[1]},"c":{"d":[1]}})"},
      {"the empty member name", R"({"":{"":1}})", R"([{"op":"replace","path":"//","value":2}])",
       R"({"":{"":2}})"},
      {"an empty patch", R"({"b":1,"a":2})", R"([])", R"({"b":1,"a":2})"},
  };
  // An ASSERT returns from the whole test, so the first case that is refused hides the ones after
  // it. A wrong result is only an EXPECT, and the loop goes on.
  for (const auto& c : cases) {
    auto got = patched(json(c.document), json(c.patch));
    // This has to be an ASSERT because the next line reads through `got`, which holds no document
    // after a refusal. The error is read only when the assertion fails, since the streamed part
    // isn't evaluated otherwise.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->dump(), c.expected) << c.name;
  }
}

// One row of refusals. `message` leaves out the words that the cases share, "the patch doesn't
// apply: ", which the loop puts in front.
struct Fails {
  const char* name;
  const char* document;
  const char* patch;
  const char* message;
};

// The place is the zero-based index of the operation, written like a pointer into the patch, so a
// failure of the second one says '/1'. The path shown is the operation's `path` even when `from`
// is at fault: a move from "/x" to "/b" is reported at '/b'.
TEST(Patched, RefusesAtTheFirstFailingOperationWithItsPlace) {
  // An add may name an index from 0 up to the array's length, so in [1,2] index 3 is refused while
  // 2 would append. "-" stands for the place after the last element: add can use it, but replace,
  // remove and test need an element that is there. Missing parents aren't created, and a null
  // parent isn't turned into an object.
  const Fails cases[] = {
      {"A.9 test", R"({"baz":"qux"})", R"([{"op":"test","path":"/baz","value":"bar"}])",
       "operation '/0' failed at path '/baz': value did not match"},
      {"A.12 nonexistent target", R"({"foo":"bar"})",
       R"([{"op":"add","path":"/baz/bat","value":"qux"}])",
       "operation '/0' failed at path '/baz/bat': path is invalid"},
      {"A.15 string and number", R"({"/":9,"~1":10})",
       R"([{"op":"test","path":"/~01","value":"10"}])",
       "operation '/0' failed at path '/~01': value did not match"},
      {"the second operation", R"({"a":1})",
       R"([{"op":"add","path":"/b","value":2},{"op":"remove","path":"/nope"}])",
       "operation '/1' failed at path '/nope': path is invalid"},
      {"from leads nowhere", R"({"a":1})", R"([{"op":"move","from":"/x","path":"/b"}])",
       "operation '/0' failed at path '/b': \"from\" path is invalid"},
      {"copy from nowhere", R"({"a":[1]})", R"([{"op":"copy","from":"/a/1","path":"/b"}])",
       "operation '/0' failed at path '/b': \"from\" path is invalid"},
      {"a move into its own descendant", R"({"a":{"b":{}}})",
       R"([{"op":"move","from":"/a","path":"/a/b/c"}])",
       "operation '/0' failed at path '/a/b/c': cannot move the value inside itself"},
      {"a null parent is no object", R"({"a":null})", R"([{"op":"add","path":"/a/b","value":1}])",
       "operation '/0' failed at path '/a/b': path is invalid"},
      {"a leading zero", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/01","value":0}])",
       "operation '/0' failed at path '/a/01': path is invalid"},
      {"past the end", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/3","value":0}])",
       "operation '/0' failed at path '/a/3': path is invalid"},
      {"- replaced", R"({"a":[1]})", R"([{"op":"replace","path":"/a/-","value":0}])",
       "operation '/0' failed at path '/a/-': path is invalid"},
      {"- removed", R"({"a":[1]})", R"([{"op":"remove","path":"/a/-"}])",
       "operation '/0' failed at path '/a/-': path is invalid"},
      {"- tested", R"({"a":[1]})", R"([{"op":"test","path":"/a/-","value":1}])",
       "operation '/0' failed at path '/a/-': path is invalid"},
      {"no leading slash", R"({"a":1})", R"([{"op":"replace","path":"a","value":0}])",
       "operation '/0' failed at path 'a': path is invalid"},
      {"a bad escape", R"({"a~2":1})", R"([{"op":"remove","path":"/a~2"}])",
       "operation '/0' failed at path '/a~2': path is invalid"},
      {"the root removed", R"({"a":1})", R"([{"op":"remove","path":""}])",
       "operation '/0' failed at path '': path is invalid"},
      {"into a scalar", R"({"a":"text"})", R"([{"op":"add","path":"/a/0","value":1}])",
       "operation '/0' failed at path '/a/0': path is invalid"},
  };
  for (const auto& c : cases) {
    auto got = patched(json(c.document), json(c.patch));
    // If the patch applies against expectation, the document it built is printed, which shows what
    // the operation did.
    ASSERT_FALSE(got) << c.name << ": " << got->dump();
    EXPECT_EQ(got.error(), std::string("the patch doesn't apply: ") + c.message) << c.name;
  }
}

// A patch of the wrong shape has its own opening words, "patch is not a JSON Patch (RFC 6902): ",
// and names no operation or path, unlike a well-formed patch that fails while it is applied. The
// rows have one fault each, so the outcome doesn't depend on which check comes first.
TEST(Patched, NamesWhatIsNoPatchInTheReadersWords) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"add","path":"/a","value":1})", "invalid type: map, expected a sequence"},
      {R"(["add"])",
       "invalid type: string \"add\", expected internally tagged enum PatchOperation"},
      {R"([{"path":"/a"}])", "missing field `op`"},
      {R"([{"op":"merge","path":"/a"}])",
       "unknown variant `merge`, expected one of `add`, `remove`, `replace`, `move`, `copy`, "
       "`test`"},
      {R"([{"op":"add","path":"/a"}])", "missing field `value`"},
      {R"([{"op":"move","path":"/a"}])", "missing field `from`"},
      {R"([{"op":"remove","path":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"op":"add","value":1}])", "missing field `path`"},
      {"null", "invalid type: null, expected a sequence"},
  };
  // The document is the same small object throughout; only the shape of the patch decides the
  // outcome.
  for (const auto& [patch, words] : cases) {
    auto got = patched(json(R"({"a":1})"), json(patch));
    ASSERT_FALSE(got) << patch;
    EXPECT_EQ(got.error(), std::string("patch is not a JSON Patch (RFC 6902): ") + words) << patch;
  }
}

}  // namespace
}  // namespace api::tools

namespace api::tools {
namespace {

// Nested arrays, `levels` deep, around one 0.
std::string nested(std::size_t levels) {
  // nested(2) gives "[[0]]" and nested(0) gives "0". The number passed is therefore the depth
  // text_size reports, as the scalar in the middle adds no level.
  return std::string(levels, '[') + "0" + std::string(levels, ']');
}

// text_size is held against the text model_text really writes, one byte longer than the measured
// size, so a change in how the text is laid out or escaped has to be made in both.
TEST(TextSize, IsTheLengthOfTheSavedTextAndTheNesting) {
  // Depth counts the arrays and objects around the deepest point, empty ones included: an object
  // holding [] has depth 2. In the fourth text the longest chain is array, array, array, object,
  // array, which makes 5, while the branch of "k" objects reaches only 4. The third text has
  // characters whose escaped form is longer than they are, characters of several bytes, and the
  // largest unsigned 64-bit integer.
  const std::pair<std::string, std::size_t> cases[] = {
      {"null", 0},
      {R"({"a":true,"b":false,"c":null,"d":[],"e":{}})", 2},
      {R"({"t":"q\"b\\n\n\t\u0001\u001f é 😀","n":[-12,0,18446744073709551615,1.5,1e300,-0.25]})",
       2},
      {R"([[1,[2,{"x":[3]}]],{"k":{"k":{"k":"v"}}}])", 5},
      {nested(40), 40},
  };
  for (const auto& [text, depth] : cases) {
    const Value document = json(text.c_str());
    const TextSize size = text_size(document);
    // The saved text has one byte that `bytes` doesn't count.
    EXPECT_EQ(size.bytes + 1, model_text(document).size()) << text;
    EXPECT_EQ(size.depth, depth) << text;
  }
  // The nesting limit is the JSON reader's.
  EXPECT_TRUE(vc::json::parse(nested(model_depth_limit)));
  // Together with the line above this pins the limit from both sides: if the reader took one level
  // more or one level less, one of the two would fail.
  EXPECT_FALSE(vc::json::parse(nested(model_depth_limit + 1)));
  // Standing deeper, every line of it is indented further.
  const Value list = json(R"([1,2,[3]])");
  // Written out, [1,2,[3]] takes seven lines. The first follows whatever stands before it, so six
  // lines are indented. Three levels deeper at two spaces a level is 6 more bytes on each of them,
  // 36 in all.
  EXPECT_EQ(text_size(list, 3).bytes, text_size(list).bytes + 6 * 6);
  const Value model =
      json(R"({"format":1,"data":{"tables":{"t":{"fields":{"f":{"type":"text"}}}}}})");
  EXPECT_EQ(text_size(model).bytes + 1, model_text(model).size());
}

// A patch is held to the model's size as app.json, to the nesting the JSON
// reader reads back and to a number of operations, each operation measured
// before it copies or adds anything.
TEST(Patched, APatchNeverBuildsMoreThanTheModelMayBe) {
  // It ends just before the index, so the expectations below continue it with the number, the
  // closing quote and the path.
  const std::string fail = "the patch doesn't apply: operation '/";
  const std::string larger = "the model would be larger than 8 MiB as app.json";
  const std::string deeper = "the model would nest deeper than 127 levels";

  // The document copied into itself forty times: about 1.5 KB doubles past
  // 8 MiB at the thirteenth copy, which is refused before it is made.
  Value document = Value::object();
  // After twelve copies the text is there 4096 times, about 6.1 million bytes, which is still
  // under 8 MiB (8,388,608). The next copy would double that to more than 12 million.
  document["text"] = std::string(1500, 'x');
  Value doubling = Value::array();
  for (int i = 0; i < 40; ++i) {
    // An empty `from` is the whole document, so each copy contains the earlier ones too. That is
    // what makes the size double instead of growing by a fixed amount.
    doubling.push_back(Value{{"op", "copy"}, {"from", ""}, {"path", "/c" + std::to_string(i)}});
  }
  auto got = patched(document, doubling);
  ASSERT_FALSE(got);
  // The thirteenth copy has index 12, as operations are counted from 0.
  EXPECT_EQ(got.error(), fail + "12' failed at path '/c12': " + larger);

  // The same limit for values given, one operation after the other.
  Value adds = Value::array();
  // Eight values of 1,000,000 bytes fit below 8,388,608; the ninth, at index 8, would bring the
  // model to more than 9 million.
  for (int i = 0; i < 9; ++i) {
    adds.push_back(Value{
        {"op", "add"}, {"path", "/" + std::to_string(i)}, {"value", std::string(1'000'000, 'y')}});
  }
  got = patched(Value::object(), adds);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), fail + "8' failed at path '/8': " + larger);
  // What is taken away makes room again.
  Value swaps = Value::array();
  // 20 million bytes are added in total, but no more than one value is there at a time. The patch
  // passes only if a removal lowers the size that the next add is measured against.
  for (int i = 0; i < 20; ++i) {
    swaps.push_back(Value{{"op", "add"}, {"path", "/a"}, {"value", std::string(1'000'000, 'y')}});
    swaps.push_back(Value{{"op", "remove"}, {"path", "/a"}});
  }
  EXPECT_TRUE(patched(Value::object(), swaps));

  // Deeper and deeper, each value a few levels below the one before: the
  // operation that would pass 127 levels is refused, and at 127 the saved
  // text reads back.
  Value deep = Value::array();
  std::string path;
  // The root is one level and each operation adds two, the new object and the empty "b" in it: the
  // depth is 3 after operation 0 and 3 + 2i after operation i. Operation 62 reaches exactly 127,
  // and operation 63 would make 129.
  for (int i = 0; i < 200; ++i) {
    deep.push_back(Value{{"op", "add"}, {"path", path + "/a"}, {"value", json(R"({"b": {}})")}});
    path += "/a/b";
  }
  got = patched(Value::object(), deep);
  ASSERT_FALSE(got);
  // The path repeats "/a/b" 63 times before its last step, so it is taken from the patch instead
  // of being spelled out.
  EXPECT_EQ(got.error(),
            fail + "63' failed at path '" + std::string(deep[63]["path"]) + "': " + deeper);
  // Operations 0 to 62 remain, the longest run that is accepted.
  deep.erase(deep.begin() + 63, deep.end());
  got = patched(Value::object(), deep);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(text_size(*got).depth, 127u);
  EXPECT_TRUE(vc::json::parse(model_text(*got)));

  // A copy, a move and a replace are measured where they land.
  const Value deep_doc =
      json(("{\"a\": " + nested(124) + ", \"b\": {\"c\": {\"d\": {}}}}").c_str());
  // "/a" holds 124 levels. At /b/c/d/e they would stand inside the root, b, c and d, and 4 + 124 =
  // 128 is one too many. At /b/e only the root and b are around them, which makes 126, so the same
  // operation passes.
  for (const char* op : {"copy", "move"}) {
    got =
        patched(deep_doc, Value::array({Value{{"op", op}, {"from", "/a"}, {"path", "/b/c/d/e"}}}));
    ASSERT_FALSE(got) << op;
    EXPECT_EQ(got.error(), fail + "0' failed at path '/b/c/d/e': " + deeper) << op;
    EXPECT_TRUE(
        patched(deep_doc, Value::array({Value{{"op", op}, {"from", "/a"}, {"path", "/b/e"}}})))
        << op;
  }
  // The new value takes the place of d, so only the root, b and c are around it: 3 + 125 = 128.
  // The old value's depth doesn't matter.
  got = patched(deep_doc,
                Value::array({Value{
                    {"op", "replace"}, {"path", "/b/c/d"}, {"value", json(nested(125).c_str())}}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), fail + "0' failed at path '/b/c/d': " + deeper);

  // At most 1000 operations.
  Value many = Value::array();
  // Testing the empty document against {} succeeds and changes nothing, so the number of
  // operations is the only thing that can get this patch refused.
  for (int i = 0; i < 1000; ++i)
    many.push_back(Value{{"op", "test"}, {"path", ""}, {"value", Value::object()}});
  EXPECT_TRUE(patched(Value::object(), many));
  many.push_back(many[0]);
  got = patched(Value::object(), many);
  ASSERT_FALSE(got);
  // This refusal has neither the usual opening nor a place, because it concerns the patch as a
  // whole and not one operation.
  EXPECT_EQ(got.error(), "the patch has more than 1000 operations: split it");
}

// A model of about 3 MB: 30 tables of 100 fields, each with a long
// description.
Value large_model() {
  // The descriptions alone come to 30 * 100 * 1000 = 3,000,000 bytes. One further copy of the data
  // still fits under 8 MiB, which the test below relies on: with larger texts the size limit would
  // refuse the copy first, in other words.
  Value tables = Value::object();
  for (int t = 0; t < 30; ++t) {
    Value fields = Value::object();
    for (int f = 0; f < 100; ++f) {
      fields["f" + std::to_string(f)] =
          Value{{"type", "text"}, {"label", "F"}, {"description", std::string(1000, 'd')}};
    }
    tables["t" + std::to_string(t)] = Value{{"label", "T"}, {"fields", std::move(fields)}};
  }
  return Value{{"format", 1}, {"data", Value{{"tables", std::move(tables)}}}};
}

// However short, a patch works through a few times the largest model at
// most: copying most of a model back and forth is refused once it has, in
// the words of the limit and at the operation that would pass it, long
// before its 1,000 operations ran; ordinary patches of as many operations on
// the same model apply.
TEST(Patched, APatchWorksThroughAFewTimesTheModelAtMost) {
  const Value model = large_model();
  // The number of operations expected below depends on this size, so the test stops here if the
  // model came out smaller.
  ASSERT_GT(text_size(model).bytes, 3'000'000u);
  const std::string words = "the patch would go through more than 32 MiB of the model: split it";

  Value back_and_forth = Value::array();
  // The removal after each copy brings the model back to its first size, so neither the limit on
  // size nor the one on 1000 operations is passed. Only the total work adds up.
  for (int i = 0; i < 500; ++i) {
    back_and_forth.push_back(Value{{"op", "copy"}, {"from", "/data"}, {"path", "/copy"}});
    back_and_forth.push_back(Value{{"op", "remove"}, {"path", "/copy"}});
  }
  auto got = patched(model, back_and_forth);
  ASSERT_FALSE(got);
  const std::string prefix = "the patch doesn't apply: operation '/";
  // Checked with an ASSERT because the next line cuts the message at this length and would throw
  // if no number stood there.
  ASSERT_EQ(got.error().substr(0, prefix.size()), prefix) << got.error();
  // stoul stops at the first character that isn't a digit, so the quote and the words after the
  // index do no harm.
  const std::size_t at = std::stoul(got.error().substr(prefix.size()));
  // Each pair measures, copies and measures again about 3 MB: the budget of
  // 32 MiB is spent within a dozen operations.
  EXPECT_GE(at, 6u);
  EXPECT_LE(at, 12u);
  // The copy and the remove both have the path '/copy', so the message is the same whichever of
  // the two used up the budget.
  EXPECT_EQ(got.error(), prefix + std::to_string(at) + "' failed at path '/copy': " + words);

  // Moved back and forth, a large value is measured each time too.
  Value moves = Value::array();
  // A move leaves the size of the model as it was, so only the work limit can refuse this patch.
  // The operations alternate between two paths, which is why only the words are looked for.
  for (int i = 0; i < 500; ++i) {
    moves.push_back(Value{{"op", "move"}, {"from", "/data"}, {"path", "/moved"}});
    moves.push_back(Value{{"op", "move"}, {"from", "/moved"}, {"path", "/data"}});
  }
  got = patched(model, moves);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find(words), std::string::npos) << got.error();
  // A thousand operations of the usual kind on every table: new fields,
  // labels, moves between tables, a copy, tests and removals.
  Value usual = Value::array();
  // A hundred rounds of ten operations make exactly the 1000 that are allowed. Tables come round
  // again after 30 rounds, but the names n0 to n99 are used once each, so no round meets a field
  // left by another.
  for (int i = 0; i < 100; ++i) {
    const std::string table = "/data/tables/t" + std::to_string(i % 30) + "/fields/";
    const std::string other = "/data/tables/t" + std::to_string((i + 1) % 30) + "/fields/";
    const std::string name = "n" + std::to_string(i);
    usual.push_back(
        Value{{"op", "add"}, {"path", table + name}, {"value", Value{{"type", "number"}}}});
    // The order within a round matters: the label needs the field added just before, and the
    // replace and the test need the label.
    usual.push_back(Value{{"op", "add"}, {"path", table + name + "/label"}, {"value", "N"}});
    usual.push_back(Value{{"op", "replace"}, {"path", table + name + "/label"}, {"value", "M"}});
    usual.push_back(Value{{"op", "test"}, {"path", table + name + "/label"}, {"value", "M"}});
    // The copy has to come before the move, which takes the field out of this table. The remove
    // two lines on clears the copy away.
    usual.push_back(Value{{"op", "copy"}, {"from", table + name}, {"path", table + name + "c"}});
    usual.push_back(Value{{"op", "move"}, {"from", table + name}, {"path", other + name}});
    usual.push_back(Value{{"op", "remove"}, {"path", table + name + "c"}});
    usual.push_back(Value{{"op", "replace"}, {"path", table + "f1/label"}, {"value", "G"}});
    usual.push_back(Value{{"op", "test"}, {"path", table + "f2/type"}, {"value", "text"}});
    // By now the field lives in the other table, so its label is removed there.
    usual.push_back(Value{{"op", "remove"}, {"path", other + name + "/label"}});
  }
  ASSERT_EQ(usual.size(), 1000u);
  got = patched(model, usual);
  ASSERT_TRUE(got) << got.error();
  // In round 0 the field n0 went from t0 to t1 and lost its label there, so only the type it was
  // added with is left.
  EXPECT_EQ((*got)["data"]["tables"]["t1"]["fields"]["n0"], (Value{{"type", "number"}}));
  EXPECT_EQ((*got)["data"]["tables"]["t0"]["fields"]["f1"]["label"], "G");
}

// "test" compares objects member by member whatever their order.
TEST(Patched, TestsWideObjectsInAnyOrder) {
  // Both objects have the keys k0 to k2999 with equal values but in opposite order, so a
  // comparison by position would fail at the first member.
  Value wide = Value::object();
  Value reversed = Value::object();
  for (int i = 0; i < 3'000; ++i) wide["k" + std::to_string(i)] = i;
  // The condition lowers i before the body runs, so the keys go from k2999 down to k0.
  for (int i = 3'000; i-- > 0;) reversed["k" + std::to_string(i)] = i;
  const Value document = Value{{"w", wide}};
  EXPECT_TRUE(patched(document,
                      Value::array({Value{{"op", "test"}, {"path", "/w"}, {"value", reversed}}})));
  // One value among 3,000 now differs, 8 instead of 7, while the keys stay the same. That has to
  // be enough to refuse the test.
  reversed["k7"] = 8;
  auto got =
      patched(document, Value::array({Value{{"op", "test"}, {"path", "/w"}, {"value", reversed}}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "the patch doesn't apply: operation '/0' failed at path '/w': value did "
            "not match");
}

}  // namespace
}  // namespace api::tools
