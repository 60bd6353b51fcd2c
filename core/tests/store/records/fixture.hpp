/*
 * Sets up a model parsed from JSON and a temporary store file whose SQL tables match it, so that
 * reads run against real SQLite. `StoreFile` opens the file, creates the tables and installs the
 * fake audit before a test's own rows are added through `exec`. A test then builds an `Actor` from
 * a caller and either the unrestricted policy or the role policy, reads through the store, and
 * looks at the lines the audit kept. The model and the SQL are written separately, so a field
 * changed in one has to be changed in the other.
 */
#pragma once
// The app the record-read tests share: tasks of projects, with people, notes,
// integer-keyed counters and codes without a rowid, under roles that filter, hide and combine into
// masked fields; and a real store file holding the tables, with a fake read
// audit to see what each read records.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../temp.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store::records::testing {

// `member` and `north` select different rows and hide different fields, so a caller with both
// roles may see a field on one row and not on another. `count` is an integer and `amount` isn't,
// which decides whether a result reads 30 or 30.0.
inline constexpr std::string_view app_json = R"json({
  "format": 1,
  "app": { "name": "Reads", "defaultScreen": "home" },
  "data": { "tables": {
    "projects": { "label": "Project", "fields": {
      "name": { "type": "text", "label": "Name" }
    } },
    "people": { "label": "Person", "fields": {
      "name": { "type": "text", "label": "Name" }
    } },
    "tasks": { "label": "Task", "fields": {
      "title": { "type": "text", "label": "Title" },
      "notes": { "type": "text", "label": "Notes" },
      "done": { "type": "checkbox", "label": "Done" },
      "count": { "type": "number", "label": "Count", "integer": true },
      "amount": { "type": "number", "label": "Amount" },
      "status": { "type": "choice", "label": "Status",
                  "options": [{ "value": "open" }, { "value": "done" }] },
      "tags": { "type": "choice", "label": "Tags", "multiple": true,
                "options": [{ "value": "urgent" }, { "value": "urgently" }, { "value": "home" }] },
      "due": { "type": "date", "label": "Due" },
      "owner": { "type": "text", "label": "Owner" },
      "region": { "type": "text", "label": "Region" },
      "project": { "type": "relation", "label": "Project", "table": "projects" },
      "person": { "type": "relation", "label": "Person", "table": "people" },
      "attachment": { "type": "file", "label": "Attachment" }
    } },
    "notes": { "label": "Note", "fields": {
      "body": { "type": "text", "label": "Body" }
    } },
    "counters": { "label": "Counter", "fields": {
      "n": { "type": "number", "label": "N", "integer": true }
    } },
    "codes": { "label": "Code", "fields": {
      "label": { "type": "text", "label": "Label" }
    } }
  } },
  "roles": {
    "member": { "tables": {
      "tasks": { "ops": ["read", "update"], "filter": "record.owner == user.id",
                 "fields": { "hidden": ["notes"], "readOnly": ["owner"] } },
      "projects": { "ops": ["read"] },
      "people": { "ops": ["read"] }
    } },
    "north": { "tables": {
      "tasks": { "ops": ["read", "update"], "filter": "record.region == 'north'",
                 "fields": { "hidden": ["amount"] } }
    } },
    "reader": { "tables": {
      "notes": { "ops": ["read"], "fields": { "hidden": ["body"] } }
    } },
    "nobody": { "tables": {} }
  },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

// `region` is the first column here but comes late in the model, so an answer given in column
// order would be noticed. In SQLite an `integer primary key` is the rowid itself, while `codes`
// has no rowid at all, so code that relies on one fails there.
inline constexpr std::string_view tables_sql = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT);
CREATE TABLE people (id TEXT PRIMARY KEY, name TEXT);
CREATE TABLE tasks (region TEXT, id TEXT PRIMARY KEY, title TEXT, notes TEXT, done INTEGER,
  count INTEGER, amount REAL, status TEXT, tags TEXT, due TEXT, owner TEXT,
  project TEXT REFERENCES projects (id), person TEXT REFERENCES people (id), attachment TEXT);
CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT);
CREATE TABLE counters (id integer primary key, n INTEGER);
CREATE TABLE codes (id TEXT PRIMARY KEY, label TEXT) WITHOUT ROWID;
)sql";

// Runs as a member's initializer, where a fatal assertion can't be used because the function
// returns a value. A model that doesn't parse is therefore reported with all its problems as a
// non-fatal failure, and the test goes on with an empty model.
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

// A field of the given type, as a table of a test's own holds it.
inline model::Field field_of(model::FieldType type) {
  model::Field f;
  f.label = "F";
  f.type = std::move(type);
  return f;
}

// Only the id and the roles are given; the id is what a row filter such as `record.owner ==
// user.id` compares.
inline Caller user(std::string id, std::vector<std::string> roles) {
  Caller c;
  c.user = User{std::move(id), std::nullopt, std::nullopt};
  c.roles = std::move(roles);
  return c;
}

// Records every line; fails the line numbered `fail_at` (0-based) if set.
class FakeAudit : public Auditor {
 public:
  const std::optional<std::set<std::string>>& tables() const override { return tables_; }
  // The caller and the flag are ignored. A refused line is not stored, so the number of lines
  // stays the same and the next call is refused too, until `fail_at` or `lines` is changed.
  Outcome<void> record(const Caller&, bool, Via via, const AuditRead& read) override {
    // The number of lines kept so far is the index of the one arriving: with `fail_at` = 2 and two
    // lines stored, the third is refused.
    if (fail_at && lines.size() == *fail_at)
      return err(Error(Code::unavailable, "the read audit can't be written"));
    lines.push_back(read);
    vias.push_back(via);
    return {};
  }
  std::vector<AuditRead> lines;
  // Filled together with `lines`, so the same index means the same read in both.
  std::vector<Via> vias;
  std::optional<std::size_t> fail_at;

 private:
  // Nothing here sets it, so `tables` answers with an empty optional.
  std::optional<std::set<std::string>> tables_;
};

class StoreFile : public ::testing::Test {
 protected:
  // The order matters: `exec` works through `store`, and a derived fixture inserts into these
  // tables as soon as this returns.
  void SetUp() override {
    auto s = Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(s.ok()) << s.error().message;
    store = *s;
    exec(std::string(tables_sql));
    audit = std::make_shared<FakeAudit>();
    store->install_audit(audit);
  }

  // Runs SQL on the writer and reads the schema again.
  void exec(const std::string& sql) {
    // The schema is read again on the same connection, and only if the SQL succeeded, so that the
    // store knows of tables just created or dropped.
    auto r = store->sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
      if (auto x = c.exec(sql); !x.ok()) return err(Error::from(x.error()));
      return store->refresh_schema(c);
    });
    // A fatal failure leaves only this function; the test that called it is marked as failed but
    // goes on.
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  Actor as(const Policy& policy, const Caller& caller, const model::Model& m) const {
    return Actor{m, policy, caller, nullptr, Via::api};
  }
  // `nobody` has neither a user nor roles; it is the unrestricted policy that lets this actor
  // read.
  Actor developer() const { return as(unrestricted, nobody, model); }
  // The role policy applies the caller's roles as the model defines them, with their row filters
  // and hidden fields.
  Actor as_user(const Caller& caller) const { return as(roles, caller, model); }

  // Declared before `store`, so it is destroyed after it and the directory outlasts the fixture's
  // own hold on the store.
  velmo_test::TempDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<FakeAudit> audit;
  model::Model model = load();
  Unrestricted unrestricted;
  permissions::RolePolicy roles;
  Caller nobody;
};

}  // namespace velmo_core::store::records::testing
