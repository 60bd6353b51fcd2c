// The definition and the studio's requests over loopback: reading
// `app.json`, replacing it from the developer's editor, and the app's window
// asking the studio through its hook.

#include "api/data/model.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "shop.hpp"

namespace api::data {
namespace {

namespace vc = velmo_core;
using testing::as_user;
using testing::cross_site;
using testing::json_type;
using vc::json::Value;

constexpr std::string_view studio_key = "k3y-of-the-studio-0123456789abcdef";

class ModelTest : public testing::Shop {
 protected:
  // The studio's hooks; every body the hook receives is kept.
  Editing editing(std::optional<std::string> refusal = std::nullopt) {
    Editing e;
    e.key = std::make_shared<const std::string>(studio_key);
    e.requests = [this, refusal](Value body) -> http::Task<vc::Result<Value, std::string>> {
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(body);
      }
      if (refusal) co_return vc::err(*refusal);
      co_return Value{{"answered", body["command"]}, {"n", 1}};
    };
    return e;
  }
  std::string stored_definition() {
    auto text = store_->definition_file("app.json");
    EXPECT_TRUE(text) << text.error().message;
    return text && *text ? **text : std::string();
  }
  std::vector<Value> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::mutex mutex_;
  std::vector<Value> asked_;
};

TEST_F(ModelTest, TheDefinitionIsReadAndReplacedWithoutARestart) {
  auto& served = developer();
  auto first = served.ask(asking("GET", "/api/model"));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(parsed(first), Value::parse(testing::shop_definition));

  // A definition that no longer validates, written behind the server's back.
  ASSERT_TRUE(store_->set_definition_file("app.json", R"({"format": 1, "app": {}})"));
  auto broken = served.ask(asking("GET", "/api/model"));
  EXPECT_EQ(broken.status, 412u);
  auto b = parsed(broken);
  EXPECT_EQ(b.begin().key(), "error");
  EXPECT_EQ(b["error"], "the app's model (app.json) is not valid");
  EXPECT_EQ(b["code"], "failed-precondition");
  ASSERT_TRUE(b["problems"].is_array());
  EXPECT_FALSE(b["problems"].empty());
  EXPECT_TRUE(b["problems"][0].contains("path") && b["problems"][0].contains("message"));

  // The new definition: the tables of the old plus one the database lacks,
  // its keys in an order of their own.
  Value next = Value::parse(testing::shop_definition);
  next["data"]["tables"]["extras"] = {
      {"label", "Extra"}, {"fields", {{"what", {{"type", "text"}, {"label", "What"}}}}}};
  Value reordered = Value::object();
  reordered["app"] = next["app"];
  for (auto it = next.begin(); it != next.end(); ++it) {
    if (it.key() != "app") reordered[it.key()] = it.value();
  }
  const std::string body = reordered.dump();
  auto saved = served.ask(asking("PUT", "/api/dev/model", json_type, body));
  EXPECT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(
      saved.body,
      R"({"saved":true,"database":[{"path":"/data/tables/extras","message":"the database has no table `extras`: add it in a migration"}]})");
  EXPECT_EQ(stored_definition(), reordered.dump(2) + "\n");
  EXPECT_EQ(stored_definition().substr(0, 12), "{\n  \"app\": {");

  auto after = served.ask(asking("GET", "/api/model"));
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, reordered.dump());
  // Every data request after the save works with the new definition.
  auto extras = served.ask(asking("GET", "/api/data/extras"));
  EXPECT_EQ(extras.status, 412u);
  EXPECT_NE(extras.body.find("the database has no table `extras`"), std::string::npos);
}

TEST_F(ModelTest, OnlyTheDeveloperSavesAValidDefinition) {
  const std::string before = stored_definition();
  const std::string only =
      R"({"error":"only the app's developer changes its model, on their own server: a version comes from Velmo Studio","code":"permission-denied"})";
  struct Row {
    bool enforcing;
    std::string headers, body;
    unsigned status;
    std::string answer;  // whole, or the start of it
  };
  const std::vector<Row> rows = {
      {false, cross_site + json_type, "{}", 403,
       R"({"error":"other sites' pages can't change this app","code":"permission-denied"})"},
      {false, as_user("u1", {"staff"}), "not json", 403, only},
      // A server that enforces its roles hides its developer's routes.
      {true, json_type, std::string(testing::shop_definition), 404, ""},
      {false, json_type, "not json", 400, R"({"error":")"},
      {false, "", "{}", 400, R"({"error":")"},
      {false, json_type, R"({"format": 1, "app": {"name": 5}})", 400,
       R"({"error":"the model is not valid: it isn't saved","code":"invalid-argument","problems":[{"path":)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.headers + row.body.substr(0, 40));
    auto& served = row.enforcing ? enforcing() : developer();
    auto a = served.ask(asking("PUT", "/api/dev/model", row.headers, row.body));
    EXPECT_EQ(a.status, row.status) << a.body;
    EXPECT_EQ(a.body.substr(0, row.answer.size()), row.answer);
    EXPECT_EQ(stored_definition(), before);
  }
  // Reading the model from another site is refused too.
  auto other = developer().ask(asking("GET", "/api/model", cross_site));
  EXPECT_EQ(other.status, 403u);
  EXPECT_EQ(other.body,
            R"({"error":"other sites' pages can't read this app","code":"permission-denied"})");
  // None of these routes writes to the run log.
  EXPECT_TRUE(logged("permission_denied").empty());
}

TEST_F(ModelTest, TheStudioAnswersOnlyItsOwnWindow) {
  auto& served = developer(editing());
  const std::string with_key = "x-velmo-studio: " + std::string(studio_key) + "\r\n";
  const std::string carries = "only the app's window in Velmo Studio asks it";
  struct Row {
    std::string headers, body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {json_type + with_key, R"({"command":"tryOnCopy","extra":[1,2]})", 200,
       R"({"answered":"tryOnCopy","n":1})"},
      {json_type, R"({"command":"x"})", 403,
       R"({"error":")" + carries + R"(","code":"permission-denied"})"},
      {json_type + "x-velmo-studio: " + std::string(studio_key) + "0\r\n", R"({"command":"x"})",
       403, R"({"error":")" + carries + R"(","code":"permission-denied"})"},
      {json_type + "x-velmo-studio: " + std::string(studio_key.substr(1)) + "\r\n",
       R"({"command":"x"})", 403, R"({"error":")" + carries + R"(","code":"permission-denied"})"},
      {json_type + with_key + cross_site, R"({"command":"x"})", 403,
       R"({"error":"other sites' pages can't ask Velmo Studio","code":"permission-denied"})"},
      {json_type + with_key, R"({"command":1})", 400,
       R"({"error":"a command, as {\"command\": …}","code":"invalid-argument"})"},
      {json_type + with_key, R"([1])", 400,
       R"({"error":"a command, as {\"command\": …}","code":"invalid-argument"})"},
      {with_key, R"({"command":"x"})", 400, R"({"error":")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.headers + row.body);
    auto a = served.ask(asking("POST", "/api/dev/studio", row.headers, row.body));
    EXPECT_EQ(a.status, row.status) << a.body;
    EXPECT_EQ(a.body.substr(0, row.answer.size()), row.answer);
  }
  // Only the accepted request reached the hook, with every key it had.
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0], Value::parse(R"({"command":"tryOnCopy","extra":[1,2]})"));
}

TEST_F(ModelTest, WithoutTheStudioNoCommandIsCarriedOut) {
  const std::string with_key = "x-velmo-studio: " + std::string(studio_key) + "\r\n";
  // No hooks at all: the server wasn't started by the studio.
  auto none = developer().ask(
      asking("POST", "/api/dev/studio", json_type + with_key, R"({"command":"x"})"));
  EXPECT_EQ(none.status, 403u);
  EXPECT_EQ(none.body,
            R"({"error":"only Velmo Studio carries out its commands","code":"permission-denied"})");
  // Hooks, but the desktop never set its own: the local apps' refusal.
  auto absent =
      serve(std::make_shared<vc::store::Unrestricted>(), editing("Velmo Studio isn't there"));
  auto refused =
      absent->ask(asking("POST", "/api/dev/studio", json_type + with_key, R"({"command":"x"})"));
  EXPECT_EQ(refused.status, 412u);
  EXPECT_EQ(refused.body, R"({"error":"Velmo Studio isn't there","code":"failed-precondition"})");
  // Hooks on a server that enforces its roles: the side guard hides the route.
  auto enforcing_hooks = serve(std::make_shared<vc::permissions::RolePolicy>(), editing());
  auto hidden = enforcing_hooks->ask(
      asking("POST", "/api/dev/studio", json_type + with_key, R"({"command":"x"})"));
  EXPECT_EQ(hidden.status, 404u);
  EXPECT_EQ(asked().size(), 1u);
}

}  // namespace
}  // namespace api::data
