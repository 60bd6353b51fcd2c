// Messages queued by a real flow's mail step, through the outbox and a fake
// sender: what becomes of them by the run's outcome, that a send starts only
// once the run's writes are committed, and keys across runs.

#include <chrono>
#include <future>

#include "fixture.hpp"
#include "velmo_core/store/memory_vault.hpp"

namespace api::testing {
namespace {

using Status = vc::outbox::Status;

class FlowRunDeliveryTest : public RunsFixture {
 protected:
  void SetUp() override {
    RunsFixture::SetUp();
    use_mail();
    // Each script writes a deal of the input's id and queues one message
    // keyed by the input's key (none when null).
    scripts(R"({
      "notify": {"trigger": {"type": "button"}, "services": ["mail"], "steps": [
        {"create": {"table": "deals", "values": {"id": "=input.id", "title": "new"}}},
        {"mail": {"to": "ann@example.org", "subject": "New deal", "text": "=input.id",
                  "key": "=input.key"}},
        {"return": "=input.id"}]},
      "fails": {"trigger": {"type": "button"}, "services": ["mail"], "steps": [
        {"create": {"table": "deals", "values": {"id": "=input.id", "title": "new"}}},
        {"mail": {"to": "ann@example.org", "subject": "New deal", "text": "=input.id",
                  "key": "=input.key"}},
        {"set": {"x": "=input.no.key"}}]},
      "refused": {"trigger": {"type": "button"}, "services": ["mail"], "steps": [
        {"create": {"table": "links", "values": {"id": "=input.id", "target": "no-such-deal"}}},
        {"mail": {"to": "ann@example.org", "subject": "New link", "text": "=input.id",
                  "key": "=input.key"}}]}})");
  }

  static Value input(std::string id, std::optional<std::string> key) {
    Value v = Value::object();
    v["id"] = std::move(id);
    v["key"] = key ? Value(*key) : Value(nullptr);
    Value given = Value::object();
    given["input"] = std::move(v);
    return given;
  }
};

TEST_F(FlowRunDeliveryTest, WhatBecomesOfTheMessageByOutcome) {
  struct Case {
    std::string script;
    std::string id;
    std::optional<std::string> key;
    bool test;
    Status status;
    std::size_t sent;                 // sends in all, after this run
    std::vector<std::string> deals;   // after this run
    std::vector<std::string> logged;  // the run's service entries
  };
  const Case cases[] = {
      {"notify", "d1", "k1", false, Status::sent, 1, {"d1"}, {"mail.send: sent"}},
      // The key was claimed by the first run: not sent again.
      {"notify",
       "d2",
       "k1",
       false,
       Status::skipped,
       1,
       {"d1", "d2"},
       {"mail.send: not sent again, its key `k1` was"}},
      // Without a key, every run sends.
      {"notify",
       "d3",
       std::nullopt,
       false,
       Status::sent,
       2,
       {"d1", "d2", "d3"},
       {"mail.send: sent"}},
      {"notify",
       "d4",
       "k2",
       true,
       Status::test,
       2,
       {"d1", "d2", "d3", "d4"},
       {"mail.send: not sent, in test mode"}},
      // A failed run rolls back and sends nothing; its key stays free.
      {"fails",
       "d5",
       "k3",
       false,
       Status::dropped,
       2,
       {"d1", "d2", "d3", "d4"},
       {"1 message(s) not sent: the run didn't keep its writes"}},
      {"fails",
       "d6",
       "k3",
       true,
       Status::dropped,
       2,
       {"d1", "d2", "d3", "d4"},
       {"1 message(s) not sent: the run didn't keep its writes"}},
      // The commit is refused (a dangling reference checked at commit).
      {"refused",
       "l1",
       "k3",
       false,
       Status::dropped,
       2,
       {"d1", "d2", "d3", "d4"},
       {"1 message(s) not sent: the run didn't keep its writes"}},
      // The key a failed run queued was never claimed.
      {"notify",
       "d7",
       "k3",
       false,
       Status::sent,
       3,
       {"d1", "d2", "d3", "d4", "d7"},
       {"mail.send: sent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " " + c.id);
    auto run = send(c.script, input(c.id, c.key), member("u1"), c.test);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->deliveries.size(), 1u);
    const auto& d = run->deliveries[0];
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.message.function, "mail.send");
    EXPECT_EQ(d.message.key, c.key);
    EXPECT_EQ(sender->count(), c.sent);
    EXPECT_EQ(column(R"(SELECT "id" FROM "deals" ORDER BY "id")"), c.deals);
    EXPECT_TRUE(column(R"(SELECT "id" FROM "links")").empty());
    std::vector<std::string> logged;
    for (const auto& e : entries(run->id)) {
      if (e.kind() == vc::logs::Kind::service) logged.emplace_back(e.message());
    }
    EXPECT_EQ(logged, c.logged);
  }
  // The sender was handed the messages of the runs that kept their writes.
  const auto calls = sender->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].key, std::optional<std::string>("k1"));
  EXPECT_EQ(calls[1].key, std::nullopt);
  EXPECT_EQ(calls[2].key, std::optional<std::string>("k3"));
  EXPECT_EQ(column(R"(SELECT "key" FROM "_velmo_sent" ORDER BY "key")"),
            (std::vector<std::string>{"k1", "k3"}));
}

TEST_F(FlowRunDeliveryTest, TheSendStartsAfterTheCommit) {
  sender->hold();
  std::promise<vc::store::Outcome<scripts::Run>> ended;
  auto& a = app();
  start(runtime.executor(),
        a.run_sending("notify", input("d1", "k1"), member("u1"), a->policy, 0, true, false),
        [&](vc::store::Outcome<scripts::Run> r) { ended.set_value(std::move(r)); });
  ASSERT_TRUE(sender->wait_held(1, std::chrono::seconds(20)));
  // While the provider is being called, another connection sees the deal
  // and the claimed key: both were committed before the send.
  EXPECT_EQ(column(R"(SELECT "id" FROM "deals")"), std::vector<std::string>{"d1"});
  EXPECT_EQ(column(R"(SELECT "key" FROM "_velmo_sent")"), std::vector<std::string>{"k1"});
  sender->open();
  auto run = ended.get_future().get();
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->deliveries.size(), 1u);
  EXPECT_EQ(run->deliveries[0].status, Status::sent);
}

}  // namespace
}  // namespace api::testing
