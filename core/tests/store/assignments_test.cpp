#include "velmo_core/store/assignments.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velmo_core/text.hpp"

namespace velmo_core::store::assignments {
namespace {

std::string text_of(const std::string& pattern) {
  return text::quoted(pattern) + " is not a host name: `api.example.com`, or `*.example.com`";
}

TEST(CheckHosts, AcceptsHostNamesAndWildcardsOnly) {
  const std::string label63(63, 'a');
  // 253 characters: four labels of 63 with three dots between them, minus one.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string pattern;
    bool valid;
  } cases[] = {
      {"api.example.com", true},
      {"*.example.com", true},
      {"API.Example.COM", true},
      {"my-host.example.org", true},
      {name253, true},
      {"*." + name253, true},
      {name253 + "a", false},
      {"*." + name253 + "a", false},
      {"localhost", false},
      {"*.com", false},
      {"example.com:8080", false},
      {"*.", false},
      {"*", false},
      {"", false},
      {"https://example.com", false},
      {"exa mple.com", false},
      {"*.*.example.com", false},
      {"ex\xc3\xa4mple.com", false},
  };
  for (const auto& c : cases) {
    auto checked = check_hosts({"ok.example.com", c.pattern});
    EXPECT_EQ(checked.ok(), c.valid) << c.pattern;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().code, Code::invalid_argument);
      EXPECT_EQ(checked.error().message, text_of(c.pattern));
    }
  }
  EXPECT_TRUE(check_hosts({}).ok());
}

TEST(CheckHosts, QuotesTheWholePatternInItsMessage) {
  auto checked = check_hosts({"*.com", "bad"});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message,
            "\"*.com\" is not a host name: `api.example.com`, or `*.example.com`");
  checked = check_hosts({"a\"b\nc"});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message,
            "\"a\\\"b\\nc\" is not a host name: `api.example.com`, or `*.example.com`");
}

TEST(HostAllowed, MatchesExactNamesAndDomainsBelowAWildcard) {
  const std::vector<std::string> wild{"*.example.com"};
  EXPECT_TRUE(host_allowed(wild, "api.example.com"));
  EXPECT_TRUE(host_allowed(wild, "a.b.c.example.com"));
  EXPECT_TRUE(host_allowed(wild, "API.Example.COM"));
  EXPECT_FALSE(host_allowed(wild, "example.com"));
  EXPECT_FALSE(host_allowed(wild, "badexample.com"));
  EXPECT_FALSE(host_allowed(wild, "example.com.evil.org"));

  const std::vector<std::string> exact{"API.Example.com"};
  EXPECT_TRUE(host_allowed(exact, "api.example.com"));
  EXPECT_FALSE(host_allowed(exact, "x.api.example.com"));
  EXPECT_FALSE(host_allowed(exact, "api.example.co"));
  EXPECT_TRUE(host_allowed({"a.example.org", "b.example.org"}, "B.example.org"));
  EXPECT_FALSE(host_allowed({}, "api.example.com"));
  // A lone "*" is a name, not a wildcard: it matches only itself.
  EXPECT_FALSE(host_allowed({"*"}, "api.example.com"));
}

TEST(Email, IsTrimmedAndLowerCasedInFullUnicode) {
  EXPECT_EQ(normal_email("  Ann.Lee@Example.COM \t\n"), "ann.lee@example.com");
  EXPECT_EQ(normal_email("\xc3\x96ZG\xc3\x9c@B\xc3\x84R.de"), "\xc3\xb6zg\xc3\xbc@b\xc3\xa4r.de");
  EXPECT_EQ(normal_email("\xe2\x80\x83x@y.z\xe3\x80\x80"), "x@y.z");  // em space, ideographic space
  EXPECT_EQ(normal_email("\xce\xa3\xce\x9f\xce\xa3@x.gr"),
            text::lower("\xce\xa3\xce\x9f\xce\xa3@x.gr"));
}

TEST(Email, HasTheFormOfAnAddress) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"ann@example.com", true},
      {"a@b@c.d", true},
      {"a@.com", true},
      {"a@b.c@d", true},
      {"@example.com", false},
      {"ann@example", false},
      {"ann.lee@example", false},
      {"an n@example.com", false},
      {"", false},
      {"ann@exa\xc2\xa0mple.com", false},
      {"ann", false},
  };
  for (const auto& c : cases) EXPECT_EQ(email_form(c.text), c.valid) << c.text;
}

TEST(SecretName, IsUpperCaseLettersDigitsAndUnderscores) {
  EXPECT_TRUE(secret_name(std::string(64, 'A')));
  EXPECT_FALSE(secret_name(std::string(65, 'A')));
  EXPECT_TRUE(secret_name("1KEY"));
  EXPECT_TRUE(secret_name("_KEY"));
  EXPECT_TRUE(secret_name("API_KEY_2"));
  EXPECT_FALSE(secret_name(""));
  EXPECT_FALSE(secret_name("api_key"));
  EXPECT_FALSE(secret_name("API-KEY"));
  EXPECT_FALSE(secret_name("API KEY"));
  EXPECT_FALSE(secret_name("K\xc3\x84Y"));
}

TEST(SecretUseJson, DefaultsHeaderAndPrefixAndWritesAllThree) {
  auto use = json::from_text<SecretUse>(R"({"hosts": ["api.example.com"], "other": 1})");
  ASSERT_TRUE(use.ok());
  EXPECT_EQ(use->header, "Authorization");
  EXPECT_EQ(use->prefix, "Bearer ");
  EXPECT_EQ(json::dump(to_json(*use)),
            R"({"hosts":["api.example.com"],"header":"Authorization","prefix":"Bearer "})");
  auto array = json::from_text<SecretUse>(R"([["a.example.com"], "X-Key"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, (SecretUse{{"a.example.com"}, "X-Key", "Bearer "}));

  struct Case {
    const char* text;
    const char* message;
  } failures[] = {
      {R"({"header": "X"})", "missing field `hosts`"},
      {R"({"hosts": [], "hosts": []})", "duplicate field `hosts`"},
      {R"({"hosts": [], "prefix": "a", "prefix": "b"})", "duplicate field `prefix`"},
      {"[]", "invalid length 0, expected struct SecretUse with 3 elements"},
  };
  for (const auto& f : failures) {
    auto read = json::from_text<SecretUse>(f.text);
    ASSERT_FALSE(read.ok()) << f.text;
    EXPECT_EQ(read.error().message, f.message) << f.text;
  }
}

TEST(RecordsJson, KeepKeyOrderAndWriteAbsentTextsAsNull) {
  EXPECT_EQ(
      json::dump(to_json(Assignment{"u1", "admin", std::nullopt, "2026-01-02T03:04:05Z"})),
      R"({"userId":"u1","role":"admin","grantedBy":null,"grantedAt":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(
      json::dump(to_json(Invitation{"a@b.c", "staff", "u1", "2026-01-02T03:04:05Z"})),
      R"({"email":"a@b.c","role":"staff","invitedBy":"u1","invitedAt":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(
      json::dump(
          to_json(Person{"u1", std::nullopt, "Ann", {"admin", "staff"}, "2026-01-02T03:04:05Z"})),
      R"({"id":"u1","email":null,"name":"Ann","roles":["admin","staff"],"lastSeen":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(json::dump(to_json(SecretInfo{"KEY", std::nullopt, false, std::nullopt})),
            R"({"name":"KEY","use":null,"set":false})");
  EXPECT_EQ(
      json::dump(to_json(SecretInfo{"KEY", SecretUse{{"a.example.com"}}, true, "env"})),
      R"({"name":"KEY","use":{"hosts":["a.example.com"],"header":"Authorization","prefix":"Bearer "},"set":true,"source":"env"})");
}

}  // namespace
}  // namespace velmo_core::store::assignments
