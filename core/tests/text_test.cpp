#include "velmo_core/text.hpp"

#include <gtest/gtest.h>

#include "velmo_core/base64.hpp"

namespace velmo_core {
namespace {

TEST(Text, QuotesLikeMessagesDo) {
  EXPECT_EQ(text::quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(text::quoted("é"), "\"é\"");
  EXPECT_EQ(text::sql_name("a\"b"), "\"a\"\"b\"");
}

TEST(Text, CountsCutsAndLowersUnicode) {
  EXPECT_EQ(text::code_points("aé😀"), 3u);
  EXPECT_EQ(text::cut("aé", 2), "a");  // never half a character
  EXPECT_EQ(text::cut("aé", 3), "aé");
  EXPECT_EQ(text::lower("ÀÉÎ ΣΑΣ İ"), "àéî σας i̇");
  EXPECT_EQ(text::trim("\u00a0\u2003 x y\u3000"), "x y");
  EXPECT_TRUE(text::has_white_space("a\u2028b"));
  EXPECT_FALSE(text::has_white_space("a_b"));
  EXPECT_FALSE(text::valid_utf8("\xC3"));
  EXPECT_TRUE(text::valid_utf8("é"));
  EXPECT_EQ(text::thousands(std::uint64_t{1234567}), "1,234,567");
  EXPECT_EQ(text::thousands(std::int64_t{-1000}), "-1,000");
  EXPECT_EQ(text::thousands(std::uint64_t{999}), "999");
}

TEST(Text, UpperCasesTheFirstCharacterByTheFullMapping) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"on Velmo Cloud", "On Velmo Cloud"},
      {"Version 3", "Version 3"},
      {"\u00dfe", "SSe"},                  // one character, two letters
      {"\ufb01ne", "FIne"},                // a ligature
      {"\u0149x", "\u02bcNx"},             // a letter with a sign before it
      {"\u00e9t\u00e9", "\u00c9t\u00e9"},  // the rest stays lower case
      {"\U0001e922b", "\U0001e900b"},      // outside the BMP
      {"1 app", "1 app"},
      {"\xff" "abc", "\xff" "abc"},  // not a character: left as it is
      {std::string("a\0b", 3), std::string("A\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(text::upper_first(c.in), c.out) << c.in;
}

TEST(Text, ReplacesEachIllFormedSequenceWithOneReplacementCharacter) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"é😀", "é😀"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff", "\uFFFD"},
      {"a\xC3", "a\uFFFD"},  // cut off at the end
      {"\xE2\x82"
       "x",
       "\uFFFDx"},                             // one for the whole cut-off prefix
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is no prefix at all
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // an overlong form
      {"x\x80\x80y", "x\uFFFD\uFFFDy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::valid_or_replaced(c.in), c.out) << text::quoted(c.in);
    EXPECT_TRUE(text::valid_utf8(text::valid_or_replaced(c.in)));
  }
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff\xfe", 3)}) {
    EXPECT_EQ(base64::decode(base64::encode(s)), s);
    EXPECT_EQ(base64::decode_url(base64::encode_url(s)), s);
  }
  EXPECT_EQ(base64::encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64::encode_url("\xfb\xff"), "-_8");
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9v Yg==", "Zm9vY===", "Z", "Zm9-"}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"Zm9vYg==", "Zm9vYh", "Zm9vY", "a+b/", "-_9"}) {
    EXPECT_EQ(base64::decode_url(bad), std::nullopt) << bad;
  }
}

TEST(Base64, EveryByteAndEveryLengthRoundTripsAndABadCharacterAnywhereIsRefused) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string s = all.substr(all.size() - n);
    ASSERT_EQ(base64::decode(base64::encode(s)), s) << n;
    ASSERT_EQ(base64::decode_url(base64::encode_url(s)), s) << n;
  }
  // Every position of a whole block and of the tail.
  const std::string good = base64::encode("a longer text!");  // 20 characters, "=" last
  const std::string good_url = base64::encode_url("a longer text!");
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = '*';
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
  for (std::size_t at = 0; at < good_url.size(); ++at) {
    std::string bad = good_url;
    bad[at] = '=';
    EXPECT_EQ(base64::decode_url(bad), std::nullopt) << bad;
  }
  // Spare bits of a three-character tail.
  EXPECT_EQ(base64::decode("Zm9vYmE="), "fooba");
  EXPECT_EQ(base64::decode("Zm9vYmF="), std::nullopt);
}

}  // namespace
}  // namespace velmo_core
