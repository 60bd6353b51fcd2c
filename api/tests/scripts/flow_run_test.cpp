// Flow runs on a real app file: what is kept by outcome (a value, a failure,
// a refused commit, the stop signal), what becomes of queued messages, the
// temporary folder on every way out, and a run without a session of its own.

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "velmo_core/outbox/outbox.hpp"
#include "velmo_core/store/sqlite/connect.hpp"

namespace api::testing {
namespace {

using RunOutcome = vc::store::Outcome<scripts::Run>;

class FlowRunTest : public RunsFixture {};

TEST_F(FlowRunTest, WhatIsKeptByOutcome) {
  scripts(R"({
    "keep": {"trigger": {"type": "button"}, "steps": [
      {"create": {"table": "deals", "values": {"id": "d1", "title": "kept"}}},
      {"return": "=input"}]},
    "end": {"trigger": {"type": "button"}, "steps": [
      {"create": {"table": "deals", "values": {"id": "d2", "title": "ended"}}}]},
    "fail": {"trigger": {"type": "button"}, "steps": [
      {"create": {"table": "deals", "values": {"id": "d3", "title": "lost"}}},
      {"set": {"x": "=input.no.key"}}]},
    "dangling": {"trigger": {"type": "button"}, "steps": [
      {"create": {"table": "links", "values": {"id": "l1", "target": "no-such-deal"}}},
      {"return": 1}]}})");
  struct Case {
    std::string script;
    std::optional<std::string> value;  // none: failed
    std::string failure_prefix;
    std::vector<std::string> deals, links;
  };
  const Case cases[] = {
      {"keep", R"({})", "", {"d1"}, {}},
      {"end", "null", "", {"d1", "d2"}, {}},
      {"fail", std::nullopt, "/scripts/fail/steps/1/set/x: ", {"d1", "d2"}, {}},
      {"dangling", std::nullopt, "its writes were refused: ", {"d1", "d2"}, {}},
  };
  for (const auto& c : cases) {
    auto run = send(c.script, json_of(R"({"trigger": "button"})"), member("u1"));
    ASSERT_TRUE(run) << run.error().message;
    if (c.value) {
      ASSERT_TRUE(run->result) << run->result.error();
      EXPECT_EQ(run->result->dump(), *c.value) << c.script;
    } else {
      ASSERT_FALSE(run->result) << c.script;
      EXPECT_TRUE(run->result.error().starts_with(c.failure_prefix)) << run->result.error();
    }
    EXPECT_EQ(column(R"(SELECT "id" FROM "deals" ORDER BY "id")"), c.deals) << c.script;
    EXPECT_EQ(column(R"(SELECT "id" FROM "links")"), c.links) << c.script;
  }
}

TEST_F(FlowRunTest, BeforeRunsOnlyRead) {
  scripts(R"({"write": {"trigger": {"type": "button"}, "steps": [
    {"create": {"table": "deals", "values": {"title": "x"}}}]}})");
  auto& a = app();
  auto run = vc::runtime::block_on(
      runtime, a.run_with("write", Value::object(), member("u1"), a->policy, 1, false));
  ASSERT_TRUE(run && *run);
  const auto& result = (*run)->result;
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("a `before*` script only reads: write in an `after*` one"),
            std::string::npos)
      << result.error();
  EXPECT_TRUE((*run)->deliveries.empty());
  EXPECT_EQ(column(R"(SELECT count(*) FROM "deals")"), std::vector<std::string>{"0"});
}

TEST_F(FlowRunTest, StopSignalInterruptsAndKeepsNothing) {
  scripts(R"({"slow": {"trigger": {"type": "button"}, "steps": [
    {"create": {"table": "deals", "values": {"id": "d1", "title": "x"}}},
    {"return": 1}]}})");
  auto& a = app();
  // Another writer holds the file, so the run's first write waits on it.
  auto blocker = vc::store::sqlite::connect(store->path().string(), false);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  a->runs.stop.send(true);
  auto run = send("slow", Value::object(), member("u1"));
  ASSERT_TRUE(blocker->exec("COMMIT"));
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_FALSE(run->result);
  EXPECT_EQ(run->result.error(), scripts::interrupted);
  EXPECT_TRUE(run->deliveries.empty());
  auto logged = entries(run->id);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level().name(), "warning");
  EXPECT_EQ(logged[0].message(), "slow was interrupted by a restart");
  EXPECT_TRUE(logged[0].details()["trace"].empty());
  // The abandoned write ends with its session, uncommitted.
  EXPECT_EQ(column(R"(SELECT count(*) FROM "deals")"), std::vector<std::string>{"0"});
}

// The stop comes while the run's first write waits for the file: the run
// ends at once, and its write, once the file is free, is never kept.
TEST_F(FlowRunTest, AStopWhileTheRunsWriteWaitsKeepsNothingOnceTheWriteIsDone) {
  scripts(R"({"slow": {"trigger": {"type": "button"}, "steps": [
    {"create": {"table": "deals", "values": {"id": "d1", "title": "x"}}},
    {"create": {"table": "deals", "values": {"id": "d2", "title": "y"}}}]},
    "next": {"trigger": {"type": "button"}, "steps": [
    {"create": {"table": "deals", "values": {"id": "d3", "title": "z"}}}]}})");
  auto& a = app();
  auto blocker = vc::store::sqlite::connect(store->path().string(), false);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  auto first =
      std::async(std::launch::async, [&] { return send("slow", Value::object(), member("u1")); });
  // Under way once it holds its permit.
  for (int i = 0; i < 2000 && a->runs.permits.available() == scripts::run_permits; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_LT(a->runs.permits.available(), scripts::run_permits);
  a->runs.stop.send(true);
  auto run = first.get();
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_FALSE(run->result);
  EXPECT_EQ(run->result.error(), scripts::interrupted);
  ASSERT_TRUE(blocker->exec("COMMIT"));
  // The next run's write waits for the first one's session to end.
  a->runs.stop.send(false);
  auto next = send("next", Value::object(), member("u1"));
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_TRUE(next->result) << next->result.error();
  EXPECT_EQ(column(R"(SELECT "id" FROM "deals" ORDER BY "id")"), std::vector<std::string>{"d3"});
}

TEST_F(FlowRunTest, FilesFolderThatIsAFileFailsBeforeAnyStep) {
  scripts(R"({"go": {"trigger": {"type": "button"}, "steps": [
    {"create": {"table": "deals", "values": {"title": "x"}}}]}})");
  { std::ofstream plain(dir.path() / "files"); }
  auto run = send("go", Value::object(), member("u1"));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code, vc::store::Code::internal);
  EXPECT_TRUE(all_entries().empty());
  EXPECT_EQ(column(R"(SELECT count(*) FROM "deals")"), std::vector<std::string>{"0"});
}

// A flow that only computes and logs touches neither the store nor the
// files folder: it runs without them, so a folder that can't be made fails
// only the flows that could use it.
TEST_F(FlowRunTest, AFlowThatOnlyComputesRunsWithoutTheStoreOrTheFolder) {
  scripts(R"({"sum": {"trigger": {"type": "button"}, "steps": [
    {"set": {"total": 0}},
    {"forEach": {"in": "=input.items", "as": "item", "do": [
      {"if": {"condition": "=item > 1", "then": [{"set": {"total": "=total + item"}}],
              "else": [{"log": {"message": "small"}}]}}]}},
    {"return": "=total"}]}})");
  { std::ofstream plain(dir.path() / "files"); }
  auto run =
      send("sum", json_of(R"({"trigger": "button", "input": {"items": [1, 2, 3]}})"), member("u1"));
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->result) << run->result.error();
  EXPECT_EQ(run->result->dump(), "5");
  auto logged = entries(run->id);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].message(), "small");
}

// Grants nothing; calls `on_granted` when a run asks what it holds.
class Asker : public FolderAsker {
 public:
  std::function<void()> on_granted;
  std::vector<vc::folders::GrantedFolder> granted() override {
    if (on_granted) on_granted();
    return {};
  }
  http::Task<vc::Result<std::optional<vc::folders::GrantedFolder>, std::string>> ask(
      vc::folders::FolderRequest) override {
    co_return std::optional<vc::folders::GrantedFolder>();
  }
};

TEST_F(FlowRunTest, NoTemporaryFolderLeftOnAnyWayOut) {
  // The runs' temporary folders go under a folder of this test.
  const auto tmp = dir.path() / "tmp";
  std::filesystem::create_directory(tmp);
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(tmp),
                         std::filesystem::directory_iterator());
  };
  scripts(R"({"ok": {"trigger": {"type": "button"}, "steps": [{"return": 1}]},
              "bad": {"trigger": {"type": "button"}, "steps": [{"set": {"x": "=input.no.key"}}]},
              "scratch": {"trigger": {"type": "button"}, "steps": [
                {"files": {"write": "/tmp/a.txt", "text": "x"}},
                {"askFolder": {"message": "Where?", "write": true}},
                {"return": 1}]}})");
  auto asker_ = std::make_shared<Asker>();
  asker = asker_;
  auto& a = app();
  // A run whose steps never reach /tmp makes no folder at all.
  int made_early = 0;
  asker_->on_granted = [&] { made_early += static_cast<int>(count()); };
  EXPECT_TRUE(send("ok", Value::object(), member("u1")));
  EXPECT_TRUE(send("bad", Value::object(), member("u1")));
  EXPECT_EQ(made_early, 0);
  EXPECT_EQ(count(), 0);

  // Cancelled while its second attempt is being set up, the temporary
  // folder made by the first attempt's write.
  vc::runtime::Handle handle;
  std::promise<void> ended;
  bool seen_folder = false;
  int attempts = 0;
  asker_->on_granted = [&] {
    if (++attempts == 1) return;
    seen_folder = count() == 1;
    handle.abort();
  };
  auto run = [](App app, std::promise<void>* ended) -> http::Task<void> {
    auto task = app.run_with("scratch", Value::object(), member("u1"), app->policy, 0, true);
    struct Done {
      std::promise<void>* p;
      ~Done() { p->set_value(); }
    } done{ended};
    (void)co_await std::move(task);
  };
  handle = vc::runtime::spawn(runtime, run(a, &ended), "test run");
  ended.get_future().get();
  EXPECT_TRUE(seen_folder);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(column(R"(SELECT count(*) FROM "deals")"), std::vector<std::string>{"0"});
  ::unsetenv("TMPDIR");
}

// What becomes of an attempt's messages, by the run's outcome.
TEST_F(FlowRunTest, SettleChoosesDropShowOrDeliver) {
  sender->script({velmo_testing::FakeSender::sent("m-1")});
  auto message = [](std::string id, std::optional<std::string> key) {
    vc::outbox::Outgoing m;
    m.id = std::move(id);
    m.service = vc::builtins::BuiltIn::mail;
    m.function = "mail.send";
    m.summary = {{"to", "a@example.com"}};
    m.key = std::move(key);
    m.preview = "Hello";
    return m;
  };
  struct Case {
    bool failed, test;
    std::vector<vc::outbox::Status> statuses;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {true,
       false,
       {vc::outbox::Status::dropped, vc::outbox::Status::dropped},
       {"2 message(s) not sent: the run didn't keep its writes"}},
      {true,
       true,
       {vc::outbox::Status::dropped, vc::outbox::Status::dropped},
       {"2 message(s) not sent: the run didn't keep its writes"}},
      {false,
       true,
       {vc::outbox::Status::test, vc::outbox::Status::test},
       {"mail.send: not sent, in test mode", "mail.send: not sent, in test mode"}},
      {false,
       false,
       {vc::outbox::Status::sent, vc::outbox::Status::skipped},
       {"mail.send: sent", "mail.send: not sent again, its key `k1` was"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string run_id = "run" + std::to_string(n++);
    vc::outbox::Post post{app()->senders, store, run_id, logs, std::string("u1")};
    std::vector<vc::outbox::Outgoing> messages{message("a", "k1"), message("b", "k1")};
    auto got = vc::runtime::block_on(runtime, scripts::settle(post, messages, c.failed, c.test));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ((*got)[i].status, c.statuses[i]) << run_id;
    std::vector<std::string> texts;
    for (const auto& e : entries(run_id)) texts.emplace_back(e.message());
    EXPECT_EQ(texts, c.logged) << run_id;
  }
  EXPECT_EQ(sender->count(), 1u);
  // A failed run that queued nothing logs nothing.
  vc::outbox::Post post{app()->senders, store, "none", logs, std::nullopt};
  auto none = vc::runtime::block_on(runtime, scripts::settle(post, {}, true, false));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(entries("none").empty());
}

}  // namespace
}  // namespace api::testing
