/*
 * Tests how log details are made fit to store: long strings are cut, values under secret-looking
 * keys are redacted, and values under given names are masked. The functions that work on a JSON
 * value are checked against written-out results. They then serve as the reference for the ones
 * that work on text, whose output must equal the dump of the value byte for byte. Redaction comes
 * before masking where both apply, and values nested 50,000 deep check that neither way of working
 * needs stack for each level.
 */
#include "velmo_core/logs/redact.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmo_core::logs {
namespace {

using json::Value;

// Here n is the length of the whole original text, not of the part cut off. The suffix is added on
// top of the limit, so a cut text can be longer than the limit: 4,097 bytes give 4,096 and then
// the suffix.
std::string suffix(std::size_t n) {
  return "\u2026 (truncated, " + std::to_string(n) + " bytes)";
}

TEST(Truncate, CutsAtTheLastCharacterBoundaryAndTellsTheLength) {
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"", 4096, ""},
      {std::string(4096, 'a'), 4096, std::string(4096, 'a')},
      {std::string(4097, 'a'), 4096, std::string(4096, 'a') + suffix(4097)},
      // Bytes 4,095 to 4,097 are one character: the cut comes before it.
      {std::string(4094, 'a') + euro, 4096, std::string(4094, 'a') + suffix(4097)},
      {std::string(4093, 'a') + euro + "b", 4096, std::string(4093, 'a') + euro + suffix(4097)},
      {"\u00e9", 1, suffix(2)},
      {"abc", 0, suffix(3)},
      {"h\u00e9llo", 16, "h\u00e9llo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate(c.text, c.limit), c.expected)
        << c.text.size() << " bytes, limit " << c.limit;
  }
}

TEST(Secret, LooksForTheWordsWithoutDashesUnderscoresOrCase) {
  // The word may stand anywhere in the key, as in "x.token.2", and "X-Api-Key", "api_key" and
  // "apiKey" must all count as the same word.
  for (const char* key :
       {"Authorization", "Proxy-Authorization", "X-Api-Key", "api_key", "API_KEY", "apiKey",
        "Set-Cookie", "cookie", "refresh_token", "clientSecret", "PASSWORD_HASH", "private-key",
        "x.token.2", "To\u212Aen" /* KELVIN SIGN lower-cases to k */}) {
    EXPECT_TRUE(secret(key)) << key;
  }
  // Spaces are not skipped the way dashes and underscores are, so "api key" passes where "api_key"
  // does not. A part of a word, such as "auth", is not enough either.
  for (const char* key :
       {"api key", "auth", "pwd", "credentials", "sid", "", "to ken", "pass word", "Accept"}) {
    EXPECT_FALSE(secret(key)) << key;
  }
}

TEST(Redact, ReplacesSecretLookingValuesAtAnyDepthKeepingKeyOrder) {
  // The value under a secret key is replaced whole, whatever its type: the array of cookies, the
  // object under "Authorization", the number 7 and even the null password.
  Value headers = Value::parse(R"({
    "Accept": "text/html", "X-Api-Key": "k-123", "Content-Type": "application/json",
    "Cookie": ["a=1", "b=2"], "Authorization": {"scheme": "Bearer", "token": "t"},
    "count": 3, "nothing": null, "flag": true,
    "list": [1, {"token": 7, "keep": "yes"}, "plain"],
    "nested": {"deeper": {"password": null, "name": "n"}}
  })");
  Value expected = Value::parse(R"({
    "Accept": "text/html", "X-Api-Key": "[redacted]", "Content-Type": "application/json",
    "Cookie": "[redacted]", "Authorization": "[redacted]",
    "count": 3, "nothing": null, "flag": true,
    "list": [1, {"token": "[redacted]", "keep": "yes"}, "plain"],
    "nested": {"deeper": {"password": "[redacted]", "name": "n"}}
  })");
  Value out = redact(headers);
  EXPECT_EQ(out.dump(), expected.dump());  // dump compares the key order too
}

TEST(Redact, CutsLongStringsAndLeavesOtherScalars) {
  // A braced list becomes an object only if each element is a pair that starts with a string, so
  // the list under "deep" is an array.
  Value in = {{"exact", std::string(4096, 'x')},
              {"long", std::string(5000, 'y')},
              {"deep", {std::string(4097, 'z'), 1.5, false}}};
  Value out = redact(in);
  EXPECT_EQ(out["exact"], std::string(4096, 'x'));
  EXPECT_EQ(out["long"], std::string(4096, 'y') + suffix(5000));
  EXPECT_EQ(out["deep"][0], std::string(4096, 'z') + suffix(4097));
  EXPECT_EQ(out["deep"][1], 1.5);
  EXPECT_EQ(out["deep"][2], false);
  // A string at the root has no key to judge it by, so only its length could change it.
  EXPECT_EQ(redact("short"), "short");
  EXPECT_EQ(redact(nullptr), nullptr);
}

TEST(Redact, WalksDeeplyNestedValuesWithoutRecursion) {
  Value v = {{"token", "t"}};
  // Each round moves the value into a new array of one element; copying it instead would walk the
  // whole nesting again every time.
  for (int i = 0; i < 50'000; ++i) v = Value::array({std::move(v)});
  Value out = redact(std::move(v));
  const Value* node = &out;
  // Goes down by pointer, since assigning the inner values would copy what is left of the nesting
  // at each step.
  for (int i = 0; i < 50'000; ++i) node = &(*node)[0];
  EXPECT_EQ((*node)["token"], "[redacted]");
}

TEST(Mask, HidesNonNullValuesOfExactlyNamedKeysEverywhere) {
  // Unlike the secret words, these names must match the whole key and its case, so "Phone" stays.
  // A null stays null, an object is replaced whole, and "phone" as an array element is a value,
  // not a key.
  const std::vector<std::string> names = {"phone", "salary"};
  Value in = Value::parse(R"({
    "phone": "555", "salary": null, "Phone": "556",
    "record": {"name": "A", "salary": 10, "rows": [{"phone": {"home": "1"}}, "phone"]},
    "z": 1
  })");
  Value expected = Value::parse(R"({
    "phone": "[sensitive]", "salary": null, "Phone": "556",
    "record": {"name": "A", "salary": "[sensitive]", "rows": [{"phone": "[sensitive]"}, "phone"]},
    "z": 1
  })");
  EXPECT_EQ(mask(in, names).dump(), expected.dump());
  EXPECT_EQ(mask(in, {}).dump(), in.dump());
  EXPECT_EQ(mask("phone", names), "phone");  // a string alone is never masked
}

TEST(Mask, ASecretKeyThatIsAlsoSensitiveEndsSensitive) {
  // The order matters: "[redacted]" is a string and not null, so mask still replaces it and the
  // stricter mark is lost to "[sensitive]".
  Value details = redact({{"password", "hunter2"}, {"note", "n"}});
  EXPECT_EQ(details["password"], "[redacted]");
  Value stored = mask(details, {"password"});
  EXPECT_EQ(stored.dump(), R"({"password":"[sensitive]","note":"n"})");
}

// The stored text of the details, written in one pass, is byte for byte the
// dump of the redacted value with bad UTF-8 replaced.
std::string dumped(const Value& v) {
  // An indent of -1 gives the compact form on one line. The replace handler writes U+FFFD for bad
  // bytes, where the default one would throw.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Values on which two JSON writers could easily differ: the ends of the integer ranges, doubles
// such as -0.0 and 5e-324, control characters, malformed UTF-8, strings around the cut, and keys
// that need escaping.
std::vector<Value> awkward_values() {
  Value deep = {{"token", "t"}, {"n", 1}};
  for (int i = 0; i < 40; ++i) deep = Value::array({std::move(deep), i});
  return {
      Value(),
      Value::object(),
      Value::array(),
      true,
      -12,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.5,
      1.0,
      -0.0,
      1e100,
      0.1 + 0.2,
      5e-324,
      "plain",
      std::string("quote \" backslash \\ slash / tab \t nl \n cr \r ff \f bs \b nul ") +
          std::string(1, '\0') + " unit \x1f del \x7f",
      "h\u00e9llo \u20ac \U0001F600",
      "bad \xff here, \xc3 cut, \xed\xa0\x80 surrogate, \xf4\x90\x80\x80 too high, \xe2\x82",
      "\xc0\xaf overlong",
      std::string(5000, 'y'),
      std::string(4094, 'a') + "\u20ac",
      Value{{"Authorization", {{"scheme", "Bearer"}}},
            {"X-Api-Key", "k"},
            {"list", {1, {{"token", 7}, {"keep", "yes"}}, "plain"}},
            {"empty", Value::object()},
            {"none", Value::array()},
            {"k\"ey\n", "v"},
            {"\xff", "bad key"},
            {"nested", {{"deeper", {{"password", nullptr}, {"name", std::string(4097, 'z')}}}}}},
      std::move(deep),
  };
}

TEST(DetailsText, IsTheDumpOfTheRedactedValue) {
  for (const Value& v : awkward_values()) {
    const DetailsText redacted = redacted_text(v);
    const DetailsText compact = compact_text(v);
    // A null value is written as the empty text, not as "null", so it cannot be compared with the
    // dump.
    if (v.is_null()) {
      EXPECT_EQ(redacted.text, "");
      EXPECT_EQ(compact.text, "");
      continue;
    }
    EXPECT_EQ(redacted.text, dumped(redact(v))) << dumped(v).substr(0, 200);
    // The compact text neither redacts nor cuts, so it is compared with the dump of the value as
    // it came.
    EXPECT_EQ(compact.text, dumped(v)) << dumped(v).substr(0, 200);
  }
}

TEST(DetailsText, TellsWhenTheTextDoesNotGiveTheValueBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value value;
    bool faithful;
  } cases[] = {
      {Value{{"a", "\xff"}}, true},  // a bad value reads back as its replacement
      {Value{{"\xff", 1}}, false},   // a bad key doesn't: masking looks at keys
      {Value{{"n", nan}}, false},    // written as null, masked as a number
      {Value{{"n", std::numeric_limits<double>::infinity()}}, false},
      {Value{{"b", Value::binary({1, 2})}}, false},
      {Value{{"ok", {1, 2.5, "x"}}}, true},
  };
  for (const auto& c : cases) {
    const DetailsText t = redacted_text(c.value);
    // For example, a NaN is written as null. Masking that text would leave the null alone, while
    // masking the value would hide the number, so the text cannot stand in for the value.
    EXPECT_EQ(t.faithful, c.faithful) << t.text;
    EXPECT_EQ(t.text, dumped(redact(c.value)));
  }
}

TEST(DetailsText, WritesDeeplyNestedValuesWithoutRecursion) {
  Value v = {{"token", "t"}};
  for (int i = 0; i < 50'000; ++i) v = Value::array({std::move(v)});
  const DetailsText t = redacted_text(v);
  EXPECT_EQ(t.text,
            std::string(50'000, '[') + R"({"token":"[redacted]"})" + std::string(50'000, ']'));
  std::string masked;
  EXPECT_EQ(mask_text(t.text, {"token"}, masked), Masked::masked);
  EXPECT_EQ(masked,
            std::string(50'000, '[') + R"({"token":"[sensitive]"})" + std::string(50'000, ']'));
}

TEST(MaskText, MasksTheTextAsMaskMasksTheValue) {
  // The third name holds a quote and a line feed, which the text spells as escapes, so a key has
  // to be unescaped before it is compared.
  const std::vector<std::string> names = {"phone", "salary", "k\"ey\n", "caf\u00e9"};
  // The third text has a "}" inside a string within a masked value: whoever skips that value by
  // counting brackets must not end it there.
  const char* texts[] = {
      R"({"phone":"555","salary":null,"Phone":"556","z":1})",
      R"({"record":{"name":"A","salary":10,"rows":[{"phone":{"home":"1","phone":[2]}},"phone"]}})",
      R"([{"phone":[1,{"salary":{"x":"}"}}]},["phone"],{"a":"\"phone\""}])",
      R"({"k\"ey\n":true,"café":[1,2],"cafe":3})",
      R"({"salary":-1.5e+10,"phone":false,"x":{},"y":[]})",
      R"("phone")",
      R"(12)",
      R"({})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Value expected = mask(Value::parse(text), names);
    std::string out;
    const Masked m = mask_text(text, names, out);
    ASSERT_NE(m, Masked::unreadable);
    // The output is read only when something was masked; otherwise the text itself is the result.
    // The texts are written compactly so that they equal their own dump.
    EXPECT_EQ(m == Masked::masked ? out : std::string(text), expected.dump());
    EXPECT_EQ(m == Masked::masked, expected != Value::parse(text));
  }
  std::string out;
  EXPECT_EQ(mask_text(R"({"phone":"1"})", {}, out), Masked::unchanged);
  // In turn: the text ends before a value, a colon is missing, an array is not closed, and
  // something follows a complete value.
  for (const char* broken : {R"({"phone":)", R"({"phone" "1"})", R"([1,)", R"({"a":1}x)"}) {
    EXPECT_EQ(mask_text(broken, names, out), Masked::unreadable) << broken;
  }
}

}  // namespace
}  // namespace velmo_core::logs
