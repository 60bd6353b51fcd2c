// Run sessions on a real app file: one transaction for all of a run's
// writes, committed or rolled back as a whole, and the changes handed back.

#include "velmo_core/store/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "records/write_fixture.hpp"

namespace velmo_test {
namespace {

using json::Value;
using model::RecordEvent;
using store::session::RunSession;

// A read audit that keeps its lines, or refuses them.
class Lines : public store::Auditor {
 public:
  const std::optional<std::set<std::string>>& tables() const override { return all_; }
  store::Outcome<void> record(const store::Caller&, bool, store::Via,
                              const store::AuditRead& read) override {
    if (refusal) return err(*refusal);
    lines.push_back(read);
    return {};
  }
  std::vector<store::AuditRead> lines;
  std::optional<Error> refusal;

 private:
  std::optional<std::set<std::string>> all_;
};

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

TEST_F(Sessions, ACreateAnswersTheRecordAsAReadOfItWould) {
  // Some tables in other shapes: an integer key without a rowid, and a text
  // key of no declared type.
  exec(R"(
    DROP TABLE "marks";
    CREATE TABLE "marks" ("id" INTEGER PRIMARY KEY, "label" TEXT) WITHOUT ROWID;
    DROP TABLE "words";
    CREATE TABLE "words" ("id" PRIMARY KEY, "label" TEXT);
  )");
  auto lines = std::make_shared<Lines>();
  db->install_audit(lines);
  const store::Caller u1 = person("u1", {"member"});
  const store::Caller both = person("u1", {"member", "reviewer"});
  struct Case {
    const char* name;
    store::Actor actor;
    const char* table;
    Value values;
  };
  const Case cases[] = {
      {"integer key numbered by SQLite", developer(), "items", Value{{"name", "a"}}},
      {"integer key given", developer(), "items", Value{{"id", 40}, {"name", "b"}, {"qty", 2}}},
      {"integer key given as text", developer(), "items", Value{{"id", "41"}, {"name", "c"}}},
      {"integer key without a rowid", developer(), "marks", Value{{"id", 7}, {"label", "m"}}},
      {"text key made", developer(), "words", Value{{"label", "x"}}},
      {"text key given", developer(), "words", Value{{"id", "w-1"}}},
      {"hidden field and a row filter", as(u1), "notes",
       Value{{"id", "n1"}, {"title", "t"}, {"owner", "u1"}}},
      {"masked fields", as(both), "notes", Value{{"id", "n2"}, {"title", "t2"}, {"owner", "u1"}}},
      {"defaults", developer(), "notes", Value{{"id", "n3"}, {"title", "t3"}, {"body", nullptr}}},
  };
  for (bool in_run : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_run ? " in a run" : " plain"));
      // The plain writes take other ids than the run's.
      Value values = c.values;
      if (!in_run && values.contains("id")) {
        Value& id = values["id"];
        if (id.is_number()) {
          id = id.get<int>() + 100;
        } else if (id.get<std::string>().find_first_not_of("0123456789") == std::string::npos) {
          id = std::to_string(std::stoi(id.get<std::string>()) + 100);
        } else {
          id = id.get<std::string>() + "p";
        }
      }
      std::optional<RunSession> run;
      if (in_run) run = open();
      lines->lines.clear();
      auto made =
          in_run ? run->create(c.actor, c.table, values) : db->create(c.actor, c.table, values);
      ASSERT_TRUE(made.ok()) << made.error().message;
      ASSERT_EQ(lines->lines.size(), 1u);
      const store::AuditRead told = lines->lines.front();
      auto read =
          db->get_on(in_run ? &run->connection() : nullptr, c.actor, c.table, (*made)["id"]);
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(*made, *read);
      ASSERT_EQ(lines->lines.size(), 2u);
      EXPECT_EQ(told, lines->lines.back());
      EXPECT_EQ(told.op, "get");
      if (run) {
        ASSERT_TRUE(std::move(*run).finish(true).ok());
      }
    }
  }
}

// The same fields stored in columns of every type a field may live in,
// in either case, in a STRICT table, with column defaults and with REPLACE:
// a create answers, byte for byte, what a read of the new record gives
// (a whole real read back from an integer column, a number kept as text, a
// negative zero, bad UTF-8, a default the table fills in).
TEST_F(Sessions, ACreateAnswersTheStoredRowByteForByteWhateverTheColumns) {
  constexpr std::string_view fields = R"json({
      "t": { "type": "text", "label": "T" },
      "n": { "type": "number", "label": "N" },
      "i": { "type": "number", "label": "I", "integer": true },
      "c": { "type": "checkbox", "label": "C" },
      "r": { "type": "relation", "label": "R", "table": "links" },
      "s": { "type": "text", "label": "S" } })json";
  std::string app = R"json({ "format": 1, "app": { "name": "Shapes", "defaultScreen": "home" },
    "data": { "tables": { "links": { "label": "L",
      "fields": { "name": { "type": "text", "label": "Name" } } })json";
  const char* tables[] = {"usual", "lower", "loose", "strict", "replacing"};
  for (const char* t : tables) {
    app += std::string(", \"") + t + "\": { \"label\": \"X\", \"fields\": " + std::string(fields) +
           " }";
  }
  app += R"json(} },
    "screens": { "home": { "title": "Home", "body": [{ "id": "a", "type": "text", "content": "A" }] } } })json";
  auto m = loader::parse(app);
  ASSERT_TRUE(m.ok()) << m.error().front().path << " " << m.error().front().message;
  model = std::make_shared<model::Model>(std::move(m).value());
  exec(R"(
    CREATE TABLE "links" ("id" TEXT PRIMARY KEY, "name" TEXT);
    INSERT INTO "links" ("id") VALUES ('7'), ('a');
    CREATE TABLE "usual" ("id" INTEGER PRIMARY KEY, "t" TEXT, "n" REAL, "i" INTEGER,
                          "c" INTEGER, "r" TEXT REFERENCES "links" ("id"), "s" TEXT);
    CREATE TABLE "lower" ("id" text PRIMARY KEY, "t" text, "n" float, "i" int, "c" int,
                          "r" int REFERENCES "links" ("id"), "s" text DEFAULT 'filled');
    CREATE TABLE "loose" ("id" INTEGER PRIMARY KEY, "t" TEXT, "n" NUMERIC, "i" INT,
                          "c" INTEGER, "r" INTEGER REFERENCES "links" ("id"),
                          "s" TEXT DEFAULT (upper('made')));
    CREATE TABLE "strict" ("id" INTEGER PRIMARY KEY, "t" TEXT, "n" REAL, "i" INT,
                           "c" INTEGER, "r" TEXT REFERENCES "links" ("id"), "s" TEXT) STRICT;
    CREATE TABLE "replacing" ("id" TEXT PRIMARY KEY, "t" TEXT UNIQUE ON CONFLICT REPLACE,
                              "n" DOUBLE, "i" INTEGER, "c" INTEGER,
                              "r" TEXT REFERENCES "links" ("id"),
                              "s" TEXT NOT NULL ON CONFLICT REPLACE DEFAULT 'none');
  )");
  const Value values[] = {
      Value{{"t", "plain"}, {"n", 2.5}, {"i", 42}, {"c", true}, {"r", "a"}, {"s", "given"}},
      Value{{"n", 3}, {"i", -1}, {"c", false}},
      Value{{"n", -0.0}},
      Value{{"n", 1e300}, {"r", 7}},
      Value{{"n", 9007199254740993.0}, {"r", "7"}},
      Value{{"t", "12"}, {"s", nullptr}},
      Value{{"t", std::string("bad \xff byte")}},
      Value::object(),
  };
  auto actor = developer();
  int made_ids = 0;
  for (bool in_run : {true, false}) {
    for (const char* table : tables) {
      for (const Value& given : values) {
        SCOPED_TRACE(std::string(table) + " " +
                     given.dump(-1, ' ', false, json::Value::error_handler_t::replace) +
                     (in_run ? " in a run" : " plain"));
        Value v = given;
        if (std::string_view(table) == "lower" || std::string_view(table) == "replacing") {
          v["id"] = "k" + std::to_string(++made_ids);
        }
        std::optional<RunSession> run;
        if (in_run) run = open();
        auto made = in_run ? run->create(actor, table, v) : db->create(actor, table, v);
        ASSERT_TRUE(made.ok()) << made.error().message;
        auto read = db->get_on(in_run ? &run->connection() : nullptr, actor, table, (*made)["id"]);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(made->dump(), read->dump());
        if (run) {
          ASSERT_TRUE(std::move(*run).finish(true).ok());
        }
      }
    }
  }
}

TEST_F(Sessions, AnAuditThatRefusesTheReadOfANewRecordIsAnsweredAsTheReadWouldBe) {
  auto lines = std::make_shared<Lines>();
  db->install_audit(lines);
  auto actor = developer();
  for (bool in_run : {true, false}) {
    SCOPED_TRACE(in_run ? "in a run" : "plain");
    std::optional<RunSession> run;
    if (in_run) run = open();
    auto create = [&](Value values) {
      return in_run ? run->create(actor, "words", values) : db->create(actor, "words", values);
    };
    // A refused read is the record's id alone; any other failure is the
    // answer's, while the write stays.
    lines->refusal = Error::denied("not for you");
    auto refused = create(Value{{"id", in_run ? "r1" : "p1"}, {"label", "x"}});
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    EXPECT_EQ(*refused, (Value{{"id", in_run ? "r1" : "p1"}}));
    lines->refusal = Error(Code::unavailable, "the read audit can't be written");
    auto failed = create(Value{{"id", in_run ? "r2" : "p2"}, {"label", "y"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), *lines->refusal);
    lines->refusal.reset();
    if (run) {
      ASSERT_TRUE(std::move(*run).finish(true).ok());
    }
  }
  EXPECT_EQ(rows("words", "\"id\", \"label\""),
            (std::vector<std::string>{"p1|x", "p2|y", "r1|x", "r2|y"}));
}

TEST_F(Sessions, ACreateOutsideTheCallersReachIsUndoneAlone) {
  const store::Caller u1 = person("u1", {"member"});
  auto member = as(u1);
  RunSession run = open();
  ASSERT_TRUE(
      run.create(member, "notes", Value{{"id", "n1"}, {"title", "mine"}, {"owner", "u1"}}).ok());
  auto outside =
      run.create(member, "notes", Value{{"id", "n2"}, {"title", "theirs"}, {"owner", "u2"}});
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), Error::denied("you can't create this record: it would be outside the "
                                           "records you may create"));
  ASSERT_TRUE(std::move(run).finish(true).ok());
  EXPECT_EQ(rows("notes", "\"id\""), std::vector<std::string>{"n1"});
}

TEST_F(Sessions, ACreateOnATableWithSqlTriggersIsWholeOrUndoneAlone) {
  exec(R"(
    CREATE TRIGGER "skip_marks" BEFORE INSERT ON "marks" WHEN NEW."label" = 'skip'
      BEGIN INSERT INTO "words" ("id") VALUES ('side'); SELECT RAISE(IGNORE); END;
    CREATE TRIGGER "name_items" AFTER INSERT ON "items"
      BEGIN UPDATE "items" SET "name" = 'renamed' WHERE "id" = NEW."id"; END;
  )");
  auto actor = developer();
  RunSession run = open();
  ASSERT_TRUE(run.create(actor, "words", Value{{"id", "kept"}}).ok());
  // The trigger wrote before it dropped the row: that is undone with it.
  auto skipped = run.create(actor, "marks", Value{{"label", "skip"}});
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error(), Error::internal("the insert returned no id"));
  // The answer is the row as the trigger left it.
  auto renamed = run.create(actor, "items", Value{{"name", "given"}});
  ASSERT_TRUE(renamed.ok()) << renamed.error().message;
  EXPECT_EQ((*renamed)["name"], "renamed");
  ASSERT_TRUE(std::move(run).finish(true).ok());
  EXPECT_EQ(rows("words", "\"id\""), std::vector<std::string>{"kept"});
  EXPECT_TRUE(rows("marks").empty());
  EXPECT_EQ(rows("items", "\"name\""), std::vector<std::string>{"renamed"});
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

// Session connections are kept for later runs, never lent to two at once.
TEST_F(Sessions, TwoRunsAtOnceNeverShareATransaction) {
  auto actor = developer();
  RunSession first = open();
  ASSERT_TRUE(first.create(actor, "marks", Value{{"label", "first"}}).ok());
  RunSession second = open();
  EXPECT_NE(first.connection().handle(), second.connection().handle());
  EXPECT_TRUE(second.connection().autocommit());
  // The second sees nothing of the first's uncommitted write.
  auto seen = db->list_on(&second.connection(), actor, "marks", {});
  ASSERT_TRUE(seen.ok()) << seen.error().message;
  EXPECT_TRUE(seen->records.empty());
  sqlite3* kept = first.connection().handle();
  ASSERT_TRUE(std::move(first).finish(true).ok());
  EXPECT_EQ(db->sqlite().idle_session_count(), 1u);

  // The next run takes the kept connection, outside any transaction, and
  // its writes are its own: rolling them back leaves the first's commit.
  RunSession third = open();
  EXPECT_EQ(third.connection().handle(), kept);
  EXPECT_TRUE(third.connection().autocommit());
  EXPECT_FALSE(third.started());
  ASSERT_TRUE(third.create(actor, "marks", Value{{"label", "third"}}).ok());
  ASSERT_TRUE(std::move(third).finish(false).ok());
  ASSERT_TRUE(std::move(second).finish(true).ok());
  EXPECT_EQ(rows("marks", "\"label\""), (std::vector<std::string>{"first"}));
}

TEST_F(Sessions, AFailedRunsConnectionGoesBackRolledBack) {
  auto actor = developer();
  struct Case {
    const char* name;
    std::function<void(RunSession&&)> end;
  };
  const std::vector<Case> cases = {
      {"finished uncommitted",
       [](RunSession&& run) { ASSERT_TRUE(std::move(run).finish(false).ok()); }},
      {"dropped unfinished", [](RunSession&& run) { RunSession gone = std::move(run); }},
      {"left midway by hand",
       [](RunSession&& run) {
         // A savepoint of its own still open inside the transaction.
         ASSERT_TRUE(run.connection().exec("SAVEPOINT half").ok());
         RunSession gone = std::move(run);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* used = nullptr;
    {
      RunSession run = open();
      used = run.connection().handle();
      ASSERT_TRUE(run.create(actor, "marks", Value{{"label", "lost"}}).ok());
      c.end(std::move(run));
    }
    EXPECT_EQ(db->sqlite().idle_session_count(), 1u);
    EXPECT_TRUE(rows("marks").empty());
    // The file is free for the writer, and the next run gets the same
    // connection with nothing of the failed run's left on it.
    ASSERT_TRUE(db->create(actor, "marks", Value{{"label", "plain"}}).ok());
    RunSession next = open();
    EXPECT_EQ(next.connection().handle(), used);
    EXPECT_TRUE(next.connection().autocommit());
    ASSERT_TRUE(next.create(actor, "marks", Value{{"label", "next"}}).ok());
    ASSERT_TRUE(std::move(next).finish(true).ok());
    EXPECT_EQ(rows("marks", "\"label\""), (std::vector<std::string>{"plain", "next"}));
    exec(R"(DELETE FROM "marks")");
  }
}

// The statements that begin and end a run are kept with the connection, so
// the next run on it parses none of them again; a change of the schema
// between runs is SQLite's to see to.
TEST_F(Sessions, TheNextRunOnAConnectionReusesItsBeginAndCommit) {
  auto actor = developer(true);
  // The kept statements of the connection, by their text.
  auto kept = [](store::sqlite::Connection& c) {
    std::map<std::string, sqlite3_stmt*> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(c.handle(), s)) {
      out[sqlite3_sql(s)] = s;
    }
    return out;
  };
  std::map<std::string, sqlite3_stmt*> first;
  for (int round = 0; round < 3; ++round) {
    RunSession run = open();
    if (round == 0) {
      first = kept(run.connection());
    } else {
      // The same connection, with the same statements, none busy.
      auto now = kept(run.connection());
      ASSERT_TRUE(now.contains("BEGIN IMMEDIATE")) << round;
      ASSERT_TRUE(now.contains("COMMIT")) << round;
      if (round == 1) first = now;
      EXPECT_EQ(now.at("BEGIN IMMEDIATE"), first.at("BEGIN IMMEDIATE")) << round;
      EXPECT_EQ(now.at("COMMIT"), first.at("COMMIT")) << round;
      for (const auto& [sql, s] : now) EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sql;
    }
    auto made =
        run.create(actor, "notes", Value{{"id", "n" + std::to_string(round)}, {"title", "t"}});
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_TRUE(std::move(run).finish(true).ok());
    // Another connection changes the schema before the next run.
    exec("CREATE TABLE \"other" + std::to_string(round) + "\" (\"id\" TEXT PRIMARY KEY)");
  }
  EXPECT_EQ(rows("notes", "\"id\""), (std::vector<std::string>{"n0", "n1", "n2"}));
}

TEST_F(Sessions, AtMostFourIdleConnectionsAreKept) {
  {
    std::vector<RunSession> runs;
    for (int i = 0; i < 6; ++i) runs.push_back(open());
    EXPECT_EQ(db->sqlite().idle_session_count(), 0u);
  }
  EXPECT_EQ(db->sqlite().idle_session_count(), store::sqlite::idle_sessions);
}

TEST_F(Sessions, RunsOnManyThreadsKeepTheirWritesApart) {
  // Each run writes two rows and commits only every other time: a
  // connection lent to two runs at once would mix their transactions.
  constexpr int threads = 4, runs_each = 20;
  std::vector<std::thread> pool;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto actor = developer();
      for (int i = 0; i < runs_each; ++i) {
        auto run = RunSession::open(db);
        if (!run.ok() || !run->connection().autocommit()) {
          ++failures;
          continue;
        }
        const std::string label = std::to_string(t) + "-" + std::to_string(i);
        bool wrote = run->create(actor, "marks", Value{{"label", label}}).ok() &&
                     run->create(actor, "marks", Value{{"label", label}}).ok();
        if (!wrote) ++failures;
        if (!std::move(*run).finish(i % 2 == 0).ok()) ++failures;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rows("marks").size(), static_cast<std::size_t>(threads * runs_each));
  EXPECT_LE(db->sqlite().idle_session_count(), store::sqlite::idle_sessions);
}

}  // namespace
}  // namespace velmo_test
