// The rules every reader of the tool lists relies on, checked rule by rule
// over the lists as built: names and their order, the shape of each
// definition and input schema, the one `app` schema, defaults and maxima,
// and lists that are equal at every call but never shared.

#include <gtest/gtest.h>

#include <set>

#include "api/mcp/catalogue.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/logs/entry.hpp"

namespace api::mcp {
namespace {

namespace vc = velmo_core;
using vc::json::Value;

// Builds the tool lists with tools() and studio_tools() and compares them with values written out
// by hand. elements() copies a JSON list into a vector, and names(), named() and property() then
// find tools and properties in it by name, so that few checks hang on a position. well_formed()
// holds the rules on shape and is run on both lists. The two arrays here are the expected order:
// app_level, then agent_tools, and for the studio list three more names at the end.
const std::vector<std::string> app_level = {
    "list_apps", "search_docs",   "get_doc",    "run_script",  "app_url",
    "check_app", "recent_errors", "list_roles", "search_logs", "get_run"};
const std::vector<std::string> agent_tools = {
    "get_app_model",  "get_app_schema", "validate_app_model", "update_app_model",
    "get_block",      "update_block",   "describe_schema",    "list_migrations",
    "add_migration",  "explain_access", "list_scripts",       "get_script",
    "write_template", "query",          "list_versions",      "diff_app",
    "propose_table",  "sample_rows"};

// The result keeps the order in which items() yields the keys. The tests compare it as a vector,
// so a definition with the right keys in another order fails.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

std::vector<std::string> names(const std::vector<Value>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t["name"].get<std::string>());
  return out;
}

// The elements are copied, so a test can pass a temporary such as tools() and still hold
// references into the vector afterwards.
std::vector<Value> elements(const Value& array) {
  return std::vector<Value>(array.begin(), array.end());
}

// Returns a reference into the given list, which has to outlive it. For an unknown name the test
// is marked as failed but goes on, and the static null is there so that the reference returned
// still points at something.
const Value& named(const std::vector<Value>& list, const std::string& name) {
  for (const auto& t : list)
    if (t["name"] == name) return t;
  ADD_FAILURE() << "no " << name;
  static const Value none;
  return none;
}

const Value& property(const std::vector<Value>& list, const std::string& tool,
                      const std::string& key) {
  return named(list, tool)["inputSchema"]["properties"][key];
}

// What every definition of every list holds to.
void well_formed(const std::vector<Value>& list) {
  const std::set<std::string> types = {"string", "integer", "boolean", "object", "array"};
  const std::vector<std::string> order = {"type",        "enum",  "default",    "maximum",
                                          "description", "items", "properties", "required"};
  for (const auto& t : list) {
    const std::string name = t["name"].get<std::string>();
    EXPECT_EQ(keys(t), (std::vector<std::string>{"name", "title", "description", "inputSchema"}))
        << name;
    EXPECT_TRUE(t["title"].is_string() && !t["title"].empty()) << name;
    EXPECT_TRUE(t["description"].is_string()) << name;
    const Value& schema = t["inputSchema"];
    EXPECT_EQ(schema["type"], "object") << name;
    auto k = keys(schema);
    // A tool without required properties leaves `required` out. Together with the check below,
    // that an existing `required` is not empty, this rules out writing it as an empty array.
    EXPECT_TRUE(k == (std::vector<std::string>{"type", "properties", "required"}) ||
                k == (std::vector<std::string>{"type", "properties"}))
        << name;
    // Required names, in the order of the properties.
    std::vector<std::string> props = keys(schema["properties"]);
    if (schema.contains("required")) {
      EXPECT_FALSE(schema["required"].empty()) << name;
      // Each search starts where the last name was found. With properties app, sql, user, the
      // required names app, user are found at 0 and 2, while user, app would look for app from 2
      // on and fail. A name that isn't found sets `at` to props.size(), so later searches run over
      // an empty range.
      std::size_t at = 0;
      for (const auto& r : schema["required"]) {
        auto found = std::find(props.begin() + at, props.end(), r.get<std::string>());
        EXPECT_NE(found, props.end()) << name << ": " << r;
        at = found - props.begin();
      }
    }
    for (const auto& [p, s] : schema["properties"].items()) {
      if (s.contains("type")) {
        EXPECT_TRUE(types.count(s["type"].get<std::string>())) << name;
      }
      // Among "minimum" only after "type"; the others in their order.
      std::size_t last = 0;
      // `last` is the place in `order` of the key before. For type, default, maximum, description
      // the places are 0, 2, 3, 4 and pass; description before type would give 0 after 4 and fail.
      // "minimum" has no place in `order` and is skipped, so it doesn't move `last`.
      for (const auto& key : keys(s)) {
        if (key == "minimum") continue;
        auto at = std::find(order.begin(), order.end(), key);
        ASSERT_NE(at, order.end()) << name << "." << p << ": " << key;
        EXPECT_GE(static_cast<std::size_t>(at - order.begin()), last) << name << "." << p;
        last = at - order.begin();
      }
      for (const char* number : {"default", "maximum", "minimum"}) {
        if (s.contains(number) && s["type"] == "integer") {
          EXPECT_TRUE(s[number].is_number_integer()) << name << "." << p;
        }
      }
    }
  }
}

TEST(Catalogue, HoldsTheTenThenTheEighteenOnce) {
  Value catalogue = tools();
  ASSERT_TRUE(catalogue.is_array());
  auto list = elements(catalogue);
  std::vector<std::string> expected = app_level;
  expected.insert(expected.end(), agent_tools.begin(), agent_tools.end());
  EXPECT_EQ(names(list), expected);
  // A set drops repeats, so 10 + 18 names give 28 only if none stands twice, within a list or
  // across the two.
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), 28u);
  well_formed(list);
  EXPECT_EQ(names(api::tools::tools(app_schema())), agent_tools);
}

TEST(Catalogue, EveryAppIsTheSharedOne) {
  const Value app = app_schema();
  EXPECT_EQ(
      vc::json::dump(app),
      R"({"type":"string","description":"The app: its .velmodb file (absolute path), or its id from list_apps"})");
  auto list = elements(tools());
  // For these four the schema must not mention app; in the others app has to be the first property
  // and the first required name.
  const std::set<std::string> without = {"list_apps", "search_docs", "get_doc", "get_app_schema"};
  for (const auto& t : list) {
    const std::string name = t["name"].get<std::string>();
    const Value& schema = t["inputSchema"];
    if (without.count(name)) {
      EXPECT_FALSE(schema["properties"].contains("app")) << name;
      continue;
    }
    EXPECT_EQ(keys(schema["properties"]).front(), "app") << name;
    EXPECT_EQ(schema["properties"]["app"], app) << name;
    EXPECT_EQ(schema["required"][0], "app") << name;
  }
  // Whatever schema the catalogue is given stands in every tool unchanged.
  const Value odd = {{"type", "string"}, {"x-extra", {1, 2}}};
  // The made-up key x-extra shows that the schema is passed on whole, whatever members it has.
  // get_app_schema is left out because it has no app property to compare.
  for (const auto& t : api::tools::tools(odd)) {
    if (t["name"] != "get_app_schema") {
      EXPECT_EQ(t["inputSchema"]["properties"]["app"], odd) << t["name"];
    }
  }
}

TEST(Catalogue, SchemasWithoutRequiredAreExactlyEmpty) {
  auto list = elements(tools());
  for (const char* name : {"list_apps", "get_app_schema"}) {
    EXPECT_EQ(vc::json::dump(named(list, name)["inputSchema"]),
              R"({"type":"object","properties":{}})")
        << name;
  }
  EXPECT_EQ(named(list, "update_app_model")["inputSchema"]["required"], Value::array({"app"}));
  EXPECT_EQ(named(list, "write_template")["inputSchema"]["required"],
            Value::array({"app", "name"}));
}

TEST(Catalogue, NumbersAndEnums) {
  auto list = elements(tools());
  // An empty optional means that the key must be absent, not that it goes unchecked. The row for
  // query, for instance, asks for a maximum of 200 and for neither a default nor a minimum.
  struct Limit {
    const char* tool;
    const char* key;
    std::optional<int> by_default, maximum, minimum;
  };
  const std::vector<Limit> limits = {
      {"search_docs", "limit", 5, 20, {}},   {"recent_errors", "limit", 20, 500, {}},
      {"search_logs", "limit", 50, 500, {}}, {"query", "limit", {}, 200, {}},
      {"sample_rows", "limit", 5, 100, {}},  {"diff_app", "from", {}, {}, 1},
      {"diff_app", "to", {}, {}, 1},
  };
  for (const auto& l : limits) {
    const Value& p = property(list, l.tool, l.key);
    EXPECT_EQ(p["type"], "integer") << l.tool;
    auto check = [&](const char* key, std::optional<int> want) {
      if (!want) {
        EXPECT_FALSE(p.contains(key)) << l.tool << "." << l.key << " " << key;
        return;
      }
      EXPECT_TRUE(p[key].is_number_integer()) << l.tool << " " << key;
      EXPECT_EQ(p[key], *want) << l.tool << " " << key;
    };
    check("default", l.by_default);
    check("maximum", l.maximum);
    check("minimum", l.minimum);
  }
  for (auto [tool, key] : {std::pair{"run_script", "send"}, std::pair{"app_url", "open"}}) {
    // The dump tells the boolean false from the string "false", which would be written with its
    // quotes.
    EXPECT_EQ(vc::json::dump(property(list, tool, key)["default"]), "false") << tool;
  }
  // Built from the log's own names, so a kind or level added there must appear in the tool's enum
  // too, in the same order.
  Value kinds = Value::array(), levels = Value::array();
  for (auto n : vc::logs::Kind::names) kinds.push_back(std::string(n));
  for (auto n : vc::logs::Level::names) levels.push_back(std::string(n));
  // The kind is compared whole and so may hold nothing but its enum; for the level just the enum
  // and the missing type are checked.
  EXPECT_EQ(property(list, "search_logs", "kind"), Value({{"enum", kinds}}));
  EXPECT_EQ(property(list, "search_logs", "level")["enum"], levels);
  EXPECT_FALSE(property(list, "search_logs", "level").contains("type"));
  EXPECT_EQ(keys(property(list, "run_script", "input")), std::vector<std::string>{"description"});
  EXPECT_EQ(keys(property(list, "run_script", "user")),
            (std::vector<std::string>{"type", "description", "properties", "required"}));
  // The two patches differ.
  EXPECT_EQ(property(list, "update_app_model", "patch"),
            Value({{"type", "array"}, {"items", {{"type", "object"}}}}));
  EXPECT_EQ(property(list, "update_block", "patch"), Value({{"type", "array"}}));
  EXPECT_EQ(keys(named(list, "query")["inputSchema"]["properties"]),
            (std::vector<std::string>{"app", "sql", "user", "developer", "limit"}));
  EXPECT_EQ(keys(named(list, "sample_rows")["inputSchema"]["properties"]),
            (std::vector<std::string>{"app", "table", "limit", "user", "developer"}));
  EXPECT_EQ(property(list, "query", "user")["required"], Value::array({"id"}));
  EXPECT_NE(named(list, "write_template")["description"].get<std::string>().find("(Typst markup"),
            std::string::npos);
}

TEST(Catalogue, TheStudioToolsComeLastWithTheirOwnApp) {
  auto studio = studio_tools();
  std::vector<std::string> expected = app_level;
  expected.insert(expected.end(), agent_tools.begin(), agent_tools.end());
  for (const char* n : {"create_app", "work_on_app", "close_app_window"}) expected.push_back(n);
  EXPECT_EQ(names(studio), expected);
  well_formed(studio);
  // Unlike the shared schema, this one offers the id alone and not the file's path.
  const Value own = {{"type", "string"}, {"description", "The app: its id from list_apps"}};
  EXPECT_EQ(property(studio, "work_on_app", "app"), own);
  EXPECT_EQ(property(studio, "close_app_window", "app"), own);
  EXPECT_FALSE(named(studio, "create_app")["inputSchema"]["properties"].contains("app"));
  EXPECT_EQ(named(studio, "create_app")["inputSchema"]["required"], Value::array({"name"}));
  EXPECT_EQ(named(studio, "work_on_app")["inputSchema"]["required"],
            Value::array({"app", "request"}));
  auto catalogue = elements(tools());
  EXPECT_EQ(std::vector<Value>(studio.begin(), studio.begin() + 28), catalogue);
}

TEST(Catalogue, TwoCallsAreEqualAndShareNothing) {
  Value a = tools(), b = tools();
  EXPECT_EQ(vc::json::dump(a), vc::json::dump(b));
  // By the order above, 4 is app_url, 5 is check_app and 0 is list_apps, which has no app and so
  // gets its title changed.
  a[4]["inputSchema"]["properties"]["app"]["description"] = "changed";
  a[0]["title"] = "changed";
  // b, built before the change, must still equal a list built after it.
  EXPECT_EQ(vc::json::dump(b), vc::json::dump(tools()));
  // Within one list no two tools share the app schema either.
  EXPECT_NE(a[5]["inputSchema"]["properties"]["app"]["description"], "changed");
  auto s = studio_tools(), t = studio_tools();
  EXPECT_EQ(s, t);
  // The last studio tool is close_app_window. The change must show neither in the other list's
  // copy of that tool nor in work_on_app of the same list, whose schema has the same text.
  s.back()["inputSchema"]["properties"]["app"]["type"] = "integer";
  EXPECT_EQ(property(t, "close_app_window", "app")["type"], "string");
  EXPECT_EQ(property(s, "work_on_app", "app")["type"], "string");
}

}  // namespace
}  // namespace api::mcp
