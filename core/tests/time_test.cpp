#include "velmo_core/time.hpp"

#include <gtest/gtest.h>

#include <set>

#include "velmo_core/id.hpp"

namespace velmo_core::time {
namespace {

TEST(Time, FormatsSecondsAsUtcText) {
  struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-001-12-31T23:59:59Z"},
      // The ends of the range: every step stays inside 64 bits.
      {INT64_MAX, "292277026596-12-04T15:30:07Z"},
      {INT64_MIN, "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(c.seconds), c.text) << c.seconds;
}

TEST(Time, CalendarConversionsAreInverse) {
  for (std::int64_t d = -800000; d <= 800000; d += 7) {
    const Civil c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

TEST(Time, ParsesRealDatesOnly) {
  struct {
    const char* text;
    std::optional<std::int64_t> days;
  } cases[] = {
      {"1970-01-01", 0},  {"1969-12-31", -1},  {"2000-03-01", 11017}, {"2024-02-29", 19782},
      {"2023-02-29", {}}, {"2024-13-01", {}},  {"2024-00-10", {}},    {"2024-04-31", {}},
      {"2024-1-05", {}},  {"2024-01-05 ", {}}, {"2024/01/05", {}},    {"2024-01-+5", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_days(c.text), c.days) << c.text;
}

TEST(Time, ReadsDigitsOnly) {
  EXPECT_EQ(number("007"), 7);
  EXPECT_EQ(number("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(number("00000000000000000007"), 7);
  EXPECT_EQ(number("09223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+7", "-7", "7a", " 7", "9223372036854775808", "99999999999999999999",
                          // Twenty digits whose product with ten wraps past 2^64 into range.
                          "20000000000000000000", "18446744073709551616", "18446744073709551615",
                          "36893488147419103232"}) {
    EXPECT_EQ(number(bad), std::nullopt) << bad;
  }
}

TEST(Time, NormalisesDateTimes) {
  struct {
    const char* text;
    std::optional<std::string> utc;
  } cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06 07:08:09z", "2024-05-06T07:08:09Z"},
      {"2024-05-06t09:08:09+02:00", "2024-05-06T07:08:09Z"},
      {"2024-05-06T23:30:00-01:00", "2024-05-07T00:30:00Z"},
      {"2024-05-06T07:08:09.123456Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.00000000000000000001Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.20000000000000000000Z", {}},  // a fraction beyond 2^63
      {"2024-05-06T23:59:60Z", "2024-05-06T23:59:59Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-05-06T07:08:09", {}},
      {"2024-05-06T07:08Z", {}},
      {"2024-05-06T07:08:09.Z", {}},
      {"2024-05-06T07:08:09.5xZ", {}},
      {"2024-05-06T07:08:09+0200", {}},
      {"2024-05-06T07:08:09+24:00", {}},
      {"2024-05-06T24:00:00Z", {}},
      {"2024-02-30T00:00:00Z", {}},
      {"2024-05-06T7:08:09Z", {}},
      {"2024-05-06T07:08:09:10Z", {}},
      {"2024-05-06", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_datetime(c.text), c.utc) << c.text;
}

TEST(Time, TodayIsTheDateOfNow) {
  std::string now = utc_now();
  std::string day = today();
  ASSERT_EQ(day.size(), 10u);
  if (utc_now() == now) {
    EXPECT_EQ(day, now.substr(0, 10));
  }
  EXPECT_TRUE(parse_days(day).has_value());
}

TEST(Id, TwentyCharactersFromTheAlphabetAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = id::new_id();
    ASSERT_EQ(id.size(), 20u);
    ASSERT_EQ(id.find_first_not_of(id::alphabet), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace velmo_core::time
