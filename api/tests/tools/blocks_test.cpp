// Blocks found by id in app.json's screens, and the block tools on real app
// files: the pointer of a block in a tab, escaped screen names, tabs that
// are no blocks, the first of two equal ids; a block replaced or patched
// keeps its id and its place, and two changes of two blocks at once both
// stand.

#include <gtest/gtest.h>

#include "api/tools/blocks.hpp"
#include "tools_fixture.hpp"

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

// Screens as the search sees them; not a valid app, which it needn't be.
constexpr const char* screens = R"({"screens": {
  "home": {"title": "Home", "body": [
    {"id": "intro", "type": "text"},
    {"id": "pages", "type": "tabs", "tabs": [
      {"id": "tab-one", "label": "One", "children": [
        {"id": "a", "type": "text"}, {"id": "b", "type": "text"},
        {"id": "deep", "type": "text"}]}]},
    {"id": "both", "type": "section",
     "tabs": [{"id": "t", "children": [{"id": "twice", "type": "text", "where": "tabs"}]}],
     "body": [{"id": "twice", "type": "text", "where": "body"}],
     "children": [{"id": "twice", "type": "text", "where": "children"}]},
    {"id": "untyped"},
    {"id": "shadow", "type": "section", "children": "not a list"},
    {"id": 7, "type": "text"}
  ]},
  "a/b~c": {"title": "Odd", "body": [{"id": "odd", "type": "text"}, {"id": "deep", "type": "text"}]}
}})";

TEST(FindBlock, WalksScreensInOrderAndDepthFirst) {
  const Value document = json(screens);
  const struct {
    const char* id;
    std::optional<Place> place;
  } cases[] = {
      {"intro", Place{"home", "/screens/home/body/0"}},
      {"deep", Place{"home", "/screens/home/body/1/tabs/0/children/2"}},
      {"pages", Place{"home", "/screens/home/body/1"}},
      // Within a node: children, then body, then tabs.
      {"twice", Place{"home", "/screens/home/body/2/children/0"}},
      {"odd", Place{"a/b~c", "/screens/a~1b~0c/body/0"}},
      // A tab has an id and no type: searched through, never found.
      {"tab-one", std::nullopt},
      {"untyped", std::nullopt},
      {"7", std::nullopt},
      {"Intro", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_block(document, c.id), c.place) << c.id;
  EXPECT_EQ(find_block(json(R"({"screens": []})"), "intro"), std::nullopt);
  EXPECT_EQ(find_block(json("[1]"), "intro"), std::nullopt);
  // A screen is walked like any node.
  EXPECT_EQ(walk(json(R"({"id": "s", "type": "x"})"), "/screens/s", "s"), "/screens/s");
}

class BlockTools : public ToolsFixture {};

TEST_F(BlockTools, GetBlockAnswersTheBlockWithItsScreenAndPointer) {
  auto app = add("Shop");
  auto got = answered("get_block", args({{"app", app.id}, {"id", "new-task"}}));
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(keys(got.value), (std::vector<std::string>{"screen", "path", "block"}));
  EXPECT_EQ(got.value["screen"], "tasks");
  EXPECT_EQ(got.value["path"], "/screens/tasks/body/1");
  EXPECT_EQ(got.value["block"], json(stored(app)).at(Value::json_pointer("/screens/tasks/body/1")));

  EXPECT_EQ(refusal("get_block", args({{"app", app.id}, {"id", 7}})),
            "id is required, as a string");
  EXPECT_EQ(refusal("get_block", args({{"app", app.id}})), "id is required, as a string");
  // The app is resolved first.
  EXPECT_EQ(refusal("get_block", args({{"id", 7}})), "app is required, as a string");

  put(*store_of(app), "app.json", screens);
  got = answered("get_block", args({{"app", app.id}, {"id", "odd"}}));
  EXPECT_EQ(got.value["screen"], "a/b~c");
  EXPECT_EQ(got.value["path"], "/screens/a~1b~0c/body/0");
  EXPECT_EQ(refusal("get_block", args({{"app", app.id}, {"id", "tab-one"}})),
            "no block `tab-one` in the app's screens");
}

TEST_F(BlockTools, UpdateBlockKeepsItsIdAndItsPlace) {
  auto app = add("Shop");
  const Value before = json(stored(app));
  const std::string at = "/screens/tasks/body/1";

  // A whole block with another id: the asked id stands, where it stood.
  Value block = before.at(Value::json_pointer(at));
  block["id"] = "other";
  block["label"] = "Add a task";
  auto got = outcome("update_block", args({{"app", app.id}, {"id", "new-task"}, {"block", block}}));
  ASSERT_FALSE(got.failed) << vc::json::dump(got.value);
  EXPECT_EQ(vc::json::dump(got.value), R"({"saved":true,"database":[]})");
  Value expected = before;
  block["id"] = "new-task";
  expected.at(Value::json_pointer(at)) = block;
  EXPECT_EQ(stored(app), expected.dump(2) + "\n");

  // A patch, relative to the block, that removes the id: it comes back last.
  got = outcome(
      "update_block",
      args({{"app", app.id}, {"id", "new-task"}, {"patch", json(R"([{"op": "remove", "path": "/id"},
                                        {"op": "replace", "path": "/label", "value": "New"}])")}}));
  ASSERT_FALSE(got.failed) << vc::json::dump(got.value);
  const Value now = json(stored(app)).at(Value::json_pointer(at));
  EXPECT_EQ(now["label"], "New");
  EXPECT_EQ(keys(now).back(), "id");
  EXPECT_EQ(now["id"], "new-task");
}

TEST_F(BlockTools, UpdateBlockRefusals) {
  auto app = add("Shop");
  const std::string before = stored(app);
  const std::string either =
      "give either `block` (the whole block) or `patch` (a JSON Patch on it)";
  // An unknown id is reported before the either-or.
  EXPECT_EQ(refusal("update_block", args({{"app", app.id}, {"id", "nope"}})),
            "no block `nope` in the app's screens");
  EXPECT_EQ(refusal("update_block", args({{"app", app.id}, {"id", "new-task"}})), either);
  EXPECT_EQ(refusal("update_block", args({{"app", app.id},
                                          {"id", "new-task"},
                                          {"block", nullptr},
                                          {"patch", Value::array()}})),
            either);
  EXPECT_EQ(refusal("update_block", args({{"app", app.id}, {"id", 3}, {"block", Value::object()}})),
            "id is required, as a string");
  EXPECT_EQ(refusal("update_block",
                    args({{"app", app.id},
                          {"id", "new-task"},
                          {"patch", json(R"([{"op": "replace", "path": "", "value": "x"}])")}})),
            "a block is an object");
  EXPECT_EQ(
      refusal("update_block", args({{"app", app.id}, {"id", "new-task"}, {"block", nullptr}})),
      "a block is an object");
  EXPECT_EQ(
      refusal("update_block", args({{"app", app.id},
                                    {"id", "new-task"},
                                    {"patch", json(R"([{"op": "remove", "path": "/nothing"}])")}})),
      "the patch doesn't apply: operation '/0' failed at path '/nothing': path is invalid");
  // Invalid once changed: answered with the problems, nothing written.
  auto got = outcome(
      "update_block",
      args({{"app", app.id},
            {"id", "new-task"},
            {"patch", json(R"([{"op": "replace", "path": "/type", "value": "hologram"}])")}}));
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.value["saved"], false);
  EXPECT_FALSE(got.value["problems"].empty());
  EXPECT_EQ(stored(app), before);
}

TEST_F(BlockTools, TwoBlocksChangedAtOnceBothStand) {
  auto app = add("Shop");
  (void)store_of(app);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    const Value first = args(
        {{"app", app.id},
         {"id", "new-task"},
         {"patch", json(R"([{"op": "replace", "path": "/label", "value": "A)" + n + R"("}])")}});
    const Value second = args(
        {{"app", app.id},
         {"id", "clear-done"},
         {"patch", json(R"([{"op": "replace", "path": "/label", "value": "B)" + n + R"("}])")}});
    std::vector<vc::runtime::Task<std::optional<mcp::Body>>> tasks;
    tasks.push_back(api::tools::call(*context(), "update_block", first));
    tasks.push_back(api::tools::call(*context(), "update_block", second));
    for (auto& done : all_at_once(std::move(tasks))) {
      ASSERT_TRUE(done && *done) << (done && !*done ? done->error() : "no tool");
      EXPECT_FALSE((*done)->failed) << vc::json::dump((*done)->value);
    }
    const Value now = json(stored(app));
    EXPECT_EQ(now.at(Value::json_pointer("/screens/tasks/body/1/label")), "A" + n);
    EXPECT_EQ(now.at(Value::json_pointer("/screens/tasks/body/2/label")), "B" + n);
  }
}

}  // namespace
}  // namespace api::tools
