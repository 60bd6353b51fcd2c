/*
 * Tests the bounded log queue whose two ends, a sender and a receiver, come from channel(). The
 * tests put short texts in as script entries and take them out through next(), which turns a
 * timeout or a close into a text of its own, so one string comparison checks both order and
 * outcome. Senders can be copied, and the queue closes when the last one ends; the receiver then
 * still gets what was queued before it sees the close. Tests that need a sender to block run it on
 * another thread.
 */
#include "velmo_core/logs/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace velmo_core::logs {
namespace {

using namespace std::chrono_literals;

Message entry(std::string text) {
  return Entry(Level::info, Kind::script, std::move(text));
}

// Works only for a message that holds an Entry: std::get throws for another alternative, such as a
// Flush.
std::string text_of(const Message& m) {
  return std::string(std::get<Entry>(m).message());
}

// The message of the next thing received, or what came instead.
std::string next(Receiver& r) {
  // With a deadline, a message that never comes shows up as "(timed out)" in a failed comparison,
  // not as a hang.
  auto got = r.receive(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (got.status == Receiver::Status::timeout) return "(timed out)";
  if (got.status == Receiver::Status::closed) return "(closed)";
  return text_of(*got.message);
}

// Worked out anew at each call, so a loop gives every receive its own ten seconds, not ten for the
// whole run.
std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + 10s;
}

TEST(Queue, KeepsOrderAndDropsWhatAFullQueueCannotHold) {
  auto [sender, receiver] = channel(3);
  EXPECT_TRUE(sender.offer(entry("a")));
  EXPECT_TRUE(sender.offer(entry("b")));
  EXPECT_TRUE(sender.offer(entry("c")));
  EXPECT_FALSE(sender.offer(entry("dropped")));
  EXPECT_EQ(text_of(*receiver.try_receive()), "a");
  EXPECT_TRUE(sender.offer(entry("d")));  // the slot taken is free again
  // Taking "a" left two entries and "d" made it three again, so the queue is back at its capacity.
  EXPECT_FALSE(sender.offer(entry("dropped too")));
  for (const char* expected : {"b", "c", "d"}) EXPECT_EQ(next(receiver), expected);
  EXPECT_FALSE(receiver.try_receive());
  // The sender is still alive here, so an empty queue must end in a timeout and not in a close.
  auto idle = receiver.receive(std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(idle.status, Receiver::Status::timeout);
}

TEST(Queue, ClosesOnceEverySenderIsGoneAndStillDeliversWhatWasSent) {
  auto [sender, receiver] = channel(8);
  {
    Sender second = sender;
    EXPECT_TRUE(second.offer(entry("from the copy")));
  }
  EXPECT_TRUE(sender.offer(entry("last")));
  { Sender gone = std::move(sender); }
  // The moved-from variable lives on to the end of the test but must no longer count as a sender,
  // or the last check would time out.
  EXPECT_EQ(next(receiver), "from the copy");
  EXPECT_EQ(next(receiver), "last");
  EXPECT_EQ(next(receiver), "(closed)");
}

// A gathering receiver is ended by a blocking send or the close, each
// whether it came before the gathering or during it; the deadline is far
// off, so a gathering that missed one would hang the test.
TEST(Queue, AGatheringEndsAtABlockingSendOrTheClose) {
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (bool before : {true, false}) {
    auto [sender, receiver] = channel(8);
    ASSERT_TRUE(sender.offer(entry("first")));
    EXPECT_EQ(next(receiver), "first");
    // The init capture is needed because a structured binding cannot be captured by its own name
    // before C++20.
    auto send = [&s = sender] {
      EXPECT_TRUE(s.offer(entry("offered")));
      EXPECT_TRUE(s.send(entry("sent")));
    };
    if (before) send();
    std::thread later;
    if (!before) later = std::thread(send);
    // Gathering takes nothing out: both messages are still there to be received afterwards, in
    // order.
    receiver.gather(far);
    if (later.joinable()) later.join();
    EXPECT_EQ(next(receiver), "offered");
    EXPECT_EQ(next(receiver), "sent");

    std::thread closing([s = std::move(sender)]() mutable { Sender gone = std::move(s); });
    receiver.gather(far);
    closing.join();
    EXPECT_EQ(next(receiver), "(closed)");
  }
}

TEST(Queue, ABlockingSendWaitsForRoomWhileOffersGoOnDropping) {
  auto [sender, receiver] = channel(2);
  ASSERT_TRUE(sender.offer(entry("first")));
  ASSERT_TRUE(sender.offer(entry("second")));
  // The async policy matters: a deferred call would not start until get(), and wait_for would
  // report deferred instead of timeout.
  auto blocked = std::async(std::launch::async, [&s = sender] { return s.send(entry("waited")); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Were the offer to share the waiting sender's lock, this would never return.
  EXPECT_FALSE(sender.offer(entry("dropped")));
  // This frees one of the two slots, which lets the waiting send finish and queue its entry behind
  // "second".
  EXPECT_EQ(next(receiver), "first");
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(next(receiver), "second");
  EXPECT_EQ(next(receiver), "waited");
}

TEST(Queue, AGoneReceiverReleasesWaitingSendersAndDropsEverything) {
  auto [sender, receiver] = channel(2);
  ASSERT_TRUE(sender.offer(entry("first")));
  ASSERT_TRUE(sender.offer(entry("second")));
  std::promise<void> ack;
  auto answered = ack.get_future();
  ASSERT_FALSE(sender.offer(Flush{std::move(ack)}));  // full: dropped at once
  // A future becomes ready when its promise is fulfilled and also when it is destroyed
  // unfulfilled, so this holds once the refused Flush is answered or gone.
  EXPECT_EQ(answered.wait_for(0s), std::future_status::ready);

  auto blocked = std::async(std::launch::async, [&s = sender] { return s.send(entry("waits")); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  { Receiver gone = std::move(receiver); }
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(sender.offer(entry("after")));
}

TEST(Queue, ManySendersLoseNothingTheyWereToldWasQueued) {
  constexpr int senders = 8;
  constexpr int each = 5'000;
  auto [sender, receiver] = channel(256);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    // Each thread owns a copy of the sender, so the queue stays open until the last thread is done
    // with its copy.
    threads.emplace_back([&, t, s = sender]() mutable {
      for (int i = 0; i < each; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        // Half of them wait for room, half are dropped when it is full.
        bool queued = (i % 2 == 0) ? s.send(entry(text)) : s.offer(entry(text));
        if (queued) accepted.fetch_add(1);
      }
    });
  }
  { Sender gone = std::move(sender); }  // closed once the threads' copies go
  // Starts at -1 so that a sender's message 0 already counts as later than the one before it.
  std::vector<int> last(senders, -1);
  std::set<std::string> seen;
  int received = 0;
  for (;;) {
    auto got = receiver.receive(soon());
    ASSERT_NE(got.status, Receiver::Status::timeout);
    if (got.status == Receiver::Status::closed) break;
    std::string text = text_of(*got.message);
    EXPECT_TRUE(seen.insert(text).second) << text;
    const int t = std::stoi(text.substr(0, text.find(':')));
    const int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_GT(i, last[t]) << "each sender's messages come in order";
    last[t] = i;
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, accepted.load());
  // That is 8 * 5,000 / 2 = 20,000 blocking sends; accepted offers can only add to it.
  EXPECT_GE(received, senders * each / 2);  // every blocking send arrived
}

}  // namespace
}  // namespace velmo_core::logs
