// The URL-encoded form reader: decoding as the query string's, fields taken
// once and by name, other keys ignored.

#include "api/http/form.hpp"

#include <gtest/gtest.h>

namespace api::http {
namespace {

TEST(FormPairs, DecodeAsTheQueryStringDoes) {
  // A plus is a space, %2F a slash and %09 a tab. A key without "=" has an empty value, "=v" has
  // an empty key, and both `a` pairs stay, in their order: refusing duplicates is left to
  // `fields()`.
  auto pairs = form_pairs("a=1+2&b=%2F%09x&c&=v&a=3");
  ASSERT_TRUE(pairs) << pairs.error();
  EXPECT_EQ(*pairs, (Pairs{{"a", "1 2"}, {"b", "/\tx"}, {"c", ""}, {"", "v"}, {"a", "3"}}));
  EXPECT_TRUE(form_pairs("")->empty());
  // One bad escape, not hexadecimal or cut short, fails the whole form rather than being kept as
  // it stands.
  EXPECT_FALSE(form_pairs("a=%zz"));
  EXPECT_FALSE(form_pairs("a=%2"));
}

TEST(FormFields, EachOnceAndByName) {
  const struct {
    Pairs pairs;
    // Unset where the fields must be read without a fault.
    std::optional<std::string> fault;
  } cases[] = {
      {{{"token", "t"}, {"return", "/r"}, {"other", "x"}}, std::nullopt},
      {{{"token", "t"}}, std::nullopt},
      {{{"return", "/r"}}, "missing field `token`"},
      {{{"token", "t"}, {"token", "u"}}, "duplicate field `token`"},
      {{{"token", "t"}, {"return", "a"}, {"return", "b"}}, "duplicate field `return`"},
      {{{"token", std::string("\xff", 1)}}, "field `token` is not UTF-8 text"},
      {{{"Token", "t"}}, "missing field `token`"},
      {{{"token", std::string("a\0b", 3)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> token, return_to;
    // `fields()` stores what it finds in the optionals named here; the flag marks a field as
    // required. So a missing `token` is a fault and a missing `return` is not.
    const Field wanted[] = {{"token", token, true}, {"return", return_to, false}};
    auto read = fields(c.pairs, wanted);
    if (c.fault) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.fault);
    } else {
      ASSERT_TRUE(read) << read.error();
      // In each case that succeeds, `token` is the first pair. The one with a zero byte is
      // compared at its full three bytes, so a value cut at the zero would fail.
      EXPECT_EQ(token, c.pairs[0].second);
    }
  }
  // The loop looks only at `token`; this checks that an optional field is filled in when present.
  std::optional<std::string> token, return_to;
  const Field wanted[] = {{"token", token, true}, {"return", return_to, false}};
  ASSERT_TRUE(fields({{"token", "t"}, {"return", "/r"}}, wanted));
  EXPECT_EQ(return_to, "/r");
}

// Case, surrounding spaces and parameters after the semicolon don't matter, but the name must
// match whole: one letter more is another type. No header at all is not a form.
TEST(FormContentType, UrlEncodedOnly) {
  const struct {
    std::string_view value;
    bool form;
  } cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"Application/X-WWW-Form-Urlencoded; charset=utf-8", true},
      {" application/x-www-form-urlencoded ;", true},
      {"multipart/form-data; boundary=x", false},
      {"application/json", false},
      {"application/x-www-form-urlencodedx", false},
  };
  for (const auto& c : cases) {
    Headers h;
    h.add("content-type", c.value);
    EXPECT_EQ(form_content_type(h), c.form) << c.value;
  }
  EXPECT_FALSE(form_content_type(Headers{}));
}

}  // namespace
}  // namespace api::http
