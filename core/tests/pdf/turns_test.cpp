/*
 * Checks how typesetting turns are shared out: an app has one at a time, and a limited number of
 * apps have one together. A test takes a pair and keeps it through hold(), or asks through gets(),
 * which gives up after a short wait. Dropping a pair returns both of its turns.
 */
#include "velmo_core/pdf/turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

namespace pdf = velmo_core::builtins::pdf;
namespace runtime = velmo_core::runtime;
using namespace std::chrono_literals;

namespace {

runtime::Task<std::optional<pdf::Pair>> take(pdf::Turns& turns, std::string app) {
  co_return co_await pdf::turn(turns, std::move(app));
}

// The pair, or none when it is not had within `wait` (the wait is dropped).
runtime::Task<std::optional<std::optional<pdf::Pair>>> within(pdf::Turns& turns, std::string app,
                                                              std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  auto raced = velmo_core::runtime::first_of(pdf::turn(turns, std::move(app)),
                                             timer.async_wait(boost::asio::use_awaitable));
  auto got = co_await std::move(raced);
  // The timer won: the outer optional is set and the inner one empty, so gets() answers false.
  if (got.index() == 1) co_return std::optional<pdf::Pair>();
  co_return std::optional<pdf::Pair>(std::move(std::get<0>(got)));
}

class Taking : public ::testing::Test {
 protected:
  pdf::Pair hold(const std::string& app) {
    auto got = runtime::block_on(rt_, take(turns_, app));
    if (!got.ok() || !got->has_value()) ADD_FAILURE() << "no turn for " << app;
    return std::move(**got);
  }
  // A pair that was had is dropped on return, so asking leaves no turn taken.
  bool gets(const std::string& app, std::chrono::milliseconds wait = 200ms) {
    auto got = runtime::block_on(rt_, within(turns_, app, wait));
    return got.ok() && got->has_value() && (*got)->has_value();
  }
  pdf::Turns turns_{2};
  runtime::Runtime rt_{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
};

}  // namespace

TEST_F(Taking, OnePerAppAndNoSharedTurnWhileWaiting) {
  pdf::Pair a = hold("a.velmodb");
  EXPECT_FALSE(gets("a.velmodb"));
  // a's dropped wait took no shared turn: b gets the second one, c waits.
  pdf::Pair b = hold("b.velmodb");
  EXPECT_FALSE(gets("c.velmodb"));
  { pdf::Pair gone = std::move(a); }
  // Dropping a's pair freed one shared turn; c takes it and gives it back, and then a can have it.
  EXPECT_TRUE(gets("c.velmodb"));
  EXPECT_TRUE(gets("a.velmodb"));
}

// A count of zero or less gives 2, more than a real count of 1 does.
TEST(PdfTurns, SharedCount) {
  EXPECT_EQ(pdf::shared_turns(-1), 2u);
  EXPECT_EQ(pdf::shared_turns(0), 2u);
  EXPECT_EQ(pdf::shared_turns(1), 1u);
  EXPECT_EQ(pdf::shared_turns(16), 8u);
}
