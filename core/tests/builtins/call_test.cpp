/*
 * Checks what a Call offers to a builtin: reading the app's secrets, today's totals from the run
 * log, and log entries stamped with its run. Each test fills the store or the log from the
 * fixture, builds a Call over them and compares what it reports. The daily totals are taken from
 * log entries of any run, and a Call without a log reports zero and drops what it is given to log.
 */
#include "velmo_core/builtins/call.hpp"

#include <gtest/gtest.h>

#include "call_fixture.hpp"
#include "velmo_core/logs/count.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::builtins {
namespace {

using logs::Entry;
using logs::Kind;
using logs::Level;

// The runtime hands a task's value over default-built first.
runtime::Task<std::optional<store::Outcome<std::string>>> secret(const Call& c, BuiltIn service,
                                                                 std::string name) {
  // Holds the Call by reference, so the caller has to keep it alive until the task ends; the tests
  // do so by blocking on it.
  co_return co_await c.secret(service, std::move(name));
}

class Calling : public testing::CallTest {
 protected:
  // Builds a Call for run1 and user u1 that declares web and mail only. Passing false leaves out
  // the log.
  Call call(bool with_log = true) const {
    return Call{Allowed("digest", {BuiltIn::web, BuiltIn::mail}),
                "run1",
                std::string("u1"),
                store_,
                nullptr,
                Answers(),
                std::make_shared<Paths>(),
                with_log ? logs_ : nullptr};
  }
  // An entry stamped today at `time` (HH:MM:SS.mmm).
  Entry today(std::string time, std::string message, Level level = Level::info,
              json::Value details = nullptr) const {
    // The entry belongs to another run than the Call's, so the totals below prove that they aren't
    // limited to their own run.
    return logs::Stored::entry(time::today() + "T" + time + "Z", level, Kind::service,
                               std::string("other-run"), std::nullopt, std::move(message),
                               std::move(details));
  }
};

TEST_F(Calling, ReadsASecretOnTheBlockingPool) {
  ASSERT_TRUE(store_->set_secret("FIRECRAWL_API_KEY", "fc-123").ok());
  const Call c = call();
  auto got = runtime::block_on(rt_, secret(c, BuiltIn::web, "FIRECRAWL_API_KEY"));
  ASSERT_TRUE(got.ok()) << got.error().text;
  ASSERT_TRUE(got->has_value() && (*got)->ok());
  // Three layers come off here: the runtime's result, the optional and the outcome of reading the
  // secret.
  EXPECT_EQ(***got, "fc-123");

  // The service isn't among those the Call declares, yet the refusal is about the unset secret:
  // secret() leaves the declaration to the gate.
  auto unset = runtime::block_on(rt_, secret(c, BuiltIn::whatsapp, "WHATSAPP_TOKEN"));
  ASSERT_TRUE(unset.ok());
  ASSERT_TRUE(unset->has_value());
  const auto& refused = **unset;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, store::Code::failed_precondition);
  EXPECT_EQ(refused.error().message,
            "`whatsapp` needs the app's secret WHATSAPP_TOKEN, which isn't set: the app's admin "
            "sets it in the app's settings, under Secrets");
}

TEST_F(Calling, CountsTodaysSentMessagesPerService) {
  // The 400 entries here and the one just after midnight make 401 for mail. For whatsapp, send and
  // send_template are added up, 200 and 100.
  for (int i = 0; i < 400; ++i) logs_->log(today("08:00:00.000", "mail.send: sent"));
  for (int i = 0; i < 200; ++i) logs_->log(today("09:00:00.000", "whatsapp.send: sent"));
  for (int i = 0; i < 100; ++i) logs_->log(today("09:00:00.000", "whatsapp.send_template: sent"));
  logs_->log(today("00:00:00.500", "mail.send: sent"));
  // Must not count, although its text ends in the same words as a sent message: it is an error
  // entry. The next one is a real success, but from another day.
  logs_->log(today("10:00:00.000", "mail.send: not sent: the relay said: sent", Level::error));
  logs_->log(logs::Stored::entry("2000-01-01T12:00:00.000Z", Level::info, Kind::service,
                                 std::nullopt, std::nullopt, "mail.send: sent", nullptr));
  const Call c = call();
  EXPECT_EQ(c.sent_today(BuiltIn::mail), 401u);
  EXPECT_EQ(c.sent_today(BuiltIn::whatsapp), 300u);
  EXPECT_EQ(c.sent_today(BuiltIn::web), 0u);
  EXPECT_EQ(call(false).sent_today(BuiltIn::mail), 0u);
}

TEST_F(Calling, SumsTodaysSpentTokens) {
  // The two answers lie near either end of the day and add up to 1500; the failed call has no
  // spent field and adds nothing.
  logs_->log(today("00:00:00.500", "llm.ask: answered", Level::info, {{"spent", 1200}}));
  logs_->log(today("23:59:59.000", "llm.ask: answered", Level::info, {{"spent", 300}}));
  logs_->log(today("12:00:00.000", "llm.ask: failed", Level::error, {{"error", "overloaded"}}));
  const Call c = call();
  EXPECT_EQ(c.spent_today(), 1500u);
  EXPECT_EQ(call(false).spent_today(), 0u);
}

TEST_F(Calling, StampsItsEntriesWithTheRun) {
  const Call c = call();
  // The entry is made without run or user; the Call adds both as it logs, which is why it can be
  // found under run1 below.
  c.log(Entry(Level::info, Kind::service, "web.scrape: read"));
  call(false).log(Entry(Level::info, Kind::service, "web.scrape: not kept"));
  auto entries = logs_->run("run1");
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].message(), "web.scrape: read");
  EXPECT_EQ((*entries)[0].user_id(), "u1");
}

}  // namespace
}  // namespace velmo_core::builtins
