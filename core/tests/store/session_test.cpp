// Run sessions on a real app file: one transaction for all of a run's
// writes, committed or rolled back as a whole, and the changes handed back.

#include "velmo_core/store/session.hpp"

#include <gtest/gtest.h>

#include "records/write_fixture.hpp"

namespace velmo_test {
namespace {

using json::Value;
using model::RecordEvent;
using store::session::RunSession;

class Sessions : public WriteFixture {
 protected:
  RunSession open() {
    auto s = RunSession::open(db);
    EXPECT_TRUE(s.ok()) << s.error().message;
    return std::move(s).value();
  }
  std::vector<RecordEvent> events(const std::vector<store::records::Written>& changes) {
    std::vector<RecordEvent> out;
    for (const auto& c : changes) out.push_back(c.event);
    return out;
  }
};

TEST_F(Sessions, AllWritesCommitTogetherAndTheChangesComeBackInOrder) {
  exec(R"(INSERT INTO "notes" ("id", "title") VALUES ('n1', 'one'), ('n2', 'two'))");
  auto actor = developer(true);
  RunSession run = open();
  auto made = run.create(actor, "notes", Value{{"id", "n3"}, {"title", "three"}});
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ((*made)["title"], "three");
  auto changed = run.update(actor, "notes", "n1", Value{{"title", "uno"}});
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  // A delete made on the session's connection by other means joins too.
  ASSERT_TRUE(run.begin().ok());
  auto deleted = db->delete_on(&run.connection(), actor, "notes", "n2");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  run.add(std::move(**deleted));

  // Others see none of it yet; the run sees all of it.
  EXPECT_EQ(rows("notes", "\"id\", \"title\""), (std::vector<std::string>{"n1|one", "n2|two"}));
  auto mine = db->get_on(&run.connection(), actor, "notes", "n1");
  ASSERT_TRUE(mine.ok()) << mine.error().message;
  EXPECT_EQ((*mine)["title"], "uno");
  EXPECT_EQ(triggers->count("after"), 0u);

  auto changes = std::move(run).finish(true);
  ASSERT_TRUE(changes.ok()) << changes.error().message;
  EXPECT_EQ(events(*changes),
            (std::vector<RecordEvent>{RecordEvent::after_create, RecordEvent::after_update,
                                      RecordEvent::after_delete}));
  EXPECT_EQ((*changes)[0].record["id"], "n3");
  EXPECT_EQ((*changes)[1].previous->at("title"), "one");
  EXPECT_EQ((*changes)[2].record["title"], "two");
  // The session never calls `after` itself.
  EXPECT_EQ(triggers->count("after"), 0u);
  EXPECT_EQ(rows("notes", "\"id\", \"title\""), (std::vector<std::string>{"n1|uno", "n3|three"}));
}

TEST_F(Sessions, AFailedWriteUndoesOnlyItselfAndTheOwnerDecides) {
  exec(R"(INSERT INTO "notes" ("id", "title") VALUES ('n1', 'one'))");
  auto actor = developer(true);
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "roll back");
    RunSession run = open();
    ASSERT_TRUE(run.create(actor, "words", Value{{"id", "a"}}).ok());
    ASSERT_TRUE(run.create(actor, "words", Value{{"id", "b"}}).ok());
    auto bad = run.update(actor, "notes", "n1", Value{{"title", nullptr}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), Error::invalid("`title` is required"));
    // A write that fails inside its step: the duplicate id is undone alone.
    auto twice = run.create(actor, "words", Value{{"id", "a"}});
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().code, Code::conflict);
    EXPECT_EQ(run.written().size(), 2u);

    auto changes = std::move(run).finish(commit);
    ASSERT_TRUE(changes.ok()) << changes.error().message;
    if (commit) {
      ASSERT_EQ(changes->size(), 2u);
      EXPECT_EQ((*changes)[0].record["id"], "a");
      EXPECT_EQ((*changes)[1].record["id"], "b");
      EXPECT_EQ(rows("words", "\"id\""), (std::vector<std::string>{"a", "b"}));
      exec(R"(DELETE FROM "words")");
    } else {
      EXPECT_TRUE(changes->empty());
      EXPECT_TRUE(rows("words").empty());
    }
    EXPECT_EQ(row("notes", "\"title\"", "n1"), "one");
  }
}

TEST_F(Sessions, ARunThatNeverWritesHoldsNoLock) {
  RunSession run = open();
  EXPECT_FALSE(run.started());
  // With no transaction on the session, the store's own writer is free.
  auto plain = developer();
  ASSERT_TRUE(db->create(plain, "marks", Value::object()).ok());
  auto changes = std::move(run).finish(true);
  ASSERT_TRUE(changes.ok()) << changes.error().message;
  EXPECT_TRUE(changes->empty());
  EXPECT_EQ(rows("marks").size(), 1u);
}

TEST_F(Sessions, ADroppedSessionLeavesNothing) {
  auto actor = developer();
  {
    RunSession run = open();
    ASSERT_TRUE(run.create(actor, "marks", Value::object()).ok());
  }
  EXPECT_TRUE(rows("marks").empty());
  // And the file is free for the next writer.
  ASSERT_TRUE(db->create(actor, "marks", Value::object()).ok());
}

TEST_F(Sessions, ABusyBeginLeavesTheSessionUnstartedForTheNextTry) {
  // Another connection holds the write lock; the session doesn't wait.
  auto other = store::sqlite::connect(dir.file("app.velmodb"), false);
  ASSERT_TRUE(other.ok()) << other.error().message;
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
  RunSession run = open();
  ASSERT_TRUE(run.connection().busy_timeout(0).ok());
  auto actor = developer();
  auto busy = run.create(actor, "marks", Value::object());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), Error(Code::unavailable, "the database is busy: try again"));
  EXPECT_FALSE(run.started());
  ASSERT_TRUE(other->exec("COMMIT").ok());
  ASSERT_TRUE(run.create(actor, "marks", Value::object()).ok());
  EXPECT_TRUE(run.started());
  ASSERT_TRUE(std::move(run).finish(true).ok());
  EXPECT_EQ(rows("marks").size(), 1u);
}

TEST_F(Sessions, AfterTheDatabaseUndidTheRunNothingCommitsOnItsOwn) {
  auto actor = developer(true);
  RunSession run = open();
  ASSERT_TRUE(run.create(actor, "marks", Value{{"label", "first"}}).ok());
  // What SQLite does by itself after a full disk or an I/O error.
  ASSERT_TRUE(run.connection().exec("ROLLBACK").ok());
  auto later = run.create(actor, "marks", Value{{"label", "second"}});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().code, Code::failed_precondition);
  EXPECT_TRUE(rows("marks").empty());
  auto changes = std::move(run).finish(true);
  ASSERT_FALSE(changes.ok());
  EXPECT_EQ(changes.error().code, Code::failed_precondition);
  EXPECT_TRUE(rows("marks").empty());
}

TEST_F(Sessions, AFullFileEndsTheRunWithItsOwnError) {
  auto actor = developer(true);
  RunSession run = open();
  ASSERT_TRUE(run.create(actor, "words", Value{{"id", "first"}}).ok());
  // A few pages more than the file has: the run's writes soon fill it, and
  // SQLite then ends the whole transaction by itself.
  ASSERT_TRUE(run.connection().exec("PRAGMA max_page_count = 40").ok());
  const std::string big(3000, 'x');
  store::Outcome<Value> full = Value();
  // Small rows made big one at a time: a one-row UPDATE keeps no statement
  // journal, so the full file takes the whole transaction with it.
  for (int i = 0; i < 200 && full.ok(); ++i) {
    const std::string id = "w" + std::to_string(i);
    full = run.create(actor, "words", Value{{"id", id}});
    if (full.ok()) full = run.update(actor, "words", id, Value{{"label", big}});
  }
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, Code::resource_exhausted) << full.error().message;
  // Nothing after it commits on its own, and the run can't claim a commit.
  auto later = run.create(actor, "words", Value{{"id", "late"}});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().code, Code::failed_precondition);
  auto changes = std::move(run).finish(true);
  ASSERT_FALSE(changes.ok());
  EXPECT_TRUE(rows("words").empty());
}

}  // namespace
}  // namespace velmo_test
