// The schema description read from a real file, and its JSON.

#include "velmo_core/store/schema.hpp"

#include <gtest/gtest.h>

#include "temp.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store::schema {
namespace {

// Fixture that gives each test its own temporary directory and one open connection to app.db in
// it. Members are destroyed in reverse order, so db goes before dir; keep them declared this way
// round.
class SchemaRead : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sqlite::connect(dir.file("app.db"), false);
    ASSERT_TRUE(c.ok());
    db = std::move(c).value();
  }
  // Runs the DDL on the fixture's connection and describes the result. A failure is recorded
  // without ending the test, and the caller then gets an empty DbSchema rather than reading a
  // failed outcome.
  DbSchema read(const char* ddl) {
    EXPECT_TRUE(db.exec(ddl).ok()) << ddl;
    auto s = DbSchema::read(db);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : DbSchema{};
  }
  velmo_test::TempDir dir;
  sqlite::Connection db;
};

TEST_F(SchemaRead, EmptyFileIsAnEmptyObject) {
  // The file does hold a table, but its _velmo_ prefix keeps it out of the description.
  auto s = read("CREATE TABLE _velmo_settings (key TEXT PRIMARY KEY, value TEXT)");
  EXPECT_TRUE(s.tables.empty());
  EXPECT_EQ(json::Value(s).dump(), "{}");
}

TEST_F(SchemaRead, ColumnsKeysAndIndexes) {
  auto s = read(R"(
    CREATE TABLE customers (id TEXT PRIMARY KEY, name varchar(20) NOT NULL, note);
    CREATE TABLE orders (
      id TEXT, line INTEGER, customer TEXT REFERENCES customers, total REAL,
      doubled REAL GENERATED ALWAYS AS (total * 2),
      code TEXT UNIQUE,
      PRIMARY KEY (id, line)
    ) STRICT, WITHOUT ROWID;
    CREATE UNIQUE INDEX orders_z ON orders (customer, total);
    CREATE INDEX orders_a ON orders (lower(code), id);
  )");
  ASSERT_EQ(s.tables.size(), 2u);
  const DbTable& customers = s.tables.at("customers");
  EXPECT_FALSE(customers.strict);
  // A TEXT primary key of a rowid table may hold NULL in SQLite unless declared NOT NULL, so id is
  // expected below with not_null false and primary_key true.
  EXPECT_TRUE(customers.rowid);
  // Types as the migration wrote them.
  EXPECT_EQ(customers.columns, (std::vector<DbColumn>{{"id", "TEXT", false, true},
                                                      {"name", "varchar(20)", true, false},
                                                      {"note", "", false, false}}));
  const DbTable& orders = s.tables.at("orders");
  EXPECT_TRUE(orders.strict);
  EXPECT_FALSE(orders.rowid);
  // The generated column is left out; both key columns are primary_key.
  ASSERT_EQ(orders.columns.size(), 5u);
  EXPECT_TRUE(orders.columns[0].primary_key);
  EXPECT_TRUE(orders.columns[0].not_null);  // WITHOUT ROWID keys are NOT NULL
  EXPECT_TRUE(orders.columns[1].primary_key);
  EXPECT_FALSE(orders.columns[2].primary_key);
  EXPECT_EQ(orders.column("doubled"), nullptr);
  // REFERENCES customers names no column, so the third part is filled in from the parent's primary
  // key, id.
  EXPECT_EQ(orders.foreign_keys,
            (std::vector<std::array<std::string, 3>>{{"customer", "customers", "id"}}));
  // UNIQUE and PRIMARY KEY indexes are not listed; in name order; "" for an expression.
  EXPECT_EQ(orders.indexes, (std::vector<DbIndex>{{"orders_a", false, {"", "id"}},
                                                  {"orders_z", true, {"customer", "total"}}}));

  // Compared as text, so the order of the members counts too. The j delimiter is needed because
  // varchar(20)" holds the two characters that would end a plain raw string.
  EXPECT_EQ(json::Value(customers).dump(),
            R"j({"columns":[{"name":"id","type":"TEXT","not_null":false,"primary_key":true},)j"
            R"j({"name":"name","type":"varchar(20)","not_null":true,"primary_key":false},)j"
            R"j({"name":"note","type":"","not_null":false,"primary_key":false}],)j"
            R"j("strict":false,"rowid":true,"foreign_keys":[],"indexes":[]})j");
  json::Value o = orders;
  EXPECT_EQ(o["foreign_keys"].dump(), R"([["customer","customers","id"]])");
  EXPECT_EQ(o["indexes"][1].dump(),
            R"({"name":"orders_z","unique":true,"columns":["customer","total"]})");
}

TEST(DbColumn, DeclaredComparesTheWholeTypeInAnyCase) {
  const DbColumn integer{"id", "integer", false, true};
  EXPECT_TRUE(integer.declared("INTEGER"));
  EXPECT_TRUE(DbColumn({"id", "InTeGeR", false, true}).declared("INTEGER"));
  // "integer" starts with INT and "BIGINT" ends with it, so a match on part of the type would
  // accept one of these two.
  EXPECT_FALSE(integer.declared("INT"));
  EXPECT_FALSE(DbColumn({"id", "BIGINT", false, true}).declared("INT"));
  EXPECT_FALSE(DbColumn({"id", "", false, true}).declared("INTEGER"));
}

TEST_F(SchemaRead, WhatIsLeftOut) {
  // Two of these statements make further tables by themselves: fts5 adds shadow tables such as
  // search_data, and ANALYZE adds sqlite_stat1.
  auto s = read(R"(
    CREATE TABLE _velmo_people (id TEXT PRIMARY KEY);
    CREATE TABLE "_VELMO_upper" (id TEXT PRIMARY KEY);
    CREATE TABLE "Zeta" (id INTEGER PRIMARY KEY);
    CREATE TABLE alpha (id INTEGER PRIMARY KEY, body TEXT);
    CREATE VIEW alpha_view AS SELECT * FROM alpha;
    CREATE VIRTUAL TABLE search USING fts5 (body);
    CREATE TEMP TABLE scratch (a);
    ANALYZE;
  )");
  std::vector<std::string> names;
  // The names come in the order of the map's keys, by byte: Z is 0x5A, _ is 0x5F and a is 0x61, so
  // the underscore falls between upper and lower case.
  for (const auto& [name, _] : s.tables) names.push_back(name);
  // Byte order; the skip is case-sensitive; no view, virtual, shadow,
  // temporary or sqlite_ table.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "_VELMO_upper", "alpha"}));
  EXPECT_TRUE(s.tables.at("Zeta").columns[0].primary_key);
}

// A temporary object of the same name on the connection shadows the app's
// table for unqualified names; the description must still be the file's own.
TEST_F(SchemaRead, ATempTableOfTheSameNameDoesNotShadowTheFilesTable) {
  // The index has to come before the temporary table: after it, a plain orders would mean the
  // temporary one, which has no total column.
  auto s = read(R"(
    CREATE TABLE orders (id TEXT PRIMARY KEY, total REAL NOT NULL);
    CREATE INDEX orders_total ON orders (total);
    CREATE TEMP TABLE orders (other INTEGER);
  )");
  ASSERT_EQ(s.tables.count("orders"), 1u);
  const auto& t = s.tables.at("orders");
  // The count tells the two tables apart: the file's orders has two columns, the temporary one has
  // one.
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(t.columns[0].name, "id");
  EXPECT_EQ(t.columns[1].name, "total");
  EXPECT_TRUE(t.columns[1].not_null);
  ASSERT_EQ(t.indexes.size(), 1u);
  EXPECT_EQ(t.indexes[0].name, "orders_total");
}

TEST_F(SchemaRead, StoreKeepsAndRefreshesItsCopy) {
  std::string path = dir.file("app.velmodb");
  auto store = Store::open_file(path);
  ASSERT_TRUE(store.ok());
  auto before = (*store)->schema();
  EXPECT_TRUE(before->tables.empty());
  // The table is made and the schema refreshed in one write callback. refresh_schema is handed c,
  // the connection that made the table, so the new table is visible to it.
  auto r = (*store)->sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
    if (auto x = c.exec("CREATE TABLE notes (id TEXT PRIMARY KEY)"); !x.ok())
      return err(Error::from(x.error()));
    return (*store)->refresh_schema(c);
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*store)->schema()->tables.count("notes"), 1u);
  // A handle taken earlier is unchanged.
  EXPECT_TRUE(before->tables.empty());
  // Reopening reads it too.
  store = Outcome<std::shared_ptr<Store>>(nullptr);
  auto again = Store::open_file(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->schema()->tables.count("notes"), 1u);
}

}  // namespace
}  // namespace velmo_core::store::schema
