// Record scripts on a real app file: writes made outside any run (as the data
// routes make them, on a thread that is no runtime worker), `before*`
// scripts that change or refuse the values, `after*` chains and their depth,
// legacy scripts, the permits a `before*` run waits for, and `due`.

#include "api/scripts/triggers.hpp"

#include <future>
#include <thread>

#include "fixture.hpp"
#include "velmo_core/check/check.hpp"
#include "velmo_core/outbox/outbox.hpp"
#include "velmo_core/time.hpp"

namespace api::testing {
namespace {

class TriggersTest : public RunsFixture {
 protected:
  // A write through the app's own triggers, on a thread of its own, as a
  // data route's blocking job makes it.
  template <class F>
  auto write(F f) {
    auto& a = app();
    auto m = vc::appfile::model(*store);
    if (!m) {
      ADD_FAILURE() << m.error().front().text();
      return decltype(f(*store, std::declval<vc::store::Actor&>()))(
          vc::err(vc::store::Error::internal("no model")));
    }
    auto model = std::make_shared<vc::model::Model>(std::move(*m));
    vc::store::Caller caller = member("u1");
    std::promise<decltype(f(*store, std::declval<vc::store::Actor&>()))> out;
    std::thread t([&] {
      vc::store::Actor actor{*model, *a->policy, caller, a->triggers, vc::store::Via::api};
      out.set_value(f(*store, actor));
    });
    auto got = out.get_future().get();
    t.join();
    return got;
  }
  vc::store::Outcome<Value> create(std::string_view values) {
    return write([&](vc::store::Store& s, vc::store::Actor& actor) {
      return s.create(actor, "deals", json_of(values));
    });
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : all_entries()) out.emplace_back(e.message());
    std::reverse(out.begin(), out.end());
    return out;
  }
};

TEST_F(TriggersTest, NoRecordScriptsNothingRuns) {
  scripts(R"({"elsewhere": {"trigger": {"type": "record", "table": "notes",
                                        "events": ["beforeCreate"]},
                            "steps": [{"refuse": "no"}]}})");
  auto made = create(R"({"id": "d1", "title": "t"})");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(all_entries().empty());
}

TEST_F(TriggersTest, BeforeScriptsChangeTheValuesInTurn) {
  scripts(R"({
    "own": {"trigger": {"type": "record", "table": "deals", "events": ["beforeCreate"]},
            "steps": [{"return": {"values": {"owner": "=user.id"}}}]},
    "stage": {"trigger": {"type": "record", "table": "deals", "events": ["beforeCreate"]},
              "steps": [{"return": {"values": {"stage": "=record.owner + '/' + event"}}}]}})");
  auto made = create(R"({"id": "d1", "title": "t"})");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(column(R"(SELECT "owner" || ' ' || "stage" FROM "deals")"),
            std::vector<std::string>{"u1 u1/beforeCreate"});
  EXPECT_EQ(messages(), (std::vector<std::string>{"own ran", "stage ran"}));
}

TEST_F(TriggersTest, BeforeOutcomes) {
  scripts(R"j({
    "guard": {"trigger": {"type": "record", "table": "deals", "events": ["beforeUpdate"]},
              "steps": [
      {"if": {"condition": "=record.stage == 'won' && !has(record.amount)",
              "then": [{"refuse": "A won deal needs an amount"}]}},
      {"if": {"condition": "=record.stage == 'odd' || record.stage == 'both'",
              "then": [{"return": "=record.stage == 'odd' ? {'refuse': 5} : {'refuse': 'no', 'values': {'title': 'changed'}}"}]}},
      {"if": {"condition": "=record.stage == 'boom'", "then": [{"set": {"x": "=int(record.stage)"}}]}}]},
    "later": {"trigger": {"type": "record", "table": "deals", "events": ["beforeUpdate"]},
              "steps": [{"return": {"values": {"title": "later"}}}]}})j");
  ASSERT_TRUE(create(R"({"id": "d1", "title": "t"})"));
  auto update = [&](std::string_view values) {
    return write([&](vc::store::Store& s, vc::store::Actor& actor) {
      return s.update(actor, "deals", "d1", json_of(values));
    });
  };
  struct Case {
    std::string values;
    std::optional<vc::store::Code> code;
    std::string message_prefix;
    std::string title;
  };
  const Case cases[] = {
      {R"({"stage": "won"})", vc::store::Code::invalid_argument, "A won deal needs an amount", "t"},
      {R"({"stage": "both"})", vc::store::Code::invalid_argument, "no", "t"},
      {R"({"stage": "boom"})", vc::store::Code::unavailable,
       "the script `guard` failed: nothing was written (run ", "t"},
      {R"({"stage": "odd"})", std::nullopt, "", "later"},
  };
  for (const auto& c : cases) {
    auto got = update(c.values);
    if (c.code) {
      ASSERT_FALSE(got) << c.values;
      EXPECT_EQ(got.error().code, *c.code) << c.values;
      if (*c.code == vc::store::Code::invalid_argument) {
        EXPECT_EQ(got.error().message, c.message_prefix);
      } else {
        EXPECT_TRUE(got.error().message.starts_with(c.message_prefix)) << got.error().message;
      }
    } else {
      ASSERT_TRUE(got) << got.error().message;
    }
    EXPECT_EQ(column(R"(SELECT "title" FROM "deals")"), std::vector<std::string>{c.title});
  }
  // The first refusal ends `before`: "later" never ran for the refused ones.
  std::size_t later = 0;
  for (const auto& m : messages()) later += m == "later ran";
  EXPECT_EQ(later, 1u);
}

TEST_F(TriggersTest, AfterChainsStopPastDepthThree) {
  scripts(R"j({
    "self": {"trigger": {"type": "record", "table": "deals", "events": ["afterUpdate"]},
             "steps": [{"update": {"table": "deals", "id": "=record.id",
                                   "values": {"amount": "=record.amount + 1.0"}}}]},
    "ping": {"trigger": {"type": "record", "table": "deals", "events": ["afterCreate"]},
             "steps": [{"create": {"table": "notes", "values": {"text": "=record.title"}}}]},
    "pong": {"trigger": {"type": "record", "table": "notes", "events": ["afterCreate"]},
             "steps": [{"create": {"table": "deals", "values": {"title": "=record.text"}}}]},
    "broken": {"trigger": {"type": "record", "table": "deals", "events": ["afterCreate"]},
               "steps": [{"set": {"x": "=int(record.title)"}}]}})j");
  ASSERT_TRUE(create(R"({"id": "d1", "title": "t", "amount": 1})"));
  // depth 0 ping, 1 pong, 2 ping, 3 pong; the writes at depth 4 start nothing.
  EXPECT_EQ(column(R"(SELECT count(*) FROM "deals")"), std::vector<std::string>{"3"});
  EXPECT_EQ(column(R"(SELECT count(*) FROM "notes")"), std::vector<std::string>{"2"});
  auto logged = messages();
  std::size_t warnings = 0;
  for (const auto& m : logged)
    warnings += m.find("didn't run: scripts triggered scripts 3 deep") != std::string::npos;
  // The last deal's ping and broken were both skipped, one warning each.
  EXPECT_EQ(warnings, 2u);
  // A failing afterCreate script leaves the record in place.
  EXPECT_EQ(column(R"(SELECT "title" FROM "deals" WHERE "id" = 'd1')"),
            std::vector<std::string>{"t"});

  // An update starts "self" once: its own write doesn't start it again.
  auto updated = write([&](vc::store::Store& s, vc::store::Actor& actor) {
    return s.update(actor, "deals", "d1", json_of(R"({"amount": 5})"));
  });
  ASSERT_TRUE(updated);
  EXPECT_EQ(column(R"(SELECT "amount" FROM "deals" WHERE "id" = 'd1')"),
            std::vector<std::string>{"6.0"});
}

TEST_F(TriggersTest, LegacyScriptSkippedOncePerWrite) {
  scripts(R"({"old": {"trigger": {"type": "record", "table": "deals", "events": ["beforeCreate",
                                                                              "afterCreate"]},
                      "file": "scripts/old.py"}})");
  ASSERT_TRUE(create(R"({"id": "d1"})"));
  auto logged = all_entries();
  ASSERT_EQ(logged.size(), 2u);  // once in `before`, once in `after`
  for (const auto& e : logged) {
    EXPECT_EQ(e.level().name(), "error");
    EXPECT_EQ(e.message(), "old didn't run: " + vc::check::python("old", "scripts/old.py"));
  }
}

// A write that outlives its app's server (a data route's job still under
// way when the server is dropped) can't run the `before*` scripts that may
// refuse it: it fails rather than going through unchecked. A write that no
// such script concerns goes on.
TEST_F(TriggersTest, WithTheServerGoneABeforeScriptedWriteFails) {
  scripts(R"({"guard": {"trigger": {"type": "record", "table": "deals", "events": ["beforeCreate"]},
                        "steps": [{"refuse": "never"}]}})");
  auto model = vc::appfile::model(*store);
  ASSERT_TRUE(model);
  std::shared_ptr<vc::store::records::Triggers> kept = app()->triggers;
  std::shared_ptr<const vc::store::Policy> policy = app()->policy;
  app_.reset();
  auto write_with = [&](std::string_view table, std::string_view values) {
    vc::store::Caller caller = member("u1");
    vc::store::Actor actor{*model, *policy, caller, kept, vc::store::Via::api};
    return std::async(std::launch::async,
                      [&] { return store->create(actor, table, json_of(values)); })
        .get();
  };
  auto refused = write_with("deals", R"({"id": "d1"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, vc::store::Code::unavailable);
  EXPECT_EQ(refused.error().message,
            "the app's server has stopped: the script `guard` can't run, so nothing was written");
  EXPECT_EQ(column(R"(SELECT count(*) FROM "deals")"), std::vector<std::string>{"0"});
  auto plain = write_with("notes", R"({"id": "n1", "text": "hi"})");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(column(R"(SELECT "text" FROM "notes")"), std::vector<std::string>{"hi"});
}

// A depth-0 `before*` run waiting for a permit holds nothing of the store:
// the permit holders' claims, which go through the writer, all finish.
TEST_F(TriggersTest, BeforeRunWaitingForAPermitHoldsNothing) {
  scripts(R"({"own": {"trigger": {"type": "record", "table": "deals", "events": ["beforeCreate"]},
                      "steps": [{"return": {"values": {"owner": "u9"}}}]}})");
  auto& a = app();
  std::vector<scripts::Permits::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(a->runs.permits.try_take());
  auto made = std::async(std::launch::async, [&] { return create(R"({"id": "d1"})"); });
  for (int i = 0; i < 20'000 && a->runs.permits.waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(a->runs.permits.waiting(), 1u);
  // Each holder claims a keyed message while the write waits, then lets go.
  std::vector<std::future<bool>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::async(std::launch::async, [&, i] {
      auto claimed = vc::runtime::block_on(
          runtime, vc::outbox::claim("key" + std::to_string(i), "run" + std::to_string(i), store));
      return claimed && *claimed && **claimed;
    }));
  }
  for (auto& h : holders) {
    ASSERT_EQ(h.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(h.get());
  }
  held.clear();
  ASSERT_EQ(made.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto got = made.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(column(R"(SELECT "owner" FROM "deals")"), std::vector<std::string>{"u9"});
}

TEST_F(TriggersTest, TriggersOfARunKnowTheirScriptDepthAndTest) {
  auto& a = app();
  auto t = a.triggers(runtime.executor());
  auto* st = dynamic_cast<scripts::ScriptTriggers*>(t.get());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->depth(), 0u);
  EXPECT_FALSE(st->test());
  EXPECT_FALSE(st->current());
}

// "YYYY-MM-DDTHH:MM:SSZ" as a time point.
std::chrono::system_clock::time_point utc(std::string_view text) {
  auto days = vc::time::parse_days(text.substr(0, 10));
  EXPECT_TRUE(days) << text;
  auto part = [&](std::size_t at) { return std::stoll(std::string(text.substr(at, 2))); };
  const std::int64_t s = days.value_or(0) * 86400 + part(11) * 3600 + part(14) * 60 + part(17);
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

TEST(DueTest, ZonesAndEdges) {
  struct Case {
    std::string cron;
    std::optional<std::string> zone;
    std::string since, now;
    bool due;
  };
  const Case cases[] = {
      // Paris in summer is UTC+2, in winter UTC+1.
      {"0 8 * * *", "Europe/Paris", "2026-07-01T05:00:00Z", "2026-07-01T05:59:59Z", false},
      {"0 8 * * *", "Europe/Paris", "2026-07-01T05:00:00Z", "2026-07-01T06:00:00Z", true},
      {"0 8 * * *", "Europe/Paris", "2026-01-15T06:00:00Z", "2026-01-15T06:59:59Z", false},
      {"0 8 * * *", "Europe/Paris", "2026-01-15T06:00:00Z", "2026-01-15T07:00:00Z", true},
      // No zone, or one the database doesn't know: UTC.
      {"0 8 * * *", std::nullopt, "2026-01-15T07:00:00Z", "2026-01-15T08:00:00Z", true},
      {"0 8 * * *", std::nullopt, "2026-01-15T06:00:00Z", "2026-01-15T07:59:59Z", false},
      {"0 8 * * *", "Mars/Olympus", "2026-01-15T07:00:00Z", "2026-01-15T08:00:00Z", true},
      // The search starts strictly after `since`.
      {"0 8 * * *", std::nullopt, "2026-01-15T08:00:00Z", "2026-01-15T08:00:20Z", false},
      {"*/5 * * * *", std::nullopt, "2026-01-15T08:04:59Z", "2026-01-15T08:05:00Z", true},
      // Never due.
      {"not a cron", std::nullopt, "2000-01-01T00:00:00Z", "2030-01-01T00:00:00Z", false},
      {"0 0 30 2 *", std::nullopt, "2000-01-01T00:00:00Z", "2030-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scripts::due(c.cron, c.zone, utc(c.since), utc(c.now)), c.due)
        << c.cron << " " << c.zone.value_or("-") << " " << c.since << " " << c.now;
  }
}

}  // namespace
}  // namespace api::testing
