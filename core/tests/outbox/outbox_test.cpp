// Delivery of a run's messages against a real app file and run log, with a
// scripted sender: keys claimed once per app, retries of unavailable sends,
// failures that free a key or keep it, the endings that send nothing, and a
// delivery that goes on when its awaiter leaves.

#include "velmo_core/outbox/outbox.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "store/temp.hpp"
#include "testing/fake_sender.hpp"
#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/sqlite/connection.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::outbox {
namespace {

using builtins::BuiltIn;
using store::Code;
using velmo_testing::FakeSender;

// Checks a delivery in up to three places: the list it returns, the key table read over a second
// connection, and the entries in the run log. The fixture holds one store, one log and one runtime
// per test and builds a Post from them on request. A Post takes the sender pointer it finds at
// that moment, so a test that swaps `sender_` must do so before it calls `post`. Since store and
// log last for the whole test, loops over cases clear the key table and use a new run id each
// round. The tests at the end need no fixture and check the JSON form and the queue.
Outgoing message(std::string id, std::optional<std::string> key, BuiltIn service = BuiltIn::mail) {
  Outgoing m;
  m.id = std::move(id);
  m.service = service;
  m.function = service == BuiltIn::mail ? "mail.send" : "whatsapp.send";
  m.summary = {{"to", "ana@example.com"}};
  // Neither the log entry nor the JSON may show the payload; the exact dumps compared further down
  // would reveal it.
  m.payload = {{"secret-ish", "the whole message"}};
  m.key = std::move(key);
  // Set on each message made here, so that a delivery without a preview proves it was left out and
  // not just missing from the start.
  m.preview = "Hello Ana";
  return m;
}

// Compares by name instead of by enum value, so a mismatch prints words.
std::vector<std::string> statuses(const std::vector<Delivery>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.emplace_back(status_name(d.status));
  return out;
}

json::Value json_of(const Delivery& d) {
  json::Value v;
  to_json(v, d);
  return v;
}

class Delivering : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open_file(dir_.file("app.velmodb"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store_ = std::move(opened).value();
    auto log = logs::Logs::open(dir_.path() / "log", 1ull << 30, 30);
    ASSERT_TRUE(log.ok()) << log.error();
    logs_ = std::move(log).value();
  }

  // Only mail has a sender here. The case about a service without one relies on that, so adding
  // whatsapp to this map would change its result. Without a log the Post gets a null pointer.
  Post post(std::string run, bool with_log = true) const {
    return Post{{{BuiltIn::mail, sender_}},
                store_,
                std::move(run),
                with_log ? logs_ : nullptr,
                std::string("u1")};
  }

  // Blocks until the delivery has ended, on the fast runtime unless another is given. On failure
  // the list is empty, so a caller must check the size or the statuses before it indexes.
  std::vector<Delivery> deliver(const Post& p, std::vector<Outgoing> messages,
                                runtime::Runtime* on = nullptr) {
    auto got = runtime::block_on(on ? *on : rt_, p.deliver(std::move(messages)));
    EXPECT_TRUE(got.ok()) << got.error().text;
    return got.ok() ? std::move(got).value() : std::vector<Delivery>{};
  }

  // The keys taken in the app file, read on a connection of its own.
  std::vector<std::string> taken() const {
    // A separate connection sees what has been committed, so a key still inside an open
    // transaction of the store would not show up here.
    auto c = store::sqlite::Connection::open(dir_.file("app.velmodb"), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c.ok());
    std::vector<std::string> keys;
    if (!c.ok()) return keys;
    auto s = c->prepare(R"(SELECT "key" FROM "_velmo_sent" ORDER BY "key")");
    EXPECT_TRUE(s.ok());
    // `s.ok()` tells whether the statement was prepared and doesn't change in the loop; the break
    // below is what ends it, once no row is left.
    while (s.ok()) {
      auto row = s->step();
      if (!row.ok() || !*row) break;
      keys.push_back(s->text(0).value());
    }
    return keys;
  }

  // A failed ASSERT leaves this helper but not the test that called it, which goes on and reports
  // its own failures.
  void raw(std::string_view sql) const {
    auto c = store::sqlite::Connection::open(dir_.file("app.velmodb"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->exec(sql).ok()) << sql;
  }

  // A run that wrote nothing is no error: the log answers with an empty list, which several tests
  // below count on.
  std::vector<logs::Entry> entries(std::string_view run) const {
    auto got = logs_->run(run);
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::move(got).value() : std::vector<logs::Entry>{};
  }
  std::vector<std::string> messages_of(std::string_view run) const {
    std::vector<std::string> out;
    // Each text is copied into a string of its own, since the entries are gone when the loop ends.
    for (const auto& e : entries(run)) out.emplace_back(e.message());
    return out;
  }

  // Members are destroyed in reverse order: the runtime goes first, then sender, log and store,
  // and the directory last. Keep the runtime at the end, so that its work stops before the things
  // it uses disappear.
  velmo_test::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<logs::Logs> logs_;
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  // Retry waits a hundred times shorter; one test below waits for real.
  runtime::Runtime rt_{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    // The waits of 500 ms and 2,000 ms between tries shrink to about 25 ms together.
    o.clock = runtime::faster_clock(100);
    return o;
  }()};
};

struct Case {
  const char* name;
  std::vector<std::string> earlier;  // keys another run took before
  // Answers are used up in order, one per call. Once they run out the sender reports success, so
  // an empty list means that whatever reaches it is sent.
  std::vector<FakeSender::SendResult> answers;
  std::vector<Outgoing> messages;
  std::vector<std::string> statuses;
  // Counts calls to the sender, retries and refused calls included, not messages that got through.
  std::size_t sends;
  // In key order, as the query in `taken()` sorts them.
  std::vector<std::string> taken;
  std::vector<std::string> logged;
  std::vector<std::string> errors;  // per delivery, "" for none
};

// The rows follow a key from claim to end. With two busy answers, calls one and two fail and the
// third finds the script empty and succeeds: three calls, key kept. With three, the tries are used
// up, the last error text is the one reported and the key is freed. A failure that may have sent
// the message is different: with a key there is one call and the key stays, so that a second copy
// can't go out; without a key nothing can block a repeat later on, and the usual retry runs.
TEST_F(Delivering, ClaimsRetriesAndFailures) {
  // `maybe` marks a failure after which the message may have gone out all the same.
  const auto unavailable = [](bool maybe = false) {
    return FakeSender::failing(Code::unavailable, "the provider is busy", maybe);
  };
  const std::vector<Case> cases = {
      {"one key twice in a run",
       {},
       {},
       {message("m1", "k1"), message("m2", "k1")},
       {"sent", "skipped"},
       1,
       {"k1"},
       {"mail.send: sent", "mail.send: not sent again, its key `k1` was"},
       {"", ""}},
      {"a key an earlier run took",
       {"k1"},
       {},
       {message("m1", "k1")},
       {"skipped"},
       0,
       {"k1"},
       {"mail.send: not sent again, its key `k1` was"},
       {""}},
      {"keyless messages always go",
       {},
       {},
       {message("m1", std::nullopt), message("m2", std::nullopt)},
       {"sent", "sent"},
       2,
       {},
       {"mail.send: sent", "mail.send: sent"},
       {"", ""}},
      {"unavailable twice, then sent",
       {},
       {unavailable(), unavailable()},
       {message("m1", "k1")},
       {"sent"},
       3,
       {"k1"},
       {"mail.send: sent"},
       {""}},
      {"unavailable three times frees the key",
       {},
       {unavailable(), unavailable(), FakeSender::failing(Code::unavailable, "still busy")},
       {message("m1", "k1")},
       {"failed"},
       3,
       {},
       {"mail.send: not sent: still busy"},
       {"still busy"}},
      {"invalid-argument is final and frees the key",
       {},
       {FakeSender::failing(Code::invalid_argument, "no such address")},
       {message("m1", "k1")},
       {"failed"},
       1,
       {},
       {"mail.send: not sent: no such address"},
       {"no such address"}},
      {"maybe sent with a key: not again, key kept",
       {},
       {unavailable(true)},
       {message("m1", "k1"), message("m2", "k1")},
       {"failed", "skipped"},
       1,
       {"k1"},
       {"mail.send: not sent: the provider is busy; it may have been sent all the same, so its "
        "key `k1` stays taken",
        "mail.send: not sent again, its key `k1` was"},
       {"the provider is busy; it may have been sent all the same, so its key `k1` stays taken",
        ""}},
      {"maybe sent without a key keeps the retries",
       {},
       {unavailable(true)},
       {message("m1", std::nullopt)},
       {"sent"},
       2,
       {},
       {"mail.send: sent"},
       {""}},
      {"no sender for the service frees the key",
       {},
       {},
       {message("w1", "k1", BuiltIn::whatsapp), message("m1", "k2")},
       {"failed", "sent"},
       1,
       {"k2"},
       {"whatsapp.send: not sent: whatsapp.send can't send from this server", "mail.send: sent"},
       {"whatsapp.send can't send from this server", ""}},
      {"one failure stops no other",
       {},
       {FakeSender::failing(Code::permission_denied, "refused")},
       {message("m1", "k1"), message("m2", "k2")},
       {"failed", "sent"},
       2,
       {"k2"},
       {"mail.send: not sent: refused", "mail.send: sent"},
       {"refused", ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log isn't cleared between cases, so a new run id keeps the entries of one case apart
    // from those of the next.
    std::string run = "run" + std::to_string(++n);
    // A key left over from the case before would turn a "sent" into a "skipped".
    raw(R"(DELETE FROM "_velmo_sent")");
    // Taken in the name of another run; a true value means the key was free until now.
    for (const auto& k : c.earlier) ASSERT_TRUE(store_->claim_sent(k, "run0").value());
    // A new sender starts its count at zero and has no answers left over. It has to be in place
    // before `post(run)` below picks it up.
    sender_ = std::make_shared<FakeSender>();
    sender_->script(c.answers);

    auto got = deliver(post(run), c.messages);
    // Must hold before the loop, which uses one index for the deliveries, the messages and the
    // expected errors.
    ASSERT_EQ(got.size(), c.messages.size());
    EXPECT_EQ(statuses(got), c.statuses);
    EXPECT_EQ(sender_->count(), c.sends);
    EXPECT_EQ(taken(), c.taken);
    EXPECT_EQ(messages_of(run), c.logged);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].message.id, c.messages[i].id);
      EXPECT_EQ(got[i].error.value_or(""), c.errors[i]);
      EXPECT_EQ(got[i].sent_id.has_value(), got[i].status == Status::sent);
      // The message did carry a preview; a real delivery doesn't hand it back, only test mode
      // does.
      EXPECT_FALSE(got[i].preview.has_value());
    }
  }
}

// Three runs share one sender and one key. The first uses up the scripted refusal and frees the
// key, the second claims it again and sends, the third finds it taken and makes no call, which
// leaves the count at 2.
TEST_F(Delivering, AFreedKeyIsSentByALaterRun) {
  sender_->script({FakeSender::failing(Code::invalid_argument, "no such address")});
  EXPECT_EQ(statuses(deliver(post("run1"), {message("m1", "k1")})),
            std::vector<std::string>{"failed"});
  EXPECT_EQ(statuses(deliver(post("run2"), {message("m2", "k1")})),
            std::vector<std::string>{"sent"});
  EXPECT_EQ(statuses(deliver(post("run3"), {message("m3", "k1")})),
            std::vector<std::string>{"skipped"});
  EXPECT_EQ(sender_->count(), 2u);
}

TEST_F(Delivering, WaitsHalfASecondThenTwoSeconds) {
  // A default runtime keeps real time, so this test takes at least two and a half seconds.
  runtime::Runtime real;
  sender_->script({FakeSender::failing(Code::unavailable, "busy"),
                   FakeSender::failing(Code::unavailable, "busy")});
  auto got = deliver(post("run1"), {message("m1", "k1")}, &real);
  ASSERT_EQ(statuses(got), std::vector<std::string>{"sent"});
  EXPECT_EQ(sender_->count(), 3u);
  auto logged = entries("run1");
  ASSERT_EQ(logged.size(), 1u);
  // 500 ms after the first try and 2,000 ms after the second make 2,500. It is a lower bound, as
  // the calls take time as well. The three tries share one entry, whose duration includes the
  // waits.
  EXPECT_GE(logged[0].details()["durationMs"].get<std::int64_t>(), 2500);
}

// The three messages cover an entry with a cost, one without a cost or a key, and a failed one;
// run and user must be on the failed entry too.
TEST_F(Delivering, EntriesCarryTheMessageAndTheRun) {
  sender_->script({FakeSender::sent("prov-1", {{"usd", 0.01}}), FakeSender::sent("prov-2"),
                   FakeSender::failing(Code::invalid_argument, "bad")});
  auto got = deliver(post("run1"),
                     {message("m1", "k1"), message("m2", std::nullopt), message("m3", "k3")});
  ASSERT_EQ(statuses(got), (std::vector<std::string>{"sent", "sent", "failed"}));
  EXPECT_EQ(*got[0].sent_id, "prov-1");

  auto logged = entries("run1");
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& e : logged) {
    EXPECT_EQ(e.kind(), logs::Kind::service);
    EXPECT_EQ(e.run_id(), std::optional<std::string_view>("run1"));
    EXPECT_EQ(e.user_id(), std::optional<std::string_view>("u1"));
  }
  // Payload and preview stay out; "cost" is always there.
  json::Value first = logged[0].details();
  // The dump is compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(
      first["message"].dump(),
      R"({"id":"m1","service":"mail","function":"mail.send","summary":{"to":"ana@example.com"},"key":"k1"})");
  EXPECT_EQ(first["sentId"], "prov-1");
  EXPECT_TRUE(first["durationMs"].is_number_integer());
  EXPECT_EQ(first["cost"], (json::Value{{"usd", 0.01}}));
  EXPECT_EQ(logged[0].level(), logs::Level::info);
  EXPECT_TRUE(logged[1].details().contains("cost"));
  EXPECT_TRUE(logged[1].details()["cost"].is_null());
  // A missing key is left out of the entry altogether, while a missing cost stands there as null.
  EXPECT_FALSE(logged[1].details()["message"].contains("key"));
  EXPECT_EQ(logged[2].level(), logs::Level::error);
  EXPECT_EQ(logged[2].message(), "mail.send: not sent: bad");
  EXPECT_TRUE(logged[2].details()["durationMs"].is_number_integer());
}

// The sent and skipped entries keep the message as it is; the other endings
// redact theirs (secret-looking keys, strings over 4,096 bytes).
TEST_F(Delivering, DeliveredEntriesAreWrittenAsTheyAre) {
  // Puts k2 into the table directly, so that the second message below ends as skipped.
  raw(R"(INSERT INTO "_velmo_sent" ("key", "sent_at", "run_id") VALUES ('k2', 'then', 'run0'))");
  // 5,000 bytes is over the 4,096 at which a redacted entry cuts in, so the note shows which way
  // an entry was written, as does the `token` name.
  const std::string long_text(5000, 'x');
  auto revealing = [&](std::string id, std::optional<std::string> key) {
    Outgoing m = message(std::move(id), std::move(key));
    m.summary = {{"to", "ana@example.com"}, {"token", "tk-1"}, {"note", long_text}};
    return m;
  };
  // Two answers are enough for three messages: the skipped one doesn't reach the sender, so the
  // second answer goes to m3.
  sender_->script({FakeSender::sent("p1"), FakeSender::failing(Code::invalid_argument, "bad")});
  auto got = deliver(post("run1"),
                     {revealing("m1", "k1"), revealing("m2", "k2"), revealing("m3", std::nullopt)});
  ASSERT_EQ(statuses(got), (std::vector<std::string>{"sent", "skipped", "failed"}));
  auto logged = entries("run1");
  ASSERT_EQ(logged.size(), 3u);
  struct Row {
    const char* message;
    bool whole;
  } rows[] = {{"mail.send: sent", true},
              {"mail.send: not sent again, its key `k2` was", true},
              {"mail.send: not sent: bad", false}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].message);
    EXPECT_EQ(logged[i].message(), rows[i].message);
    const json::Value summary = logged[i].details()["message"]["summary"];
    EXPECT_EQ(summary["token"], rows[i].whole ? "tk-1" : "[redacted]");
    // Compares to a bool instead of printing the strings, as the whole entries must hold the note
    // unchanged and the redacted one must not.
    EXPECT_EQ(summary["note"] == long_text, rows[i].whole);
  }
}

TEST_F(Delivering, WithoutARunLogTheDeliveriesAreTheSame) {
  const std::vector<FakeSender::SendResult> answers = {
      FakeSender::sent("p1"), FakeSender::failing(Code::invalid_argument, "bad")};
  // The repeated k1 and the refused k3 give one sent, one skipped and one failed delivery, so the
  // comparison covers three endings.
  std::vector<Outgoing> messages = {message("m1", "k1"), message("m2", "k1"), message("m3", "k3")};
  sender_->script(answers);
  auto with = deliver(post("run1"), messages);
  // The first delivery keeps k1; unless it is cleared, m1 would be skipped the second time. The
  // new sender below replays the same answers for the same reason.
  raw(R"(DELETE FROM "_velmo_sent")");
  sender_ = std::make_shared<FakeSender>();
  sender_->script(answers);
  auto without = deliver(post("run2", false), messages);
  ASSERT_EQ(with.size(), without.size());
  for (std::size_t i = 0; i < with.size(); ++i) EXPECT_EQ(json_of(with[i]), json_of(without[i]));
  EXPECT_TRUE(entries("run2").empty());
}

// The first two messages share k1 on purpose: had `show` claimed keys, the second would come back
// as skipped instead of test.
TEST_F(Delivering, TestAndDroppedRunsClaimAndSendNothing) {
  std::vector<Outgoing> messages = {message("m1", "k1"), message("m2", "k1"),
                                    message("m3", std::nullopt)};
  // With its preview gone, the third message checks the empty case: no preview in the delivery,
  // and a null `text` in the log.
  messages[2].preview.reset();
  auto shown = post("run1").show(messages);
  EXPECT_EQ(statuses(shown), (std::vector<std::string>{"test", "test", "test"}));
  EXPECT_EQ(shown[0].preview, std::optional<std::string>("Hello Ana"));
  EXPECT_FALSE(shown[2].preview.has_value());
  auto logged = entries("run1");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].message(), "mail.send: not sent, in test mode");
  EXPECT_EQ(logged[0].details()["text"], "Hello Ana");
  EXPECT_TRUE(logged[2].details()["text"].is_null());

  // Unlike test mode, which logs each message, a dropped run gets one entry that lists them
  // together.
  auto dropped = post("run2").drop_all(messages);
  EXPECT_EQ(statuses(dropped), (std::vector<std::string>{"dropped", "dropped", "dropped"}));
  auto once = entries("run2");
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].message(), "3 message(s) not sent: the run didn't keep its writes");
  EXPECT_EQ(once[0].details()["messages"].size(), 3u);

  // Nothing to drop means no entry either, not one that speaks of 0 messages.
  EXPECT_TRUE(post("run3").drop_all({}).empty());
  EXPECT_TRUE(entries("run3").empty());
  EXPECT_EQ(sender_->count(), 0u);
  EXPECT_TRUE(taken().empty());
}

TEST_F(Delivering, AClaimThatFailsSendsNothingAndFreesNothing) {
  // Without the table the claim of k1 fails in SQLite. The keyless message needs no claim and
  // still goes out.
  raw(R"(DROP TABLE "_velmo_sent")");
  ::testing::internal::CaptureStderr();
  auto got = deliver(post("run1"), {message("m1", "k1"), message("m2", std::nullopt)});
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(statuses(got), (std::vector<std::string>{"failed", "sent"}));
  EXPECT_NE(got[0].error->find("_velmo_sent"), std::string::npos) << *got[0].error;
  // These are the words printed when a release fails, as the next test shows. Their absence tells
  // that no release was tried for a key that was not claimed.
  EXPECT_EQ(said.find("stays taken"), std::string::npos) << said;
  EXPECT_EQ(sender_->count(), 1u);
}

TEST_F(Delivering, AFailedReleaseKeepsTheKeyAndSaysSo) {
  // The trigger aborts the deletion of a row, so k1 can be claimed as usual but not released.
  raw(R"(CREATE TRIGGER "keep" BEFORE DELETE ON "_velmo_sent"
         BEGIN SELECT RAISE(ABORT, 'kept on purpose'); END)");
  sender_->script({FakeSender::failing(Code::invalid_argument, "bad")});
  ::testing::internal::CaptureStderr();
  auto got = deliver(post("run1"), {message("m1", "k1")});
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(statuses(got), std::vector<std::string>{"failed"});
  // The delivery reports the sender's own error; the trouble with the release goes to stderr and
  // doesn't replace it.
  EXPECT_EQ(*got[0].error, "bad");
  EXPECT_NE(said.find("outbox: the key k1 stays taken: "), std::string::npos) << said;
  EXPECT_EQ(taken(), std::vector<std::string>{"k1"});
}

// The awaiter goes while the sender holds the message; the delivery still
// ends: sent with its key kept, or failed with its key freed.
TEST_F(Delivering, GoesOnWhenItsAwaiterLeaves) {
  struct Ending {
    const char* name;
    // Left unset, the sender has no script and reports success once it is let go.
    std::optional<FakeSender::SendResult> answer;
    std::string logged;
    std::vector<std::string> taken;
  };
  const std::vector<Ending> endings = {
      {"sent", std::nullopt, "mail.send: sent", {"k1"}},
      {"failed",
       FakeSender::failing(Code::invalid_argument, "bad"),
       "mail.send: not sent: bad",
       {}},
  };
  int n = 0;
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    std::string run = "run" + std::to_string(++n);
    raw(R"(DELETE FROM "_velmo_sent")");
    sender_ = std::make_shared<FakeSender>();
    if (e.answer) sender_->script({*e.answer});
    // Must come before the spawn, or the message could pass through the sender before the abort.
    sender_->hold();
    // Post and messages are taken by value, so they live in the coroutine's frame and stay valid
    // while it is suspended.
    auto awaiting = [](Post p, std::vector<Outgoing> m) -> runtime::Task<void> {
      auto whole = p.deliver(std::move(m));
      co_await std::move(whole);
    };
    ::testing::internal::CaptureStderr();
    auto handle = runtime::spawn(rt_, awaiting(post(run), {message("m1", "k1")}), "the run");
    // Aborting is meaningful once the sender has the message in hand; an earlier abort could hit
    // the run before anything was under way.
    ASSERT_TRUE(sender_->wait_held(1, std::chrono::seconds(10)));
    handle.abort();
    // Up to 10,000 rounds of 1 ms, so about ten seconds before the test gives up.
    for (int i = 0; i < 10'000 && !handle.finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(handle.finished());
    // No entry exists yet, which proves that the one found below was written after the awaiter had
    // gone.
    EXPECT_TRUE(messages_of(run).empty());
    sender_->open();

    std::vector<std::string> logged;
    // The aborted handle can't tell when the delivery is done, so the log is watched instead.
    for (int i = 0; i < 10'000 && logged.empty(); ++i) {
      logged = messages_of(run);
      if (logged.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, std::vector<std::string>{e.logged});
    // Read right after the entry appears, so a failed delivery must have freed its key by the time
    // its entry can be seen.
    EXPECT_EQ(taken(), e.taken);
  }
}

// Two threads race for a new key in each of the 20 rounds. The outer result is that of the task
// and the inner one that of the store; the bool inside says whether this run got the key. Losing
// is a normal answer, so `failed` must stay 0 even when both write at once.
TEST_F(Delivering, TwoClaimsOfOneKeyOneWins) {
  for (int round = 0; round < 20; ++round) {
    std::string key = "k" + std::to_string(round);
    std::atomic<int> won{0}, lost{0}, failed{0};
    auto claiming = [&](std::string run) {
      auto got = runtime::block_on(rt_, claim(key, run, store_));
      if (!got.ok() || !got->ok()) {
        ++failed;
      } else if (**got) {
        ++won;
      } else {
        ++lost;
      }
    };
    std::thread a(claiming, "run-a"), b(claiming, "run-b");
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(lost.load(), 1);
  }
}

// The rows fill a Delivery in the order message, status, sent id, error, preview. Unset members
// are left out, not written as null. The messages here carry a preview of their own, yet it shows
// up just where the Delivery's preview is set.
TEST(DeliveryJson, KeysInOrderOnlyWhenSet) {
  Outgoing keyed = message("m1", "k1");
  Outgoing keyless = message("m2", std::nullopt);
  struct Row {
    Delivery delivery;
    const char* json;
  };
  const std::vector<Row> rows = {
      {{keyed, Status::sent, "p1", {}, {}},
       R"({"id":"m1","service":"mail","function":"mail.send","summary":{"to":"ana@example.com"},"key":"k1","status":"sent","sentId":"p1"})"},
      {{keyless, Status::skipped, {}, {}, {}},
       R"({"id":"m2","service":"mail","function":"mail.send","summary":{"to":"ana@example.com"},"status":"skipped"})"},
      {{keyless, Status::failed, {}, "bad", {}},
       R"({"id":"m2","service":"mail","function":"mail.send","summary":{"to":"ana@example.com"},"status":"failed","error":"bad"})"},
      {{keyed, Status::test, {}, {}, "Hello Ana"},
       R"({"id":"m1","service":"mail","function":"mail.send","summary":{"to":"ana@example.com"},"key":"k1","status":"test","preview":"Hello Ana"})"},
      {{keyless, Status::dropped, {}, {}, {}},
       R"({"id":"m2","service":"mail","function":"mail.send","summary":{"to":"ana@example.com"},"status":"dropped"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(json_of(r.delivery).dump(), r.json);
}

TEST(Queue, KeepsTheOrderAndEmptiesOnTake) {
  Outbox box;
  EXPECT_EQ(box.queue(message("m1", std::nullopt)), "m1");
  constexpr int threads = 4, each = 50;
  std::vector<std::thread> queuing;
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value, as the loop changes it while earlier threads still run.
    queuing.emplace_back([&box, t] {
      for (int i = 0; i < each; ++i) {
        box.queue(message("t" + std::to_string(t) + "-" + std::to_string(i), std::nullopt));
      }
    });
  }
  for (auto& t : queuing) t.join();
  // One message from before the threads and 4 times 50 from them: 201.
  EXPECT_EQ(box.len(), 1u + threads * each);
  auto taken = box.take();
  EXPECT_EQ(box.len(), 0u);
  ASSERT_EQ(taken.size(), 1u + threads * each);
  EXPECT_EQ(taken[0].id, "m1");
  // Each thread's messages keep their order among the others'.
  std::vector<int> next(threads, 0);
  for (std::size_t i = 1; i < taken.size(); ++i) {
    // An id such as "t2-17" has its thread's digit at index 1. One character is enough while there
    // are at most ten threads.
    int t = taken[i].id[1] - '0';
    EXPECT_EQ(taken[i].id, "t" + std::to_string(t) + "-" + std::to_string(next[t]++));
  }
  // `take` hands the messages over, so a second call finds none.
  EXPECT_TRUE(box.take().empty());
}

// The error names the function that was called, so the script's author sees which send was
// refused.
TEST(Queue, ABeforeScriptHasNoOutbox) {
  auto e = no_outbox("whatsapp.send_template");
  EXPECT_EQ(e.code, Code::failed_precondition);
  EXPECT_EQ(e.message,
            "a `before*` script only reads: send with whatsapp.send_template from an `after*` one");
}

}  // namespace
}  // namespace velmo_core::outbox
