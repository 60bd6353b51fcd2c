// Runs on a real app file: admission by the four permits (in order, depth 1
// past them, a caller that gives up), the checks before admission, the run's
// input keys and `user`, its policy and caller, its log entry, the
// standard-error line of a failed run (read from a child process) and the
// `after*` scripts of its kept writes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "fixture.hpp"
#include "velmo_core/check/check.hpp"

extern char** environ;

namespace api::testing {
namespace {

using RunOutcome = vc::store::Outcome<scripts::Run>;

// Waits until `done` holds; gives up (false) after a generous bound, so that
// a fault shows as a failure rather than a hung test.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The flow's value of a run that must have succeeded.
Value output(const RunOutcome& run) {
  if (!run) {
    ADD_FAILURE() << run.error().message;
    return Value("error");
  }
  if (!run->result) {
    ADD_FAILURE() << run->result.error();
    return Value("failed");
  }
  return *run->result;
}

TEST(UserJsonTest, ByCaller) {
  vc::store::Caller with_user = member("u1", {"b", "a"});
  with_user.user->email = "u1@example.com";
  vc::store::Caller robot;
  robot.roles = {"robot"};
  robot.script_role = true;
  struct Case {
    vc::store::Caller caller;
    std::optional<std::string> json;
  };
  const Case cases[] = {
      {with_user, R"({"id":"u1","email":"u1@example.com","name":null,"roles":["b","a"]})"},
      {member("u2", {}), R"({"id":"u2","email":null,"name":null,"roles":[]})"},
      {robot, R"({"id":null,"email":null,"name":null,"roles":["robot"]})"},
      {vc::store::Caller{{"staff"}, std::nullopt, false, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = scripts::user_json(c.caller);
    ASSERT_EQ(got.has_value(), c.json.has_value());
    if (got) {
      EXPECT_EQ(got->dump(), *c.json);
    }
  }
}

TEST(RunTimeoutTest, BelowThirtyAsSet) {
  const std::pair<std::optional<std::uint64_t>, std::int64_t> cases[] = {
      {std::nullopt, 30}, {1, 1}, {10, 10}, {29, 29}, {30, 30}, {45, 30}};
  for (const auto& [set, seconds] : cases) {
    vc::model::Script s;
    s.timeout = set;
    EXPECT_EQ(scripts::run_timeout(s).count(), seconds) << set.value_or(0);
  }
}

TEST(FailureLineTest, OneLineEitherForm) {
  EXPECT_EQ(scripts::failure_line(std::nullopt, "s", "r1", "a\nb\r\nc"), "s (r1): a\\nb\\r\\nc\n");
  EXPECT_EQ(scripts::failure_line(std::string("shop1"), "s", "r1", "a\nb"),
            "shop1: s failed (r1)\n");
}

class RunsTest : public RunsFixture {};

TEST_F(RunsTest, ChecksComeBeforeAdmission) {
  scripts(R"({"go": {"trigger": {"type": "button"}, "steps": [{"return": 1}]}})");
  auto& a = app();
  std::vector<scripts::Permits::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(a->runs.permits.try_take());
  ASSERT_TRUE(held.back());
  // With every permit taken, an unknown script is answered at once.
  auto none = send("nope", Value::object(), member("u1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, vc::store::Code::not_found);
  EXPECT_EQ(none.error().message, "no script `nope` in the app's model");
  // A run triggered by another run's writes takes no permit.
  EXPECT_EQ(output(send("go", Value::object(), member("u1"), false, 1)), 1);

  // An invalid model fails before any waiting, with its problems.
  ASSERT_TRUE(store->set_definition_file("app.json", R"({"format": 1})"));
  auto invalid = send("go", Value::object(), member("u1"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, vc::store::Code::failed_precondition);
  EXPECT_TRUE(invalid.error().message.starts_with("the app's model (app.json) is not valid: "))
      << invalid.error().message;
  // Only the depth-1 run ran and logged.
  EXPECT_EQ(all_entries().size(), 1u);
}

TEST_F(RunsTest, FifthWaitsWithoutIdOrEntry) {
  scripts(R"({"go": {"trigger": {"type": "button"}, "steps": [{"return": "=input"}]}})");
  auto& a = app();
  std::vector<scripts::Permits::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(a->runs.permits.try_take());
  std::promise<RunOutcome> fifth;
  auto task = a.run_with("go", json_of(R"({"trigger": "button", "input": {"n": 5}})"), member("u1"),
                         a->policy, 0, true);
  start(runtime.executor(), std::move(task), [&](RunOutcome r) { fifth.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return a->runs.permits.waiting() == 1; }));
  EXPECT_TRUE(all_entries().empty());
  held.pop_back();  // one of the four returns
  auto got = fifth.get_future().get();
  EXPECT_EQ(output(got), json_of(R"({"n": 5})"));
  EXPECT_EQ(entries(got->id).size(), 1u);
  EXPECT_EQ(a->runs.permits.available(), 1u);
}

TEST_F(RunsTest, HundredRunsStartInOrder) {
  scripts(R"j({"note": {"trigger": {"type": "button"}, "steps": [
    {"create": {"table": "notes", "values": {"text": "=string(input.n)"}}}]}})j");
  auto& a = app();
  std::vector<scripts::Permits::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(a->runs.permits.try_take());
  std::atomic<int> finished{0};
  for (int n = 0; n < 100; ++n) {
    Value input = Value::object();
    input["trigger"] = "button";
    input["input"] = {{"n", n}};
    auto task = a.run_with("note", std::move(input), member("u1"), a->policy, 0, true);
    start(runtime.executor(), std::move(task), [&](RunOutcome r) {
      EXPECT_TRUE(r && r->result);
      ++finished;
    });
    ASSERT_TRUE(eventually([&] { return a->runs.permits.waiting() == std::size_t(n) + 1; }));
  }
  // One permit goes round: the runs take it one after another, in the order
  // they began to wait.
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return finished == 100; }));
  auto texts = column(R"(SELECT "text" FROM "notes" ORDER BY rowid)");
  ASSERT_EQ(texts.size(), 100u);
  for (int n = 0; n < 100; ++n) EXPECT_EQ(texts[n], std::to_string(n));
  EXPECT_EQ(a->runs.permits.available(), 1u);
}

TEST_F(RunsTest, CallerGivingUpLeavesTheQueue) {
  scripts(R"({"go": {"trigger": {"type": "button"}, "steps": [{"return": 1}]}})");
  auto& a = app();
  std::vector<scripts::Permits::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(a->runs.permits.try_take());
  auto strand = boost::asio::make_strand(runtime.executor());
  boost::asio::cancellation_signal signal;
  std::promise<RunOutcome> given_up;
  auto task = a.run_with("go", Value::object(), member("u1"), a->policy, 0, true);
  start(
      strand, std::move(task), [&](RunOutcome r) { given_up.set_value(std::move(r)); },
      boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        // Cancelled before its outcome: the run's task ended by the cancel.
        if (e) given_up.set_value(vc::err(vc::store::Error::internal("cancelled")));
      }));
  ASSERT_TRUE(eventually([&] { return a->runs.permits.waiting() == 1; }));
  boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  auto got = given_up.get_future().get();
  EXPECT_FALSE(got);
  EXPECT_EQ(a->runs.permits.waiting(), 0u);
  EXPECT_TRUE(all_entries().empty());
  held.clear();
  EXPECT_EQ(a->runs.permits.available(), 4u);
}

TEST_F(RunsTest, InputKeysAndUser) {
  scripts(R"({"who": {"trigger": {"type": "button"}, "steps": [{"return": "=user"}]},
              "as_robot": {"trigger": {"type": "button"}, "runAs": "robot",
                           "steps": [{"return": "=user"}]}})");
  // The caller's own "user" (and "script", "runId") are replaced by the run's.
  Value input = json_of(R"({"user": "forged", "script": "x", "runId": "y", "trigger": "button"})");
  auto who = send("who", input, member("u1"));
  EXPECT_EQ(output(who), json_of(R"({"id":"u1","email":null,"name":null,"roles":["staff"]})"));
  // No user and no script role: the flow's `user` is null.
  EXPECT_EQ(output(send("who", input, vc::store::Caller{})), Value(nullptr));

  // runAs: that role alone, the same user; the entry carries the user.
  auto robot = send("as_robot", input, member("u7", {"other", "staff"}));
  EXPECT_EQ(output(robot), json_of(R"({"id":"u7","email":null,"name":null,"roles":["robot"]})"));
  auto logged = entries(robot->id);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].user_id(), "u7");
  // A hook's caller (no roles, no user) with runAs.
  EXPECT_EQ(output(send("as_robot", input, vc::store::Caller{})),
            json_of(R"({"id":null,"email":null,"name":null,"roles":["robot"]})"));
}

TEST_F(RunsTest, LanguageModelRunsReadMasked) {
  scripts(R"({"plain": {"trigger": {"type": "button"}, "services": ["web"],
                        "steps": [{"id": "d", "get": {"table": "deals", "id": "d1"}},
                                  {"return": "=d"}]},
              "model": {"trigger": {"type": "button"}, "services": ["web", "llm"],
                        "steps": [{"id": "d", "get": {"table": "deals", "id": "d1"}},
                                  {"return": "=d"}]}})");
  vc::store::Unrestricted dev;
  auto m = vc::appfile::model(*store);
  ASSERT_TRUE(m);
  vc::store::Actor actor{*m, dev, vc::store::Caller{}, nullptr, vc::store::Via::api};
  ASSERT_TRUE(store->create(actor, "deals", json_of(R"({"id": "d1", "contact": "ann@x"})")));
  EXPECT_EQ(output(send("plain", Value::object(), vc::store::Caller{})).value("contact", ""),
            "ann@x");
  EXPECT_NE(output(send("model", Value::object(), vc::store::Caller{})).value("contact", ""),
            "ann@x");
}

TEST_F(RunsTest, LogEntryByOutcome) {
  scripts(R"({"ok": {"trigger": {"type": "button"}, "steps": [{"return": 1}]},
              "bad": {"trigger": {"type": "button"}, "steps": [{"set": {"x": "=input.no.key"}}]},
              "old": {"trigger": {"type": "button"}, "file": "scripts/old.py"}})");
  struct Case {
    std::string script;
    Value input;
    std::string level, message;
    Value trigger, event;
  };
  const Case cases[] = {
      {"ok", json_of(R"({"trigger": "button", "event": "e"})"), "info", "ok ran", "button", "e"},
      {"bad", Value::object(), "error", "bad failed", nullptr, nullptr},
      {"old", json_of(R"({"trigger": "webhook"})"), "error", "old failed", "webhook", nullptr},
  };
  for (const auto& c : cases) {
    auto run = send(c.script, c.input, member("u1"));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->id.size(), 20u);
    auto logged = entries(run->id);
    ASSERT_EQ(logged.size(), 1u) << c.script;
    const auto& e = logged[0];
    EXPECT_EQ(e.level().name(), c.level);
    EXPECT_EQ(e.kind().name(), "script");
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.user_id(), "u1");
    Value d = e.details();
    EXPECT_EQ(d["trigger"], c.trigger) << c.script;
    EXPECT_EQ(d["event"], c.event) << c.script;
    EXPECT_TRUE(d["durationMs"].is_number_integer());
    if (run->result) {
      EXPECT_EQ(d["error"], Value(nullptr));
      EXPECT_EQ(d["trace"].size(), 1u);
    } else {
      EXPECT_EQ(d["error"], run->result.error());
    }
  }
  // The legacy script never ran: the Python text, no trace.
  auto old = send("old", Value::object(), member("u1"));
  ASSERT_FALSE(old->result);
  EXPECT_EQ(old->result.error(), vc::check::python("old", "scripts/old.py"));
  EXPECT_TRUE(entries(old->id)[0].details()["trace"].empty());
}

TEST_F(RunsTest, AfterScriptsRunAfterTheEntryWithoutPermits) {
  scripts(R"({"add": {"trigger": {"type": "button"}, "steps": [
                {"create": {"table": "notes", "values": {"id": "n1", "text": "hi"}}},
                {"return": "=has(input.fail) ? input.no.key : 1"}]},
              "mirror": {"trigger": {"type": "record", "table": "notes", "events": ["afterCreate"]},
                         "steps": [{"create": {"table": "deals",
                                               "values": {"title": "=record.text"}}}]}})");
  auto& a = app();
  // The run takes the last free permit; its triggered run needs none.
  std::vector<scripts::Permits::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(a->runs.permits.try_take());
  auto run = send("add", json_of(R"({"trigger": "button"})"), member("u1"));
  EXPECT_EQ(output(run), 1);
  EXPECT_EQ(column(R"(SELECT "title" FROM "deals")"), std::vector<std::string>{"hi"});
  auto logged = all_entries();  // newest first
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message(), "mirror ran");
  EXPECT_EQ(logged[1].message(), "add ran");
  EXPECT_EQ(logged[1].run_id(), run->id);

  // Writes rolled back with a failed run start nothing.
  auto failed =
      send("add", json_of(R"({"trigger": "button", "input": {"fail": true}})"), member("u1"));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->result);
  EXPECT_EQ(all_entries().size(), 3u);
  EXPECT_EQ(column(R"(SELECT count(*) FROM "deals")"), std::vector<std::string>{"1"});
}

// Holds the first question for a folder until the test lets it go, then
// declines it; later questions are declined at once.
class HeldAsker final : public FolderAsker {
 public:
  std::vector<vc::folders::GrantedFolder> granted() override { return {}; }
  http::Task<vc::Result<std::optional<vc::folders::GrantedFolder>, std::string>> ask(
      vc::folders::FolderRequest) override {
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
      std::lock_guard lock(mutex_);
      if (!asked_once_) {
        asked_once_ = true;
        timer_ = std::make_shared<boost::asio::steady_timer>(
            ex, boost::asio::steady_timer::time_point::max());
        timer = timer_;
      }
    }
    if (timer) {
      asked_.set_value();
      auto waited = timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)co_await std::move(waited);
    }
    co_return std::optional<vc::folders::GrantedFolder>();
  }
  std::future<void> asked() { return asked_.get_future(); }
  // The timer goes with its wait: none is left to outlive the runtime.
  void release() {
    std::lock_guard lock(mutex_);
    if (!timer_) return;
    auto ex = timer_->get_executor();
    boost::asio::post(ex, [t = std::move(timer_)] { t->cancel(); });
  }

 private:
  std::mutex mutex_;
  bool asked_once_ = false;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::promise<void> asked_;
};

// A caller that gives up while the `after*` scripts of its run's writes run
// frees its run; the blocking job goes on with every change it was handed
// and reads nothing of what the caller held.
TEST_F(RunsTest, ACallerGivingUpDuringTheAfterScriptsLeavesThemWhole) {
  auto held = std::make_shared<HeldAsker>();
  asker = held;
  scripts(R"({"add": {"trigger": {"type": "button"}, "steps": [
                {"create": {"table": "notes", "values": {"id": "n1", "text": "one"}}},
                {"create": {"table": "notes", "values": {"id": "n2", "text": "two"}}},
                {"return": 1}]},
              "slow": {"trigger": {"type": "record", "table": "notes", "events": ["afterCreate"]},
                       "steps": [{"id": "where", "askFolder": {"message": "=record.text"}},
                                 {"return": "=where"}]}})");
  auto& a = app();
  auto strand = boost::asio::make_strand(runtime.executor());
  boost::asio::cancellation_signal signal;
  std::promise<RunOutcome> given_up;
  auto task = a.run_sending("add", json_of(R"({"trigger": "button"})"), member("u1"), a->policy, 0,
                            true, false);
  start(
      strand, std::move(task), [&](RunOutcome r) { given_up.set_value(std::move(r)); },
      boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        if (e) given_up.set_value(vc::err(vc::store::Error::internal("cancelled")));
      }));
  // The first `after*` run waits on its question: the caller gives up.
  auto asked = held->asked();
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  auto got = given_up.get_future().get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the task was cancelled");
  held->release();
  // Both notes' scripts run to their end, after the run's own entry.
  ASSERT_TRUE(eventually([&] { return all_entries().size() == 3; }));
  auto logged = all_entries();  // newest first
  EXPECT_EQ(logged[2].message(), "add ran");
  EXPECT_TRUE(logged[1].message().starts_with("slow ")) << logged[1].message();
  EXPECT_TRUE(logged[0].message().starts_with("slow ")) << logged[0].message();
  EXPECT_EQ(column(R"(SELECT "text" FROM "notes" ORDER BY "id")"),
            (std::vector<std::string>{"one", "two"}));
}

// The child side of FailedRunLines: runs that fail, one app without an id
// and one with, while the parent reads standard error.
TEST(RunsChild, WriteFailureLines) {
  if (!std::getenv("VELMO_FAILED_RUN_CHILD")) GTEST_SKIP() << "run by FailedRunLines";
  class Child : public RunsFixture {
   public:
    void TestBody() override {}
    void go() {
      SetUp();
      scripts(R"({"bad": {"trigger": {"type": "button"},
                          "steps": [{"set": {"x": "=input.nothing +\n 1"}}]}})");
      auto first = send("bad", Value::object(), member("u1"));
      ASSERT_TRUE(first && !first->result);
      ASSERT_NE(first->result.error().find('\n'), std::string::npos) << first->result.error();
      Options o;
      o.policy = std::make_shared<vc::store::Unrestricted>();
      o.app_id = "shop1";
      o.runtime = &runtime;
      App named = App::from_file(store, std::move(o));
      auto second = vc::runtime::block_on(
          runtime, named.run_with("bad", Value::object(), member("u1"), named->policy, 0, true));
      ASSERT_TRUE(second && *second && !(*second)->result);
    }
  };
  Child c;
  c.go();
}

TEST(FailedRunLinesTest, OneLineEachReadFromAChild) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RunsChild.WriteFailureLines";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  env_texts.emplace_back("VELMO_FAILED_RUN_CHILD=1");
  std::vector<char*> envp;
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string err;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;

  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = err.find('\n', from)) != std::string::npos; from = at + 1) {
    lines.push_back(err.substr(from, at - from));
  }
  EXPECT_EQ(from, err.size()) << "the last line ends with a line feed";
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(bad \([a-z0-9]{20}\): /scripts/bad/steps/0/set/x: .*\\n.*)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(shop1: bad failed \([a-z0-9]{20}\))")))
      << lines[1];
}

}  // namespace
}  // namespace api::testing
