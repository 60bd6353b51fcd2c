#include "velmo_core/templates/templates.hpp"

#include <gtest/gtest.h>

#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"

namespace velmo_core::templates {
namespace {

TEST(Templates, ANewAppLoadsWithoutProblems) {
  auto files = definition("  Gifts \"for\" \\ friends  ");
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(files->begin()->first, "app.json");
  EXPECT_EQ(std::next(files->begin())->first, "migrations/0001_init.sql");
  const std::string& app = files->at("app.json");
  ASSERT_FALSE(app.empty());
  EXPECT_EQ(app.back(), '\n');
  EXPECT_NE(app[app.size() - 2], '\n');

  auto model = loader::parse(app);
  ASSERT_TRUE(model.ok()) << model.error().front().text();
  auto doc = json::Value::parse(app);
  EXPECT_EQ(doc["app"]["name"], "Gifts \"for\" \\ friends");
  // The new id comes last among the app's members.
  EXPECT_EQ(doc["app"].items().begin().key(), "name");
  std::string last;
  for (const auto& item : doc["app"].items()) last = item.key();
  EXPECT_EQ(last, "id");
  EXPECT_EQ(doc["app"]["id"].get<std::string>().size(), 20u);

  // The starter script reads as a flow without problems.
  auto flow = flows::parse("/scripts/clear_done/steps", doc["scripts"]["clear_done"]["steps"]);
  EXPECT_TRUE(flow.problems.empty());
  EXPECT_EQ(flow.steps.size(), 4u);
  const model::Script& script = *model->scripts.find("clear_done");
  ASSERT_TRUE(script.flow().has_value());
  EXPECT_EQ(script.flow()->size(), 4u);
  EXPECT_EQ(flows::Touches::of(*script.flow()).to_json()["writes"],
            json::Value::parse(R"(["tasks"])"));
  EXPECT_EQ(files->at("migrations/0001_init.sql").back(), '\n');
}

TEST(Templates, NamesAreTrimmedAndBounded) {
  EXPECT_EQ(definition(" \t ").error(), "the app needs a name");
  EXPECT_EQ(definition("").error(), "the app needs a name");
  auto a = definition("Tasks"), b = definition("Tasks");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(json::Value::parse(a->at("app.json"))["app"]["id"],
            json::Value::parse(b->at("app.json"))["app"]["id"]);
  // The longest name the schema accepts makes a valid app; one more does not.
  std::string longest(100, 'x');
  auto ok = definition(longest);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(loader::parse(ok->at("app.json")).ok());
  EXPECT_EQ(definition(longest + "é").error(),
            "the app's name is 101 characters long: keep it to 100");
}

TEST(Templates, RulesSectionBetweenItsMarkers) {
  std::string_view r = rules();
  EXPECT_EQ(r.substr(0, 20), "<!-- velmo:begin -->");
  EXPECT_EQ(r.substr(r.size() - 18), "<!-- velmo:end -->");
  for (const char* tool :
       {"get_app_schema", "update_app_model", "check_app", "add_migration", "run_script", "get_run",
        "explain_access", "query", "propose_table", "velmocli check"}) {
    EXPECT_NE(r.find(tool), std::string_view::npos) << tool;
  }
  EXPECT_GT(rules_file().size(), r.size());
}

}  // namespace
}  // namespace velmo_core::templates
