#include "velmo_core/logs/redact.hpp"

#include <gtest/gtest.h>

namespace velmo_core::logs {
namespace {

using json::Value;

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
  for (const char* key :
       {"Authorization", "Proxy-Authorization", "X-Api-Key", "api_key", "API_KEY", "apiKey",
        "Set-Cookie", "cookie", "refresh_token", "clientSecret", "PASSWORD_HASH", "private-key",
        "x.token.2", "To\u212Aen" /* KELVIN SIGN lower-cases to k */}) {
    EXPECT_TRUE(secret(key)) << key;
  }
  for (const char* key :
       {"api key", "auth", "pwd", "credentials", "sid", "", "to ken", "pass word", "Accept"}) {
    EXPECT_FALSE(secret(key)) << key;
  }
}

TEST(Redact, ReplacesSecretLookingValuesAtAnyDepthKeepingKeyOrder) {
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
  Value in = {{"exact", std::string(4096, 'x')},
              {"long", std::string(5000, 'y')},
              {"deep", {std::string(4097, 'z'), 1.5, false}}};
  Value out = redact(in);
  EXPECT_EQ(out["exact"], std::string(4096, 'x'));
  EXPECT_EQ(out["long"], std::string(4096, 'y') + suffix(5000));
  EXPECT_EQ(out["deep"][0], std::string(4096, 'z') + suffix(4097));
  EXPECT_EQ(out["deep"][1], 1.5);
  EXPECT_EQ(out["deep"][2], false);
  EXPECT_EQ(redact("short"), "short");
  EXPECT_EQ(redact(nullptr), nullptr);
}

TEST(Redact, WalksDeeplyNestedValuesWithoutRecursion) {
  Value v = {{"token", "t"}};
  for (int i = 0; i < 50'000; ++i) v = Value::array({std::move(v)});
  Value out = redact(std::move(v));
  const Value* node = &out;
  for (int i = 0; i < 50'000; ++i) node = &(*node)[0];
  EXPECT_EQ((*node)["token"], "[redacted]");
}

TEST(Mask, HidesNonNullValuesOfExactlyNamedKeysEverywhere) {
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
  Value details = redact({{"password", "hunter2"}, {"note", "n"}});
  EXPECT_EQ(details["password"], "[redacted]");
  Value stored = mask(details, {"password"});
  EXPECT_EQ(stored.dump(), R"({"password":"[sensitive]","note":"n"})");
}

}  // namespace
}  // namespace velmo_core::logs
