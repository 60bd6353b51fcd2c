/*
 * Checks how a store keeps text settings in a file, and how allowed hosts and service settings are
 * JSON text under ordinary keys of that same table of settings. The fixture gives each test a new
 * folder and store. The tests write through the typed setters and read the raw text back, then
 * write broken raw text and expect the typed getters to answer with an empty value.
 */
#include <gtest/gtest.h>

#include "store/temp.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {
namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store = std::move(opened).value();
  }
  // Declared before the store, so it is destroyed after it: the fixture lets go of the store
  // before the folder object ends.
  velmo_test::TempDir dir;
  std::shared_ptr<Store> store;
};

TEST_F(Settings, AKeyHoldsTextUntilItIsRemoved) {
  EXPECT_EQ(*store->setting("theme"), std::nullopt);
  ASSERT_TRUE(store->set_setting("theme", "").ok());
  EXPECT_EQ(*store->setting("theme"), "");
  // An empty view without storage is the empty text too, not NULL.
  ASSERT_TRUE(store->set_setting("theme", std::string_view()).ok());
  EXPECT_EQ(*store->setting("theme"), "");
  ASSERT_TRUE(store->set_setting("theme", "dark").ok());
  EXPECT_EQ(*store->setting("theme"), "dark");
  ASSERT_TRUE(store->set_setting("theme", std::nullopt).ok());
  EXPECT_EQ(*store->setting("theme"), std::nullopt);
  // Removing a key that was never set succeeds, so callers need not look first.
  EXPECT_TRUE(store->set_setting("never", std::nullopt).ok());
}

TEST_F(Settings, AllowedHostsAreCheckedAndStoredAsGiven) {
  EXPECT_TRUE(store->allowed_hosts()->empty());
  const std::vector<std::string> hosts{"API.example.com", "*.example.org"};
  ASSERT_TRUE(store->set_allowed_hosts(hosts).ok());
  EXPECT_EQ(*store->setting("allowed_hosts"), R"(["API.example.com","*.example.org"])");
  EXPECT_EQ(*store->allowed_hosts(), hosts);

  // One bad entry refuses the whole list; the good host beside it is not stored, and the earlier
  // list stays.
  auto refused = store->set_allowed_hosts({"ok.example.com", "example.com:443"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, Code::invalid_argument);
  EXPECT_EQ(refused.error().message,
            "\"example.com:443\" is not a host name: `api.example.com`, or `*.example.com`");
  EXPECT_EQ(*store->allowed_hosts(), hosts);

  ASSERT_TRUE(store->set_allowed_hosts({}).ok());
  EXPECT_EQ(*store->setting("allowed_hosts"), "[]");
  // Text that isn't JSON, an object in place of an array, and an array of numbers all read as no
  // hosts, not as an error.
  for (const char* unreadable : {"not json", "{\"a\":1}", "[1,2]"}) {
    ASSERT_TRUE(store->set_setting("allowed_hosts", unreadable).ok());
    EXPECT_TRUE(store->allowed_hosts()->empty()) << unreadable;
  }
}

TEST_F(Settings, ServiceSettingsAreAnyJsonValue) {
  EXPECT_EQ(*store->service_settings("llm"), json::Value::object());
  const json::Value settings = {{"model", "small"}, {"budget", 5}};
  ASSERT_TRUE(store->set_service_settings("llm", settings).ok());
  // The key is "service." plus the name, and members keep the order they were given in: model
  // stays ahead of budget.
  EXPECT_EQ(*store->setting("service.llm"), R"({"model":"small","budget":5})");
  EXPECT_EQ(*store->service_settings("llm"), settings);
  ASSERT_TRUE(store->set_service_settings("web", json::Value::array({1, "a"})).ok());
  EXPECT_EQ(*store->service_settings("web"), json::Value::array({1, "a"}));
  ASSERT_TRUE(store->set_setting("service.mail", "{broken").ok());
  EXPECT_EQ(*store->service_settings("mail"), json::Value::object());
}

}  // namespace
}  // namespace velmo_core::store
