// Reading an app's records as a test user or the developer, on a real app
// file: whose eyes the arguments name, the limits, the sensitive fields
// hidden from every reader and listed under "masked", the store's refusals
// with their codes, the stop of a runaway query; and `explain_access` on a
// model with roles of several kinds and flows that read or write.

#include <gtest/gtest.h>

#include "api/tools/reader.hpp"
#include "api/tools/reads.hpp"
#include "tools_fixture.hpp"
#include "velmo_core/fleet/appfile.hpp"

namespace api::tools {
namespace {

namespace vc = velmo_core;
using testing::ToolsFixture;
using vc::json::Value;

// Text that doesn't parse marks the test as failed and gives back a default Value, so the test
// goes on. A null pointer can't become a std::string, which is why the tables below check an
// optional limit before they pass it here.
Value json(const std::string& text) {
  auto v = vc::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// The refusal for arguments that name no reader, compared word for word here and through the query
// tool.
constexpr const char* say_whose =
    "say whose eyes to read with: `user`, a test user (`{\"id\": \"test\", \"roles\": "
    "[\"manager\"]}`: the roles are in list_roles), or `\"developer\": true` to read every record "
    "as the developer (an app without roles yet)";

// The records number 250 so that they exceed the 200 rows of query and the 100 of sample_rows: a
// list cut short is then the work of the limit, not of a lack of data.
class Reads : public ToolsFixture {
 protected:
  // Deals with 250 records: d1 to d3 owned by u1, the rest by u2.
  local::LocalApp filled() {
    auto app = deals();
    // printf pads the numbers to three digits, so the order of the ids as text is the order of the
    // numbers: d002 comes before d010, and id < 'd003' finds exactly two records. margin and cost
    // get a value in every record, so a null read back comes from hiding and not from the data.
    exec(app,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
         "INSERT INTO deals (id, title, margin, notes, owner, cost) "
         "SELECT printf('d%03d', i), 'Deal ' || i, i / 10.0, 'note ' || i, "
         "CASE WHEN i <= 3 THEN 'u1' ELSE 'u2' END, i * 2.0 FROM n;");
    return app;
  }
  // Adds the app's id to its own copy of the arguments and calls the tool. A failed call is noted
  // but still returned, so the checks after it may fail as well.
  Value read(const local::LocalApp& app, const std::string& tool, Value arguments) {
    arguments["app"] = app.id;
    auto got = answered(tool, arguments);
    EXPECT_FALSE(got.failed);
    return got.value;
  }
};

// Two sources of roles meet here: those stored for a user and those given in the arguments.
TEST_F(Reads, TheReaderIsATestUserOrTheDeveloper) {
  auto app = deals();
  auto store = store_of(app);
  auto model = vc::appfile::model(*store);
  ASSERT_TRUE(model);
  // u2 now has a stored role and u1 has none. The cases below tell by this whether the roles came
  // from the store or from the arguments.
  ASSERT_TRUE(store->assign(*model, std::nullopt, "u2", "manager"));
  using vc::store::Caller;
  using vc::store::User;
  // Builds the expected caller, so that a row needs only the roles and the user.
  const auto user = [](std::vector<std::string> roles, User u) {
    Caller c;
    c.roles = std::move(roles);
    c.user = std::move(u);
    return c;
  };
  // A `roles` array replaces the stored roles, even when it is empty. Entries that aren't strings
  // are dropped, while a name the model doesn't know, "ghost", is kept. Roles that aren't an array
  // count as not given, so u2 is a manager again. An email or name that isn't a string is left
  // out. A user wins over `developer`, and a null user counts as none.
  const struct {
    const char* arguments;
    std::optional<Caller> caller;  // none for the developer
  } reads[] = {
      {R"({"user": {"id": "u1"}})", user({}, {"u1", {}, {}})},
      {R"({"user": {"id": "u2"}})", user({"manager"}, {"u2", {}, {}})},
      {R"({"user": {"id": "u2", "roles": []}})", user({}, {"u2", {}, {}})},
      {R"({"user": {"id": "u1", "roles": ["manager", 3, null, "ghost"]}})",
       user({"manager", "ghost"}, {"u1", {}, {}})},
      {R"({"user": {"id": "u2", "roles": "rep"}})", user({"manager"}, {"u2", {}, {}})},
      {R"({"user": {"id": "u1"}, "developer": true})", user({}, {"u1", {}, {}})},
      {R"({"user": {"id": "", "email": 5, "name": "Ann"}})", user({}, {"", {}, "Ann"})},
      {R"({"user": {"id": "u1", "email": "a@b.c", "name": null}})", user({}, {"u1", "a@b.c", {}})},
      {R"({"user": null, "developer": true})", std::nullopt},
      {R"({"developer": true})", std::nullopt},
  };
  for (const auto& r : reads) {
    auto got = reader(json(r.arguments), *store);
    ASSERT_TRUE(got) << r.arguments << ": " << got.error();
    // A row without a caller expects the developer, whose caller is then the default one, as the
    // next line checks.
    EXPECT_EQ(got->policy->developer(), !r.caller) << r.arguments;
    EXPECT_EQ(got->caller, r.caller.value_or(Caller{})) << r.arguments;
  }
  // Only the boolean true makes a developer, neither "true" nor 1. A user of false isn't taken as
  // absent the way null is: it is refused even with `developer` set. An id of the wrong type gets
  // the same answer as a missing one.
  const std::pair<const char*, std::string> refusals[] = {
      {R"({"developer": "true"})", say_whose},
      {R"({"developer": 1})", say_whose},
      {R"({})", say_whose},
      {R"([])", say_whose},
      {R"({"user": "u1"})", "user must be an object with an id"},
      {R"({"user": ["u1"]})", "user must be an object with an id"},
      {R"({"user": false, "developer": true})", "user must be an object with an id"},
      {R"({"user": {}})", "user.id is required"},
      {R"({"user": {"id": 7}})", "user.id is required"},
  };
  for (const auto& [arguments, refused] : refusals) {
    auto got = reader(json(arguments), *store);
    ASSERT_FALSE(got) << arguments;
    EXPECT_EQ(got.error(), refused) << arguments;
  }
}

// With nothing masked the key is left out instead of being written as an empty list. A "masked"
// already in the result is overwritten where it stands, which is why it stays in front of "rows"
// in the last case.
TEST(WithMasked, AddsTheListOnlyWhenThereIsOne) {
  EXPECT_EQ(with_masked(json(R"({"rows": []})"), {}).dump(), R"({"rows":[]})");
  EXPECT_EQ(with_masked(json(R"({"rows": [], "more": false})"), {"a.b", "a.c"}).dump(),
            R"({"rows":[],"more":false,"masked":["a.b","a.c"]})");
  EXPECT_EQ(with_masked(json(R"({"masked": 1, "rows": []})"), {"a.b"}).dump(),
            R"({"masked":["a.b"],"rows":[]})");
}

// A number written with a point or an exponent gets the default even when its value is whole, as
// with 5.0 and 1e1. Zero is raised to 1, and the largest unsigned 64-bit integer is cut to the
// maximum without wrapping round.
TEST(LimitOf, CountsOnlyANonNegativeInteger) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"null", 200},
      {"0", 1},
      {"7", 7},
      {"200", 200},
      {"500", 200},
      {"-3", 200},
      {"2.5", 200},
      {"5.0", 200},
      {"1e1", 200},
      {"\"10\"", 200},
      {"true", 200},
      {"[5]", 200},
      {"18446744073709551615", 200},
  };
  for (const auto& [given, limit] : cases)
    EXPECT_EQ(limit_of(json(given), 200, 200), limit) << given;
  // In the table the default and the maximum are both 200 and can't be told apart. Here they
  // differ: too large a number gives the maximum, 100, and a missing one gives the default, 5.
  EXPECT_EQ(limit_of(json("1000"), 5, 100), 100u);
  EXPECT_EQ(limit_of(json("null"), 5, 100), 5u);
}

TEST(ParamsText, WritesEachValueByItsKind) {
  using vc::store::values::Blob;
  using vc::store::values::Null;
  EXPECT_EQ(params_text({}), "[]");
  // Reals keep a decimal point even when whole, so 1.0 can't be mistaken for an integer, and 1e21
  // is written out in full. Quotes, backslashes and line breaks in text are escaped, and a blob is
  // listed as decimal bytes.
  EXPECT_EQ(params_text({Null{}, std::int64_t{-3}, 1.0, 0.1, 1e21, std::string("<user.id>"),
                         std::string("a\"b\\c\n"), Blob{{0, 255}}}),
            R"([Null, Integer(-3), Real(1.0), Real(0.1), Real(1000000000000000000000.0), )"
            R"(Text("<user.id>"), Text("a\"b\\c\n"), Blob([0, 255])])");
}

// The same rules as in LimitOf, seen through the tool, where 200 is both the default and the
// maximum.
TEST_F(Reads, QueryKeepsToItsLimit) {
  auto app = filled();
  // A null pointer means that the argument is left out altogether.
  const struct {
    const char* limit;
    std::size_t rows;
  } cases[] = {{nullptr, 200}, {"0", 1},     {"7", 7},        {"500", 200},
               {"-3", 200},    {"2.5", 200}, {"\"10\"", 200}, {"5.0", 200}};
  for (const auto& c : cases) {
    Value arguments = {{"sql", "SELECT id FROM deals ORDER BY id"}, {"developer", true}};
    if (c.limit) arguments["limit"] = json(c.limit);
    const Value got = read(app, "query", arguments);
    // "masked" is there although the query selects only the id, since the list comes from the
    // model and not from the columns read.
    EXPECT_EQ(keys(got), (std::vector<std::string>{"columns", "rows", "truncated", "masked"}));
    EXPECT_EQ(got["rows"].size(), c.rows) << (c.limit ? c.limit : "none");
    // This holds for every row, as even the largest limit, 200, is below the 250 records.
    EXPECT_EQ(got["truncated"], true);
  }
  const Value few = read(app, "query",
                         {{"sql", "SELECT id FROM deals WHERE id < 'd003' ORDER BY id"},
                          {"developer", true},
                          {"limit", 7}});
  // Two records match and the limit is 7, so nothing is cut off and `truncated` is false.
  EXPECT_EQ(few["rows"], json(R"([{"id": "d001"}, {"id": "d002"}])"));
  EXPECT_EQ(few["truncated"], false);
}

// Two kinds of hiding meet here: sensitive fields read null for the developer and test users
// alike, while a role's filter and hidden fields apply to test users only.
TEST_F(Reads, QueryHidesTheSensitiveFieldsFromEveryReader) {
  auto app = filled();
  // The developer too: a SELECT of a sensitive column reads null.
  Value got = read(app, "query",
                   {{"sql", "SELECT id, margin, cost, notes FROM deals WHERE id = 'd001'"},
                    {"developer", true}});
  // Record d001 holds a margin of 0.1 and a cost of 2.0, so both nulls come from masking. notes
  // isn't sensitive and comes through. Comparing the text also fixes the order of the keys.
  EXPECT_EQ(
      vc::json::dump(got),
      R"({"columns":["id","margin","cost","notes"],"rows":[{"id":"d001","margin":null,"cost":null,"notes":"note 1"}],"truncated":false,"masked":["deals.margin","deals.cost"]})");
  // Whatever the SQL reads, every sensitive field of the model is listed.
  got = read(app, "query", {{"sql", "SELECT name FROM people"}, {"developer", true}});
  EXPECT_EQ(got["masked"], json(R"(["deals.margin", "deals.cost"])"));
  // A test user: the role's filter and hidden fields besides.
  got = read(app, "query",
             {{"sql", "SELECT id, notes, margin FROM deals ORDER BY id"},
              {"user", {{"id", "u1"}, {"roles", {"rep"}}}}});
  // Of the 250 records only the three owned by u1 are left. notes is null because rep hides it,
  // margin because it is sensitive.
  EXPECT_EQ(got["rows"], json(R"([{"id": "d001", "notes": null, "margin": null},
                                   {"id": "d002", "notes": null, "margin": null},
                                   {"id": "d003", "notes": null, "margin": null}])"));
  // No role of the model: the role for a signed-in user (rep) stands in.
  got = read(app, "query",
             {{"sql", "SELECT id FROM deals ORDER BY id"},
              {"user", {{"id", "u1"}, {"roles", {"ghost"}}}}});
  // Three rows means that rep's filter was applied: an unknown role neither opens the whole table
  // nor makes the query fail.
  EXPECT_EQ(got["rows"].size(), 3u);
}

// The endless query below makes this test last about five seconds.
TEST_F(Reads, QueryRefusalsCarryTheStoresCode) {
  auto app = filled();
  // Takes the arguments by value, so that adding the app's id doesn't touch the caller's.
  const auto refused = [&](Value arguments) {
    arguments["app"] = app.id;
    return refusal("query", arguments);
  };
  const std::string only_select =
      "permission-denied: only a SELECT is run here: no write, no PRAGMA, no ATTACH";
  // Statements of different kinds get one and the same answer, whatever they would have done.
  for (const char* sql : {"UPDATE deals SET title = 'x'", "PRAGMA table_info(deals)",
                          "ATTACH DATABASE ':memory:' AS other", "DELETE FROM deals"}) {
    EXPECT_EQ(refused({{"sql", sql}, {"developer", true}}), only_select) << sql;
  }
  EXPECT_EQ(refused({{"sql", "SELECT key FROM _velmo_settings"}, {"developer", true}}),
            "permission-denied: _velmo_settings is Velmo's");
  // Only the code at the front is compared; what follows is the description of the syntax error.
  EXPECT_TRUE(
      refused({{"sql", "SELEKT 1"}, {"developer", true}}).starts_with("invalid-argument: "));
  // These three are refused for their arguments, and their messages carry no code in front, unlike
  // the refusals above.
  EXPECT_EQ(refused({{"developer", true}}), "sql is required, as a string");
  EXPECT_EQ(refused({{"sql", "SELECT 1"}}), say_whose);
  EXPECT_EQ(refused({{"sql", "SELECT 1"}, {"user", "u1"}}), "user must be an object with an id");
  // A query that never ends is stopped after 5 seconds.
  EXPECT_EQ(refused({{"sql",
                      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                      "SELECT max(n) FROM r"},
                     {"developer", true}}),
            "unavailable: the query ran longer than 5s, and was stopped");
  // Nothing is read from an app whose model isn't valid.
  put(*store_of(app), "app.json", R"({"format": 1})");
  // This comes last because the model just written spoils the app for further queries: even SELECT
  // 1, which reads no table, is refused.
  EXPECT_TRUE(refused({{"sql", "SELECT 1"}, {"developer", true}})
                  .starts_with("the model (app.json) is not valid: "));
}

// Here the default is 5 and the maximum 100, so the two can be told apart, unlike in the query
// tool.
TEST_F(Reads, SampleRowsGivesTheFirstRecordsAsTheDataApiDoes) {
  auto app = filled();
  // 2.5 and -1 fall back to the default, 0 is raised to 1 and 1000 is cut to 100.
  const struct {
    const char* limit;
    std::size_t records;
  } cases[] = {{nullptr, 5}, {"0", 1}, {"1000", 100}, {"2.5", 5}, {"-1", 5}};
  for (const auto& c : cases) {
    Value arguments = {{"table", "deals"}, {"developer", true}};
    if (c.limit) arguments["limit"] = json(c.limit);
    const Value got = read(app, "sample_rows", arguments);
    EXPECT_EQ(keys(got), (std::vector<std::string>{"records", "more", "masked"}));
    EXPECT_EQ(got["records"].size(), c.records) << (c.limit ? c.limit : "none");
    EXPECT_EQ(got["more"], true);
    EXPECT_EQ(got["masked"], json(R"(["deals.margin", "deals.cost"])"));
    // value() gives the default for a missing key, so a sensitive field may be absent or null.
    // notes has to be a string, which shows that the developer loses only the sensitive fields.
    for (const Value& record : got["records"]) {
      EXPECT_TRUE(record.value("margin", Value()).is_null()) << record.dump();
      EXPECT_TRUE(record.value("cost", Value()).is_null()) << record.dump();
      EXPECT_TRUE(record["notes"].is_string()) << record.dump();
    }
  }
  // A test user reaches their own records, without the fields their role hides.
  Value got =
      read(app, "sample_rows", {{"table", "deals"}, {"limit", 10}, {"user", {{"id", "u1"}}}});
  // u1 comes without roles, so the role for a signed-in user applies and its filter leaves three
  // records. That is below the limit of 10, hence no more to fetch.
  EXPECT_EQ(got["records"].size(), 3u);
  EXPECT_EQ(got["more"], false);
  for (const Value& record : got["records"]) {
    EXPECT_EQ(record["owner"], "u1");
    EXPECT_TRUE(record.value("notes", Value()).is_null()) << record.dump();
  }
  // A table without sensitive fields has no "masked".
  got = read(app, "sample_rows", {{"table", "people"}, {"developer", true}});
  // The fixture puts no records into people, and the table has no sensitive fields, so the key is
  // missing although deals has some.
  EXPECT_EQ(vc::json::dump(got), R"({"records":[],"more":false})");
  EXPECT_EQ(refusal("sample_rows", args({{"app", app.id}, {"table", "nope"}, {"developer", true}})),
            "no table `nope`");
  EXPECT_EQ(refusal("sample_rows", args({{"app", app.id}, {"developer", true}})),
            "table is required, as a string");
}

// The answer is worked out for a role and a table without a real user, so a filter that depends on
// the user is shown with a placeholder.
TEST_F(Reads, ExplainAccessSaysWhatARoleMayDoAndWhy) {
  auto app = deals();
  auto explain = [&](const char* role, const char* table) {
    return read(app, "explain_access", {{"role", role}, {"table", table}});
  };
  // A filter on the user's id, a hidden field other roles show.
  Value got = explain("rep", "deals");
  EXPECT_EQ(keys(got), (std::vector<std::string>{"role", "table", "scriptsOnly", "operations",
                                                 "withOtherRoles", "flows"}));
  EXPECT_EQ(got["role"], "rep");
  EXPECT_EQ(got["scriptsOnly"], false);
  EXPECT_EQ(keys(got["operations"]),
            (std::vector<std::string>{"read", "create", "update", "delete"}));
  // A reference into `got`: it may be used only until the next explain() is assigned to it below.
  const Value& read_op = got["operations"]["read"];
  EXPECT_EQ(keys(read_op),
            (std::vector<std::string>{"allowed", "filter", "sql", "params", "hidden", "readOnly"}));
  EXPECT_EQ(read_op["allowed"], true);
  EXPECT_EQ(read_op["filter"], "record.owner == user.id");
  EXPECT_TRUE(read_op["sql"].is_string() &&
              read_op["sql"].get<std::string>().find('?') != std::string::npos)
      << read_op.dump();
  // The filter's SQL has a ? where the user's id goes, and the value bound to it is the
  // placeholder text, written the way params_text writes it.
  EXPECT_EQ(read_op["params"], R"([Text("<user.id>")])");
  EXPECT_EQ(read_op["hidden"], json(R"(["notes"])"));
  EXPECT_EQ(read_op["readOnly"], json(R"(["title"])"));
  // A refused operation has only `allowed` and the reason. Comparing the whole object makes sure
  // that no filter or list of fields comes with it.
  EXPECT_EQ(got["operations"]["create"],
            json(R"({"allowed": false, "why": "you can't create records of `deals`"})"));
  EXPECT_EQ(got["operations"]["update"]["allowed"], true);
  EXPECT_EQ(got["operations"]["delete"]["allowed"], false);
  // rep hides notes, and other roles show it. Without a filter, as with manager, the field becomes
  // visible on every record; with one, as with viewer, only on the records that filter lets
  // through.
  EXPECT_EQ(got["withOtherRoles"], json(R"([
    "with `manager` too, a user sees `notes` on every record: `manager` has no filter",
    "with `viewer` too, a user sees `notes` only on the records of `viewer` (`record.title != \"\"`), not on those only this role reaches"])"));
  EXPECT_EQ(got["flows"],
            json(R"([{"flow": "count", "reads": true, "writes": false, "runAs": null}])"));

  // A rule for every table, without a filter.
  got = explain("manager", "deals");
  // Without a filter, the filter, its SQL and its parameters are null, while the lists of fields
  // are empty arrays and not null.
  EXPECT_EQ(
      got["operations"]["read"],
      json(
          R"({"allowed": true, "filter": null, "sql": null, "params": null, "hidden": [], "readOnly": []})"));
  // manager hides no field, so there is nothing that a second role could reveal.
  EXPECT_EQ(got["withOtherRoles"], Value::array());

  // For scripts only: seen from a script run, and only its own flows; one
  // that only writes.
  got = explain("robot", "deals");
  EXPECT_EQ(got["scriptsOnly"], true);
  EXPECT_EQ(got["operations"]["create"]["allowed"], true);
  EXPECT_EQ(got["operations"]["read"]["allowed"], false);
  // Only the flow that runs as robot is listed. `count`, which runs as no set role and was listed
  // for rep, doesn't appear.
  EXPECT_EQ(got["flows"],
            json(R"([{"flow": "stamp", "reads": false, "writes": true, "runAs": "robot"}])"));

  // No rule on the table and none for every table: refused throughout, the
  // flows still listed.
  got = explain("viewer", "people");
  // viewer has rules for deals but none that cover people, so all four operations are refused.
  for (const char* op : {"read", "create", "update", "delete"}) {
    EXPECT_EQ(got["operations"][op]["allowed"], false) << op;
  }
  EXPECT_EQ(got["withOtherRoles"], Value::array());
  EXPECT_EQ(got["flows"],
            json(R"([{"flow": "staff", "reads": true, "writes": false, "runAs": null}])"));

  // An unknown role is answered with the names that do exist, so the caller can correct the call.
  EXPECT_EQ(
      refusal("explain_access", args({{"app", app.id}, {"role", "boss"}, {"table", "deals"}})),
      "no role `boss`: the roles are manager, rep, viewer, auditor, robot");
  EXPECT_EQ(refusal("explain_access", args({{"app", app.id}, {"role", "rep"}, {"table", "nope"}})),
            "no table `nope`");
  EXPECT_EQ(refusal("explain_access", args({{"app", app.id}, {"table", "deals"}})),
            "role is required, as a string");
  EXPECT_EQ(refusal("explain_access", args({{"app", app.id}, {"role", "rep"}})),
            "table is required, as a string");

  // A model without roles.
  Value model = json(testing::deals_model);
  // The access rules and the flow `stamp`, which runs as robot, name roles, so they are taken out
  // along with the roles.
  model["roles"] = Value::object();
  model.erase("access");
  model["scripts"].erase("stamp");
  put(*store_of(app), "app.json", model.dump());
  // With no roles left, the list after "are " is empty and the message ends there.
  EXPECT_EQ(refusal("explain_access", args({{"app", app.id}, {"role", "rep"}, {"table", "deals"}})),
            "no role `rep`: the roles are ");
}

}  // namespace
}  // namespace api::tools
