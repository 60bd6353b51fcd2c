#pragma once
// Runs flows as the app server does: a real app file with roles, the run's
// services with a write session (or none, as in a `before*` trigger's run),
// a run log, and a runtime of two workers. Flows are written as JSON and read
// by the flow reader.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../store/records/write_fixture.hpp"
#include "velmo_core/builtins/services.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/logs/logs.hpp"

namespace velmo_test {

using flows::run::Clock;
using flows::run::Limits;
using flows::run::Outcome;
using json::Value;

inline constexpr const char* steps_at = "/scripts/s/steps";

// A monotonic clock the test moves by hand; from any thread.
struct HandClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);

  Clock clock() const {
    return [ns = ns] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load()));
    };
  }
  void advance(std::chrono::nanoseconds by) const { ns->fetch_add(by.count()); }
};

// A clock that moves on by `tick` each time it is read.
inline Clock ticking(std::chrono::nanoseconds tick) {
  auto ns = std::make_shared<std::atomic<std::int64_t>>(0);
  return [ns, tick] {
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(ns->fetch_add(tick.count())));
  };
}

class Flows : public WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    auto log = logs::Logs::open(dir.path() / "log", 1ull << 30, 30);
    ASSERT_TRUE(log.ok()) << log.error();
    logs = std::move(log).value();
    use(true);
  }

  // The run's services as `caller`, with a write session or without one.
  void use(bool with_session, store::Caller caller = person("u1", {"member"})) {
    std::optional<store::session::RunSession> session;
    if (with_session) {
      auto s = store::session::RunSession::open(db);
      ASSERT_TRUE(s.ok()) << s.error().message;
      session.emplace(std::move(s).value());
    }
    services::Network::Seams seams;
    seams.runtime = &rt;
    services.emplace(
        services::Services{services::DbContext{db, model, policy, std::move(caller), triggers},
                           std::move(session), services::Network({}, {}, std::move(seams)),
                           builtins::Allowed("s", {}), builtins::Answers(), nullptr,
                           std::make_shared<builtins::Paths>(), logs, "run1", std::string("u1")});
  }

  // Reads the flow, which must read without a problem, and runs it.
  Outcome go(const Value& flow, Value event = Value::object(), Limits limits = {},
             Clock clock = {}) {
    auto parsed = flows::parse(steps_at, flow);
    for (const auto& p : parsed.problems) ADD_FAILURE() << p.path << ": " << p.message;
    auto ran = runtime::block_on(rt, flows::run::run(parsed.steps, steps_at, std::move(event),
                                                     *services, {}, limits, std::move(clock)));
    if (!ran) {
      ADD_FAILURE() << "the run's task failed: " << ran.error().text;
      return Outcome{Value(nullptr), {}, std::nullopt};
    }
    return std::move(ran).value();
  }

  // The run's end value; a failure fails the test.
  Value result(const Outcome& o) {
    if (!o.result.ok()) {
      ADD_FAILURE() << o.result.error().text();
      return Value("failed");
    }
    return o.result.value();
  }

  std::vector<logs::Entry> entries() {
    logs->flush();
    auto got = logs->run("run1");
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::move(got).value() : std::vector<logs::Entry>{};
  }

  std::shared_ptr<const store::Policy> policy = std::make_shared<permissions::RolePolicy>();
  std::shared_ptr<logs::Logs> logs;
  runtime::Runtime rt{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
  std::optional<services::Services> services;
};

inline Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : Value(nullptr);
}

}  // namespace velmo_test
