// Record writes on a real app file: ids, defaults and required fields, the
// caller's reach and masked fields, conflicts, and the record triggers.

#include <gtest/gtest.h>

#include <regex>

#include "velmo_core/store/session.hpp"
#include "write_fixture.hpp"

namespace velmo_test {
namespace {

using json::Value;
using model::RecordEvent;

Value parse(std::string_view text) {
  return Value::parse(text);
}

class Writes : public WriteFixture {};

TEST_F(Writes, CreateGivesOrTakesTheId) {
  struct Case {
    const char* table;
    const char* values;
    const char* record;  // the answer; "" when the id is a fresh text id
    const char* row;     // the row as stored, without a fresh id
  };
  const Case cases[] = {
      // Integer keys: SQLite numbers the row; a given id, number or text, is used.
      {"items", R"({"name": "a"})", R"({"id": 1, "name": "a", "qty": 1})", "1|a|1|plain"},
      {"items", R"({"name": "b", "id": 12})", R"({"id": 12, "name": "b", "qty": 1})",
       "12|b|1|plain"},
      {"items", R"({"id": "13", "name": "c", "qty": 4})", R"({"id": 13, "name": "c", "qty": 4})",
       "13|c|4|plain"},
      // No column at all: the DEFAULT VALUES form.
      {"marks", "{}", R"({"id": 1, "label": null})", "1|NULL"},
      // Text keys: a fresh id is the one column written, or the given one is used.
      {"words", "{}", "", "NULL"},
      {"words", R"({"id": "w-1", "label": "x"})", R"({"id": "w-1", "label": "x"})", "w-1|x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.values);
    auto actor = developer();
    auto made = db->create(actor, c.table, parse(c.values));
    ASSERT_TRUE(made.ok()) << made.error().message;
    if (*c.record) {
      EXPECT_EQ(*made, parse(c.record));
      auto stored = rows(c.table);
      EXPECT_NE(std::find(stored.begin(), stored.end(), std::string(c.row)), stored.end());
    } else {
      const std::string id = (*made)["id"].get<std::string>();
      EXPECT_TRUE(std::regex_match(id, std::regex("[a-z0-9]{20}"))) << id;
      EXPECT_EQ(*made, (Value{{"id", id}, {"label", nullptr}}));
      EXPECT_EQ(rows(c.table, "\"label\"").back(), c.row);
    }
  }
  // The given integer ids moved SQLite's counter on.
  auto actor = developer();
  auto next = db->create(actor, "items", parse(R"({"name": "d"})"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)["id"], 14);
}

TEST_F(Writes, AnInsertThatAddsNoRowIsNoRecord) {
  // An app's own trigger may quietly drop the row: there is then no id to
  // answer, and nothing is left half-written.
  exec(R"(CREATE TRIGGER "drop_marks" BEFORE INSERT ON "marks" BEGIN SELECT RAISE(IGNORE); END)");
  auto actor = developer(true);
  auto made = db->create(actor, "marks", parse(R"({"label": "x"})"));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), Error::internal("the insert returned no id"));
  EXPECT_EQ(triggers->count("after"), 0u);
  EXPECT_TRUE(rows("marks").empty());
}

TEST_F(Writes, RequiredFieldsNullsAndDefaults) {
  struct Case {
    const char* table;
    const char* values;
    const char* error;  // "" when the write succeeds
    const char* row;    // then the stored columns of the new row
  };
  const Case creates[] = {
      // Left out or null: the field's default, else the required refusal.
      {"notes", R"({"body": "b"})", "`title` is required", ""},
      {"notes", R"({"title": null})", "`title` is required", ""},
      {"notes", R"({"title": "t"})", "", "t|(empty)"},
      {"notes", R"({"title": "t", "body": null})", "", "t|(empty)"},
      {"notes", R"({"title": "t", "body": "mine"})", "", "t|mine"},
      // A required field with a default is never missing.
      {"items", R"({"name": "n", "qty": null})", "", "n|1"},
      {"items", R"({"name": null})", "`name` is required", ""},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(std::string("create ") + c.table + " " + c.values);
    auto actor = developer();
    const std::size_t before = rows(c.table).size();
    auto made = db->create(actor, c.table, parse(c.values));
    if (*c.error) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error(), Error::invalid(c.error));
      EXPECT_EQ(rows(c.table).size(), before);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::string columns =
        std::string(c.table) == "notes" ? "\"title\", \"body\"" : "\"name\", \"qty\"";
    EXPECT_EQ(rows(c.table).size(), before + 1);
    EXPECT_EQ(row(c.table, columns, (*made)["id"]), c.row);
  }

  // On update a required field may be left out but not set to null, and a
  // field set to null gets no default. Each case starts from the last.
  exec(R"(INSERT INTO "notes" ("id", "title", "body") VALUES ('n1', 'old', 'kept'))");
  const Case updates[] = {
      {"notes", R"({"title": null})", "`title` is required", "old|kept"},
      {"notes", R"({"body": null})", "", "old|NULL"},
      {"notes", R"({"title": "new"})", "", "new|NULL"},
  };
  for (const auto& c : updates) {
    SCOPED_TRACE(std::string("update ") + c.values);
    auto actor = developer();
    auto changed = db->update(actor, "notes", "n1", parse(c.values));
    if (*c.error) {
      ASSERT_FALSE(changed.ok());
      EXPECT_EQ(changed.error(), Error::invalid(c.error));
    } else {
      ASSERT_TRUE(changed.ok()) << changed.error().message;
    }
    EXPECT_EQ(row("notes", "\"title\", \"body\"", "n1"), c.row);
  }
}

TEST_F(Writes, RefusalsBeforeTheWriteChangeNothing) {
  exec(R"(INSERT INTO "notes" ("id", "title", "owner") VALUES ('n1', 'mine', 'u1'))");
  exec(R"(INSERT INTO "items" ("id", "name", "qty") VALUES (1, 'a', 1))");
  const store::Caller u1 = person("u1", {"member"});
  enum Op { create, update, remove };
  struct Case {
    bool member;  // the member role, else the developer
    Op op;
    const char* table;
    Value id;
    const char* values;
    Error error;
  };
  const Case cases[] = {
      {false, create, "notes", nullptr, R"({"title": "t", "nope": 1})",
       Error::invalid("the table `notes` has no field `nope`")},
      {false, update, "notes", "n1", R"({"nope": 1})",
       Error::invalid("the table `notes` has no field `nope`")},
      {false, create, "items", nullptr, R"({"name": "a", "qty": "many"})",
       Error::invalid("`qty`: a string instead of a number")},
      {false, update, "items", 1, R"({"qty": 1.5})",
       Error::invalid("`qty`: 1.5 is not a whole number")},
      {false, update, "items", "one", R"({"qty": 2})",
       Error::invalid("the id \"one\" is not a number")},
      {false, remove, "notes", 7, "", Error::invalid("an id is a string, not a number")},
      {false, create, "items", nullptr, R"({"id": "x", "name": "a"})",
       Error::invalid("the id \"x\" is not a number")},
      {false, create, "nowhere", nullptr, "{}", Error::not_found("no table `nowhere`")},
      // Neither a hidden nor a read-only field is the caller's to write.
      {true, create, "notes", nullptr, R"({"title": "t", "owner": "u1", "secret": "s"})",
       Error::denied("you can't change `secret`")},
      {true, update, "notes", "n1", R"({"stamp": "s"})", Error::denied("you can't change `stamp`")},
      {true, update, "notes", "n1", R"({"id": "n1"})",
       Error::invalid("a record's id never changes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.values);
    auto actor = c.member ? as(u1) : developer();
    Error got;
    if (c.op == create) {
      auto r = db->create(actor, c.table, parse(c.values));
      ASSERT_FALSE(r.ok());
      got = r.error();
    } else if (c.op == update) {
      auto r = db->update(actor, c.table, c.id, parse(c.values));
      ASSERT_FALSE(r.ok());
      got = r.error();
    } else {
      auto r = db->delete_(actor, c.table, c.id);
      ASSERT_FALSE(r.ok());
      got = r.error();
    }
    EXPECT_EQ(got, c.error);
  }
  EXPECT_EQ(rows("notes"), std::vector<std::string>{"n1|mine|NULL|u1|NULL|NULL"});
  EXPECT_EQ(rows("items"), std::vector<std::string>{"1|a|1|plain"});
}

TEST_F(Writes, AnIdNeverChanges) {
  exec(R"(INSERT INTO "notes" ("id", "title") VALUES ('n1', 'one'))");
  auto plain = developer();
  for (const char* values : {R"({"id": "n1"})", R"({"title": "x", "id": "n2"})"}) {
    auto r = db->update(plain, "notes", "n1", parse(values));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::invalid("a record's id never changes"));
  }
  // Nor when a trigger slips one in.
  triggers->on_before = [](RecordEvent, Value& record) -> store::Outcome<void> {
    record["id"] = "n9";
    return {};
  };
  auto hooked = developer(true);
  auto r = db->update(hooked, "notes", "n1", parse(R"({"title": "x"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::invalid("a record's id never changes"));
  EXPECT_EQ(triggers->count("after"), 0u);
  EXPECT_EQ(rows("notes", "\"id\", \"title\""), std::vector<std::string>{"n1|one"});
}

TEST_F(Writes, AnEmptyUpdateAnswersTheRecordWithinReachAndWritesNothing) {
  exec(R"(INSERT INTO "notes" ("id", "title", "owner") VALUES ('n1', 'one', 'u1'),
          ('n2', 'two', 'u2'))");
  const store::Caller u1 = person("u1", {"member"});
  auto member = as(u1);
  auto own = db->update(member, "notes", "n1", Value::object());
  ASSERT_TRUE(own.ok()) << own.error().message;
  EXPECT_EQ(*own, parse(R"({"id": "n1", "title": "one", "body": null, "owner": "u1",
                            "stamp": null})"));
  // Out of reach reads exactly like not there.
  for (const char* id : {"n2", "zz"}) {
    auto r = db->update(member, "notes", id, Value::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::not_found(std::string("no record \"") + id + "\" in `notes`"));
  }
  auto plain = developer();
  auto theirs = db->update(plain, "notes", "n2", Value::object());
  ASSERT_TRUE(theirs.ok()) << theirs.error().message;
  EXPECT_EQ((*theirs)["title"], "two");
  EXPECT_EQ(rows("notes", "\"id\", \"title\", \"owner\""),
            (std::vector<std::string>{"n1|one|u1", "n2|two|u2"}));
}

TEST_F(Writes, WritesOutsideTheCallersReach) {
  exec(R"(INSERT INTO "notes" ("id", "title", "owner") VALUES ('n1', 'one', 'u1'),
          ('n2', 'two', 'u2'))");
  const store::Caller u1 = person("u1", {"member"});
  auto member = as(u1);

  // A new record outside the creating reach is rolled back.
  auto outside = db->create(member, "notes", parse(R"({"id": "n3", "title": "t", "owner": "u2"})"));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), Error::denied("you can't create this record: it would be outside the "
                                           "records you may create"));
  EXPECT_EQ(row("notes", "\"title\"", "n3"), "none");
  auto inside = db->create(member, "notes", parse(R"({"id": "n3", "title": "t", "owner": "u1"})"));
  ASSERT_TRUE(inside.ok()) << inside.error().message;

  // A change that moves the record out of reach is undone.
  auto away = db->update(member, "notes", "n1", parse(R"({"owner": "u2", "title": "gone"})"));
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error(), Error::denied("you can't change this record: it would be outside the "
                                        "records you may change"));
  EXPECT_EQ(row("notes", "\"title\", \"owner\"", "n1"), "one|u1");

  // Someone else's record is not found, for an update and a delete alike.
  auto theirs = db->update(member, "notes", "n2", parse(R"({"title": "mine now"})"));
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error(), Error::not_found("no record \"n2\" in `notes`"));
  auto gone = db->delete_(member, "notes", "n2");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), Error::not_found("no record \"n2\" in `notes`"));
  EXPECT_EQ(row("notes", "\"title\"", "n2"), "two");

  ASSERT_TRUE(db->delete_(member, "notes", "n1").ok());
  EXPECT_EQ(row("notes", "\"title\"", "n1"), "none");
  auto again = db->delete_(member, "notes", "n1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), Error::not_found("no record \"n1\" in `notes`"));
  // An integer id is written bare.
  auto plain = developer();
  auto missing = db->delete_(plain, "items", "99");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error::not_found("no record 99 in `items`"));
}

TEST_F(Writes, AMaskedFieldIsWritableOnlyWhereARoleThatMayChangeItReaches) {
  exec(R"(INSERT INTO "notes" ("id", "title", "owner") VALUES ('n1', 'one', 'u1'),
          ('n2', 'two', 'u2'))");
  // The member may change titles of their own notes, the reviewer any note
  // but not its title.
  const store::Caller both = person("u1", {"member", "reviewer"});
  const Error masked = Error::denied(
      "you can't change `title` on this record: none of your roles that may change it reaches it");
  auto actor = as(both);
  auto theirs = db->update(actor, "notes", "n2", parse(R"({"title": "x"})"));
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error(), masked);
  ASSERT_TRUE(db->update(actor, "notes", "n2", parse(R"({"body": "fine"})")).ok());
  ASSERT_TRUE(db->update(actor, "notes", "n1", parse(R"({"title": "uno"})")).ok());
  // A trigger's value is checked against the masking too.
  triggers->on_before = [](RecordEvent, Value& record) -> store::Outcome<void> {
    record["title"] = "from a script";
    return {};
  };
  auto hooked = as(both, true);
  auto slipped = db->update(hooked, "notes", "n2", parse(R"({"body": "again"})"));
  ASSERT_FALSE(slipped.ok());
  EXPECT_EQ(slipped.error(), masked);
  EXPECT_EQ(rows("notes", "\"id\", \"title\", \"body\""),
            (std::vector<std::string>{"n1|uno|NULL", "n2|two|fine"}));
}

TEST_F(Writes, DeletingARecordOthersLinkToIsAConflict) {
  exec(R"(
    INSERT INTO "clients" ("id", "name") VALUES ('c1', 'linked'), ('c2', 'free'), ('c3', 'later');
    INSERT INTO "orders" ("id", "client") VALUES ('o1', 'c1');
    CREATE TABLE "lines" ("id" INTEGER PRIMARY KEY,
                          "client" TEXT REFERENCES "clients" ("id") DEFERRABLE INITIALLY DEFERRED);
    INSERT INTO "lines" ("client") VALUES ('c3');
  )");
  const Error linked(Code::conflict,
                     "other records link to this one: a link to another record is broken: the "
                     "linked record doesn't exist, or records still link to this one");
  auto actor = developer();
  // c1 fails at the statement, c3 (a deferred key) only at the commit.
  for (const char* id : {"c1", "c3"}) {
    SCOPED_TRACE(id);
    auto r = db->delete_(actor, "clients", id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), linked);
  }
  ASSERT_TRUE(db->delete_(actor, "clients", "c2").ok());
  EXPECT_EQ(rows("clients", "\"id\""), (std::vector<std::string>{"c1", "c3"}));
  // A link to a record that isn't there is the store's own conflict.
  auto broken = db->create(actor, "orders", parse(R"({"client": "c9"})"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, Code::conflict);
  EXPECT_EQ(rows("orders").size(), 1u);
}

// A caller whose reading of the linked table is bounded gets, for a link to
// a record outside it, the answer of a link to no record at all, and nothing
// is written: ids it can't read can't be told apart or counted by trying.
TEST_F(Writes, ALinkToARecordTheCallerCantReadIsAsBrokenAsOneToNoRecord) {
  exec(R"(
    INSERT INTO "clients" ("id", "name") VALUES ('c1', 'open'), ('c2', 'hidden');
    INSERT INTO "orders" ("id", "client", "total") VALUES ('o1', 'c1', 1), ('o2', 'c2', 2);
  )");
  auto developer_actor = developer();
  auto missing = db->create(developer_actor, "orders", parse(R"({"client": "c9"})"));
  ASSERT_FALSE(missing.ok());
  const Error broken = missing.error();
  EXPECT_EQ(broken.code, Code::conflict);

  const store::Caller seller = person("s1", {"seller"});
  const store::Caller blind = person("b1", {"blind"});
  const store::Caller filler = person("f1", {"filler"});
  struct Case {
    const store::Caller* caller;
    const char* op;  // "create", or "update" of the order `id`
    const char* values;
    bool refused;
    const char* id = "o1";
  };
  const Case cases[] = {
      {&seller, "create", R"({"client": "c1"})", false},
      {&seller, "create", R"({"client": "c2"})", true},
      {&seller, "create", R"({"client": "c9"})", true},
      {&seller, "update", R"({"client": "c2"})", true},
      {&seller, "update", R"({"client": "c9"})", true},
      {&seller, "update", R"({"total": 2})", false},
      {&seller, "update", R"({"client": null})", false},
      {&seller, "update", R"({"client": "c1"})", false},
      // A link the record already holds is sent back, not made: a form
      // that returns the whole record with one change passes.
      {&seller, "update", R"({"client": "c2", "total": 7})", false, "o2"},
      {&seller, "update", R"({"total": 8, "client": "c2"})", false, "o2"},
      {&seller, "update", R"({"client": "c9", "total": 9})", true, "o2"},
      // A caller that reads no client links to none, and keeps what is there.
      {&blind, "create", R"({"client": "c1"})", true},
      {&blind, "update", R"({"client": "c1", "total": 4})", false},
      {&blind, "update", R"({"client": "c2"})", true},
      {&blind, "create", R"({"total": 3})", false},
      // A caller that changes records it can't read: what a record links to
      // is not told by a link passing, so every link it sends is checked.
      {&filler, "update", R"({"client": "c2", "total": 5})", true, "o2"},
      {&filler, "update", R"({"client": "c1", "total": 5})", false},
      // The developer reads every record: only the foreign key decides.
      {&nobody, "create", R"({"client": "c2"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.id + " " + c.values);
    auto actor = c.caller == &nobody ? developer() : as(*c.caller);
    const auto before = rows("orders");
    auto done = std::string(c.op) == "create" ? db->create(actor, "orders", parse(c.values))
                                              : db->update(actor, "orders", c.id, parse(c.values));
    if (!c.refused) {
      EXPECT_TRUE(done.ok()) << done.error().message;
      continue;
    }
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), broken);
    EXPECT_EQ(rows("orders"), before);
  }

  // Inside a run the refused create leaves nothing in the run's transaction.
  auto session = store::session::RunSession::open(db);
  ASSERT_TRUE(session.ok()) << session.error().message;
  auto actor = as(seller);
  auto hidden = session->create(actor, "orders", parse(R"({"id": "o8", "client": "c2"})"));
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error(), broken);
  ASSERT_TRUE(session->create(actor, "orders", parse(R"({"id": "o9", "client": "c1"})")).ok());
  // Within the run's transaction, what the record holds is what it held
  // before the run or what the run itself wrote.
  ASSERT_TRUE(
      session->update(actor, "orders", "o2", parse(R"({"client": "c2", "total": 6})")).ok());
  auto moved = session->update(actor, "orders", "o9", parse(R"({"client": "c2"})"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), broken);
  ASSERT_TRUE(std::move(*session).finish(true).ok());
  EXPECT_EQ(row("orders", "\"client\"", "o8"), "none");
  EXPECT_EQ(row("orders", "\"client\"", "o9"), "c1");
  EXPECT_EQ(row("orders", "\"total\"", "o2"), "6.0");

  // What a `before` trigger sets is the app's, as its other fields are.
  triggers->on_before = [](RecordEvent, Value& record) -> store::Outcome<void> {
    record["client"] = "c2";
    return {};
  };
  auto hooked = as(seller, true);
  auto made = db->create(hooked, "orders", parse(R"({"total": 5})"));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(row("orders", "\"client\"", (*made)["id"]), "c2");
}

TEST_F(Writes, WithoutTriggersNoChangeIsMadeAndNoneRuns) {
  exec(R"(INSERT INTO "notes" ("id", "title") VALUES ('n1', 'one'))");
  auto actor = developer(false);
  auto made = db->create_on(nullptr, actor, "notes", parse(R"({"id": "n2", "title": "two"})"));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_FALSE(made->written);
  auto changed = db->update_on(nullptr, actor, "notes", "n1", parse(R"({"title": "uno"})"));
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_FALSE(changed->written);
  EXPECT_EQ(changed->record["title"], "uno");
  auto deleted = db->delete_on(nullptr, actor, "notes", "n2");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_FALSE(*deleted);
  EXPECT_TRUE(triggers->calls.empty());
}

TEST_F(Writes, TriggersSeeEachWriteAndPlainFormsTellAfter) {
  exec(R"(INSERT INTO "notes" ("id", "title", "body") VALUES ('n1', 'one', 'b'))");
  auto actor = developer(true);

  // The _on forms hand the change back and leave `after` alone.
  auto made = db->create_on(nullptr, actor, "notes", parse(R"({"id": "n2", "title": "two"})"));
  ASSERT_TRUE(made.ok()) << made.error().message;
  const Value two = parse(R"j({"id": "n2", "title": "two", "body": "(empty)", "owner": null,
                               "stamp": null, "secret": null})j");
  ASSERT_TRUE(made->written);
  EXPECT_EQ(*made->written,
            (store::records::Written{"notes", two, std::nullopt, RecordEvent::after_create}));
  ASSERT_EQ(triggers->calls.size(), 1u);
  EXPECT_EQ(triggers->calls[0].event, RecordEvent::before_create);
  EXPECT_EQ(triggers->calls[0].record, parse(R"({"id": "n2", "title": "two"})"));
  EXPECT_FALSE(triggers->calls[0].previous);

  // The plain forms call `after` once with the change.
  triggers->calls.clear();
  auto changed = db->update(actor, "notes", "n1", parse(R"({"title": "uno"})"));
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  const Value before = parse(R"({"id": "n1", "title": "one", "body": "b", "owner": null,
                                 "stamp": null, "secret": null})");
  Value after = before;
  after["title"] = "uno";
  EXPECT_EQ(*changed, after);
  ASSERT_EQ(triggers->calls.size(), 2u);
  EXPECT_EQ(triggers->calls[0].event, RecordEvent::before_update);
  EXPECT_EQ(triggers->calls[0].record, parse(R"({"title": "uno"})"));
  EXPECT_EQ(triggers->calls[0].previous, before);
  EXPECT_EQ(triggers->calls[1].what, "after");
  EXPECT_EQ(triggers->calls[1].event, RecordEvent::after_update);
  EXPECT_EQ(triggers->calls[1].record, after);
  EXPECT_EQ(triggers->calls[1].previous, before);

  // A delete tells `after` of the record as `before` left it.
  triggers->calls.clear();
  triggers->on_before = [](RecordEvent event, Value& record) -> store::Outcome<void> {
    if (event == RecordEvent::before_delete) record["why"] = "tidy";
    return {};
  };
  ASSERT_TRUE(db->delete_(actor, "notes", "n1").ok());
  ASSERT_EQ(triggers->calls.size(), 2u);
  EXPECT_EQ(triggers->calls[0].event, RecordEvent::before_delete);
  EXPECT_EQ(triggers->calls[0].record, after);
  Value told = after;
  told["why"] = "tidy";
  EXPECT_EQ(triggers->calls[1].event, RecordEvent::after_delete);
  EXPECT_EQ(triggers->calls[1].record, told);
  EXPECT_FALSE(triggers->calls[1].previous);
}

TEST_F(Writes, BeforeChangesWhatIsWrittenOrRefusesIt) {
  exec(R"(INSERT INTO "notes" ("id", "title", "owner") VALUES ('n1', 'one', 'u1'))");
  const store::Caller u1 = person("u1", {"member"});
  auto actor = as(u1, true);

  // A trigger's values are written, read-only fields included: the caller's
  // check ran on what the caller gave.
  triggers->on_before = [](RecordEvent, Value& record) -> store::Outcome<void> {
    record["title"] = "by script";
    record["stamp"] = "S";
    return {};
  };
  auto made = db->create(actor, "notes", parse(R"({"id": "n2", "title": "t", "owner": "u1"})"));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(row("notes", "\"title\", \"stamp\"", "n2"), "by script|S");
  ASSERT_TRUE(db->update(actor, "notes", "n1", parse(R"({"body": "b"})")).ok());
  EXPECT_EQ(row("notes", "\"title\", \"stamp\", \"body\"", "n1"), "by script|S|b");

  // A field the model lacks is refused whoever adds it.
  triggers->on_before = [](RecordEvent, Value& record) -> store::Outcome<void> {
    record["zzz"] = 1;
    return {};
  };
  auto unknown = db->create(actor, "notes", parse(R"({"title": "t", "owner": "u1"})"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), Error::invalid("the table `notes` has no field `zzz`"));

  // A refusal is answered unchanged, writes nothing and tells `after` nothing.
  const Error refusal(Code::failed_precondition, "the script `guard` failed: nothing was written");
  triggers->on_before = [&](RecordEvent, Value& record) -> store::Outcome<void> {
    record["title"] = "never";
    return err(refusal);
  };
  triggers->calls.clear();
  auto c = db->create(actor, "notes", parse(R"({"id": "n3", "title": "t", "owner": "u1"})"));
  auto u = db->update(actor, "notes", "n1", parse(R"({"body": "changed"})"));
  auto d = db->delete_(actor, "notes", "n1");
  for (const Error& e :
       {c.ok() ? Error() : c.error(), u.ok() ? Error() : u.error(), d.ok() ? Error() : d.error()}) {
    EXPECT_EQ(e, refusal);
  }
  EXPECT_EQ(triggers->count("before"), 3u);
  EXPECT_EQ(triggers->count("after"), 0u);
  EXPECT_EQ(rows("notes", "\"id\", \"title\", \"body\""),
            (std::vector<std::string>{"n1|by script|b", "n2|by script|(empty)"}));
}

TEST_F(Writes, ARecordTheCallerMayChangeButNotReadIsOnlyItsId) {
  exec(R"(INSERT INTO "notes" ("id", "title") VALUES ('n1', 'one'))");
  const store::Caller editor = person("e1", {"editor"});
  auto actor = as(editor, true);
  auto changed = db->update(actor, "notes", "n1", parse(R"({"title": "uno"})"));
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(*changed, parse(R"({"id": "n1"})"));
  ASSERT_EQ(triggers->calls.size(), 2u);
  EXPECT_EQ(triggers->calls[0].previous, parse(R"({"id": "n1"})"));
  EXPECT_EQ(row("notes", "\"title\"", "n1"), "uno");
  // Not there: the existence check answers before any trigger runs.
  triggers->calls.clear();
  const Error missing = Error::not_found("no record \"n7\" in `notes`");
  auto u = db->update(actor, "notes", "n7", parse(R"({"title": "x"})"));
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), missing);
  auto d = db->delete_(actor, "notes", "n7");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), missing);
  EXPECT_TRUE(triggers->calls.empty());
  ASSERT_TRUE(db->delete_(actor, "notes", "n1").ok());
  EXPECT_EQ(triggers->calls[0].record, parse(R"({"id": "n1"})"));
}

TEST_F(Writes, TriggersOfAPlainWriteMayWriteTheStoreThemselves) {
  // `before` runs outside the writer lock and `after` once it is released:
  // a trigger that writes must not wait for the write it belongs to.
  auto actor = developer(true);
  auto plain = developer(false);
  triggers->on_before = [&](RecordEvent event, Value&) -> store::Outcome<void> {
    if (event != RecordEvent::before_create) return {};
    VELMO_CHECK(db->create(plain, "marks", parse(R"({"label": "before"})")));
    return {};
  };
  triggers->on_after = [&](const store::records::Written&) {
    EXPECT_TRUE(db->create(plain, "marks", parse(R"({"label": "after"})")).ok());
  };
  ASSERT_TRUE(db->create(actor, "words", parse(R"({"id": "w1"})")).ok());
  EXPECT_EQ(rows("marks", "\"label\""), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(rows("words", "\"id\""), std::vector<std::string>{"w1"});
}

}  // namespace
}  // namespace velmo_test
