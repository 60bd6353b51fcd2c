// The record routes over loopback on a real app file, as the developer, as
// test users, anonymously and with identity cookies (the app's own people
// or the console's): parameters, bodies, statuses, answers and the run log.

#include "api/data/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "served.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"
#include "velmo_core/store/store.hpp"

namespace api::data {
namespace {

namespace vc = velmo_core;
using vc::json::Value;

// The tests lean on details of this app. A viewer sees only the products whose `owner` is the
// user's id, and never `cost`. A clerk may create orders but not read them. Anonymous callers get
// `guest`, which reads `makers` only. `after_maker` divides by the size of the name minus itself,
// which is zero, so it fails after each create. `keep_maker` returns empty `values`, so an update
// of a maker has nothing left to set.
constexpr std::string_view shop_app = R"json({
  "format": 1,
  "app": { "name": "Shop", "defaultScreen": "home" },
  "data": { "tables": {
    "makers": { "label": "Maker", "fields": {
      "name": { "type": "text", "label": "Name", "required": true }
    } },
    "products": { "label": "Product", "fields": {
      "name": { "type": "text", "label": "Name" },
      "title": { "type": "text", "label": "Title" },
      "price": { "type": "number", "label": "Price" },
      "owner": { "type": "text", "label": "Owner" },
      "maker": { "type": "relation", "label": "Maker", "table": "makers" },
      "cost": { "type": "number", "label": "Cost", "sensitive": true }
    } },
    "reviews": { "label": "Review", "fields": {
      "product": { "type": "relation", "label": "Product", "table": "products" },
      "text": { "type": "text", "label": "Text" }
    } },
    "orders": { "label": "Order", "fields": {
      "note": { "type": "text", "label": "Note" }
    } }
  } },
  "roles": {
    "staff": { "tables": { "*": { "ops": ["read", "create", "update", "delete"] } } },
    "viewer": { "tables": {
      "products": { "ops": ["read"], "filter": "record.owner == user.id",
                    "fields": { "hidden": ["cost"] } },
      "reviews": { "ops": ["read"] },
      "makers": { "ops": ["read"] } } },
    "clerk": { "tables": { "orders": { "ops": ["create"] } } },
    "guest": { "tables": { "makers": { "ops": ["read"] } } }
  },
  "access": { "public": "guest" },
  "scripts": {
    "after_maker": { "trigger": { "type": "record", "table": "makers", "events": ["afterCreate"] },
                     "steps": [{ "return": "=1 / (size(record.name) - size(record.name))" }] },
    "keep_maker": { "trigger": { "type": "record", "table": "makers", "events": ["beforeUpdate"] },
                    "steps": [{ "return": { "values": {} } }] }
  },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

// `orders` has integer ids and the other tables have text ids. That is why an id such as `x1` is a
// bad request in `orders`, while an unknown text id in `products` is only not found. The
// references make the database refuse to delete a maker that products still link to.
constexpr std::string_view shop_tables = R"sql(
CREATE TABLE "makers" ("id" TEXT PRIMARY KEY, "name" TEXT NOT NULL);
CREATE TABLE "products" ("id" TEXT PRIMARY KEY, "name" TEXT, "title" TEXT, "price" REAL,
                         "owner" TEXT, "maker" TEXT REFERENCES "makers" ("id"), "cost" REAL);
CREATE TABLE "reviews" ("id" TEXT PRIMARY KEY, "product" TEXT REFERENCES "products" ("id"),
                        "text" TEXT);
CREATE TABLE "orders" ("id" INTEGER PRIMARY KEY, "note" TEXT);
)sql";

// The numbers matter to the rows below. `u1` owns p1 and p3, `u2` owns p2 and p4. `m1` is linked
// by two products and `m3` by none, so only one of them can be deleted. The 1100 orders are more
// than the largest page of 1000, and make 1101 the next order id.
constexpr std::string_view shop_rows = R"sql(
INSERT INTO "makers" VALUES ('m1', 'Acme'), ('m2', 'Bolt'), ('m3', 'Lone');
INSERT INTO "products" VALUES
  ('p1', 'apple', 'A', 3, 'u1', 'm1', 1), ('p2', 'pear', 'P', 5, 'u2', 'm1', 2),
  ('p3', 'fig', 'F', 5, 'u1', 'm2', 3), ('p4', 'kiwi', 'K', 1, 'u2', NULL, 4);
INSERT INTO "reviews" VALUES ('r1', 'p1', 'good'), ('r2', 'p2', 'meh');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100)
INSERT INTO "orders" SELECT i, 'n' || i FROM n;
)sql";

// Who sends a request, and to which of the three servers.
struct Who {
  // The kind picks the server in `ask`: `developer` and `as` go to the unrestricted one,
  // `anonymous` and `cookie` to the one that enforces roles from the store, and `managed` to the
  // one that takes roles from the token.
  enum Kind { developer, as, anonymous, cookie, managed } kind;
  std::string user = {};
  // Unset and empty differ. Unset leaves `roles` out of the test user's header, so the app's
  // assignments apply; an empty list means a user with no roles. For `managed` it has to be set,
  // because `ask` dereferences it unchecked.
  std::optional<std::vector<std::string>> roles = {};
};
Who developer() {
  return {Who::developer};
}
// A test user with exactly the roles given.
Who as(std::string user, std::vector<std::string> roles) {
  return {Who::as, std::move(user), std::move(roles)};
}
// A test user with the roles the app assigns.
Who assigned(std::string user) {
  return {Who::as, std::move(user), std::nullopt};
}
// No identity is added here, but a row can still put a cookie of its own in `headers`. The rows
// with an expired cookie and with another sign-in's cookie are written that way.
Who anonymous() {
  return {Who::anonymous};
}
// The cookie only says who the user is. The roles come from the assignments made in `SetUp`:
// `viewer` for `u1` and `staff` for `u2`.
Who cookie(std::string user) {
  return {Who::cookie, std::move(user)};
}
// These roles travel in the cookie and replace the store's. `u2` is assigned `staff`, yet as a
// managed `viewer` sees only its own two products.
Who managed(std::string user, std::vector<std::string> roles) {
  return {Who::managed, std::move(user), std::move(roles)};
}

struct Case {
  Who who;
  // `headers` is raw request text: each line in it must end with a carriage return and line feed,
  // because `ask` pastes it between two other header lines. `url` holds the path with its query
  // string, already percent-encoded.
  std::string method, url, headers, body;
  unsigned status;
  // Texts the body holds, in this order.
  std::vector<std::string> fragments = {};
  // Texts it doesn't hold.
  std::vector<std::string> absent = {};
  // The records of a page.
  std::optional<std::size_t> count = {};
  // Written to the run log as a permission warning with this user ("-": none).
  std::optional<std::string> logged = {};
};

// Three servers run over one app file and one run log, so a row can change a record as one caller
// and a later row can read it as another. `run` drives a table of requests through `ask` and then
// compares the log with what the rows announced.
class RoutesTest : public ::testing::Test {
 protected:
  // The order counts: the tables come from the migration, the rows need the tables, the
  // assignments need the model, and the servers are built last because `serve` hands them the
  // store and the log.
  void SetUp() override {
    vc::fleet::Bundle bundle;
    bundle.files["app.json"] = std::string(shop_app);
    bundle.files["migrations/0001_tables.sql"] = std::string(shop_tables);
    auto made = vc::appfile::create_with(dir_.path() / "shop.velmodb", bundle);
    ASSERT_TRUE(made) << made.error();
    store_ = std::move(*made);
    // The rows go in through the SQLite connection and not through the store's record calls, so no
    // role or record script is involved in the starting data.
    auto filled =
        store_->sqlite().write([](vc::store::sqlite::Connection& c) { return c.exec(shop_rows); });
    ASSERT_TRUE(filled.ok()) << filled.error().message;
    auto m = vc::appfile::model(*store_);
    ASSERT_TRUE(m) << m.error().front().text();
    ASSERT_TRUE(store_->assign(*m, std::nullopt, "u1", "viewer"));
    ASSERT_TRUE(store_->assign(*m, std::nullopt, "u2", "staff"));
    auto log = vc::logs::Logs::open(dir_.path() / "logs", vc::logs::default_cap, 30);
    ASSERT_TRUE(log) << log.error();
    logs_ = std::move(*log);
    // The developer's server has no sign-in at all. The other two share the same kind of policy
    // and differ only in where a user's roles come from: false means the store, true the token.
    developer_ = serve(std::make_shared<vc::store::Unrestricted>(), std::nullopt);
    roles_ = serve(std::make_shared<vc::permissions::RolePolicy>(), false);
    managed_ = serve(std::make_shared<vc::permissions::RolePolicy>(), true);
  }

  // Called once for each server. The log and the files directory are shared, so a refusal on any
  // of the three ends up in the one log that `run` reads.
  std::unique_ptr<testing::Served> serve(std::shared_ptr<const vc::store::Policy> policy,
                                         std::optional<bool> managed) {
    Options options;
    options.files = dir_.path() / "files";
    options.policy = std::move(policy);
    options.logs = logs_;
    options.app_id = sign_in_.app();
    options.runtime = &runtime_;
    if (managed) options.identities = sign_in_.identities(*managed);
    // The App is kept for the life of the fixture, and the router is taken from the kept one, not
    // from a temporary.
    apps_.push_back(App::from_file(store_, std::move(options)));
    return std::make_unique<testing::Served>(runtime_, apps_.back().router());
  }

  // Sends the request as plain HTTP/1.1 text, which lets a row leave out the content type or send
  // a body that isn't JSON. The caller is expressed only through the choice of server and the
  // added header lines.
  http::test::Answer ask(const Case& c) {
    std::string headers = c.headers;
    testing::Served* served = developer_.get();
    switch (c.who.kind) {
      case Who::developer:
        break;
      case Who::as: {
        Value user = {{"id", c.who.user}};
        // The key is written only when the row gives roles. `assigned("u2")` sends just the id and
        // gets `staff` from the store, while `as("u2", {})` sends an empty list and is refused.
        if (c.who.roles) user["roles"] = *c.who.roles;
        headers += "x-velmo-as: " + user.dump() + "\r\n";
        break;
      }
      case Who::anonymous:
        served = roles_.get();
        break;
      case Who::cookie:
        served = roles_.get();
        headers += sign_in_.cookie(c.who.user);
        break;
      case Who::managed:
        served = managed_.get();
        headers += sign_in_.cookie(c.who.user, *c.who.roles);
        break;
    }
    // The length is computed from the body and is sent even when it is 0, so the server knows
    // where the request ends for every method.
    return served->ask(c.method + " " + c.url + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + headers +
                       "content-length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
  }

  // Runs the rows in order; then the run log holds exactly the permission
  // and database entries the rows name.
  void run(const std::vector<Case>& cases) {
    std::vector<std::string> expected;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.url + " " + c.body.substr(0, 80));
      auto a = ask(c);
      EXPECT_EQ(a.status, c.status) << a.body.substr(0, 400);
      // Each search starts after the previous match, so the fragments also check order. For
      // `sort=-price,name` the prices are 5, 5, 3 and 1, and the tie is settled by name: fig,
      // pear, apple, kiwi. A missing fragment leaves the position alone, so the ones after it are
      // still checked.
      std::size_t at = 0;
      for (const auto& f : c.fragments) {
        auto found = a.body.find(f, at);
        EXPECT_NE(found, std::string::npos) << f << " in " << a.body.substr(0, 400);
        if (found != std::string::npos) at = found + f.size();
      }
      for (const auto& f : c.absent) {
        EXPECT_EQ(a.body.find(f), std::string::npos) << f << " in " << a.body.substr(0, 400);
      }
      if (c.count) {
        // Parsing without exceptions turns bad text into a value that is not an object, so the
        // assertion below reports it with the body instead of the test ending in a throw.
        auto page = Value::parse(a.body, nullptr, false);
        ASSERT_TRUE(page.is_object() && page["records"].is_array()) << a.body.substr(0, 400);
        EXPECT_EQ(page["records"].size(), *c.count);
      }
      if (a.status >= 400) {
        auto failure = Value::parse(a.body, nullptr, false);
        ASSERT_TRUE(failure.is_object()) << a.body;
        // A failure answer is an object with exactly two keys, `error` and `code`. This is checked
        // for every row that fails, also those that name no fragment.
        EXPECT_EQ(failure.size(), 2u) << a.body;
        if (c.logged) {
          // The expected entry is built from the error text in the answer itself, so the log has
          // to repeat word for word what the caller was told.
          expected.push_back("warning permission_denied " + failure["error"].get<std::string>() +
                             " " + *c.logged);
        }
      }
    }
    logs_->flush();
    vc::logs::Search all;
    all.limit = 1000;
    auto found = logs_->search(all, 1000);
    ASSERT_TRUE(found) << found.error();
    std::vector<std::string> seen;
    for (const auto& e : *found) {
      // Other kinds of entry are passed over, so whatever the failing `after_maker` script leaves
      // in the log doesn't disturb the comparison.
      if (e.kind().name() != "permission_denied" && e.kind().name() != "db_error") continue;
      seen.push_back(std::string(e.level().name()) + " " + std::string(e.kind().name()) + " " +
                     std::string(e.message()) + " " + std::string(e.user_id().value_or("-")));
    }
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    // The whole lists are compared, so an entry that no row announced fails the test too. That is
    // how the rows with a cross-site 403, which leave `logged` unset, check that such a refusal is
    // not written as a permission warning.
    EXPECT_EQ(seen, expected);
  }

  testing::TempDir dir_;
  testing::SignIn sign_in_;
  // A second sign-in that none of the servers is set up with. Its cookie for `u2` is not accepted,
  // so the request counts as anonymous and is refused and logged without a user.
  testing::SignIn foreign_;
  std::shared_ptr<vc::store::Store> store_;
  std::shared_ptr<vc::logs::Logs> logs_;
  // Declared before `apps_` and the servers so that it is destroyed after them: each App is given
  // a pointer to it, and each server runs on it.
  vc::runtime::Runtime runtime_{vc::runtime::Runtime::Options{2}};
  std::vector<App> apps_;
  std::unique_ptr<testing::Served> developer_, roles_, managed_;
};

// Both constants are complete header lines with their line ending, so a row can join them with
// `+`.
const std::string json = "content-type: application/json\r\n";
const std::string cross = "sec-fetch-site: cross-site\r\n";
// The upper bound is 2^64 - 1, the largest unsigned 64-bit number. `-1` and `ten` get the same
// text.
const std::string limit_text = "must be a whole number from 0 to 18446744073709551615";

// Covers paging, sorting, roles, single records, related records, and queries and aggregates sent
// in a body. A viewer who asks for a product of another owner gets 404 and not 403, with the same
// wording as for an id that doesn't exist, so the answer doesn't reveal the record. A missing
// right to the whole table gives 403 and a log entry.
TEST_F(RoutesTest, Reads) {
  const std::string denied = "you can't read records of `products`";
  // `next` is the offset of the following page, or null at the end. With 1100 orders, no limit
  // gives 50 records and `next` 50; a limit of 0 is raised to 1, and 5000 is lowered to 1000.
  // Offset 1090 leaves ids 1091 to 1100, which is ten records and a null `next`. Unknown
  // parameters such as `page` are ignored, but a known one given twice is refused. Parameters and
  // bodies are checked before the cross-site rule, so a request that breaks both gets 400.
  run({
      // Pages: the store's default, its bounds, and the reader's refusals.
      {developer(), "GET", "/api/data/orders", "", "", 200, {R"("next":50})"}, {}, 50},
      {developer(),
       "GET",
       "/api/data/orders?limit=0",
       "",
       "",
       200,
       {R"({"records":[{"id":1,"note":"n1"}],"next":1})"},
       {},
       1},
      {developer(),
       "GET",
       "/api/data/orders?limit=5000",
       "",
       "",
       200,
       {R"("next":1000})"},
       {},
       1000},
      {developer(),
       "GET",
       "/api/data/orders?limit=50&offset=1090",
       "",
       "",
       200,
       {R"({"id":1091,)", R"("next":null})"},
       {},
       10},
      {developer(),
       "GET",
       "/api/data/orders?limit=-1",
       "",
       "",
       400,
       {"the query string: `limit` " + limit_text, R"("code":"invalid-argument")"}},
      {developer(), "GET", "/api/data/orders?limit=ten", "", "", 400, {limit_text}},
      // Read before the caller is looked at: refused even from another site.
      {developer(), "GET", "/api/data/orders?limit=-1", cross, "", 400, {limit_text}},
      {anonymous(),
       "GET",
       "/api/data/orders?offset=x",
       sign_in_.cookie("u2", {}, -120),
       "",
       400,
       {"the query string: `offset` " + limit_text}},
      {developer(),
       "GET",
       "/api/data/orders?limit=1&limit=2",
       "",
       "",
       400,
       {"the query string: `limit` is given twice"}},
      {developer(), "GET", "/api/data/orders?page=9&limit=1", "", "", 200, {R"("id":1,)"}, {}, 1},
      {developer(), "GET", "/api/data/products?via=nothing", "", "", 200, {}, {}, 4},
      // Sorts.
      {developer(),
       "GET",
       "/api/data/products?sort=-price,name",
       "",
       "",
       200,
       {"\"fig\"", "\"pear\"", "\"apple\"", "\"kiwi\""}},
      {developer(),
       "GET",
       "/api/data/products?sort=,name,",
       "",
       "",
       200,
       {"\"apple\"", "\"fig\"", "\"kiwi\"", "\"pear\""}},
      {developer(),
       "GET",
       "/api/data/products?sort=name,%20title",
       "",
       "",
       400,
       {"the table `products` has no field ` title`"}},
      {developer(), "GET", "/api/data/products?q=pea", "", "", 200, {"\"pear\""}, {}, 1},
      // Who sees what: the row filter and the hidden field of a viewer.
      {developer(), "GET", "/api/data/products", "", "", 200, {"\"cost\":1.0"}, {}, 4},
      {as("u1", {"viewer"}),
       "GET",
       "/api/data/products",
       "",
       "",
       200,
       {"\"apple\"", "\"fig\""},
       {"\"cost\"", "\"pear\""},
       2},
      {assigned("u2"), "GET", "/api/data/products", "", "", 200, {"\"cost\":1.0"}, {}, 4},
      {as("u2", {}), "GET", "/api/data/products", "", "", 403, {denied}, {}, {}, "u2"},
      {anonymous(), "GET", "/api/data/makers", "", "", 200, {"\"Acme\""}, {}, 3},
      {anonymous(), "GET", "/api/data/products", "", "", 403, {denied}, {}, {}, "-"},
      {cookie("u1"),
       "GET",
       "/api/data/products",
       "",
       "",
       200,
       {"\"apple\"", "\"fig\""},
       {"\"cost\""},
       2},
      {cookie("u2"), "GET", "/api/data/products", "", "", 200, {}, {}, 4},
      {managed("u2", {"viewer", "staff-not"}),
       "GET",
       "/api/data/products",
       "",
       "",
       200,
       {"\"pear\"", "\"kiwi\""},
       {"\"cost\""},
       2},
      {anonymous(),
       "GET",
       "/api/data/products",
       sign_in_.cookie("u2", {}, -120),
       "",
       401,
       {"your sign-in has expired: sign in again", R"("code":"unauthenticated")"}},
      {anonymous(),
       "GET",
       "/api/data/products",
       foreign_.cookie("u2"),
       "",
       403,
       {denied},
       {},
       {},
       "-"},
      // One record.
      {developer(),
       "GET",
       "/api/data/products/p2",
       "",
       "",
       200,
       {R"({"id":"p2","name":"pear","title":"P","price":5.0,)"}},
      {developer(),
       "GET",
       "/api/data/products/zzz",
       "",
       "",
       404,
       {R"({"error":"no record \"zzz\" in `products`","code":"not-found"})"}},
      {as("u1", {"viewer"}),
       "GET",
       "/api/data/products/p2",
       "",
       "",
       404,
       {R"(no record \"p2\" in `products`)"}},
      {developer(), "GET", "/api/data/nothing/1", "", "", 404, {"no table `nothing`"}},
      {developer(), "GET", "/api/data/orders/x1", "", "", 400, {"x1"}},
      // Related records.
      {developer(),
       "GET",
       "/api/data/makers/m1/related/products?via=maker&sort=name",
       "",
       "",
       200,
       {"\"apple\"", "\"pear\""},
       {"\"fig\""},
       2},
      {developer(),
       "GET",
       "/api/data/makers/m1/related/products?via=maker&limit=1",
       "",
       "",
       200,
       {R"("next":1})"},
       {},
       1},
      {developer(),
       "GET",
       "/api/data/makers/m1/related/products",
       cross,
       "",
       400,
       {"`via` is required: the relation field of the other table"}},
      {developer(),
       "GET",
       "/api/data/makers/m1/related/products?via=maker&via=maker",
       cross,
       "",
       400,
       {"`via` is given twice"}},
      {developer(),
       "GET",
       "/api/data/makers/m1/related/products?via=maker",
       cross,
       "",
       403,
       {"other sites' pages can't reach this app's data"}},
      {developer(),
       "GET",
       "/api/data/makers/m1/related/products?via=name",
       "",
       "",
       400,
       {"`name` is not a relation of `products` to `makers`"}},
      {developer(),
       "GET",
       "/api/data/makers/m1/related/reviews?via=product",
       "",
       "",
       400,
       {"`product` is not a relation of `reviews` to `makers`"}},
      {as("u1", {"viewer"}),
       "GET",
       "/api/data/products/p2/related/reviews?via=product",
       "",
       "",
       404,
       {R"(no record \"p2\" in `products`)"}},
      {as("u1", {"viewer"}),
       "GET",
       "/api/data/products/p1/related/reviews?via=product",
       "",
       "",
       200,
       {"\"good\""},
       {"\"meh\""},
       1},
      // Whole queries and aggregates in the body.
      {developer(),
       "POST",
       "/api/query/products",
       json,
       R"({"where": [{"field": "price", "op": "ge", "value": 3}], "sort": ["-price"], "limit": 2})",
       400,
       {"invalid-argument"}},
      {developer(),
       "POST",
       "/api/query/products",
       json,
       R"({"where": [{"field": "price", "op": "ge", "value": 3}],
           "sort": [{"field": "name", "direction": "desc"}], "limit": 2})",
       200,
       {"\"pear\"", "\"fig\"", R"("next":2})"},
       {},
       2},
      {as("u1", {"viewer"}), "POST", "/api/query/products", json, "{}", 200, {}, {"\"pear\""}, 2},
      {developer(),
       "POST",
       "/api/query/products",
       "",
       "{}",
       400,
       {"Expected request with `Content-Type: application/json`"}},
      {developer(),
       "POST",
       "/api/query/products",
       json,
       "",
       400,
       {"Failed to parse the request body as JSON"}},
      {developer(),
       "POST",
       "/api/query/products",
       json + cross,
       "[",
       400,
       {"Failed to parse the request body as JSON"}},
      {developer(),
       "POST",
       "/api/query/products",
       json + cross,
       "{}",
       403,
       {"other sites' pages can't reach this app's data"}},
      {developer(),
       "POST",
       "/api/aggregate/products",
       json,
       R"({"aggregate": "sum", "field": "price", "groupBy": ["owner"]})",
       200,
       {R"({"groups":[{"keys":["u1"],"value":)", R"({"keys":["u2"],"value":)",
        R"("truncated":false})"}},
      {developer(),
       "POST",
       "/api/aggregate/products",
       "",
       "{}",
       400,
       {"Expected request with `Content-Type: application/json`"}},
      {developer(),
       "POST",
       "/api/aggregate/products",
       json,
       R"({"field": "price"})",
       400,
       {"missing field `aggregate`"}},
      {as("u1", {"viewer"}),
       "POST",
       "/api/aggregate/products",
       json,
       R"({"aggregate": "count"})",
       200,
       {R"("value":2)"}},
  });
}

// The page answers are written from the rows without a tree: for awkward
// values they are the bytes of the Store's own page dumped, for the
// developer, and text that reads back to itself for a filtered role.
TEST_F(RoutesTest, PageAnswersAreTheTreePageDumped) {
  // Values that are hard to write as JSON: a quote, a backslash and control characters, text that
  // is not valid UTF-8, very large and very small numbers, negative zero, an infinity (9e999 is
  // beyond a double), nulls, and a blob as the id. All three rows belong to `u1` and `m1`, so the
  // viewer and the related page meet them too.
  auto odd = store_->sqlite().write([](vc::store::sqlite::Connection& c) {
    return c.exec(R"sql(INSERT INTO "products" VALUES
      ('p5', 'q"uo\te' || char(0, 1, 31, 127, 8232), CAST(X'61C328E08080' AS TEXT), 1e16,
       'u1', 'm1', -0.0),
      ('p6', '', NULL, 9e999, 'u1', 'm1', 0.1), (X'00', NULL, NULL, 2.5e-7, 'u1', 'm1', 3);)sql");
  });
  ASSERT_TRUE(odd.ok()) << odd.error().message;
  auto m = vc::appfile::model(*store_);
  ASSERT_TRUE(m) << m.error().front().text();
  vc::store::Unrestricted all;
  vc::store::Caller nobody;
  // The same view as the developer's server gives: an unrestricted policy and no user. The store
  // called directly and the route must then pick the same records.
  vc::store::Actor actor{*m, all, nobody, nullptr, vc::store::Via::api};
  // The same query as the POST body in the second case below, which writes its sort as a pair of
  // field and direction.
  vc::store::records::ListQuery sorted;
  sorted.sort = {{"price", vc::store::records::Direction::desc}};
  sorted.limit = 3;
  // If the store call fails, this returns empty text, so the comparison with the answer fails as
  // well and no missing page is read.
  auto dumped = [](const auto& page) {
    EXPECT_TRUE(page.ok());
    return page.ok() ? vc::json::dump(Value(*page)) : std::string();
  };
  // The expected texts are computed while the array is built, before any request is sent. That is
  // sound because the requests only read.
  struct Asked {
    Case request;
    std::string expected;
  } cases[] = {
      {{developer(), "GET", "/api/data/products"}, dumped(store_->list(actor, "products", {}))},
      {{developer(), "POST", "/api/query/products", json,
        R"({"sort":[["price","desc"]],"limit":3})"},
       dumped(store_->list(actor, "products", sorted))},
      {{developer(), "GET", "/api/data/makers/m1/related/products?via=maker"},
       dumped(store_->related(actor, "makers", "m1", "products", "maker", {}))},
  };
  for (const auto& c : cases) {
    auto a = ask(c.request);
    EXPECT_EQ(a.status, 200u) << c.request.url;
    EXPECT_EQ(a.body, c.expected) << c.request.url;
  }
  // For a role there is no direct store page to compare with here, so the answer is parsed and
  // dumped again: the bytes must come out the same. `u1` now owns five products, so a limit of 2
  // leaves more and `next` is 2.
  auto a = ask({as("u1", {"viewer"}), "GET", "/api/data/products?limit=2"});
  ASSERT_EQ(a.status, 200u) << a.body;
  auto read = Value::parse(a.body, nullptr, false);
  ASSERT_TRUE(read.is_object()) << a.body;
  EXPECT_EQ(vc::json::dump(read), a.body);
  EXPECT_EQ(read["records"].size(), 2u);
  EXPECT_EQ(read["next"], 2);
  // Searches the whole text, not just the keys of the first record, so the hidden field may not
  // turn up anywhere in the page.
  EXPECT_EQ(a.body.find("cost"), std::string::npos);
}

// The rows build on each other and can't be reordered freely. `m9` has to exist before the second
// create can conflict with it, the empty PATCH of `p1` expects the price 4 set earlier, and the
// second delete of `m3` finds nothing. The last row counts three makers: the first two and the new
// `m9`, without `m3`.
TEST_F(RoutesTest, Writes) {
  // One byte over the limit: the text before the name is 10 bytes and the text after it 2, so 12
  // plus the limit minus 11 is the limit plus 1. The check below guards this sum if the wrapping
  // text is changed.
  std::string big = R"({"name": ")" + std::string(http::default_limit - 11, 'a') + "\"}";
  ASSERT_EQ(big.size(), http::default_limit + 1);
  const std::string not_object = "the body must be a JSON object: the record's fields";
  // Details that are easy to miss: the clerk can't read orders, so a successful create answers the
  // new id and leaves out `note`. A PATCH changes only the fields it names, and naming `id` is
  // refused even with the same value. Deleting `m1` fails because p1 and p2 link to it. As with
  // the reads, a body that is not an object gives 400 even from another site, and a good body from
  // there gives 403 with no log entry.
  run({
      {developer(),
       "POST",
       "/api/data/makers",
       json,
       R"({"id": "m9", "name": "Nine"})",
       201,
       {R"({"id":"m9","name":"Nine"})"}},
      // The after-create script fails: the record stays and is answered.
      {developer(), "GET", "/api/data/makers/m9", "", "", 200, {R"({"id":"m9","name":"Nine"})"}},
      {developer(),
       "POST",
       "/api/data/makers",
       json,
       R"({"id": "m9", "name": "Again"})",
       409,
       {"already exists: ", R"("code":"conflict")"}},
      {developer(),
       "POST",
       "/api/data/makers",
       json,
       R"({"name": null})",
       400,
       {"`name` is required"}},
      {developer(),
       "POST",
       "/api/data/makers",
       json,
       R"({"name": "N", "size": 1})",
       400,
       {"the table `makers` has no field `size`"}},
      {developer(),
       "POST",
       "/api/data/products",
       json,
       R"({"name": "plum", "price": 2})",
       201,
       {R"("name":"plum","title":null,"price":2.0,)"}},
      {as("u7", {"clerk"}),
       "POST",
       "/api/data/orders",
       json,
       R"({"note": "new"})",
       201,
       {R"({"id":1101})"},
       {"note"}},
      {as("u1", {"viewer"}),
       "POST",
       "/api/data/products",
       json,
       R"({"name": "x"})",
       403,
       {"you can't create records of `products`"},
       {},
       {},
       "u1"},
      {developer(),
       "POST",
       "/api/data/_velmo_files",
       json,
       "{}",
       404,
       {R"({"error":"no table `_velmo_files`","code":"not-found"})"}},
      // Bodies refused before anything else, whoever asks.
      {developer(), "POST", "/api/data/products", json, "[1]", 400, {not_object}},
      {developer(), "POST", "/api/data/products", json, R"("text")", 400, {not_object}},
      {developer(),
       "POST",
       "/api/data/products",
       "",
       R"({"name": "x"})",
       400,
       {"Expected request with `Content-Type: application/json`"}},
      {developer(),
       "POST",
       "/api/data/products",
       json,
       big,
       400,
       {"Failed to buffer the request body: length limit exceeded", "invalid-argument"}},
      {developer(), "POST", "/api/data/products", json + cross, "[1]", 400, {not_object}},
      {developer(),
       "POST",
       "/api/data/products",
       json + cross,
       R"({"name": "x"})",
       403,
       {"other sites' pages can't reach this app's data"}},
      {as("u1", {"viewer"}),
       "PATCH",
       "/api/data/products/p1",
       json + cross,
       R"({"name": 1})",
       403,
       {"other sites' pages can't reach this app's data"}},
      // Changes: a merge; the id never changes.
      {developer(),
       "PATCH",
       "/api/data/products/p1",
       json,
       R"({"price": 4})",
       200,
       {R"({"id":"p1","name":"apple","title":"A","price":4.0,)"}},
      {developer(),
       "PATCH",
       "/api/data/products/p1",
       json,
       R"({"id": "p1"})",
       400,
       {"a record's id never changes"}},
      {developer(), "PATCH", "/api/data/products/p1", json, "[]", 400, {not_object}},
      {developer(),
       "PATCH",
       "/api/data/products/nope",
       json,
       R"({"price": 1})",
       404,
       {R"(no record \"nope\" in `products`)"}},
      {developer(), "PATCH", "/api/data/orders/x", json, R"({"note": "a"})", 400, {"\\\"x\\\""}},
      {as("u1", {"viewer"}),
       "PATCH",
       "/api/data/products/p1",
       json,
       R"({"price": 9})",
       403,
       {"you can't change records of `products`"},
       {},
       {},
       "u1"},
      // Nothing to set: the record as it is, whether the body or a script
      // left nothing.
      {developer(),
       "PATCH",
       "/api/data/products/p1",
       json,
       "{}",
       200,
       {R"({"id":"p1","name":"apple","title":"A","price":4.0,)"}},
      {developer(),
       "PATCH",
       "/api/data/makers/m2",
       json,
       "{}",
       200,
       {R"({"id":"m2","name":"Bolt"})"}},
      {developer(),
       "PATCH",
       "/api/data/products/nope",
       json,
       "{}",
       404,
       {R"(no record \"nope\" in `products`)"}},
      // Deletes.
      {developer(),
       "DELETE",
       "/api/data/makers/m1",
       "",
       "",
       409,
       {"other records link to this one: "}},
      {developer(), "DELETE", "/api/data/makers/m3", "", "", 204},
      {developer(),
       "DELETE",
       "/api/data/makers/m3",
       "",
       "",
       404,
       {R"(no record \"m3\" in `makers`)"}},
      {as("u7", {"clerk"}),
       "DELETE",
       "/api/data/orders/1",
       "",
       "",
       403,
       {"you can't delete records of `orders`"},
       {},
       {},
       "u7"},
      {developer(), "GET", "/api/data/orders/1", "", "", 200, {R"({"id":1,"note":"n1"})"}},
      {developer(),
       "GET",
       "/api/data/makers",
       "",
       "",
       200,
       {"\"Acme\"", "\"Bolt\"", "\"Nine\""},
       {"\"Lone\""},
       3},
  });
  // A delete answers nothing at all.
  auto gone = developer_->ask(testing::request("DELETE", "/api/data/makers/m9"));
  // `m9` was created by the first row and no product links to it, so this delete succeeds. It is
  // sent outside `run` because the table can't check for an empty body or for a header that must
  // be absent.
  EXPECT_EQ(gone.status, 204u);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(gone.headers.first("content-type"));
}

}  // namespace
}  // namespace api::data
