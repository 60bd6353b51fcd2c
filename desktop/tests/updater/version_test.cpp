// Semantic versions: what reads as one, how it prints, and precedence.

#include "desktop/updater/version.hpp"

#include <gtest/gtest.h>

namespace desktop::updater {
namespace {

TEST(UpdateVersion, ReadsOnlySemanticVersions) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"0.8.0", true},
      {"1.2.3-alpha.1+build.5", true},
      {"10.20.30", true},
      {"1.0.0-0A.is.legal", true},
      {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", true},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},  // past 64 bits
      {"v1.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},  // a numeric pre-release with a leading zero
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-ä", false},
      {std::string("1.2.3\0", 6), false},
      {"", false},
      {"1.2.3-" + std::string(300, 'a'), false},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->text(), c.text);
    }
  }
}

TEST(UpdateVersion, OrdersByPrecedence) {
  // Each is below the next (semantic versioning's own example, and more).
  const char* ascending[] = {
      "0.7.9",       "0.8.0-alpha",      "0.8.0-alpha.1", "0.8.0-alpha.beta",
      "0.8.0-beta",  "0.8.0-beta.2",     "0.8.0-beta.11", "0.8.0-rc.1",
      "0.8.0",       "0.8.1",            "0.9.0",         "0.10.0",
      "1.0.0",       "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]), b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(newer(*b, *a)) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_FALSE(newer(*a, *b)) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata plays no part.
  EXPECT_EQ(compare(*parse_version("0.8.0+a"), *parse_version("0.8.0+b")), std::strong_ordering::equal);
  EXPECT_FALSE(newer(*parse_version("0.8.0+2"), *parse_version("0.8.0")));
}

}  // namespace
}  // namespace desktop::updater
