// The query-string reader and the list parameters read with it.

#include "api/data/params.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace api::data {
namespace {

namespace vc = velmo_core;
namespace records = velmo_core::store::records;

// Sends each query through from_query, params and query() in turn, so a row checks the parsing,
// the wording of a refusal and the resulting store query together.
TEST(ListParamsTest, ReaderAndQuery) {
  struct Case {
    std::string query;
    std::string refusal;  // empty: read
    // Unset and 0 are different results: an empty query leaves the limit unset, while `limit=0`
    // asks for zero rows.
    std::optional<std::uint64_t> limit;
    std::uint64_t offset = 0;
    std::vector<records::SortBy> sort;
  };
  using records::Direction;
  // Rows leave out trailing members, which then expect offset 0 and no sort. The numbers sit on
  // the edges: 18446744073709551615 is the largest 64-bit value and is read, one more is refused.
  // In the last row `-,--a,,` splits at its commas into `-`, `--a` and two empty pieces; the empty
  // ones are dropped, and one leading minus is taken off the others as descending, leaving the
  // names "" and "-a".
  const Case cases[] = {
      {"", "", std::nullopt},
      {"limit=0&offset=7", "", 0, 7},
      {"limit=18446744073709551615", "", UINT64_MAX},
      {"limit=007", "", 7},
      {"limit=-1",
       "the query string: `limit` must be a whole number from 0 to 18446744073709551615"},
      {"limit=ten",
       "the query string: `limit` must be a whole number from 0 to 18446744073709551615"},
      {"limit=18446744073709551616",
       "the query string: `limit` must be a whole number from 0 to 18446744073709551615"},
      {"limit=+5",
       "the query string: `limit` must be a whole number from 0 to 18446744073709551615"},
      {"limit=", "the query string: `limit` must be a whole number from 0 to 18446744073709551615"},
      {"limit=%205",
       "the query string: `limit` must be a whole number from 0 to 18446744073709551615"},
      {"offset=1.5",
       "the query string: `offset` must be a whole number from 0 to 18446744073709551615"},
      {"limit=1&limit=1", "the query string: `limit` is given twice"},
      {"sort=a&q=x&sort=b", "the query string: `sort` is given twice"},
      {"q=%FF", "the query string: `q` is not UTF-8 text"},
      {"q=%zz", "the query string: "},
      // Unknown keys are ignored, twice or not UTF-8 alike.
      {"page=2&page=3&%FF=1&limit=2", "", 2},
      {"sort=-price,name",
       "",
       std::nullopt,
       0,
       {{"price", Direction::desc}, {"name", Direction::asc}}},
      {"sort=,name,", "", std::nullopt, 0, {{"name", Direction::asc}}},
      {"sort=name,%20title",
       "",
       std::nullopt,
       0,
       {{"name", Direction::asc}, {" title", Direction::asc}}},
      {"sort=name,+title",
       "",
       std::nullopt,
       0,
       {{"name", Direction::asc}, {" title", Direction::asc}}},
      {"sort=-,--a,,", "", std::nullopt, 0, {{"", Direction::desc}, {"-a", Direction::desc}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request request;
    request.method = "GET";
    // The `?` is added only for a non-empty query, so the first row covers a target with no query
    // string at all.
    request.target = "/api/data/t" + (c.query.empty() ? "" : "?" + c.query);
    auto got = params(from_query<ListParams>(request));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, vc::store::Code::invalid_argument);
      // A refusal that ends in a colon and a blank is compared as a prefix only, as for `q=%zz`; a
      // row that spells out its message must match it whole.
      if (c.refusal.ends_with(": ")) {
        EXPECT_TRUE(got.error().message.starts_with(c.refusal)) << got.error().message;
      } else {
        EXPECT_EQ(got.error().message, c.refusal);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    auto query = got->query();
    EXPECT_EQ(query.limit, c.limit);
    EXPECT_EQ(query.offset, c.offset);
    EXPECT_EQ(query.sort, c.sort);
    // Paging and sorting alone must not bring in any condition, filter or variables.
    EXPECT_TRUE(query.where.empty());
    EXPECT_FALSE(query.filter);
    EXPECT_TRUE(query.variables.is_null());
  }
  // "q" searches every text field for the text as given, blanks included.
  http::Request searched;
  searched.target = "/api/data/t?q=+a%00b+&via=maker";
  auto got = params(from_query<ListParams>(searched));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->via, std::optional<std::string>("maker"));
  auto query = got->query();
  ASSERT_TRUE(query.search);
  // The length is given because the text holds a NUL: built from the literal alone, the string
  // would stop at " a". The five bytes are blank, a, NUL, b, blank, from `+a%00b+`.
  EXPECT_EQ(query.search->text, std::string(" a\0b ", 5));
  EXPECT_TRUE(query.search->fields.empty());
}

TEST(QueryStringTest, RefusingTypesNameWhatTheyTake) {
  struct Upload {
    std::string table;
    std::optional<bool> inline_;
    std::int64_t at = 0;
  };
  // Each call fills a fresh Upload, so no value carries over between queries. The check inside is
  // an EXPECT, since an ASSERT returns without a value and can't be used in a lambda that returns
  // one.
  auto read = [](std::string_view query) {
    http::Request request;
    request.target = "/x?" + std::string(query);
    auto pairs = http::query(request);
    EXPECT_TRUE(pairs);
    Upload out;
    // The order of the keys here is the order in which the unknown-key refusal lists them.
    auto done = read_keys(*pairs, Unknown::refuse, key("table", out.table),
                          key("inline", out.inline_), key("at", out.at));
    return std::make_pair(std::move(done), out);
  };
  auto [ok, upload] = read("table=a%20b&inline=true&at=-9223372036854775808");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(upload.table, "a b");
  EXPECT_EQ(upload.inline_, std::optional<bool>(true));
  EXPECT_EQ(upload.at, INT64_MIN);
  struct Case {
    std::string query, refusal;
  };
  // 9223372036854775808 is one above the largest signed 64-bit value; its negative, read above, is
  // the smallest and still fits.
  const Case cases[] = {
      {"page=1", "the query string: unknown key `page`, expected one of `table`, `inline`, `at`"},
      {"inline=1", "the query string: `inline` must be true or false"},
      {"at=--1",
       "the query string: `at` must be a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {"at=9223372036854775808",
       "the query string: `at` must be a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {"table=a&table=a", "the query string: `table` is given twice"},
  };
  for (const auto& c : cases) {
    // The Upload of a refused read is ignored: only the message is checked.
    auto [done, _] = read(c.query);
    ASSERT_FALSE(done) << c.query;
    EXPECT_EQ(done.error(), c.refusal);
  }
}

}  // namespace
}  // namespace api::data
