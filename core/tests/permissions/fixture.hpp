/*
 * Parses one JSON app into a model, builds callers for it, and creates a SQLite database with the
 * same tables, so a role's filter can be translated against the model and then run on known rows.
 * `load`, `user` and `visitor` need no database. A test on `SqlFile` gets its own file from
 * `SetUp`, queries it through `ids` or `rows`, and loses it in `TearDown`. The JSON fields and the
 * SQL columns are two hand-written lists that must stay the same, or translated filters would name
 * columns that don't exist.
 */
#pragma once
// The app the access-control tests share: tasks of projects of clients, and
// people with managers, under roles that filter, hide and fall back; and a
// real SQLite file holding its tables and a few rows, to run filters on.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velmo_core/id.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::permissions::testing {

// Tests quote the messages, field names and filter SQL that follow from these roles, so an edit
// here usually means an edit there. Under `everything`, the table's own rule grants only create,
// although `*` grants read. `bot` is for scripts only, while `closed` is a real role that grants
// nothing. The sensitive fields are `projects.budget` and `tasks.pay`; `staff` and `manager` leave
// `pay` visible on tasks, which `member` and `viewer` hide.
inline constexpr std::string_view app_json = R"json({
  "format": 1,
  "app": { "name": "Access", "defaultScreen": "tasks" },
  "data": { "tables": {
    "clients": { "label": "Client", "fields": {
      "name": { "type": "text", "label": "Name" },
      "region": { "type": "text", "label": "Region" }
    } },
    "projects": { "label": "Project", "fields": {
      "name": { "type": "text", "label": "Name" },
      "owner": { "type": "text", "label": "Owner" },
      "client": { "type": "relation", "label": "Client", "table": "clients" },
      "budget": { "type": "number", "label": "Budget", "sensitive": true }
    } },
    "people": { "label": "Person", "fields": {
      "name": { "type": "text", "label": "Name" },
      "manager": { "type": "relation", "label": "Manager", "table": "people" },
      "team": { "type": "text", "label": "Team" }
    } },
    "tasks": { "label": "Task", "fields": {
      "title": { "type": "text", "label": "Title" },
      "status": { "type": "choice", "label": "Status",
                  "options": [{ "value": "open" }, { "value": "done" }, { "value": "blocked" }] },
      "tags": { "type": "choice", "label": "Tags", "multiple": true,
                "options": [{ "value": "urgent" }, { "value": "home" }, { "value": "work" }] },
      "done": { "type": "checkbox", "label": "Done" },
      "due": { "type": "date", "label": "Due" },
      "at": { "type": "datetime", "label": "At" },
      "count": { "type": "number", "label": "Count", "integer": true },
      "owner": { "type": "text", "label": "Owner" },
      "project": { "type": "relation", "label": "Project", "table": "projects" },
      "employee": { "type": "relation", "label": "Employee", "table": "people" },
      "attachment": { "type": "file", "label": "Attachment" },
      "note": { "type": "text", "label": "Note" },
      "pay": { "type": "number", "label": "Pay", "sensitive": true }
    } }
  } },
  "roles": {
    "admin": { "admin": true, "tables": { "*": { "ops": ["read", "create", "update", "delete"] } } },
    "member": { "tables": {
      "tasks": { "ops": ["read", "create", "update"], "filter": "record.owner == user.id",
                 "fields": { "readOnly": ["owner"], "hidden": ["pay"] } }
    } },
    "viewer": { "tables": {
      "tasks": { "ops": ["read"], "filter": "record.status in ['open', user.id]",
                 "fields": { "hidden": ["note", "pay"] } },
      "projects": { "ops": ["read"], "fields": { "hidden": ["budget"] } }
    } },
    "staff": { "tables": {
      "tasks": { "ops": ["read"], "filter": "record.project.name == 'Alpha'" },
      "projects": { "ops": ["read"], "filter": "record.owner == user.id" },
      "people": { "ops": ["read", "update"] }
    } },
    "manager": { "tables": {
      "tasks": { "ops": ["read", "update"],
                 "filter": "reportsTo(record.employee, user.id, 'people.id', 'people.manager')" },
      "people": { "ops": ["read"], "fields": { "readOnly": ["manager"] } }
    } },
    "everything": { "tables": { "*": { "ops": ["read"] }, "tasks": { "ops": ["create"] } } },
    "bot": { "scriptsOnly": true, "tables": { "tasks": { "ops": ["read", "delete"] } } },
    "guest": { "tables": { "projects": { "ops": ["read"], "filter": "record.owner == user.id" } } },
    "closed": { "tables": {} }
  },
  "access": { "signedIn": "viewer", "public": "guest" },
  "screens": { "tasks": { "title": "Tasks", "body": [{ "id": "intro", "type": "text", "content": "Tasks" }] } }
})json";

// A parse failure lists the problems as "path: message" and marks the test failed. ADD_FAILURE
// doesn't stop the test, and the fatal ASSERT macros need a void function, so the caller carries
// on with an empty model and may report further failures after the real one.
inline model::Model load(std::string_view text = app_json) {
  auto m = loader::parse(text);
  if (!m.ok()) {
    std::string all;
    for (const auto& p : m.error()) all += p.path + ": " + p.message + "\n";
    ADD_FAILURE() << all;
    return {};
  }
  return std::move(m).value();
}

// Called without roles, this is a signed-in user who falls back to the `signedIn` role, here
// `viewer`.
inline store::Caller user(std::string id, std::vector<std::string> roles = {}) {
  store::Caller c;
  c.user = store::User{std::move(id), std::nullopt, std::nullopt};
  c.roles = std::move(roles);
  return c;
}

// Has neither a user nor roles, so the `public` role, here `guest`, is what such a caller gets.
inline store::Caller visitor() {
  return store::Caller{};
}

// A temporary SQLite file with the app's tables and rows:
//   clients c1 (north), c2 (south)
//   projects p1 Alpha (owner u1, c1), p2 Beta (owner u2, c2), p3 Gamma (no owner, no client)
//   people boss <- mid <- low, mid <- low2, loner; cyc1 <-> cyc2 (a cycle)
//   tasks t1..t7 (see `fill`)
class SqlFile : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still run `TearDown`, so the
  // directory is removed in that case too.
  void SetUp() override {
    // The fresh id keeps tests that run at the same time out of each other's files.
    dir = std::filesystem::temp_directory_path() / ("velmo-permissions-" + id::new_id());
    std::filesystem::create_directories(dir);
    auto c = store::sqlite::Connection::open((dir / "app.velmodb").string(),
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.ok()) << c.error().message;
    db = std::move(c).value();
    // Clients go in before the projects that reference them. `tasks.project` declares no
    // reference, which lets t5 point at the absent project px. The rows tell near cases apart: t3
    // has an empty tag list and t4 has NULL, t6 has an empty title, and t1 and t7 differ in the
    // case of "alpha". `attachment` and `pay` are left out of the insert, so they are NULL in all
    // seven tasks.
    ASSERT_TRUE(db.exec(R"sql(
      CREATE TABLE "clients" ("id" TEXT PRIMARY KEY, "name" TEXT, "region" TEXT);
      CREATE TABLE "projects" ("id" TEXT PRIMARY KEY, "name" TEXT, "owner" TEXT,
        "client" TEXT REFERENCES "clients"("id"), "budget" REAL);
      CREATE TABLE "people" ("id" TEXT PRIMARY KEY, "name" TEXT, "manager" TEXT, "team" TEXT);
      CREATE TABLE "tasks" ("id" TEXT PRIMARY KEY, "title" TEXT, "status" TEXT, "tags" TEXT,
        "done" INTEGER, "due" TEXT, "at" TEXT, "count" INTEGER, "owner" TEXT, "project" TEXT,
        "employee" TEXT, "attachment" TEXT, "note" TEXT, "pay" REAL);
      INSERT INTO "clients" VALUES ('c1', 'Acme', 'north'), ('c2', 'Bolt', 'south');
      INSERT INTO "projects" VALUES ('p1', 'Alpha', 'u1', 'c1', 10), ('p2', 'Beta', 'u2', 'c2', 20),
        ('p3', 'Gamma', NULL, NULL, NULL);
      INSERT INTO "people" VALUES ('boss', 'Bea', NULL, 'top'), ('mid', 'Mo', 'boss', 'ops'),
        ('low', 'Lu', 'mid', 'ops'), ('low2', 'Li', 'mid', NULL), ('loner', 'Lo', NULL, NULL),
        ('cyc1', 'Cy', 'cyc2', NULL), ('cyc2', 'Cz', 'cyc1', NULL);
      INSERT INTO "tasks" ("id", "title", "status", "tags", "done", "due", "at", "count", "owner",
        "project", "employee", "note") VALUES
        ('t1', 'Alpha one', 'open', '["urgent","work"]', 0, '2024-01-30', '2024-01-30T10:00:00Z', 3,
           'u1', 'p1', 'mid', 'n1'),
        ('t2', 'Beta two', 'done', '["home"]', 1, '2024-02-01', '2024-02-01T00:00:00Z', 5,
           'u2', 'p2', 'low', 'n2'),
        ('t3', 'Gamma three', 'blocked', '[]', 0, NULL, NULL, NULL, NULL, 'p3', 'boss', 'n3'),
        ('t4', 'Nowhere', NULL, NULL, NULL, NULL, NULL, NULL, 'u1', NULL, NULL, 'n4'),
        ('t5', 'Dangling', 'open', '["work"]', 1, '2025-06-01', NULL, 10, 'u3', 'px', 'low2', 'n5'),
        ('t6', '', 'done', NULL, 0, NULL, NULL, 0, 'u2', 'p1', 'cyc1', 'n6'),
        ('t7', 'alpha lower', 'open', NULL, 0, NULL, NULL, 1, 'u1', 'p2', 'loner', 'n7');
    )sql")
                    .ok());
  }
  void TearDown() override {
    // The connection is replaced before the directory is deleted, because Windows refuses to
    // delete a file that is still open.
    db = store::sqlite::Connection();
    std::filesystem::remove_all(dir);
  }

  // The ids of `table`'s rows (under alias t) where the SQL holds, in id order.
  std::vector<std::string> ids(std::string_view table, const std::optional<store::SqlFilter>& f) {
    // The table name is pasted in as it stands, and the alias is fixed, so a filter passed here
    // must have been translated for alias `t`.
    std::string sql = "SELECT t.\"id\" FROM main.\"" + std::string(table) + "\" AS t";
    // No filter means all rows. With one, a row where the SQL gives NULL is left out just like one
    // where it gives 0.
    if (f) sql += " WHERE (" + f->sql + ")";
    sql += " ORDER BY t.\"id\"";
    std::vector<std::string> out;
    auto s = db.prepare(sql);
    if (!s.ok()) {
      ADD_FAILURE() << sql << ": " << s.error().message;
      return out;
    }
    int i = 0;
    // The conditional yields a temporary copy of the parameters, which the loop keeps alive.
    // SQLite numbers parameters from 1, hence the increment before binding.
    for (const auto& p : f ? f->params : std::vector<store::values::SqlValue>{}) {
      EXPECT_TRUE(s->bind(++i, p).ok());
    }
    // SQLite treats an unbound parameter as NULL without an error, so a filter with more
    // placeholders than values would quietly match the wrong rows.
    EXPECT_EQ(i, s->parameter_count()) << sql;
    for (;;) {
      auto row = s->step();
      if (!row.ok()) {
        ADD_FAILURE() << sql << ": " << row.error().message;
        break;
      }
      // A successful step that holds false means there are no more rows; an error was dealt with
      // above.
      if (!*row) break;
      out.push_back(*s->text(0));
    }
    return out;
  }

  // Every row of a query, each column as text or none for NULL.
  std::vector<std::vector<std::optional<std::string>>> rows(
      const std::string& sql, const std::vector<store::values::SqlValue>& params) {
    std::vector<std::vector<std::optional<std::string>>> out;
    auto s = db.prepare(sql);
    if (!s.ok()) {
      ADD_FAILURE() << sql << ": " << s.error().message;
      return out;
    }
    int i = 0;
    for (const auto& p : params) EXPECT_TRUE(s->bind(++i, p).ok());
    // The same check as in `ids`: too few values would otherwise read as NULL.
    EXPECT_EQ(i, s->parameter_count()) << sql;
    for (;;) {
      auto row = s->step();
      if (!row.ok()) {
        ADD_FAILURE() << sql << ": " << row.error().message;
        break;
      }
      if (!*row) break;
      std::vector<std::optional<std::string>> r;
      for (int c = 0; c < s->column_count(); ++c) {
        // NULL is tested first so that it stays distinct from an empty string, such as the title
        // of t6. The text is copied because SQLite's column memory doesn't outlast the next step.
        r.push_back(s->is_null(c) ? std::nullopt : std::optional(std::string(s->view(c))));
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  // Holds the database and whatever SQLite writes beside it, such as a journal, so one removal
  // clears it all.
  std::filesystem::path dir;
  store::sqlite::Connection db;
};

}  // namespace velmo_core::permissions::testing
