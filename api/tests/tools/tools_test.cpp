// The agent tools' dispatch and how a tool finds its app, on real app
// files: exact names, the schema tool that needs no app, the served app's
// store (the one its server uses), and the registered app found without
// serving it.

#include "api/tools/tools.hpp"
#include "../mcp/mcp_fixture.hpp"
#include "velmo_core/model/model.hpp"

namespace api::tools {
namespace {

using mcp::testing::McpTest;
using velmo_core::json::Value;
namespace vc = velmo_core;
namespace fs = std::filesystem;

class ToolsTest : public McpTest {
 protected:
  std::optional<mcp::Body> dispatch(const std::string& name, const Value& arguments) {
    return run(api::tools::call(*context(), name, arguments));
  }
};

TEST_F(ToolsTest, TheSchemaToolNeedsNoApp) {
  auto schema = vc::json::parse(vc::model::schema_text());
  ASSERT_TRUE(schema);
  for (const Value& a : {Value(), Value::array(), args({{"app", "nope"}}), args({{"app", 42}})}) {
    auto got = dispatch("get_app_schema", a);
    ASSERT_TRUE(got && *got) << vc::json::dump(a);
    EXPECT_FALSE((*got)->failed);
    EXPECT_EQ((*got)->value, *schema);
  }
  EXPECT_EQ(get_app_schema()->value["$schema"], "https://json-schema.org/draft/2020-12/schema");
  // Through the dispatch it is a tool for every caller.
  for (auto who : {mcp::Who::Agent, mcp::Who::Command, mcp::Who::Assistant}) {
    auto got = this->call("get_app_schema", Value(), who);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->failed);
  }
  EXPECT_TRUE(apps_->served_ids().empty());
}

TEST_F(ToolsTest, OnlyTheExactNamesAreTools) {
  auto app = add("Shop");
  for (const char* name : {"Get_app_schema", "get_app_schema ", "get-app-schema", "list_apps",
                           "create_app", "new_app", ""}) {
    EXPECT_FALSE(dispatch(name, args({{"app", app.id}}))) << name;
  }
  EXPECT_TRUE(apps_->served_ids().empty());
}

TEST_F(ToolsTest, OpenServesTheAppAndGivesItsServersStore) {
  auto app = add("Shop");
  EXPECT_EQ(run(api::tools::open(*apps_, Value::array())).error(), "app is required, as a string");
  EXPECT_EQ(run(api::tools::open(*apps_, args({{"app", false}}))).error(),
            "app is required, as a string");
  EXPECT_TRUE(run(api::tools::open(*apps_, args({{"app", "SHOP"}})))
                  .error()
                  .starts_with("no app \"SHOP\""));
  EXPECT_TRUE(apps_->served_ids().empty());
  auto opened = run(api::tools::open(*apps_, args({{"app", app.path.string()}})));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->app, app);
  auto running = run(apps_->running(app.id));
  ASSERT_TRUE(running);
  EXPECT_EQ(opened->store, running->app->store);
  // Again: the same server, the same store.
  EXPECT_EQ(run(api::tools::open(*apps_, args({{"app", app.id}})))->store, opened->store);
  auto gone = add("Gone");
  fs::remove(gone.path);
  EXPECT_EQ(run(api::tools::open(*apps_, args({{"app", gone.id}}))).error(),
            "File not found: " + gone.path.string());
}

TEST_F(ToolsTest, LocalFindsWithoutServing) {
  auto app = add("Shop");
  auto found = api::tools::local(*apps_, args({{"app", app.path.string()}}));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, app);
  EXPECT_EQ(api::tools::local(*apps_, Value("x")).error(), "app is required, as a string");
  EXPECT_TRUE(api::tools::local(*apps_, args({{"app", ""}})).error().starts_with("no app \"\": "));
  fs::remove(app.path);
  // Its registration is enough.
  EXPECT_EQ(*api::tools::local(*apps_, args({{"app", app.id}})), app);
  EXPECT_TRUE(apps_->served_ids().empty());
}

}  // namespace
}  // namespace api::tools
