#pragma once
// Agent tools over real app files: the new app's own definition ("Shop", with
// its tasks), or "Deals", whose model marks a field sensitive, has roles of
// several kinds and flows that read or write, with its tables made by a
// migration before the app is first served.

#include <filesystem>
#include <fstream>
#include <string>

#include "../mcp/mcp_fixture.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/store/store.hpp"

namespace api::tools::testing {

namespace vc = velmo_core;
using vc::json::Value;

inline constexpr const char* deals_model = R"({
  "format": 1,
  "app": {"name": "Deals", "defaultScreen": "home"},
  "data": {"tables": {
    "deals": {"label": "Deal", "fields": {
      "title": {"type": "text", "label": "Title"},
      "margin": {"type": "number", "label": "Margin", "sensitive": true},
      "notes": {"type": "text", "label": "Notes"},
      "owner": {"type": "text", "label": "Owner"},
      "cost": {"type": "number", "label": "Cost", "sensitive": true}
    }},
    "people": {"label": "Person", "fields": {"name": {"type": "text", "label": "Name"}}}
  }},
  "roles": {
    "manager": {"tables": {"*": {"ops": ["read", "create", "update", "delete"]}}},
    "rep": {"tables": {"deals": {"ops": ["read", "update"], "filter": "record.owner == user.id",
                                 "fields": {"hidden": ["notes"], "readOnly": ["title"]}}}},
    "viewer": {"tables": {"deals": {"ops": ["read"], "filter": "record.title != \"\""}}},
    "auditor": {"tables": {"deals": {"ops": ["read"], "fields": {"hidden": ["notes"]}}}},
    "robot": {"scriptsOnly": true, "tables": {"deals": {"ops": ["create"]}}}
  },
  "access": {"signedIn": "rep"},
  "scripts": {
    "stamp": {"trigger": {"type": "button"}, "runAs": "robot",
              "steps": [{"create": {"table": "deals", "values": {"title": "stamped"}}}]},
    "count": {"trigger": {"type": "button"}, "steps": [{"list": {"table": "deals"}}]},
    "staff": {"trigger": {"type": "button"}, "steps": [{"list": {"table": "people"}}]}
  },
  "screens": {"home": {"title": "Home", "body": [{"type": "account", "id": "me"}]}}
})";

inline constexpr const char* deals_tables =
    "CREATE TABLE deals (id TEXT PRIMARY KEY, title TEXT, margin REAL, notes TEXT, owner TEXT, "
    "cost REAL) STRICT;\n"
    "CREATE TABLE people (id TEXT PRIMARY KEY, name TEXT) STRICT;\n";

class ToolsFixture : public mcp::testing::McpTest {
 protected:
  // A registered app whose file holds the Deals definition and tables.
  local::LocalApp deals(const std::string& name = "Deals") {
    auto app = add(name);
    {
      auto store = open(app.path);
      put(*store, "app.json", std::string(deals_model));
      put(*store, "migrations/0002_deals.sql", deals_tables);
    }
    return app;
  }
  // The store of the app's running server (served now when it isn't).
  std::shared_ptr<vc::store::Store> store_of(const local::LocalApp& app) {
    return serve(app.id).app->store;
  }
  // The stored app.json's text.
  std::string stored(const local::LocalApp& app) {
    auto text = store_of(app)->definition_file("app.json");
    EXPECT_TRUE(text && *text);
    return text && *text ? **text : std::string();
  }
  // Runs SQL statements on the app's writer, as the app itself would.
  void exec(const local::LocalApp& app, const std::string& sql) {
    auto store = store_of(app);
    auto wrote =
        store->sqlite().write([&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
          auto r = c.exec(sql);
          if (!r.ok()) return vc::err(vc::store::Error::from(r.error()));
          return {};
        });
    ASSERT_TRUE(wrote) << wrote.error().message;
  }
  // A file of this computer that an agent names, with these bytes, in the
  // test's folder "given".
  std::filesystem::path given_file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_.path() / "given" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // An object's keys, in their order.
  static std::vector<std::string> keys(const Value& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }
  // The outcome of a tool that must answer one (not a refusal).
  mcp::Outcome answered(const std::string& tool, const Value& arguments) {
    auto got = outcome(tool, arguments);
    EXPECT_FALSE(got.value.is_object() && got.value.size() == 1 && got.value.contains("error"))
        << tool << ": " << vc::json::dump(got.value);
    return got;
  }
};

}  // namespace api::tools::testing
