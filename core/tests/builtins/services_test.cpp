// A run's services on a real app file: database calls with and without the
// run's write session, the script's log step and the builtin call context.

#include "velmo_core/builtins/services.hpp"

#include <gtest/gtest.h>

#include "../store/records/write_fixture.hpp"
#include "velmo_core/logs/logs.hpp"

namespace velmo_test {
namespace {

using json::Value;
using services::DbCall;
using services::Services;
using store::session::RunSession;

// Puts the task's result in an optional, which is why db_call unwraps twice: once for what
// block_on returns and once for the optional inside it.
template <class T>
runtime::Task<std::optional<T>> held(runtime::Task<T> task) {
  co_return co_await std::move(task);
}

// Gives each test three notes and a run log. The member u1 owns n1 and n3 while u2 owns n2, so n2
// is the record that the caller's rules have to hide or protect in the tests below.
class RunServices : public WriteFixture {
 protected:
  // The base fixture goes first, because the insert runs on its database.
  void SetUp() override {
    WriteFixture::SetUp();
    exec(R"(INSERT INTO "notes" ("id", "title", "owner") VALUES ('n1', 'one', 'u1'),
            ('n2', 'two', 'u2'), ('n3', 'three', 'u1'))");
    auto log = logs::Logs::open(dir.path() / "log", 1ull << 30, 30);
    ASSERT_TRUE(log.ok()) << log.error();
    logs = std::move(log).value();
  }

  // The services of a run as `caller` under the roles' policy, with a
  // session or without one (a `before*` trigger's run).
  Services make(bool with_session, store::Caller caller = person("u1", {"member"})) {
    // Stays empty for a run without a session, which is how the services tell a run that only
    // reads from one that may write.
    std::optional<RunSession> session;
    if (with_session) {
      auto s = RunSession::open(db);
      // EXPECT and not ASSERT: a fatal assertion returns without a value, which doesn't compile in
      // a function that returns Services.
      EXPECT_TRUE(s.ok());
      session.emplace(std::move(s).value());
    }
    services::Network::Seams seams;
    // A pointer to the fixture's own runtime, so the services made here must not outlive the
    // fixture.
    seams.runtime = &rt;
    return Services{services::DbContext{db, model, policy, std::move(caller), triggers},
                    std::move(session),
                    services::Network({}, {}, std::move(seams)),
                    builtins::Allowed("notes-script", {builtins::BuiltIn::web}),
                    builtins::Answers(),
                    nullptr,
                    std::make_shared<builtins::Paths>(),
                    logs,
                    "run1",
                    std::string("u1")};
  }

  // Runs one database call to its end on the fixture's runtime and gives the store's outcome,
  // refusals included.
  store::Outcome<Value> db_call(Services& s, DbCall call) {
    auto got = runtime::block_on(rt, held(s.db(std::move(call))));
    // A failure of the runtime itself, not of the store, is turned into an internal error so that
    // the tests have one kind of outcome to check.
    if (!got) return err(Error::internal(got.error().text));
    return std::move(**got);
  }

  // Reads back the entries under the run id that make() gives to each Services. Two services of
  // one test therefore write to the same list.
  std::vector<logs::Entry> entries() {
    auto got = logs->run("run1");
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::move(got).value() : std::vector<logs::Entry>{};
  }

  std::shared_ptr<const store::Policy> policy = std::make_shared<permissions::RolePolicy>();
  std::shared_ptr<logs::Logs> logs;
  // The options are filled in by a lambda called on the spot, since a member's initializer has no
  // room for statements. Declared last, the runtime is destroyed before the policy and the log
  // above it.
  runtime::Runtime rt{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
};

// Keeps the page's order, so comparing the result checks the sorting as well as the members.
std::vector<std::string> ids(const Value& page) {
  std::vector<std::string> out;
  for (const auto& r : page["records"]) out.push_back(r["id"]);
  return out;
}

// Without a session the three kinds of write get one and the same refusal, while get, list and
// aggregate work under the caller's rules.
TEST_F(RunServices, WithoutASessionWritesAreRefusedAndReadsSeeCommittedData) {
  Services s = make(false);
  const Error read_only(Code::failed_precondition,
                        "a `before*` script only reads: write in an `after*` one");
  // Ids and values are passed as JSON text, so the id n1 is written with its quotes. The update
  // and the deletion name a record the caller owns: ownership can't be the reason for the refusal.
  for (DbCall call : {DbCall{DbCall::Create{"notes", R"({"title": "new", "owner": "u1"})"}},
                      DbCall{DbCall::Update{"notes", R"("n1")", R"({"title": "uno"})"}},
                      DbCall{DbCall::Delete{"notes", R"("n1")"}}}) {
    auto got = db_call(s, call);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), read_only);
  }
  EXPECT_EQ(rows("notes", "\"id\", \"title\""),
            (std::vector<std::string>{"n1|one", "n2|two", "n3|three"}));
  // The refusal comes before any trigger is called, not only before the row is written.
  EXPECT_TRUE(triggers->calls.empty());
  // The caller's rules hold: the member sees their own notes only.
  auto page = db_call(s, DbCall{DbCall::List{"notes", "{}"}});
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"n1", "n3"}));
  // Only the key's presence is checked, not what it holds.
  EXPECT_TRUE(page->contains("next"));
  auto one = db_call(s, DbCall{DbCall::Get{"notes", R"("n3")"}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)["title"], "three");
  EXPECT_FALSE(one->contains("secret"));  // hidden from members
  auto theirs = db_call(s, DbCall{DbCall::Get{"notes", R"("n2")"}});
  ASSERT_FALSE(theirs.ok());
  // Another user's record is answered like one that doesn't exist, not with a refusal of
  // permission.
  EXPECT_EQ(theirs.error().code, Code::not_found);
  auto groups = db_call(s, DbCall{DbCall::Aggregate{"notes", R"({"aggregate": "count"})"}});
  ASSERT_TRUE(groups.ok()) << groups.error().message;
  // The count runs under the same rules as the list: n1 and n3 make 2, and n2 is left out. Without
  // grouping there is one group with no keys.
  EXPECT_EQ(json::dump(*groups), R"({"groups":[{"keys":[],"value":2}],"truncated":false})");
}

// Writes go into the run's open transaction, and its later reads go through the same session. A
// second run on the same database marks the point at which they become visible.
TEST_F(RunServices, ARunSeesItsOwnWritesAndOthersOnlyAfterTheCommit) {
  Services s = make(true);
  auto made = db_call(
      s, DbCall{DbCall::Create{"notes", R"({"id": "n9", "title": "nine", "owner": "u1"})"}});
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ((*made)["title"], "nine");
  // The session has to be back in its place after the call, because the next calls and the commit
  // at the end use it.
  ASSERT_TRUE(s.session);
  auto mine = db_call(s, DbCall{DbCall::Get{"notes", R"("n9")"}});
  ASSERT_TRUE(mine.ok()) << mine.error().message;
  auto listed = db_call(s, DbCall{DbCall::List{"notes", R"({"sort": [{"field": "id"}]})"}});
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // The uncommitted n9 is listed beside the caller's older notes; n2 stays hidden, as reading
  // within the session doesn't lift the caller's rules.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"n1", "n3", "n9"}));
  auto changed = db_call(s, DbCall{DbCall::Update{"notes", R"("n1")", R"({"title": "uno"})"}});
  ASSERT_TRUE(changed.ok()) << changed.error().message;

  // Another run reads on a reader of its own: none of it yet.
  Services other = make(false);
  auto unseen = db_call(other, DbCall{DbCall::Get{"notes", R"("n9")"}});
  ASSERT_FALSE(unseen.ok());
  EXPECT_EQ(unseen.error().code, Code::not_found);

  // finish is called on an rvalue and uses the session up, so nothing more may go through
  // `s.session` after it. With true it commits and gives the changes: here the creation of n9 and
  // the update of n1, hence 2.
  auto changes = std::move(*s.session).finish(true);
  ASSERT_TRUE(changes.ok()) << changes.error().message;
  EXPECT_EQ(changes->size(), 2u);
  // The same `other` is asked again on purpose: its earlier read must not have tied it to the
  // state before the commit.
  auto seen = db_call(other, DbCall{DbCall::Get{"notes", R"("n9")"}});
  ASSERT_TRUE(seen.ok()) << seen.error().message;
}

// Follows the session's state through two deletions, a refused third one and the commit.
TEST_F(RunServices, ADeleteBeginsTheTransactionOnceAndJoinsTheWrites) {
  Services s = make(true);
  // Opening a session doesn't begin its transaction; the first write does.
  ASSERT_FALSE(s.session->started());
  auto first = db_call(s, DbCall{DbCall::Delete{"notes", R"("n1")"}});
  ASSERT_TRUE(first.ok()) << first.error().message;
  // A deletion has no record to give back, so its value is null.
  EXPECT_TRUE(first->is_null());
  EXPECT_TRUE(s.session->started());
  // Begun already: a second BEGIN would fail inside the open transaction.
  auto second = db_call(s, DbCall{DbCall::Delete{"notes", R"("n3")"}});
  ASSERT_TRUE(second.ok()) << second.error().message;
  // Both deletions are noted in the session before the commit, under the event that their `after*`
  // triggers would listen for.
  ASSERT_EQ(s.session->written().size(), 2u);
  EXPECT_EQ(s.session->written()[0].event, model::RecordEvent::after_delete);
  // This query reads outside the session, so until the commit it still finds the rows deleted in
  // it.
  EXPECT_EQ(rows("notes", "\"id\""), (std::vector<std::string>{"n1", "n2", "n3"}));
  // A refused delete comes back as the store said it, the session intact.
  auto theirs = db_call(s, DbCall{DbCall::Delete{"notes", R"("n2")"}});
  ASSERT_FALSE(theirs.ok());
  ASSERT_TRUE(s.session);
  // The refused deletion adds nothing to the two already noted, and the transaction can still be
  // committed.
  EXPECT_EQ(s.session->written().size(), 2u);
  ASSERT_TRUE(std::move(*s.session).finish(true).ok());
  EXPECT_EQ(rows("notes", "\"id\""), (std::vector<std::string>{"n2"}));
}

// Each argument is parsed from JSON text, and the error is prefixed with a label saying which
// argument it was: the id, the values, the query or the aggregate.
TEST_F(RunServices, ArgumentsThatDontReadAreRefusedUnderTheirLabels) {
  Services s = make(true);
  // The columns in the messages count from 1 and point at the character where reading stopped. In
  // {"limit": "ten"} the closing quote of "ten" is the 15th character; in {oops the first wrong
  // one is the 2nd. Empty text has no character to point at and gives column 0.
  struct Case {
    DbCall call;
    std::string message;
  } cases[] = {
      {DbCall{DbCall::Update{"notes", R"("n1")", "[1, 2]"}},
       "the values are an object: the record's fields"},
      {DbCall{DbCall::Create{"notes", "\"text\""}},
       "the values are an object: the record's fields"},
      {DbCall{DbCall::Update{"notes", R"("n1")", "{oops"}},
       "the values: expected value at line 1 column 2"},
      {DbCall{DbCall::Get{"notes", ""}}, "the id: EOF while parsing a value at line 1 column 0"},
      {DbCall{DbCall::List{"notes", R"({"limit": "ten"})"}},
       "the query: invalid type: string \"ten\", expected u64 at line 1 column 15"},
      {DbCall{DbCall::Aggregate{"notes", R"({"aggregate": "median"})"}},
       "the aggregate: unknown variant `median`, expected one of `count`, `sum`, `avg`, `min`, "
       "`max` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto got = db_call(s, c.call);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().code, Code::invalid_argument);
    EXPECT_EQ(got.error().message, c.message);
  }
  // All cases share one session, and none of them may have begun its transaction: the arguments
  // are read before the store is touched.
  EXPECT_FALSE(s.session->started());
  EXPECT_TRUE(triggers->calls.empty());
}

// Logging never fails for the script: an unknown level and unreadable details are replaced, not
// refused.
TEST_F(RunServices, TheLogStepNamesFourLevelsAndKeepsOnlyJsonDetails) {
  const Services s = make(false);
  // Level names match exactly, so both "warn" and "ERROR" are stored as info. Details that aren't
  // JSON, the empty text included, are stored as null, and the value under a `password` key is
  // replaced before it is written.
  struct Case {
    std::string level;
    logs::Level want;
    std::string details;
    Value stored;
  } cases[] = {
      {"debug", logs::Level::debug, R"({"n": 1})", Value{{"n", 1}}},
      {"info", logs::Level::info, "null", nullptr},
      {"warning", logs::Level::warning, R"({"password": "hunter2"})",
       Value{{"password", "[redacted]"}}},
      {"error", logs::Level::error, "[1, 2]", Value::array({1, 2})},
      {"warn", logs::Level::info, "not json", nullptr},
      {"ERROR", logs::Level::info, "", nullptr},
  };
  for (const auto& c : cases) s.log(c.level, "step " + c.level, c.details);
  // 5000 bytes are over the limit for a message: the first 4096 are kept, followed by a note with
  // the full length.
  s.log("info", std::string(5000, 'm'), "null");
  auto logged = entries();
  // One more than the table has, for the long message logged after it.
  ASSERT_EQ(logged.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(logged[i].level(), cases[i].want) << cases[i].level;
    EXPECT_EQ(logged[i].kind(), logs::Kind::script);
    EXPECT_EQ(logged[i].message(), "step " + cases[i].level);
    EXPECT_EQ(logged[i].details(), cases[i].stored) << cases[i].level;
    EXPECT_EQ(logged[i].user_id(), "u1");
  }
  EXPECT_EQ(logged.back().message(), std::string(4096, 'm') + "… (truncated, 5000 bytes)");

  // Without a run log the entries go nowhere.
  Services quiet = make(false);
  quiet.logs = nullptr;
  quiet.log("error", "dropped", "null");
  quiet.log_entry(logs::Entry(logs::Level::error, logs::Kind::script, "dropped"));
  // Still the earlier number: `quiet` has the same run id, so an entry it had written would be
  // counted here.
  EXPECT_EQ(entries().size(), std::size(cases) + 1);
}

// call() and outside() are asked for anew each time, yet they count on the services' own state;
// with a copy in each, no limit for the run could ever be reached.
TEST_F(RunServices, CallsAndOutsidesShareTheRunsCounts) {
  const Services s = make(false);
  ASSERT_TRUE(s.call().allowed.take(builtins::BuiltIn::web, "web.scrape", 2).ok());
  ASSERT_TRUE(s.call().allowed.take(builtins::BuiltIn::web, "web.scrape", 2).ok());
  EXPECT_EQ(s.allowed.taken("web.scrape"), 2u);
  // The third take is over the limit of 2, although each take went through a different call
  // context.
  EXPECT_FALSE(s.call().allowed.take(builtins::BuiltIn::web, "web.scrape", 2).ok());
  EXPECT_EQ(s.call().run_id, "run1");
  EXPECT_FALSE(s.outside().prepare(R"({"method": "GET", "url": "http://x.test/"})").ok());
  EXPECT_FALSE(s.outside().prepare(R"({"method": "GET", "url": "http://x.test/"})").ok());
  // Both requests are refused, and both count all the same: a call is counted before it is judged.
  EXPECT_EQ(s.network.calls(), 2u);
}

}  // namespace
}  // namespace velmo_test
