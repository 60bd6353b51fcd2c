/*
 * Checks how entries of a UTC day are counted and summed, on a real log in a temporary folder. The
 * tests log entries with fixed stamps, describe what to count with a Search or a Count built on
 * one, and compare the totals. A Search narrows what is read from the log; the remaining
 * conditions of a Count are then applied to the entries found. Counts follow the logging with no
 * flush between, so entries still queued have to be seen too.
 */
#include "velmo_core/logs/count.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "store/temp.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::logs {
namespace {

// A day well after today, so that the log's retention keeps its entries.
constexpr std::int64_t day = 22'352;  // 2031-03-14
// In seconds since 1970: 22'352 * 86'400 + 43'200 = 1'931'256'000. The half day on top gives
// day_start something to cut off.
const std::uint64_t noon = static_cast<std::uint64_t>(day) * 86'400 + 43'200;

// Goes through Stored::entry because the tests need a chosen stamp.
Entry at(std::string ts, std::string message, Level level = Level::info, Kind kind = Kind::service,
         json::Value details = nullptr) {
  return Stored::entry(std::move(ts), level, kind, std::string("run"), std::nullopt,
                       std::move(message), std::move(details));
}

// Members are destroyed in reverse order, so the log is let go before the folder it writes in.
class Counting : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cap of 1 GiB, far more than the tests write, and 30 days of retention.
    auto opened = Logs::open(dir_.path() / "log", 1ull << 30, 30);
    ASSERT_TRUE(opened.ok()) << opened.error();
    logs_ = std::move(opened).value();
  }
  void put(std::vector<Entry> entries) {
    for (auto& e : entries) logs_->log(std::move(e));
  }
  // What a delivery count reads: the day's info entries of kind service
  // whose message is "{service}.{function}: sent".
  Count sent(std::string service) const {
    // The search text narrows by substring only, so starts and ends are needed to pin the message
    // down. Likewise search.level is a minimum that would let errors through, while only asks for
    // exactly info.
    Count c;
    c.search.since = day_start(noon);
    c.search.kind = Kind::service;
    c.search.text = ": sent";
    c.only = Level::info;
    c.starts = service + ".";
    c.ends = ": sent";
    return c;
  }

  velmo_test::TempDir dir_;
  std::shared_ptr<Logs> logs_;
};

// Stamps are compared as text, so the start has to carry its milliseconds: a full stop sorts
// before Z, and a start ending in "00Z" would lie after "00.500Z".
TEST(DayStart, IsTheFirstMillisecondOfTheUtcDay) {
  EXPECT_EQ(day_start(noon), "2031-03-14T00:00:00.000Z");
  EXPECT_EQ(day_start(static_cast<std::uint64_t>(day) * 86'400), "2031-03-14T00:00:00.000Z");
  EXPECT_EQ(day_start(static_cast<std::uint64_t>(day) * 86'400 - 1), "2031-03-13T00:00:00.000Z");
  EXPECT_EQ(day_start(0), "1970-01-01T00:00:00.000Z");
  // The stamps of the first second sort after the start, not before it.
  EXPECT_LT(day_start(noon), "2031-03-14T00:00:00.500Z");
}

TEST_F(Counting, CountsTheDaysSentMessagesOfOneService) {
  put({
      at("2031-03-13T23:59:59.999Z", "mail.send: sent"),  // the day before
      at("2031-03-14T00:00:00.000Z", "mail.send: sent"),
      at("2031-03-14T00:00:00.500Z", "mail.send: sent"),  // within the first second
      at("2031-03-14T12:00:00.000Z", "mail.send: sent", Level::info, Kind::service,
         {{"message", {{"to", "a@example.com"}}}, {"sentId", "x"}}),
      at("2031-03-14T23:59:59.000Z", "mail.send: sent"),
      at("2031-03-14T23:59:59.999Z", "mail.send: sent"),
      // A failed delivery whose error happens to end the same way.
      at("2031-03-14T10:00:00.000Z", "mail.send: not sent: the server said: sent", Level::error),
      at("2031-03-14T10:00:00.000Z", "mail.send: not sent again, its key `k` was"),
      at("2031-03-14T10:00:00.000Z", "Mail.send: sent"),
      at("2031-03-14T10:00:00.000Z", "mail.send: sent", Level::info, Kind::script),
      at("2031-03-14T10:00:00.000Z", "mail.send: sent.", Level::info),
      at("2031-03-14T11:00:00.000Z", "whatsapp.send: sent"),
      at("2031-03-14T11:00:01.000Z", "whatsapp.send_template: sent"),
      at("2031-03-14T11:00:02.000Z", "whatsapp.send: not sent: refused", Level::error),
  });
  // The five are the stamps from 00:00:00.000 to 23:59:59.999. The others fail on day, level,
  // text, the capital M, kind or the final full stop.
  EXPECT_EQ(count(*logs_, sent("mail")), 5u);
  EXPECT_EQ(count(*logs_, sent("whatsapp")), 2u);
  EXPECT_EQ(count(*logs_, sent("web")), 0u);
  // The bound is on the entries the search finds, newest first, before the
  // rest of the count looks at them.
  EXPECT_EQ(count(*logs_, sent("mail"), 2), 2u);
  // Newest first, the search finds three mail entries, then whatsapp.send_template, then
  // whatsapp.send. A bound of 4 stops before the last one, a bound of 5 reaches it.
  EXPECT_EQ(count(*logs_, sent("whatsapp"), 4), 1u);
  EXPECT_EQ(count(*logs_, sent("whatsapp"), 5), 2u);
}

TEST_F(Counting, CountsEntriesJustLogged) {
  // 600 is more than the 500 entries a plain search returns at most, so a count held to that limit
  // would come out short.
  for (int i = 0; i < 600; ++i) put({at("2031-03-14T08:00:00.000Z", "mail.send: sent")});
  EXPECT_EQ(count(*logs_, sent("mail")), 600u);
}

TEST_F(Counting, SumsWholeNumbersOfTheDetails) {
  put({
      at("2031-03-14T00:00:00.250Z", "llm.ask: answered", Level::info, Kind::service,
         {{"spent", 100}}),
      at("2031-03-14T23:59:59.000Z", "llm.ask: answered", Level::info, Kind::service,
         {{"spent", 50}, {"model", "claude-haiku-5-5"}}),
      at("2031-03-13T23:59:59.000Z", "llm.ask: answered", Level::info, Kind::service,
         {{"spent", 1000}}),
      at("2031-03-14T09:00:00.000Z", "llm.ask: failed", Level::error, Kind::service,
         {{"error", "x"}}),
      at("2031-03-14T09:00:00.000Z", "llm.ask", Level::info, Kind::service, {{"spent", -5}}),
      at("2031-03-14T09:00:00.000Z", "llm.ask", Level::info, Kind::service, {{"spent", 2.5}}),
      at("2031-03-14T09:00:00.000Z", "llm.ask", Level::info, Kind::service, {{"spent", "7"}}),
      at("2031-03-14T09:00:00.000Z", "llm.ask", Level::info, Kind::service,
         {{"nested", {{"spent", 9}}}}),
      at("2031-03-14T09:00:00.000Z", "web.scrape: read", Level::info, Kind::service,
         {{"spent", 4}}),
      // Found by the details' text, as the search finds it.
      at("2031-03-14T09:00:00.000Z", "answered", Level::info, Kind::service,
         {{"builtin", "llm.ask"}, {"spent", 3}}),
  });
  Search s;
  s.since = day_start(noon);
  s.kind = Kind::service;
  s.text = "llm.ask";
  // 100 + 50 + 3. Negative, fractional, quoted and nested values add nothing, nor does an entry
  // without the field.
  EXPECT_EQ(sum(*logs_, s, "spent"), 153u);
  // A bound of 1 leaves the newest match, the one at 23:59:59 with 50.
  EXPECT_EQ(sum(*logs_, s, "spent", 1), 50u);
  EXPECT_EQ(sum(*logs_, s, "missing"), 0u);
  // A quote in the field's name must be taken as part of the name, not break the read.
  EXPECT_EQ(sum(*logs_, s, "sp\"ent"), 0u);
}

TEST_F(Counting, ASumPastTheLargestNumberSaturates) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Wrapping would give max - 1 here.
  put({at("2031-03-14T01:00:00.000Z", "llm.ask", Level::info, Kind::service, {{"spent", max}}),
       at("2031-03-14T02:00:00.000Z", "llm.ask", Level::info, Kind::service, {{"spent", max}})});
  Search s;
  s.since = day_start(noon);
  EXPECT_EQ(sum(*logs_, s, "spent"), max);
}

TEST_F(Counting, AFailedReadCountsNothing) {
  put({at("2031-03-14T01:00:00.000Z", "mail.send: sent")});
  // Besides the value, this makes sure the entry was stored and readable before the file goes.
  ASSERT_EQ(count(*logs_, sent("mail")), 1u);
  // A failed read gives 0, the same as finding nothing, so a caller can't tell the two apart.
  std::filesystem::remove(logs_->path());
  EXPECT_EQ(count(*logs_, sent("mail")), 0u);
  Search s;
  EXPECT_EQ(sum(*logs_, s, "spent"), 0u);
}

}  // namespace
}  // namespace velmo_core::logs
