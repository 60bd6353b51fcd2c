#include "velmo_core/cron.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "velmo_core/time.hpp"

extern char** environ;

namespace velmo_core::cron {
namespace {

std::int64_t at(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi) {
  return time::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60;
}

std::string utc(std::optional<std::int64_t> t) {
  return t ? time::format_utc(*t) : std::string("none");
}

Schedule parsed(std::string_view text) {
  auto s = Schedule::parse(text);
  EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error());
  return s.ok() ? *s : *Schedule::parse("* * * * *");
}

TEST(Cron, NextInUtc) {
  const std::int64_t monday_noon = at(2024, 1, 15, 12, 0);  // a Monday
  struct Case {
    const char* expression;
    std::int64_t after;
    const char* next;
  };
  const Case cases[] = {
      {"* * * * *", monday_noon, "2024-01-15T12:01:00Z"},
      {"* * * * *", monday_noon + 59, "2024-01-15T12:01:00Z"},
      {"0 8 * * 1", monday_noon, "2024-01-22T08:00:00Z"},
      {"0 8 * * mon", monday_noon - 5 * 3600, "2024-01-15T08:00:00Z"},
      {"*/15 * * * *", monday_noon + 60, "2024-01-15T12:15:00Z"},
      {"5/20 * * * *", monday_noon, "2024-01-15T12:05:00Z"},
      {"0 9-17/4 * * *", monday_noon, "2024-01-15T13:00:00Z"},
      {"0,30 22 * * *", monday_noon, "2024-01-15T22:00:00Z"},
      {"0 0 1 jan,JUL *", monday_noon, "2024-07-01T00:00:00Z"},
      {"0 0 * * 7", monday_noon, "2024-01-21T00:00:00Z"},  // 7 is Sunday
      {"0 0 * * fri-sun", monday_noon, "2024-01-19T00:00:00Z"},
      {"0 0 29 2 *", monday_noon, "2024-02-29T00:00:00Z"},
      {"0 0 29 2 *", at(2024, 3, 1, 0, 0), "2028-02-29T00:00:00Z"},
      {"0 0 31 * *", at(2024, 4, 1, 0, 0), "2024-05-31T00:00:00Z"},
      // Both days restricted: either one will do.
      {"0 0 13 * 5", monday_noon, "2024-01-19T00:00:00Z"},
      {"0 0 16 * 5", monday_noon, "2024-01-16T00:00:00Z"},
      // A day field that covers its whole range does not restrict.
      {"0 0 1-31 * 5", monday_noon, "2024-01-19T00:00:00Z"},
      {"0 0 13 * 0-6", monday_noon, "2024-02-13T00:00:00Z"},
      {"59 23 31 12 *", at(2024, 12, 31, 23, 59), "2025-12-31T23:59:00Z"},
      // Days a month lacks are passed over, not counted into the next month.
      {"0 0 */10 * *", at(2000, 2, 24, 20, 15), "2000-03-01T00:00:00Z"},
      // A day of month that never comes leaves the day of week to decide.
      {"17 0 30 2 1-5", at(2016, 7, 13, 0, 11), "2017-02-01T00:17:00Z"},
      // Nothing that exists: February has no 30th, April no 31st.
      {"0 0 30 2 *", monday_noon, "none"},
      {"0 0 31 4,6,9,11 *", monday_noon, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utc(parsed(c.expression).next(c.after)), c.next) << c.expression;
  }
  // Outside the years 1 to 9999 there is nothing to find.
  EXPECT_EQ(parsed("* * * * *").next(INT64_MAX), std::nullopt);
  EXPECT_EQ(parsed("* * * * *").next(INT64_MIN), std::nullopt);
}

TEST(Cron, SyntaxRefused) {
  struct Case {
    std::string expression;
    std::string error;
  };
  const Case cases[] = {
      {"",
       "it has 0 fields, where a cron expression has five: minute, hour, day of month, month "
       "and day of week"},
      {"0 8 * *",
       "it has 4 fields, where a cron expression has five: minute, hour, day of month, "
       "month and day of week"},
      {"0 0 8 * * 1",
       "it has 6 fields, where a cron expression has five: minute, hour, day of "
       "month, month and day of week"},
      {"60 * * * *", "the minute `60` is out of its range, 0 to 59"},
      {"0 24 * * *", "the hour `24` is out of its range, 0 to 23"},
      {"0 0 0 * *", "the day of month `0` is out of its range, 1 to 31"},
      {"0 0 * 13 *", "the month `13` is out of its range, 1 to 12"},
      {"0 0 * * 8", "the day of week `8` is out of its range, 0 to 7"},
      {"0 0 * * 99999999999999999999",
       "the day of week `99999999999999999999` is out of its "
       "range, 0 to 7"},
      {"0 0 * foo *", "`foo` is not a month: a number from 1 to 12, or a name such as `jan`"},
      {"0 0 * * monday",
       "`monday` is not a day of week: a number from 0 to 7, or a name such as "
       "`mon`"},
      {"x * * * *", "`x` is not a minute: a number from 0 to 59"},
      {"-5 * * * *", "`` is not a minute: a number from 0 to 59"},
      {"1,,2 * * * *", "the minute has an empty item: its items are separated by single commas"},
      {"5, * * * *", "the minute has an empty item: its items are separated by single commas"},
      {"*/0 * * * *", "`0` is not a step of the minute: a whole number from 1"},
      {"*/ * * * *", "`` is not a step of the minute: a whole number from 1"},
      {"1/2/3 * * * *", "`2/3` is not a step of the minute: a whole number from 1"},
      {"30-10 * * * *", "the range `30-10` of the minute runs backwards: its low end comes first"},
      {"1-2-3 * * * *", "`2-3` is not a minute: a number from 0 to 59"},
      {"? * * * *", "`?` is not a minute: a number from 0 to 59"},
      {"0 0 L * *", "`L` is not a day of month: a number from 1 to 31"},
      {std::string("0\0 * * * *", 10),
       std::string("`0\0` is not a minute: a number from 0 to 59", 43)},
      {"\xff * * * *", "`\xff` is not a minute: a number from 0 to 59"},
      {std::string(2000, '1'),
       "it is longer than 1024 characters: a cron expression is five "
       "short fields"},
  };
  for (const Case& c : cases) {
    auto s = Schedule::parse(c.expression);
    ASSERT_FALSE(s.ok()) << c.expression;
    EXPECT_EQ(s.error(), c.error) << c.expression;
  }
  // Long items are quoted cut.
  auto long_item = Schedule::parse(std::string(100, 'x') + " * * * *");
  ASSERT_FALSE(long_item.ok());
  EXPECT_EQ(long_item.error(), "`" + std::string(40, 'x') +
                                   "\u2026` is not a minute: a number "
                                   "from 0 to 59");
  // Tabs and runs of spaces separate fields as well.
  EXPECT_TRUE(Schedule::parse(" 0\t8  * * 1 ").ok());
}

TEST(Cron, Zones) {
  EXPECT_NE(zone("Europe/Paris"), nullptr);
  EXPECT_NE(zone("UTC"), nullptr);
  EXPECT_EQ(zone("Europe/Atlantis"), nullptr);
  EXPECT_EQ(zone(""), nullptr);
  EXPECT_EQ(zone("../../etc/passwd"), nullptr);
  EXPECT_EQ(zone(std::string(100, 'a')), nullptr);
}

// Paris moves from 02:00 CET to 03:00 CEST on 2024-03-31 and from 03:00 CEST
// back to 02:00 CET on 2024-10-27.
TEST(Cron, ParisSummerTime) {
  const date::time_zone& paris = *zone("Europe/Paris");
  struct Case {
    const char* expression;
    std::int64_t after;
    const char* next;
  };
  const Case cases[] = {
      // Forward: 02:30 does not exist that night; the next valid minute is 03:00 (01:00Z).
      {"30 2 * * *", at(2024, 3, 31, 0, 0), "2024-03-31T01:00:00Z"},
      {"30 2 * * *", at(2024, 3, 31, 1, 0), "2024-04-01T00:30:00Z"},
      {"*/15 2 * * *", at(2024, 3, 30, 23, 0), "2024-03-31T01:00:00Z"},
      {"0 3 * * *", at(2024, 3, 31, 0, 0), "2024-03-31T01:00:00Z"},
      {"0 8 * * *", at(2024, 3, 30, 12, 0), "2024-03-31T06:00:00Z"},
      {"0 8 * * *", at(2024, 3, 29, 12, 0), "2024-03-30T07:00:00Z"},
      // Back: 02:30 comes twice; only the first pass (CEST, 00:30Z) runs.
      {"30 2 * * *", at(2024, 10, 26, 23, 0), "2024-10-27T00:30:00Z"},
      {"30 2 * * *", at(2024, 10, 27, 0, 30), "2024-10-28T01:30:00Z"},
      {"30 2 * * *", at(2024, 10, 27, 1, 10), "2024-10-28T01:30:00Z"},
      // During the second pass of the hour, its minutes have run already.
      {"* * * * *", at(2024, 10, 27, 1, 10), "2024-10-27T02:00:00Z"},
      {"* * * * *", at(2024, 10, 27, 0, 58), "2024-10-27T00:59:00Z"},
      {"0 0 30 2 *", at(2024, 1, 1, 0, 0), "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utc(parsed(c.expression).next(c.after, paris)), c.next)
        << c.expression << " after " << time::format_utc(c.after);
  }
}

TEST(Cron, ZoneUtcIsPlainUtc) {
  const date::time_zone& z = *zone("UTC");
  std::mt19937_64 random(7);
  const Schedule s = parsed("*/7 1-5,20 */3 * 2,4");
  for (int i = 0; i < 200; ++i) {
    const std::int64_t t = at(2020, 1, 1, 0, 0) + static_cast<std::int64_t>(random() % 400'000'000);
    EXPECT_EQ(s.next(t, z), s.next(t));
  }
}

// A kept next time answers exactly as a fresh search, on walks of instants
// that mostly move on by seconds to hours, sometimes jump days ahead and
// sometimes go back (a clock set back), across the nights a zone skips or
// repeats: Paris and New York, Lord Howe's half hour, Sao Paulo's midnight
// changes, the day Apia skipped, and the end of the years searched.
TEST(Cron, KeptAgreesWithSearch) {
  struct Walk {
    const char* zone;  // none: UTC
    std::int64_t from;
  };
  const Walk walks[] = {
      {nullptr, at(2024, 2, 27, 0, 0)},
      {"Europe/Paris", at(2024, 3, 30, 20, 0)},
      {"Europe/Paris", at(2024, 10, 26, 20, 0)},
      {"America/New_York", at(2024, 11, 2, 20, 0)},
      {"Australia/Lord_Howe", at(2024, 4, 6, 10, 0)},
      {"Australia/Lord_Howe", at(2024, 10, 5, 10, 0)},
      {"America/Sao_Paulo", at(2018, 11, 3, 20, 0)},
      {"America/Sao_Paulo", at(2019, 2, 16, 20, 0)},
      {"Pacific/Apia", at(2011, 12, 29, 0, 0)},
      {nullptr, at(9999, 12, 30, 0, 0)},
      {"Europe/Paris", at(9999, 12, 30, 0, 0)},
  };
  const char* expressions[] = {"30 2 * * *", "*/15 2 * * *", "* * * * *",    "0 3 * * *",
                               "59 1 * * *", "0,30 * * * *", "0 0 * * *",    "30 23 * * *",
                               "0 8 * * 1",  "0 0 29 2 *",   "0 12 31 12 *", "0 0 30 2 *"};
  std::mt19937_64 random(20111230);
  for (const Walk& w : walks) {
    const date::time_zone* z = w.zone ? zone(w.zone) : nullptr;
    ASSERT_TRUE(!w.zone || z) << w.zone;
    for (const char* e : expressions) {
      const Schedule s = parsed(e);
      Kept kept(s, z);
      std::int64_t after = w.from;
      for (int i = 0; i < 300; ++i) {
        const auto fresh = z ? s.next(after, *z) : s.next(after);
        ASSERT_EQ(utc(kept.next(after)), utc(fresh)) << e << " in " << (w.zone ? w.zone : "UTC")
                                                     << " after " << after << " (step " << i << ")";
        const std::uint64_t roll = random() % 20;
        if (roll == 0) {
          after -= static_cast<std::int64_t>(random() % 200'000);
        } else if (roll == 1) {
          after += static_cast<std::int64_t>(random() % 400'000);
        } else {
          after += static_cast<std::int64_t>(random() % 1'800);
        }
      }
    }
  }
}

// ---- agreement with croniter, in UTC ----

// One list item of a field from `low` to `high`; `stars` allows `*/s` and
// `N/S`, which run to the field's own end.
std::string item(std::mt19937& r, int low, int high, bool names, bool stars) {
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(r); };
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  static const char* days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  auto value = [&](int v) -> std::string {
    if (names && pick(0, 3) == 0) return high == 12 ? months[v - 1] : days[v];
    return std::to_string(v);
  };
  const int a = pick(low, high);
  const int b = pick(a, high);
  const int step = pick(1, (high - low) / 2 + 1);
  int choice = pick(0, stars ? 5 : 4);
  if (!stars && choice == 1) choice = 2;
  switch (choice) {
    case 0:
      return "*";
    case 1:
      return "*/" + std::to_string(step);
    case 2:
      return value(a);
    case 3:
      return value(a) + "-" + value(b);
    case 4:
      return value(a) + "-" + value(b) + "/" + std::to_string(step);
    default:
      return std::to_string(a) + "/" + std::to_string(step);
  }
}

std::string field(std::mt19937& r, int low, int high, bool names, bool stars) {
  const int n = std::uniform_int_distribution<int>(1, 3)(r);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += item(r, low, high, names, stars);
  }
  return out;
}

bool croniter_installed() {
  if (access("/usr/bin/python3", X_OK) != 0) return false;
  return std::system("/usr/bin/python3 -c 'import croniter' >/dev/null 2>&1") == 0;
}

TEST(Cron, AgreesWithCroniterInUtc) {
  if (!croniter_installed()) GTEST_SKIP() << "python3-croniter is not installed";
  std::mt19937 r(20240331);
  struct Case {
    std::string expression;
    std::int64_t after;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 10'000; ++i) {
    // Where croniter is known to go wrong, the cases stay out (the table
    // cases above cover them): it loses its way on days a month lacks, so
    // the day of month names 1-28 only; it keeps a 7 of a day-of-week range
    // as a day that never comes, so the day of week stays within 0-6.
    std::string e = field(r, 0, 59, false, true) + " " + field(r, 0, 23, false, true) + " " +
                    field(r, 1, 28, false, false) + " " + field(r, 1, 12, true, true) + " " +
                    field(r, 0, 6, true, false);
    const std::int64_t after = at(2000, 1, 1, 0, 0) + std::uniform_int_distribution<std::int64_t>(
                                                          0, 40LL * 365 * 86400)(r);
    cases.push_back({std::move(e), after});
  }

  const auto dir =
      std::filesystem::temp_directory_path() / ("velmo-cron-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string input = (dir / "cases.txt").string(), output = (dir / "next.txt").string();
  {
    std::ofstream in(input);
    for (const Case& c : cases) in << c.expression << "\t" << c.after << "\n";
  }
  const std::string program =
      "import sys\n"
      "from croniter import croniter, CroniterBadDateError\n"
      "for line in open(sys.argv[1]):\n"
      "    e, t = line.rstrip('\\n').split('\\t')\n"
      "    try:\n"
      "        print(int(croniter(e, int(t)).get_next(float)))\n"
      "    except CroniterBadDateError:\n"
      "        print('none')\n";
  std::vector<std::string> args = {"/usr/bin/python3", "-c", program, input};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream out(output);
  std::string line;
  std::size_t n = 0, disagreements = 0;
  while (std::getline(out, line) && n < cases.size()) {
    const Case& c = cases[n++];
    auto s = Schedule::parse(c.expression);
    ASSERT_TRUE(s.ok()) << c.expression << ": " << s.error();
    const std::optional<std::int64_t> ours = s->next(c.after);
    const std::string theirs = line == "none" ? line : time::format_utc(std::stoll(line));
    if (utc(ours) != theirs && ++disagreements <= 20) {
      ADD_FAILURE() << "`" << c.expression << "` after " << time::format_utc(c.after) << ": ours "
                    << utc(ours) << ", croniter " << theirs;
    }
  }
  EXPECT_EQ(n, cases.size());
  EXPECT_EQ(disagreements, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmo_core::cron
