/*
 * Backs each test with an app database and a model parsed from JSON, and gives it two separate
 * ways in: the store's own write calls, made through actors, and raw SQL for seeding rows and
 * checking what was really stored. SetUp parses the model, opens the file and creates the tables,
 * in that order, because the SQL helper needs the open store. Actors pair the model with a policy
 * and a caller, and optionally with the one shared recorder, so a test sets hooks on that
 * recorder, writes, and then reads the calls back from it.
 */
#pragma once
// A real app file for the record-write tests: tables with integer and text
// ids, required fields with and without defaults, a foreign key, and roles
// whose filters bound what a caller may create, change and delete; plus
// record triggers that remember what they were told.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../temp.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/records/triggers.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_test {

using namespace velmo_core;
using store::Code;
using store::Error;

// Table and field names here must match the SQL in write_tables. Roles combine per record: a
// caller u1 with member and reviewer reaches a note owned by u2 only through reviewer, so a new
// body passes but a new title is refused. The raw string needs its json delimiter because the
// default "(empty)" contains the characters that would end a plain one.
inline constexpr std::string_view write_app = R"json({
  "format": 1,
  "app": { "name": "Writes", "defaultScreen": "home" },
  "data": { "tables": {
    "items": { "label": "Item", "fields": {
      "name": { "type": "text", "label": "Name", "required": true },
      "qty": { "type": "number", "label": "Qty", "integer": true, "required": true, "default": 1 }
    } },
    "notes": { "label": "Note", "fields": {
      "title": { "type": "text", "label": "Title", "required": true },
      "body": { "type": "text", "label": "Body", "default": "(empty)" },
      "owner": { "type": "text", "label": "Owner" },
      "stamp": { "type": "text", "label": "Stamp" },
      "secret": { "type": "text", "label": "Secret" }
    } },
    "marks": { "label": "Mark", "fields": {
      "label": { "type": "text", "label": "Label" }
    } },
    "words": { "label": "Word", "fields": {
      "label": { "type": "text", "label": "Label" }
    } },
    "clients": { "label": "Client", "fields": {
      "name": { "type": "text", "label": "Name" }
    } },
    "orders": { "label": "Order", "fields": {
      "client": { "type": "relation", "label": "Client", "table": "clients" },
      "total": { "type": "number", "label": "Total" }
    } }
  } },
  "roles": {
    "member": { "tables": {
      "notes": { "ops": ["read", "create", "update", "delete"], "filter": "record.owner == user.id",
                 "fields": { "hidden": ["secret"], "readOnly": ["stamp"] } }
    } },
    "reviewer": { "tables": {
      "notes": { "ops": ["read", "update"], "fields": { "readOnly": ["title"] } }
    } },
    "editor": { "tables": { "notes": { "ops": ["update", "delete"] } } },
    "seller": { "tables": {
      "orders": { "ops": ["read", "create", "update"] },
      "clients": { "ops": ["read"], "filter": "record.name != 'hidden'" }
    } },
    "blind": { "tables": { "orders": { "ops": ["read", "create", "update"] } } },
    "filler": { "tables": {
      "orders": { "ops": ["update"] },
      "clients": { "ops": ["read"], "filter": "record.name != 'hidden'" }
    } }
  },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

// The kind column is deliberately absent from the model: raw rows show it, as in 1|a|1|plain,
// while the store's answers leave it out. INTEGER PRIMARY KEY lets SQLite number items and marks;
// the other tables have text ids. A REAL total of 6 reads back as 6.0.
inline constexpr const char* write_tables = R"sql(
  CREATE TABLE "items" ("id" INTEGER PRIMARY KEY, "name" TEXT, "qty" INTEGER,
                        "kind" TEXT NOT NULL DEFAULT 'plain');
  CREATE TABLE "notes" ("id" TEXT PRIMARY KEY, "title" TEXT, "body" TEXT, "owner" TEXT,
                        "stamp" TEXT, "secret" TEXT);
  CREATE TABLE "marks" ("id" INTEGER PRIMARY KEY, "label" TEXT);
  CREATE TABLE "words" ("id" TEXT PRIMARY KEY, "label" TEXT);
  CREATE TABLE "clients" ("id" TEXT PRIMARY KEY, "name" TEXT);
  CREATE TABLE "orders" ("id" TEXT PRIMARY KEY, "client" TEXT REFERENCES "clients" ("id"),
                         "total" REAL);
)sql";

// What the triggers were told, in order, and what `before` should do.
struct Call {
  std::string what;  // "before" or "after"
  model::RecordEvent event;
  std::string table;
  json::Value record;
  // Set for an update; empty for a create and for the after call of a delete.
  std::optional<json::Value> previous;
};

class Recorder : public store::records::Triggers {
 public:
  // Runs inside `before`: may change the record or refuse.
  std::function<store::Outcome<void>(model::RecordEvent, json::Value&)> on_before;
  std::function<void(const store::records::Written&)> on_after;
  // Both kinds of call share this list, so a plain update leaves before at index 0 and after at
  // index 1. It grows until a test clears it.
  std::vector<Call> calls;

  store::Outcome<void> before(const store::Actor&, model::RecordEvent event, std::string_view table,
                              json::Value& record,
                              const std::optional<json::Value>& previous) override {
    // Copied ahead of the hook, so the entry keeps the record as the store passed it, without the
    // hook's changes, and a refused write is still counted: three refusals give three before calls
    // and no after.
    calls.push_back({"before", event, std::string(table), record, previous});
    if (on_before) return on_before(event, record);
    return {};
  }
  void after(const store::Actor&, const store::records::Written& change) override {
    calls.push_back({"after", change.event, change.table, change.record, change.previous});
    if (on_after) on_after(change);
  }
  std::size_t count(std::string_view what) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.what == what;
    return n;
  }
};

// The id is what the filter record.owner == user.id compares with, and the role names must be keys
// of write_app's roles.
inline store::Caller person(std::string id, std::vector<std::string> roles) {
  store::Caller c;
  c.user = store::User{std::move(id), std::nullopt, std::nullopt};
  c.roles = std::move(roles);
  return c;
}

class WriteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = loader::parse(write_app);
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use model and db
    // without checking them.
    ASSERT_TRUE(m.ok()) << (m.ok() ? "" : m.error().front().path + " " + m.error().front().message);
    model = std::make_shared<model::Model>(std::move(m).value());
    auto s = store::Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(s.ok()) << s.error().message;
    db = *s;
    exec(write_tables);
  }

  // Raw SQL on the writer, the schema read again afterwards.
  void exec(const std::string& sql) {
    auto r = db->sqlite().write([&](store::sqlite::Connection& c) -> store::Outcome<void> {
      VELMO_CHECK(store::lift(c.exec(sql)));
      // Refreshing within the same write lets the store know of tables a test has just added
      // before its next call.
      return db->refresh_schema(c);
    });
    // ASSERT leaves only this helper, so a test whose seeding failed still runs on.
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  // The rows of a table as "id|col|col" texts in id order, read raw on a reader.
  std::vector<std::string> rows(const std::string& table, const std::string& columns = "*") {
    auto r = db->sqlite().read(
        [&](store::sqlite::Connection& c) -> store::Outcome<std::vector<std::string>> {
          // Names go into the SQL as given, so callers quote the columns themselves. Order follows
          // the id, not insertion: text ids sort o1, o10, o2.
          VELMO_TRY(auto s, store::lift(c.prepare("SELECT " + columns + " FROM \"" + table +
                                                  "\" ORDER BY \"id\"")));
          std::vector<std::string> out;
          for (;;) {
            VELMO_TRY(bool more, store::lift(s.step()));
            if (!more) return out;
            std::string line;
            for (int i = 0; i < s.column_count(); ++i) {
              if (i) line += '|';
              // Spelling out NULL keeps it apart from an empty text, which leaves nothing between
              // the bars.
              line += s.is_null(i) ? "NULL" : std::string(s.view(i));
            }
            out.push_back(line);
          }
        });
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::vector<std::string>{};
  }

  // One row's columns as "col|col", "none" when no row has the id.
  std::string row(const std::string& table, const std::string& columns, const json::Value& id) {
    auto r = db->sqlite().read([&](store::sqlite::Connection& c) -> store::Outcome<std::string> {
      VELMO_TRY(auto s, store::lift(c.prepare("SELECT " + columns + " FROM \"" + table +
                                              "\" WHERE \"id\" = ?1")));
      // Binding by JSON type lets a test pass the id from a store answer straight in, for integer
      // and text keys alike.
      if (id.is_string()) {
        VELMO_CHECK(store::lift(s.bind(1, id.get<std::string>())));
      } else {
        VELMO_CHECK(store::lift(s.bind(1, id.get<std::int64_t>())));
      }
      VELMO_TRY(bool found, store::lift(s.step()));
      if (!found) return std::string("none");
      std::string line;
      for (int i = 0; i < s.column_count(); ++i) {
        if (i) line += '|';
        line += s.is_null(i) ? "NULL" : std::string(s.view(i));
      }
      return line;
    });
    EXPECT_TRUE(r.ok()) << r.error().message;
    // Differs from "none", so a failed read can't pass for a deleted row.
    return r.ok() ? *r : std::string("failed");
  }

  // An actor of the unrestricted policy or of the app's roles, with or
  // without the recording triggers.
  store::Actor developer(bool with_triggers = false) {
    return store::Actor{*model, unrestricted, nobody, with_triggers ? triggers : nullptr,
                        store::Via::api};
  }
  store::Actor as(const store::Caller& caller, bool with_triggers = false) {
    return store::Actor{*model, roles, caller, with_triggers ? triggers : nullptr, store::Via::api};
  }

  // Members are destroyed in reverse order, so the fixture lets go of db before dir.
  TempDir dir;
  std::shared_ptr<model::Model> model;
  std::shared_ptr<store::Store> db;
  store::Unrestricted unrestricted;
  permissions::RolePolicy roles;
  // Tests also compare against this object's address to choose developer() over as().
  store::Caller nobody;
  std::shared_ptr<Recorder> triggers = std::make_shared<Recorder>();
};

}  // namespace velmo_test
