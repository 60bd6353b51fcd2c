/*
 * Builds a fresh app file for each test from an embedded definition and SQL migration, then serves
 * it through up to two servers that differ in policy. Both servers are made on first use and share
 * one store, files directory, run log and runtime, so a row written through one can be read
 * through the other. Tests compose raw HTTP requests with the string helpers here, send them to a
 * server, and check the answers or the log. Rows can also be put straight into the store with SQL.
 */
#pragma once
// A shop app on a real app file for the stored-file, model, studio and
// exchange routes: served as the developer's (the unrestricted policy, with
// the studio's hooks) and as a server that enforces its roles, with a run
// log the tests read back.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "served.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"

namespace api::testing {

// Every field here has a column of the same name in shop_migration, so a new field belongs in
// both. The roles differ on purpose: viewer has hidden fields, apples a row filter, scanner may
// create tickets but has scan as read-only, and filer may update tickets without being granted
// read.
inline constexpr std::string_view shop_definition = R"json({
  "format": 1,
  "app": { "name": "Shop", "defaultScreen": "home" },
  "data": { "tables": {
    "makers": { "label": "Maker", "fields": {
      "name": { "type": "text", "label": "Name", "required": true }
    } },
    "items": { "label": "Item", "fields": {
      "name": { "type": "text", "label": "Name" },
      "e_mail": { "type": "text", "label": "Contact" },
      "birthday": { "type": "date", "label": "Born" },
      "price": { "type": "number", "label": "Price" },
      "count": { "type": "number", "label": "Count", "integer": true },
      "active": { "type": "checkbox", "label": "Active" },
      "tags": { "type": "choice", "label": "Tags", "multiple": true,
                "options": [{ "value": "red" }, { "value": "blue" }] },
      "maker": { "type": "relation", "label": "Maker", "table": "makers" },
      "photo": { "type": "file", "label": "Photo" },
      "docs": { "type": "file", "label": "Docs", "multiple": true },
      "cost": { "type": "number", "label": "Cost" }
    } },
    "notes": { "label": "Note", "fields": {
      "text": { "type": "text", "label": "Text" }
    } },
    "tickets": { "label": "Ticket", "fields": {
      "title": { "type": "text", "label": "Title" },
      "scan": { "type": "file", "label": "Scan" }
    } }
  } },
  "roles": {
    "staff": { "tables": { "*": { "ops": ["read", "create", "update", "delete"] } } },
    "viewer": { "tables": {
      "items": { "ops": ["read"], "fields": { "hidden": ["cost", "photo"] } },
      "makers": { "ops": ["read"] } } },
    "apples": { "tables": {
      "items": { "ops": ["read"], "filter": "record.name == 'apple'" } } },
    "noter": { "tables": { "notes": { "ops": ["read", "create"] } } },
    "scanner": { "tables": { "tickets": { "ops": ["read", "create"],
                                           "fields": { "readOnly": ["scan"] } } } },
    "filer": { "tables": { "tickets": { "ops": ["update"] } } }
  },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

// Only items has an integer key, which SQLite fills in when an insert leaves it out. The other
// tables have text ids, so a plain SQL insert must supply them.
inline constexpr std::string_view shop_migration = R"sql(
CREATE TABLE "makers" ("id" TEXT PRIMARY KEY, "name" TEXT NOT NULL);
CREATE TABLE "items" ("id" INTEGER PRIMARY KEY, "name" TEXT, "e_mail" TEXT, "birthday" TEXT,
                      "price" REAL, "count" INTEGER, "active" INTEGER, "tags" TEXT,
                      "maker" TEXT REFERENCES "makers" ("id"), "photo" TEXT, "docs" TEXT,
                      "cost" REAL);
CREATE TABLE "notes" ("id" TEXT PRIMARY KEY, "text" TEXT);
CREATE TABLE "tickets" ("id" TEXT PRIMARY KEY, "title" TEXT, "scan" TEXT);
)sql";

// Header constants carry their own line ending, so they can be joined with + and passed to asking
// as one block.
inline const std::string json_type = "content-type: application/json\r\n";
inline const std::string cross_site = "sec-fetch-site: cross-site\r\n";

// The "x-velmo-as" line of a test user with exactly these roles.
inline std::string as_user(std::string_view id, std::vector<std::string> roles) {
  velmo_core::json::Value user = {{"id", std::string(id)}, {"roles", std::move(roles)}};
  // dump() without an indent keeps the JSON on one line, as a header needs: id u1 with the role
  // viewer gives x-velmo-as: {"id":"u1","roles":["viewer"]}.
  return "x-velmo-as: " + user.dump() + "\r\n";
}

class Shop : public ::testing::Test {
 protected:
  void SetUp() override {
    velmo_core::fleet::Bundle bundle;
    bundle.files["app.json"] = std::string(shop_definition);
    bundle.files["migrations/0001_tables.sql"] = std::string(shop_migration);
    auto made = velmo_core::appfile::create_with(dir_.path() / "shop.velmodb", bundle);
    ASSERT_TRUE(made) << made.error();
    store_ = std::move(*made);
    auto log =
        velmo_core::logs::Logs::open(dir_.path() / "logs", velmo_core::logs::default_cap, 30);
    ASSERT_TRUE(log) << log.error();
    logs_ = std::move(*log);
  }

  // The developer's server, with the studio's hooks when given.
  Served& developer(std::optional<Editing> editing = std::nullopt) {
    // Only the first call's editing hooks take effect; later calls return the same server and
    // ignore the argument.
    if (!developer_)
      developer_ = serve(std::make_shared<velmo_core::store::Unrestricted>(), std::move(editing));
    return *developer_;
  }
  // A server that enforces the roles (anonymous callers have none).
  Served& enforcing() {
    if (!enforcing_)
      enforcing_ = serve(std::make_shared<velmo_core::permissions::RolePolicy>(), {});
    return *enforcing_;
  }

  std::unique_ptr<Served> serve(std::shared_ptr<const velmo_core::store::Policy> policy,
                                std::optional<Editing> editing) {
    Options options;
    options.files = dir_.path() / "files";
    options.policy = std::move(policy);
    options.logs = logs_;
    options.app_id = "app1";
    options.runtime = &runtime_;
    options.editing = std::move(editing);
    // A later push_back may move the elements of apps_, so keep no reference into it across calls
    // to serve.
    apps_.push_back(App::from_file(store_, std::move(options)));
    return std::make_unique<Served>(runtime_, apps_.back().router());
  }

  void sql(std::string_view statements) {
    // Writes directly to the store, so neither server's policy is consulted. A failed assertion
    // returns from this helper only; the calling test carries on.
    auto done = store_->sqlite().write(
        [&](velmo_core::store::sqlite::Connection& c) { return c.exec(statements); });
    ASSERT_TRUE(done.ok()) << done.error().message;
  }

  // `method` `target` with the header lines and the body.
  static std::string asking(std::string_view method, std::string_view target,
                            std::string_view headers = {}, std::string_view body = {}) {
    std::string out(method);
    out += " ";
    out += target;
    out += " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    out += headers;
    // The length is counted in bytes and sent even for an empty body, as content-length: 0. The
    // blank line after it ends the headers, so each line in headers must already end in \r\n.
    out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
  }

  // The run log's entries of a kind, oldest first, as "level message user".
  std::vector<std::string> logged(std::string_view kind) {
    // Flushed first so that entries still waiting to be written are found by the search.
    logs_->flush();
    velmo_core::logs::Search all;
    // The limit applies before the filter by kind, so entries of other kinds use up part of the
    // 500.
    all.limit = 500;
    auto found = logs_->search(all, 500);
    EXPECT_TRUE(found) << found.error();
    std::vector<std::string> out;
    if (!found) return out;
    // The search returns the newest first, hence the reverse walk. An entry without a user ends in
    // "-".
    for (auto it = found->rbegin(); it != found->rend(); ++it) {
      if (it->kind().name() != kind) continue;
      out.push_back(std::string(it->level().name()) + " " + std::string(it->message()) + " " +
                    std::string(it->user_id().value_or("-")));
    }
    return out;
  }

  static velmo_core::json::Value parsed(const http::test::Answer& a) {
    // With exceptions turned off, a body that isn't JSON gives a discarded value instead of
    // throwing.
    return velmo_core::json::Value::parse(a.body, nullptr, false);
  }

  // Members are destroyed in reverse order: servers, apps, runtime, log, store, and the directory
  // last. The apps hold a pointer to runtime_, so it must stay declared above them.
  TempDir dir_;
  std::shared_ptr<velmo_core::store::Store> store_;
  std::shared_ptr<velmo_core::logs::Logs> logs_;
  velmo_core::runtime::Runtime runtime_{velmo_core::runtime::Runtime::Options{2}};
  std::vector<App> apps_;
  std::unique_ptr<Served> developer_, enforcing_;
};

}  // namespace api::testing
