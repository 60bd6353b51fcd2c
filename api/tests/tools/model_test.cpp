// The model tools on real app files: the stored document with its validity,
// a check that saves nothing, and the one road of a change of app.json
// (either `model` or `patch`, the sensitive marks kept, a valid whole
// written in its key order, two-space indent and a final line feed), which
// the served app sees at its next request and which two overlapping
// changes both survive.

#include <gtest/gtest.h>

#include "api/http/test_client.hpp"
#include "api/tools/model.hpp"
#include "tools_fixture.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/migrations/migration.hpp"

namespace api::tools {
namespace {

namespace vc = velmo_core;
using testing::ToolsFixture;
using vc::json::Value;

Value json(const std::string& text) {
  auto v = vc::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

class ModelTools : public ToolsFixture {};

TEST_F(ModelTools, GetAppModelAnswersTheStoredDocumentAndItsValidity) {
  auto app = add("Shop");
  auto got = answered("get_app_model", args({{"app", app.id}}));
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.value["model"], json(stored(app)));
  EXPECT_EQ(got.value["valid"], true);
  EXPECT_EQ(got.value["problems"], Value::array());
  EXPECT_EQ(keys(got.value), (std::vector<std::string>{"model", "valid", "problems"}));

  // JSON, but no valid model: answered with its problems, not failed.
  put(*store_of(app), "app.json", R"({"format": 1, "app": {}})");
  got = answered("get_app_model", args({{"app", app.id}}));
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.value["model"], json(R"({"format": 1, "app": {}})"));
  EXPECT_EQ(got.value["valid"], false);
  ASSERT_FALSE(got.value["problems"].empty());
  EXPECT_TRUE(got.value["problems"][0].contains("path"));

  // Not JSON at all: refused, naming the line.
  put(*store_of(app), "app.json", "{\n  \"format\": 1,\n");
  const std::string refused = refusal("get_app_model", args({{"app", app.id}}));
  EXPECT_TRUE(refused.starts_with("app.json is not valid JSON, line 3: ")) << refused;
  EXPECT_NE(refused.find(" at line 3 column "), std::string::npos) << refused;
}

TEST_F(ModelTools, ValidateChecksWithoutSaving) {
  auto app = add("Shop");
  const std::string before = stored(app);
  EXPECT_EQ(refusal("validate_app_model", args({{"app", app.id}})),
            "model is required: the whole app.json");

  // Null is a model to validate, and an invalid one.
  auto got = outcome("validate_app_model", args({{"app", app.id}, {"model", nullptr}}));
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.value["valid"], false);
  EXPECT_FALSE(got.value["problems"].empty());
  EXPECT_EQ(got.value["database"], Value::array());

  // A valid model with a table the database lacks: a warning only.
  Value model = json(stored(app));
  model["data"]["tables"]["notes"] =
      json(R"({"label": "Note", "fields": {"body": {"type": "text", "label": "Body"}}})");
  got = outcome("validate_app_model", args({{"app", app.id}, {"model", model}}));
  EXPECT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(
      vc::json::dump(got.value),
      R"({"valid":true,"problems":[],"database":[{"path":"/data/tables/notes","message":"the database has no table `notes`: add it in a migration"}]})");
  EXPECT_EQ(stored(app), before);
}

TEST_F(ModelTools, UpdateTakesEitherAModelOrAPatch) {
  auto app = add("Shop");
  // Decided before app.json is read: a file that isn't JSON doesn't show.
  put(*store_of(app), "app.json", "not json");
  const std::string either = "give either `model` (the whole app.json) or `patch` (a JSON Patch)";
  EXPECT_EQ(refusal("update_app_model", args({{"app", app.id}})), either);
  EXPECT_EQ(refusal("update_app_model",
                    args({{"app", app.id}, {"model", nullptr}, {"patch", Value::array()}})),
            either);
  EXPECT_TRUE(refusal("update_app_model", args({{"app", app.id}, {"patch", Value::array()}}))
                  .starts_with("app.json is not valid JSON, line 1: "));
  EXPECT_EQ(stored(app), "not json");
}

TEST_F(ModelTools, AnInvalidOrUnappliedChangeLeavesTheFileAsItWas) {
  auto app = add("Shop");
  const std::string before = stored(app);

  auto got = outcome("update_app_model", args({{"app", app.id}, {"model", nullptr}}));
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.value["saved"], false);
  EXPECT_FALSE(got.value["problems"].empty());
  EXPECT_EQ(got.value.size(), 2u);

  // The first operation applied; the second fails, and nothing stands.
  EXPECT_EQ(refusal("update_app_model",
                    args({{"app", app.id},
                          {"patch", json(R"([{"op": "replace", "path": "/app/name", "value": "X"},
                                            {"op": "remove", "path": "/app/nothing"}])")}})),
            "the patch doesn't apply: operation '/1' failed at path '/app/nothing': path is "
            "invalid");
  EXPECT_EQ(
      refusal("update_app_model", args({{"app", app.id}, {"patch", json(R"({"op": "add"})")}})),
      "patch is not a JSON Patch (RFC 6902): invalid type: map, expected a sequence");

  // A block of a type no one knows: invalid, answered with the problems.
  got = outcome("update_app_model",
                args({{"app", app.id},
                      {"patch", json(R"([{"op": "replace", "path": "/screens/tasks/body/1/type",
                                         "value": "hologram"}])")}}));
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.value["saved"], false);
  EXPECT_EQ(stored(app), before);
}

TEST_F(ModelTools, ASaveIsTheDocumentAsGivenInItsOwnForm) {
  auto app = add("Shop");
  Value model = json(stored(app));
  // Keys in an order of their own, non-ASCII text, an empty object and an
  // empty array.
  Value reordered = Value::object();
  reordered["screens"] = model["screens"];
  reordered["format"] = 1;
  reordered["app"] = json(R"({"name": "Café ☕", "icon": "list-checks", "defaultScreen": "tasks"})");
  reordered["data"] = model["data"];
  reordered["roles"] = model["roles"];
  reordered["access"] = model["access"];
  reordered["scripts"] = model["scripts"];
  reordered["screens"]["tasks"]["body"][0]["search"] = Value::array();
  reordered["screens"]["new-task"]["body"][0]["defaults"] = Value::object();
  auto got = outcome("update_app_model", args({{"app", app.id}, {"model", reordered}}));
  ASSERT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(vc::json::dump(got.value), R"({"saved":true,"database":[]})");
  const std::string text = stored(app);
  EXPECT_EQ(text, reordered.dump(2) + "\n");
  // The form, spelled out in places.
  EXPECT_NE(text.find("{\n  \"screens\": {\n    \"tasks\": {\n      \"title\": \"Tasks\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"app\": {\n    \"name\": \"Café ☕\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"search\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\"defaults\": {}\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));

  // An empty patch saves the stored document again, in that form.
  put(*store_of(app), "app.json", model.dump());
  got = outcome("update_app_model", args({{"app", app.id}, {"patch", Value::array()}}));
  ASSERT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(stored(app), model.dump(2) + "\n");
}

TEST(ModelText, IsTwoSpacesKeysInOrderAndOneLineFeed) {
  const Value document = json(R"({"z": {}, "a": [], "é": ["ü", {"b": 1, "a": 2.5}], "n": null})");
  EXPECT_EQ(model_text(document),
            "{\n"
            "  \"z\": {},\n"
            "  \"a\": [],\n"
            "  \"é\": [\n"
            "    \"ü\",\n"
            "    {\n"
            "      \"b\": 1,\n"
            "      \"a\": 2.5\n"
            "    }\n"
            "  ],\n"
            "  \"n\": null\n"
            "}\n");
}

TEST(KeepsSensitive, RefusesOnlyTakingAMarkOff) {
  const Value stored = json(testing::deals_model);
  const std::string margin = "`deals.margin`";
  struct Case {
    const char* name;
    const char* patch;
    std::string refused;  // the names, or empty when the change passes
  } cases[] = {
      {"set to false",
       R"([{"op": "replace", "path": "/data/tables/deals/fields/margin/sensitive", "value": false}])",
       margin},
      {"key removed", R"([{"op": "remove", "path": "/data/tables/deals/fields/margin/sensitive"}])",
       margin},
      {"a text instead of true",
       R"([{"op": "replace", "path": "/data/tables/deals/fields/margin/sensitive", "value": "true"}])",
       margin},
      {"the field removed", R"([{"op": "remove", "path": "/data/tables/deals/fields/margin"}])",
       ""},
      {"the table removed", R"([{"op": "remove", "path": "/data/tables/deals"}])", ""},
      {"the field no object",
       R"([{"op": "replace", "path": "/data/tables/deals/fields/margin", "value": 1}])", ""},
      {"the tables gone", R"([{"op": "replace", "path": "/data", "value": []}])", ""},
      {"more marked",
       R"([{"op": "add", "path": "/data/tables/deals/fields/notes/sensitive", "value": true}])",
       ""},
      {"two, in the stored order",
       R"([{"op": "remove", "path": "/data/tables/deals/fields/cost/sensitive"},
           {"op": "replace", "path": "/data/tables/deals/fields/margin/sensitive", "value": false}])",
       "`deals.margin`, `deals.cost`"},
  };
  for (const auto& c : cases) {
    auto changed = patched(stored, json(c.patch));
    ASSERT_TRUE(changed) << c.name << ": " << changed.error();
    auto kept = keeps_sensitive(stored, *changed);
    if (c.refused.empty()) {
      EXPECT_TRUE(kept) << c.name << ": " << kept.error();
    } else {
      ASSERT_FALSE(kept) << c.name;
      EXPECT_EQ(kept.error(), "the agent can't take `sensitive` off " + c.refused +
                                  ": only the person does, in Velmo Studio's editor. Keep the "
                                  "field marked")
          << c.name;
    }
  }
}

TEST_F(ModelTools, AnAgentCantUnmarkASensitiveField) {
  auto app = deals();
  const std::string before = stored(app);
  Value model = json(before);
  model["data"]["tables"]["deals"]["fields"]["margin"]["sensitive"] = false;
  EXPECT_TRUE(refusal("update_app_model", args({{"app", app.id}, {"model", model}}))
                  .starts_with("the agent can't take `sensitive` off `deals.margin`: "));
  EXPECT_EQ(stored(app), before);
}

TEST_F(ModelTools, TheServedAppSeesTheNewModelAtItsNextRequest) {
  auto app = add("Shop");
  auto served = serve(app.id);
  auto notes = vc::migrations::Migration::create(
      "0002_notes.sql", "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT) STRICT;");
  ASSERT_TRUE(notes);
  auto files = vc::appfile::migrations(*served.app->store);
  ASSERT_TRUE(files) << files.error();
  files->push_back(*notes);
  auto migrated = served.app->store->migrate(*files);
  ASSERT_TRUE(migrated) << migrated.error().text();
  auto port = static_cast<std::uint16_t>(std::stoi(served.url.substr(served.url.rfind(':') + 1)));
  auto ask = [&] {
    auto client = http::test::Client::connect(port);
    EXPECT_TRUE(client) << client.error();
    EXPECT_TRUE(client->send(
        "GET /api/data/notes HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    auto answer = client->read();
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->status : 0u;
  };
  EXPECT_EQ(ask(), 404u);
  auto got = outcome(
      "update_app_model",
      args({{"app", app.id}, {"patch", json(R"([{"op": "add", "path": "/data/tables/notes", "value":
                {"label": "Note", "fields": {"body": {"type": "text", "label": "Body"}}}}])")}}));
  ASSERT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(vc::json::dump(got.value), R"({"saved":true,"database":[]})");
  EXPECT_EQ(ask(), 200u);
}

TEST_F(ModelTools, OverlappingChangesAreAllKept) {
  auto app = add("Shop");
  (void)store_of(app);
  // Eight patches at once, each changing a place of its own.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"/app/name", "Renamed"},
      {"/screens/tasks/title", "All tasks"},
      {"/screens/new-task/title", "Add a task"},
      {"/data/tables/tasks/label", "Chore"},
      {"/data/tables/tasks/fields/title/label", "What"},
      {"/data/tables/tasks/fields/done/label", "Finished"},
      {"/data/tables/tasks/fields/due/label", "When"},
      {"/data/tables/tasks/fields/owner/label", "Who"},
  };
  std::vector<Value> arguments;
  for (const auto& [path, value] : changes) {
    Value op = {{"op", "replace"}, {"path", path}, {"value", value}};
    arguments.push_back(args({{"app", app.id}, {"patch", Value::array({op})}}));
  }
  std::vector<vc::runtime::Task<std::optional<mcp::Body>>> tasks;
  for (const Value& a : arguments)
    tasks.push_back(api::tools::call(*context(), "update_app_model", a));
  for (auto& done : all_at_once(std::move(tasks))) {
    ASSERT_TRUE(done && *done) << (done && !*done ? done->error() : "no tool");
    EXPECT_EQ(vc::json::dump((*done)->value), R"({"saved":true,"database":[]})");
  }
  const Value now = json(stored(app));
  for (const auto& [path, value] : changes) {
    EXPECT_EQ(now.at(Value::json_pointer(path)), value) << path;
  }
}

}  // namespace
}  // namespace api::tools
