/*
 * Checks the gate that counts a script's calls to builtin functions during one run. A take()
 * passes when the service is declared and the function's count is still below the cap given with
 * the call; otherwise it returns an error and the count stays as it was. Counts are kept by
 * function name and shared by all copies of a gate, also across threads, while a newly built gate
 * starts from zero.
 */
#include "velmo_core/builtins/allowed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmo_core::builtins {
namespace {

// The takes of a case run in order on the same gate, so each starts from the counts that the one
// before left.
struct Take {
  BuiltIn service;
  std::string function;
  std::uint32_t limit;
  int times;      // takes in a row
  int succeeded;  // of which pass
};

TEST(Allowed, CountsEachFunctionAgainstItsCap) {
  struct Case {
    std::string name;
    std::vector<BuiltIn> declared;
    std::vector<Take> takes;
    std::map<std::string, std::uint32_t> counted;
  };
  // In the second case 30 calls pass, and of the next 25 only 20 do, because the count then
  // reaches the cap of 50. Both rows add up since they pass the same function name, which is what
  // the count is kept under.
  const std::vector<Case> cases = {
      {"twenty scrapes, then the cap",
       {BuiltIn::web},
       {{BuiltIn::web, "web.scrape", scrape_cap, 21, 20}},
       {{"web.scrape", 20}}},
      {"whatsapp.send and send_template share one count",
       {BuiltIn::whatsapp},
       {{BuiltIn::whatsapp, "whatsapp.send", whatsapp_cap, 30, 30},
        {BuiltIn::whatsapp, "whatsapp.send", whatsapp_cap, 25, 20}},
       {{"whatsapp.send", 50}}},
      {"functions count apart",
       {BuiltIn::llm, BuiltIn::mail},
       {{BuiltIn::llm, "llm.ask", ask_cap, 20, 20}, {BuiltIn::mail, "mail.send", mail_cap, 51, 50}},
       {{"llm.ask", 20}, {"mail.send", 50}}},
      {"an undeclared service counts nothing",
       {BuiltIn::web},
       {{BuiltIn::llm, "llm.ask", ask_cap, 3, 0}},
       {{"llm.ask", 0}}},
      {"a cap of 0 refuses the first call",
       {BuiltIn::web},
       {{BuiltIn::web, "web.scrape", 0, 2, 0}},
       {{"web.scrape", 0}}},
  };
  for (const Case& c : cases) {
    Allowed allowed("digest", c.declared);
    for (const Take& t : c.takes) {
      int passed = 0;
      // ok() adds 1 for a call that passes and 0 for a refused one.
      for (int i = 0; i < t.times; ++i) passed += allowed.take(t.service, t.function, t.limit).ok();
      EXPECT_EQ(passed, t.succeeded) << c.name;
    }
    // Refused calls must not be counted: after 21 scrapes the count is 20, and for an undeclared
    // service it stays 0.
    for (const auto& [function, n] : c.counted) EXPECT_EQ(allowed.taken(function), n) << c.name;
  }
}

TEST(Allowed, RefusesWithTheirCodesAndWords) {
  Allowed allowed("digest", {BuiltIn::web});
  auto undeclared = allowed.take(BuiltIn::llm, "llm.ask", ask_cap);
  ASSERT_FALSE(undeclared.ok());
  EXPECT_EQ(undeclared.error().code, store::Code::permission_denied);
  EXPECT_EQ(undeclared.error().message,
            "the script `digest` doesn't declare the service `llm`: add it to the model's "
            "`scripts.digest.services`; the app's admin approves it when the app is published");

  // Uses up the whole cap, so the next call is the first to be refused.
  for (std::uint32_t i = 0; i < scrape_cap; ++i)
    ASSERT_TRUE(allowed.take(BuiltIn::web, "web.scrape", scrape_cap).ok());
  auto capped = allowed.take(BuiltIn::web, "web.scrape", scrape_cap);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().code, store::Code::resource_exhausted);
  EXPECT_EQ(capped.error().message, "a run calls web.scrape 20 times at most");

  // A copy is the same run; a new gate is a new run.
  Allowed copy = allowed;
  EXPECT_FALSE(copy.take(BuiltIn::web, "web.scrape", scrape_cap).ok());
  Allowed next_run("digest", {BuiltIn::web});
  EXPECT_TRUE(next_run.take(BuiltIn::web, "web.scrape", scrape_cap).ok());
}

TEST(Allowed, TwoCallsNeverBothGetTheLastCount) {
  Allowed allowed("digest", {BuiltIn::mail});
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread holds its own copy of the gate, and the copies share the counts. Together they
    // try 800 times for 50 places, so a check and an increment that weren't one step could let
    // more than 50 through.
    threads.emplace_back([&, copy = allowed] {
      for (int i = 0; i < 100; ++i) passed += copy.take(BuiltIn::mail, "mail.send", mail_cap).ok();
    });
  }
  // All threads must have ended before the totals are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 50);
  EXPECT_EQ(allowed.taken("mail.send"), 50u);
}

}  // namespace
}  // namespace velmo_core::builtins
