// The app state over a real app file: the model cache, its run-log names,
// the invalid-model failure, the id and the rate numbers.

#include "api/app.hpp"

#include <gtest/gtest.h>

#include "api/guard/limited.hpp"
#include "served.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/policy.hpp"

namespace api {
namespace {

namespace vc = velmo_core;

vc::json::Value definition(vc::store::Store& store) {
  auto text = store.definition_file("app.json");
  EXPECT_TRUE(text && *text);
  return vc::json::Value::parse(**text);
}

// The app's definition with one more field in its first table.
void add_field(vc::store::Store& store, const std::string& name, vc::json::Value field) {
  auto doc = definition(store);
  auto& tables = doc["data"]["tables"];
  EXPECT_FALSE(tables.empty());
  tables.begin().value()["fields"][name] = std::move(field);
  ASSERT_TRUE(store.set_definition_file("app.json", doc.dump()).ok());
}

class AppTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.files = dir_.path() / "files";
    o.policy = std::make_shared<vc::store::Unrestricted>();
    return o;
  }
  testing::TempDir dir_;
  std::shared_ptr<vc::store::Store> store_ = testing::new_app(dir_.path());
};

TEST_F(AppTest, AnInvalidModelStillServesAndSaysWhy) {
  ASSERT_TRUE(store_->set_definition_file("app.json", R"({"format": 1, "app": 3})").ok());
  auto app = App::from_file(store_, options());
  auto model = app.valid_model();
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().code, vc::store::Code::failed_precondition);
  const std::string prefix = "the app's model (app.json) is not valid: ";
  ASSERT_TRUE(model.error().message.starts_with(prefix)) << model.error().message;
  // Each problem as "{path}: {message}", joined with "; ".
  auto value = app->models.current();
  const auto& problems = *std::get<std::shared_ptr<const ModelCache::Problems>>(value);
  ASSERT_FALSE(problems.empty());
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p.text();
  EXPECT_EQ(model.error().message, prefix + joined);
}

TEST_F(AppTest, TheCacheReloadsOncePerGenerationAndFeedsTheLog) {
  auto logs = vc::logs::Logs::open(dir_.path() / "logs", vc::logs::default_cap, 30);
  ASSERT_TRUE(logs) << logs.error();
  add_field(*store_, "pin", {{"type", "text"}, {"label", "PIN"}, {"sensitive", true}});
  auto o = options();
  o.logs = *logs;
  auto app = App::from_file(store_, std::move(o));
  auto first = app.valid_model();
  ASSERT_TRUE(first) << first.error().message;
  // The same generation gives the same shared model.
  EXPECT_EQ(app.valid_model()->get(), first->get());
  EXPECT_EQ(sensitive_names(**first), std::vector<std::string>{"pin"});

  auto logged = [&](const std::string& message) {
    app->log(vc::logs::Entry(vc::logs::Level::info, vc::logs::Kind::admin, message)
                 .details({{"pin", "1234"}, {"code", "5678"}}));
    auto found = (*logs)->search(vc::logs::Search{});
    EXPECT_TRUE(found) << found.error();
    for (const auto& e : *found) {
      if (e.message() == message) return std::string(e.details_text());
    }
    return std::string();
  };
  EXPECT_EQ(logged("one"), R"({"pin":"[sensitive]","code":"5678"})");

  // A new definition: read again, and the log's names follow it.
  add_field(*store_, "code", {{"type", "text"}, {"label", "Code"}, {"sensitive", true}});
  auto second = app.valid_model();
  ASSERT_TRUE(second);
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ(logged("two"), R"({"pin":"[sensitive]","code":"[sensitive]"})");

  // An invalid one leaves the log's names as they were.
  ASSERT_TRUE(store_->set_definition_file("app.json", "not json").ok());
  EXPECT_FALSE(app.valid_model());
  EXPECT_EQ(logged("three"), R"({"pin":"[sensitive]","code":"[sensitive]"})");
}

TEST_F(AppTest, IdLogAndLimitsDefaults) {
  auto o = options();
  o.client_limit = 0;
  o.app_limit = 120;
  auto app = App::from_file(store_, std::move(o));
  EXPECT_EQ(app->app_id(), "app");
  // Without a run log an entry is dropped.
  app->log(vc::logs::Entry(vc::logs::Level::info, vc::logs::Kind::admin, "nowhere"));
  ASSERT_TRUE(app->client_limit && app->app_limit);
  EXPECT_EQ(app->client_limit->limit(), 1u);
  EXPECT_EQ(app->app_limit->limit(), 120u);
  auto named = options();
  named.app_id = "shop1";
  EXPECT_EQ(App::from_file(store_, std::move(named))->app_id(), "shop1");
  EXPECT_FALSE(App::from_file(store_, options())->client_limit);
}

}  // namespace
}  // namespace api
