// The model tools on real app files: the stored document with its validity,
// a check that saves nothing, and the one road of a change of app.json
// (either `model` or `patch`, the sensitive marks kept, a valid whole
// written in its key order, two-space indent and a final line feed), which
// the served app sees at its next request and which two overlapping
// changes both survive.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <functional>

#include "api/http/test_client.hpp"
#include "api/tools/model.hpp"
#include "testing/memory_bound.hpp"
#include "tools_fixture.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/migrations/migration.hpp"

namespace api::tools {
namespace {

namespace vc = velmo_core;
using testing::ToolsFixture;
using vc::json::Value;

// Calls the tools that read, check and change app.json, on real app files, and compares the file's
// text before and after each call. A test parses JSON literals with `json`, sends arguments
// through `answered`, `outcome` or `refusal`, and reads the result back with `stored`. Writing
// with `put` goes round the tools, so it stands for a change made elsewhere, as in the editor.
// `patched`, `keeps_sensitive` and `model_text` are also tested on plain values with no app. The
// order inside a test matters: rows are entered while a field is marked, and only then does the
// field leave the model.
Value json(const std::string& text) {
  auto v = vc::json::parse(text);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one. Text that doesn't parse fails the test and gives null.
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
  // Compared as a list, so the order of the answer's keys is checked as well as their names.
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
  // Leaving `model` out is refused, while a null given for it below is validated and answered with
  // problems. The tool has to tell an absent argument from a null one.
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
  // No migration creates `notes`, so the model is valid by itself and differs only from the
  // database. That difference goes under `database` and leaves `valid` true and the call not
  // failed.
  model["data"]["tables"]["notes"] =
      json(R"({"label": "Note", "fields": {"body": {"type": "text", "label": "Body"}}})");
  got = outcome("validate_app_model", args({{"app", app.id}, {"model", model}}));
  EXPECT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(
      vc::json::dump(got.value),
      R"({"valid":true,"problems":[],"database":[{"path":"/data/tables/notes","message":"the database has no table `notes`: add it in a migration"}]})");
  // Reached after a refusal, an invalid model and a valid one, so a single comparison shows that
  // none of the three was written.
  EXPECT_EQ(stored(app), before);
}

TEST_F(ModelTools, UpdateTakesEitherAModelOrAPatch) {
  auto app = add("Shop");
  // Decided before app.json is read: a file that isn't JSON doesn't show.
  put(*store_of(app), "app.json", "not json");
  const std::string either = "give either `model` (the whole app.json) or `patch` (a JSON Patch)";
  EXPECT_EQ(refusal("update_app_model", args({{"app", app.id}})), either);
  // A null `model` counts as given, so this call brings both arguments and gets the same answer as
  // the call with neither.
  EXPECT_EQ(refusal("update_app_model",
                    args({{"app", app.id}, {"model", nullptr}, {"patch", Value::array()}})),
            either);
  // With exactly one of the two arguments the call gets as far as reading the file, and only now
  // does the broken app.json show.
  EXPECT_TRUE(refusal("update_app_model", args({{"app", app.id}, {"patch", Value::array()}}))
                  .starts_with("app.json is not valid JSON, line 1: "));
  EXPECT_EQ(stored(app), "not json");
}

TEST_F(ModelTools, AnInvalidOrUnappliedChangeLeavesTheFileAsItWas) {
  auto app = add("Shop");
  // Compared only at the end, after the null model, the two refused patches and the invalid block,
  // so it covers each of them.
  const std::string before = stored(app);

  auto got = outcome("update_app_model", args({{"app", app.id}, {"model", nullptr}}));
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.value["saved"], false);
  EXPECT_FALSE(got.value["problems"].empty());
  // Just `saved` and `problems`: an invalid model is answered without the `database` list that a
  // save carries.
  EXPECT_EQ(got.value.size(), 2u);

  // The first operation applied; the second fails, and nothing stands.
  EXPECT_EQ(refusal("update_app_model",
                    args({{"app", app.id},
                          {"patch", json(R"([{"op": "replace", "path": "/app/name", "value": "X"},
                                            {"op": "remove", "path": "/app/nothing"}])")}})),
            "the patch doesn't apply: operation '/1' failed at path '/app/nothing': path is "
            "invalid");
  // A single operation not wrapped in an array is refused for its shape, before any of it is
  // applied.
  EXPECT_EQ(
      refusal("update_app_model", args({{"app", app.id}, {"patch", json(R"({"op": "add"})")}})),
      "patch is not a JSON Patch (RFC 6902): invalid type: map, expected a sequence");

  // A block of a type no one knows: invalid, answered with the problems.
  got = outcome("update_app_model",
                args({{"app", app.id},
                      {"patch", json(R"([{"op": "replace", "path": "/screens/tasks/body/1/type",
                                         "value": "hologram"}])")}}));
  // This patch applies cleanly, so it is the validation of the resulting model that stops the
  // save. Such a change is answered with its problems, where a patch that doesn't apply is
  // refused.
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
  // The assignments set the key order, since Value keeps keys as they were inserted. `screens`
  // comes first here, so a writer that sorted keys or put `format` first would fail the comparison
  // below.
  reordered["screens"] = model["screens"];
  reordered["format"] = 1;
  reordered["app"] = json(R"({"name": "Café ☕", "icon": "list-checks", "defaultScreen": "tasks"})");
  reordered["data"] = model["data"];
  reordered["roles"] = model["roles"];
  reordered["access"] = model["access"];
  reordered["scripts"] = model["scripts"];
  // The two empty containers are put in to pin their form: each has to stay on one line as [] or
  // {}, not be opened over two lines.
  reordered["screens"]["tasks"]["body"][0]["search"] = Value::array();
  reordered["screens"]["new-task"]["body"][0]["defaults"] = Value::object();
  auto got = outcome("update_app_model", args({{"app", app.id}, {"model", reordered}}));
  ASSERT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(vc::json::dump(got.value), R"({"saved":true,"database":[]})");
  const std::string text = stored(app);
  // The whole text is compared, so the file holds what the caller sent in the caller's order, with
  // nothing added, dropped or moved.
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
  // `model.dump()` put the file on one line with no final line feed. An empty patch changes no
  // value, yet the call still has to write, or the file would keep that compact form.
  got = outcome("update_app_model", args({{"app", app.id}, {"patch", Value::array()}}));
  ASSERT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(stored(app), model.dump(2) + "\n");
}

TEST(ModelText, IsTwoSpacesKeysInOrderAndOneLineFeed) {
  // The keys are out of alphabetical order at both levels, z before a and b before a, so sorting
  // at either depth would show.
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

// `keeps_sensitive` compares two documents and knows nothing of the database, so a field or table
// that is gone altogether passes here. That its mark is remembered while the column lives is
// tested through the tools further down.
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
  // Each patch starts from the same untouched `stored`, so no case depends on the one before. Only
  // a plain true counts as a mark: false, a missing key and the text "true" are all refused. The
  // last case unmarks cost before margin, yet margin is named first, because the names follow the
  // stored document and not the patch.
  for (const auto& c : cases) {
    auto changed = patched(stored, json(c.patch));
    // A patch that failed to apply would say nothing about marks, so the case stops here with its
    // name.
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
  // The same rule by the other road: the whole model is sent back with one mark turned to false,
  // and no patch is involved.
  model["data"]["tables"]["deals"]["fields"]["margin"]["sensitive"] = false;
  EXPECT_TRUE(refusal("update_app_model", args({{"app", app.id}, {"model", model}}))
                  .starts_with("the agent can't take `sensitive` off `deals.margin`: "));
  EXPECT_EQ(stored(app), before);
}

// A mark outlives its field: once a marked field has left the model, its
// column still holds what was entered under the mark, and a field added over
// it unmarked would read it. Whichever road the field leaves by and comes
// back by.
TEST_F(ModelTools, AMarkOutlivesItsFieldWhileItsColumnHoldsItsValues) {
  const std::string margin_field = R"({"type": "number", "label": "Margin"})";
  const Value deals_table = json(testing::deals_model)["data"]["tables"]["deals"];
  Value deals_unmarked = deals_table;
  // The table as it was except for this one mark, so a refusal can only come from margin.
  deals_unmarked["fields"]["margin"].erase("sensitive");
  // Works on a copy, so the stored model passed in stays whole for the caller.
  auto without = [&](const Value& model) {
    Value out = model;
    out["data"]["tables"]["deals"]["fields"].erase("margin");
    return out;
  };
  auto patch = [](const std::string& text) { return json(text); };
  struct Change {
    const char* how;
    // A function and not a fixed value, because the arguments depend on what app.json holds when
    // the call is made: each app has its own file, and each removal leaves a different one.
    std::function<Value(const Value&)> arguments;  // from the stored model
  };
  const Change removals[] = {
      {"a patch removes the field",
       [&](const Value&) {
         return args(
             {{"patch",
               patch(R"([{"op": "remove", "path": "/data/tables/deals/fields/margin"}])")}});
       }},
      {"the whole model without it",
       [&](const Value& m) {
         return args({{"model", without(m)}});
       }},
      {"a patch removes its table",
       [&](const Value&) {
         // With the roles, access and flows that name it.
         return args({{"patch", patch(R"([{"op": "remove", "path": "/data/tables/deals"},
             {"op": "remove", "path": "/roles/rep"}, {"op": "remove", "path": "/roles/viewer"},
             {"op": "remove", "path": "/roles/auditor"}, {"op": "remove", "path": "/roles/robot"},
             {"op": "remove", "path": "/access"}, {"op": "remove", "path": "/scripts/stamp"},
             {"op": "remove", "path": "/scripts/count"}])")}});
       }},
  };
  struct Readd {
    const char* how;
    std::function<Value(const Value&)> arguments;
    const char* named;
  };
  const Readd readds[] = {
      {"by a patch",
       [&](const Value& m) {
         // A JSON Patch can add only where the parent already exists. After the whole table was
         // removed there is no `fields` object to add margin to, so the table is put back instead,
         // with margin unmarked inside it.
         if (!m["data"]["tables"].contains("deals")) {
           return args({{"patch", Value::array({Value{{"op", "add"},
                                                      {"path", "/data/tables/deals"},
                                                      {"value", deals_unmarked}}})}});
         }
         return args({{"patch", Value::array({Value{{"op", "add"},
                                                    {"path", "/data/tables/deals/fields/margin"},
                                                    {"value", json(margin_field)}}})}});
       },
       "margin"},
      {"by the whole model",
       [&](const Value& m) {
         Value model = m;
         // Assigning the table serves both states: it replaces a table that lacks margin and
         // creates one that was removed.
         model["data"]["tables"]["deals"] = deals_unmarked;
         return args({{"model", model}});
       },
       "margin"},
  };
  // Three removals times two ways back make six runs, each on an app of its own from "Deals 1" to
  // "Deals 6", so no mark or row carries over from one to the next.
  int n = 0;
  for (const Change& removal : removals) {
    for (const Readd& readd : readds) {
      const std::string what = std::string(removal.how) + ", back " + readd.how;
      auto app = deals("Deals " + std::to_string(++n));
      // The row goes in while margin is still marked, and it stays in the column when the field
      // leaves the model.
      exec(app, "INSERT INTO deals (id, title, margin) VALUES ('d1', 'Big', 42.5);");
      Value call = removal.arguments(json(stored(app)));
      call["app"] = app.id;
      auto removed = answered("update_app_model", call);
      // Taking the field away is allowed and has to succeed, otherwise the refusal below would
      // prove nothing about a remembered mark.
      ASSERT_EQ(removed.value["saved"], true) << what << ": " << vc::json::dump(removed.value);

      const std::string before = stored(app);
      call = readd.arguments(json(before));
      call["app"] = app.id;
      // The stored model no longer mentions margin, so comparing it with the new one would find no
      // mark lost. The refusal has to come from what is remembered about the column.
      EXPECT_EQ(refusal("update_app_model", call),
                "the agent can't take `sensitive` off `deals." + std::string(readd.named) +
                    "`: only the person does, in Velmo Studio's editor. Keep the field marked")
          << what;
      EXPECT_EQ(stored(app), before) << what;

      // Marked, it comes back.
      Value marked = readd.arguments(json(before));
      // The mark goes in at one of three places: in the whole model, in the field of a table added
      // by a patch, or straight on a field added by a patch. A patch value with `fields` in it is
      // a table.
      if (marked.contains("model")) {
        marked["model"]["data"]["tables"]["deals"]["fields"][readd.named]["sensitive"] = true;
      } else {
        Value& value = marked["patch"][0]["value"];
        (value.contains("fields") ? value["fields"]["margin"] : value)["sensitive"] = true;
      }
      marked["app"] = app.id;
      auto back = answered("update_app_model", marked);
      EXPECT_EQ(back.value["saved"], true) << what << ": " << vc::json::dump(back.value);
      auto rows =
          answered("sample_rows", args({{"app", app.id}, {"table", "deals"}, {"developer", true}}));
      // Looks for the value anywhere in the answer, whatever the answer's shape: even a
      // developer's sample must not show 42.5 once the field is back with its mark.
      EXPECT_EQ(vc::json::dump(rows.value).find("42.5"), std::string::npos) << what;
    }
  }
}

TEST_F(ModelTools, TheRememberedMarkEndsWithItsColumnOrThePersonsWord) {
  // Both patches are used for both apps. The field comes back without `sensitive`, which is
  // exactly what the test above sees refused while the column still stands.
  const Value readd = json(R"([{"op": "add", "path": "/data/tables/deals/fields/margin",
                                "value": {"type": "number", "label": "Margin"}}])");
  const Value remove = json(R"([{"op": "remove", "path": "/data/tables/deals/fields/margin"}])");
  // The column dropped: a field of that name holds nothing of the old one.
  auto dropped = deals("Dropped");
  ASSERT_EQ(
      answered("update_app_model", args({{"app", dropped.id}, {"patch", remove}})).value["saved"],
      true);
  // Removing the field from the model leaves the column in the database. This migration drops it
  // along with its values, and with them goes the reason to refuse an unmarked margin.
  ASSERT_FALSE(outcome("add_migration", args({{"app", dropped.id},
                                              {"name", "drop_margin"},
                                              {"sql", "ALTER TABLE deals DROP COLUMN margin;"}}))
                   .failed);
  EXPECT_EQ(
      answered("update_app_model", args({{"app", dropped.id}, {"patch", readd}})).value["saved"],
      true);

  // The person puts it back unmarked in the editor: theirs to decide, and
  // the agent's later changes keep it so.
  auto person = deals("Person");
  ASSERT_EQ(
      answered("update_app_model", args({{"app", person.id}, {"patch", remove}})).value["saved"],
      true);
  Value model = json(stored(person));
  model["data"]["tables"]["deals"]["fields"]["margin"] =
      json(R"({"type": "number", "label": "M"})");
  // Written straight to the file, with no tool in between, as a change of the person's.
  put(*store_of(person), "app.json", model.dump(2));
  // An agent's change made while the field stands unmarked by the person. It has to pass, and the
  // removal and return that follow have to pass as well, so the old mark must not come back into
  // force.
  EXPECT_EQ(answered("update_app_model", args({{"app", person.id}, {"patch", Value::array()}}))
                .value["saved"],
            true);
  EXPECT_EQ(
      answered("update_app_model", args({{"app", person.id}, {"patch", remove}})).value["saved"],
      true);
  EXPECT_EQ(
      answered("update_app_model", args({{"app", person.id}, {"patch", readd}})).value["saved"],
      true);
}

// The person may mark a field and take it away again in the editor with no
// change of the agent's in between: the values entered under the mark stay
// guarded all the same.
TEST_F(ModelTools, AMarkThePersonSetAndTookAwayInTheEditorStillGuardsItsColumn) {
  auto app = deals();
  auto served = serve(app.id);
  exec(app, "INSERT INTO deals (id, title, notes) VALUES ('d1', 'Big', 'the owner''s PIN');");
  const auto port =
      static_cast<std::uint16_t>(std::stoi(served.url.substr(served.url.rfind(':') + 1)));
  // Saves over the served app's HTTP interface and not with `put`, so the server handles each
  // document. The mark appears in the first save and is gone in the second.
  auto save = [&](const Value& model) {
    auto client = http::test::Client::connect(port);
    EXPECT_TRUE(client) << client.error();
    // The length header has to be the size in bytes of exactly this text, so the body is dumped
    // once and used for both.
    const std::string body = model.dump();
    EXPECT_TRUE(client->send(
        "PUT /api/dev/model HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
        "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body));
    auto answer = client->read();
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer ? answer->status : 0u, 200u) << (answer ? answer->body : "");
  };
  Value model = json(stored(app));
  model["data"]["tables"]["deals"]["fields"]["notes"]["sensitive"] = true;
  save(model);
  // The rep's `hidden` entry and the auditor's `fields` leave together with the field, and the
  // save still has to be answered with 200.
  model["data"]["tables"]["deals"]["fields"].erase("notes");
  model["roles"]["rep"]["tables"]["deals"]["fields"].erase("hidden");
  model["roles"]["auditor"]["tables"]["deals"].erase("fields");
  save(model);

  const std::string before = stored(app);
  // The agent's first change to this app. No earlier call of the tool can have seen the mark, so
  // it must have been remembered from the person's save.
  EXPECT_EQ(
      refusal("update_app_model",
              args({{"app", app.id},
                    {"patch", json(R"([{"op": "add", "path": "/data/tables/deals/fields/notes",
                                              "value": {"type": "text", "label": "Notes"}}])")}})),
      "the agent can't take `sensitive` off `deals.notes`: only the person does, in Velmo "
      "Studio's editor. Keep the field marked");
  EXPECT_EQ(stored(app), before);
}

// A version restored by the person takes the field away as well: the mark
// the agent's changes saw still guards its column.
TEST_F(ModelTools, AFieldARollbackTookAwayComesBackMarkedOnly) {
  auto app = deals();
  Value model = json(stored(app));
  // The order of the steps builds the case. Version 1 is made while margin is missing, then the
  // full model is put back and a value is entered under the mark.
  model["data"]["tables"]["deals"]["fields"].erase("margin");
  put(*store_of(app), "app.json", model.dump(2));
  ASSERT_TRUE(run(apps_->create_version(app.id, std::nullopt, std::nullopt)));
  put(*store_of(app), "app.json", testing::deals_model);
  exec(app, "INSERT INTO deals (id, title, margin) VALUES ('d1', 'Big', 42.5);");
  // An empty patch is enough for an agent's change to see the marked field before the rollback
  // takes it away.
  ASSERT_EQ(answered("update_app_model", args({{"app", app.id}, {"patch", Value::array()}}))
                .value["saved"],
            true);
  auto rolled = run(apps_->rollback(app.id, 1));
  ASSERT_TRUE(rolled) << rolled.error();
  // A precondition: if the rollback had left margin in place, the patch below would only replace a
  // field that still carries its mark.
  ASSERT_FALSE(json(stored(app))["data"]["tables"]["deals"]["fields"].contains("margin"));
  EXPECT_TRUE(
      refusal("update_app_model",
              args({{"app", app.id},
                    {"patch", json(R"([{"op": "add", "path": "/data/tables/deals/fields/margin",
                                              "value": {"type": "number", "label": "Margin"}}])")}}))
          .starts_with("the agent can't take `sensitive` off `deals.margin`: "));
}

// The patches of an attack, through the tools in a child process whose
// memory is bounded (its address space, or under AddressSanitizer, which
// reserves far more than it uses, its resident size): the document copied
// into itself forty times, and values nested ever deeper. Each is refused,
// the child's memory hardly grows, and the app is served as before.
class BoundedModelTools : public ModelTools {
 protected:
  // The child's exit code: 0 when every check held, else the failed one's.
  int hostile_patches() {
    // Comes before any other work, so that the setup and the patches both run under the bound.
    // Exit code 10 tells that the bound itself couldn't be set.
    if (!velmo_testing::bound_address_space()) return 10;
    auto app = deals();
    const std::string before = stored(app);
    // Taken after the app is made, so the cost of the setup doesn't count. A peak never falls, so
    // the difference also catches memory that was used for a moment and given back.
    const long start = velmo_testing::peak_kib();
    const std::string larger = "the model would be larger than 8 MiB as app.json";
    const std::string deeper = "the model would nest deeper than 127 levels";
    // Each operation copies the whole document into itself and so doubles it. A document of 2 KiB
    // would be at 8 MiB after twelve copies, and forty would make it about a million million times
    // as large. The limit has to act between operations, not on the finished result.
    Value doubling = Value::array();
    for (int i = 0; i < 40; ++i) {
      doubling.push_back(Value{{"op", "copy"}, {"from", ""}, {"path", "/c" + std::to_string(i)}});
    }
    // The opposite shape: every operation adds one empty object a level below the last, so the
    // document stays small while its depth grows. A limit on size alone would not stop it.
    Value deep = Value::array();
    std::string path;
    for (int i = 0; i < 400; ++i) {
      path += "/a";
      deep.push_back(Value{{"op", "add"}, {"path", path}, {"value", Value::object()}});
    }
    // Both patches go through both tools. The calls with an `id` are for `update_block`, the
    // others for `update_app_model`.
    const std::pair<std::string, Value> calls[] = {
        {larger, args({{"app", app.id}, {"patch", doubling}})},
        {deeper, args({{"app", app.id}, {"patch", deep}})},
        {larger, args({{"app", app.id}, {"id", "me"}, {"patch", doubling}})},
        {deeper, args({{"app", app.id}, {"id", "me"}, {"patch", deep}})},
    };
    int check = 0;
    for (const auto& [reason, call] : calls) {
      const std::string got =
          refusal(call.contains("id") ? "update_block" : "update_app_model", call);
      // Counted before the comparison, so the first call fails with code 1 and a failure can never
      // look like the 0 of success.
      ++check;
      // Only the end is compared, since the refusal may open with the operation and its path. That
      // path can be hundreds of characters long, which is why the print below is cut at 300.
      if (!got.ends_with(reason)) {
        std::fprintf(stderr, "%s\n", got.substr(0, 300).c_str());
        return check;
      }
    }
    const long rose = velmo_testing::peak_kib() - start;
    std::fprintf(stderr, "the peak rose by %ld KiB\n", rose);
    // The peak is in KiB, so this allows a rise of 256 MiB. Codes 20 to 22 stay clear of the
    // numbers of the calls.
    if (rose > 256 * 1024) return 20;
    if (stored(app) != before) return 21;
    if (answered("get_app_model", args({{"app", app.id}})).value["valid"] != true) return 22;
    return 0;
  }
};

TEST_F(BoundedModelTools, HostilePatchesAreRefusedInBoundedMemory) {
  // In this style the child runs the test program afresh instead of going on from a fork, so it
  // doesn't start with the memory and threads of the tests that ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Declared before the child is started and alive until it has ended.
  velmo_testing::ResidentBound bound;
  // Failed expectations in the child don't reach the parent, so the result travels as the exit
  // code. `_Exit` ends the child at once, with no exit handlers or static destructors that could
  // change it. The empty pattern accepts whatever the child printed.
  EXPECT_EXIT(std::_Exit(hostile_patches()), ::testing::ExitedWithCode(0), "");
}

// Nested arrays, `levels` deep, around one 0.
Value nested(std::size_t levels) {
  // Two levels give [[0]]. The text goes through the parser, so a value has to be shallow enough
  // to be read by itself.
  return json(std::string(levels, '[') + "0" + std::string(levels, ']'));
}

// No change leaves app.json nested deeper than it can be read again: not in
// a flow's value, where any JSON may stand, nor with a block.
TEST_F(ModelTools, AChangeNeverLeavesAModelThatCantBeReadBack) {
  auto app = deals();
  const std::string before = stored(app);
  // Each value as deep as a call may bring it, the second put at the bottom
  // of the first.
  std::string bottom = "/scripts/count/steps/1/return";
  // The path to `return` already names the outermost of the 100 arrays, so 99 steps of /0 lead to
  // the innermost one, and /- appends there. That array stands at level 105: five containers
  // around the value, then its hundred. Thirty more levels would reach 135, past 127, although
  // neither value is too deep alone.
  for (int i = 0; i < 99; ++i) bottom += "/0";
  bottom += "/-";
  const Value patch = Value::array(
      {Value{
           {"op", "add"}, {"path", "/scripts/count/steps/-"}, {"value", {{"return", nested(100)}}}},
       Value{{"op", "add"}, {"path", bottom}, {"value", nested(30)}}});
  // The refusal names operation '/1', the second one, so the first was accepted and the depth is
  // counted anew after each operation.
  EXPECT_EQ(refusal("update_app_model", args({{"app", app.id}, {"patch", patch}})),
            "the patch doesn't apply: operation '/1' failed at path '" + bottom +
                "': the model would nest deeper than 127 levels");
  Value block = json(R"({"type": "account"})");
  // The block alone is 124 levels deep, itself and its 123 arrays, which is within 127. Only its
  // place inside the model takes it over, so the check has to look at the whole document.
  block["x"] = nested(123);
  EXPECT_EQ(refusal("update_block", args({{"app", app.id}, {"id", "me"}, {"block", block}})),
            "the model would nest deeper than 127 levels");
  EXPECT_EQ(stored(app), before);
  EXPECT_EQ(answered("get_app_model", args({{"app", app.id}})).value["valid"], true);
}

TEST_F(ModelTools, TheServedAppSeesTheNewModelAtItsNextRequest) {
  auto app = add("Shop");
  auto served = serve(app.id);
  // The table is made in the database first, so the new model matches it and the save is answered
  // with an empty `database` list.
  auto notes = vc::migrations::Migration::create(
      "0002_notes.sql", "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT) STRICT;");
  ASSERT_TRUE(notes);
  auto files = vc::appfile::migrations(*served.app->store);
  ASSERT_TRUE(files) << files.error();
  // `migrate` is given the app's existing migrations with the new one at the end, not the new one
  // alone.
  files->push_back(*notes);
  auto migrated = served.app->store->migrate(*files);
  ASSERT_TRUE(migrated) << migrated.error().text();
  auto port = static_cast<std::uint16_t>(std::stoi(served.url.substr(served.url.rfind(':') + 1)));
  // Opens a new connection for each question, so the second answer can't depend on the first
  // connection. With no answer it gives 0, which is no HTTP status and fails either comparison.
  auto ask = [&] {
    auto client = http::test::Client::connect(port);
    EXPECT_TRUE(client) << client.error();
    EXPECT_TRUE(client->send(
        "GET /api/data/notes HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    auto answer = client->read();
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->status : 0u;
  };
  // The table is already in the database by now, so it is the model that decides whether it can be
  // reached.
  EXPECT_EQ(ask(), 404u);
  auto got = outcome(
      "update_app_model",
      args({{"app", app.id}, {"patch", json(R"([{"op": "add", "path": "/data/tables/notes", "value":
                {"label": "Note", "fields": {"body": {"type": "text", "label": "Body"}}}}])")}}));
  ASSERT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(vc::json::dump(got.value), R"({"saved":true,"database":[]})");
  // The same server on the same port, not started again: the saved model alone turns the 404 into
  // 200.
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
  // All arguments are built before the first task and live in a vector that outlasts the tasks, so
  // nothing a task may refer to moves or goes away while it runs.
  std::vector<Value> arguments;
  for (const auto& [path, value] : changes) {
    Value op = {{"op", "replace"}, {"path", path}, {"value", value}};
    arguments.push_back(args({{"app", app.id}, {"patch", Value::array({op})}}));
  }
  std::vector<vc::runtime::Task<std::optional<mcp::Body>>> tasks;
  for (const Value& a : arguments)
    tasks.push_back(api::tools::call(*context(), "update_app_model", a));
  for (auto& done : all_at_once(std::move(tasks))) {
    // Two layers are checked: an empty optional means that no tool has this name, and a body
    // without a value is the tool's refusal.
    ASSERT_TRUE(done && *done) << (done && !*done ? done->error() : "no tool");
    EXPECT_EQ(vc::json::dump((*done)->value), R"({"saved":true,"database":[]})");
  }
  // Each change writes the whole document. If two had read the same text, the later write would
  // have dropped the earlier one's change. No path here lies inside another, so all eight values
  // must stand whatever the order of the writes.
  const Value now = json(stored(app));
  for (const auto& [path, value] : changes) {
    EXPECT_EQ(now.at(Value::json_pointer(path)), value) << path;
  }
}

}  // namespace
}  // namespace api::tools
