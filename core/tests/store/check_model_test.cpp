// The model against the database: each kind of disagreement and its place.

#include <gtest/gtest.h>

#include "velmo_core/model/data.hpp"
#include "velmo_core/model/problem.hpp"
#include "velmo_core/store/schema.hpp"

namespace velmo_core::store::schema {
namespace {

using model::FieldType;

// Wraps a text type in a field whose other members stay blank or false, so that only the type can
// matter to the check. field({}) is a text field with default settings.
model::Field field(FieldType::Text t) {
  return {"", false, false, FieldType{t}};
}
// The flag decides which column types pass: a whole number needs INTEGER or INT, while the tests
// below let DOUBLE and REAL pass for any other number.
model::Field number(bool integer) {
  FieldType::Number n;
  n.integer = integer;
  return {"", false, false, FieldType{n}};
}
// The table named here is the one a foreign key of the column has to point to.
model::Field relation(std::string table) {
  FieldType::Relation r;
  r.table = std::move(table);
  return {"", false, false, FieldType{r}};
}
// For the types that need no settings of their own, such as a checkbox or a date.
model::Field of(FieldType t) {
  return {"", false, false, std::move(t)};
}

// The third member of DbColumn is fixed at false, so the flag passed here lands in the fourth, the
// primary key.
DbColumn col(std::string name, std::string type, bool pk = false) {
  return {std::move(name), std::move(type), false, pk};
}

// Turns the problems into pairs of path and message, keeping their order. Comparing the whole list
// means that a missing, extra or misplaced problem fails the test, not just a wrong text.
std::vector<std::pair<std::string, std::string>> found(const model::Map<model::Table>& tables,
                                                       const DbSchema& schema) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : check_model(tables, schema)) out.emplace_back(p.path, p.message);
  return out;
}

// "zoo" is added before "animals" and is reported first: the order is that of the model, not the
// alphabet.
TEST(CheckModel, MissingTablesInTheModelsOrder) {
  model::Map<model::Table> tables;
  tables.add("zoo", {});
  tables.add("animals", {});
  DbSchema empty;
  EXPECT_EQ(
      found(tables, empty),
      (std::vector<std::pair<std::string, std::string>>{
          {"/data/tables/zoo", "the database has no table `zoo`: add it in a migration"},
          {"/data/tables/animals", "the database has no table `animals`: add it in a migration"}}));
}

TEST(CheckModel, IdPrimaryKey) {
  model::Map<model::Table> tables;
  tables.add("a", {});
  tables.add("b", {});
  tables.add("c", {});
  DbSchema s;
  // "a" passes although its key spans two columns, since `id` is one of them. "b" has an `id` that
  // is no key, and "c" a key that is not `id`; both get the same message.
  s.tables["a"].columns = {col("id", "TEXT", true), col("other", "TEXT", true)};
  s.tables["b"].columns = {col("id", "TEXT")};
  s.tables["c"].columns = {col("key", "TEXT", true)};
  const std::string needs = " needs an `id` primary key: `id TEXT PRIMARY KEY`";
  EXPECT_EQ(found(tables, s), (std::vector<std::pair<std::string, std::string>>{
                                  {"/data/tables/b", "the table `b`" + needs},
                                  {"/data/tables/c", "the table `c`" + needs}}));
}

TEST(CheckModel, ColumnsAndTheirTypes) {
  model::Table t;
  t.fields.add("name", field({}));
  t.fields.add("code", field({}));
  t.fields.add("price", number(false));
  t.fields.add("count", number(true));
  t.fields.add("done", of(FieldType{FieldType::Checkbox{}}));
  t.fields.add("when", of(FieldType{FieldType::Date{}}));
  t.fields.add("note", field({}));
  t.fields.add("gone", field({}));
  model::Map<model::Table> tables;
  tables.add("items", t);
  DbSchema s;
  // The declared type is compared as a name, not by how SQLite would store the values: VARCHAR(20)
  // is refused for text even though SQLite gives it text affinity. name, price and done match and
  // yield nothing. A column declared without a type is refused too, which leaves the end of its
  // message blank.
  s.tables["items"].columns = {col("id", "TEXT", true),    col("name", "TEXT"),
                               col("code", "VARCHAR(20)"), col("price", "DOUBLE"),
                               col("count", "REAL"),       col("done", "INT"),
                               col("when", "DATE"),        col("note", "")};
  const std::string f = "/data/tables/items/fields/";
  EXPECT_EQ(found(tables, s),
            (std::vector<std::pair<std::string, std::string>>{
                {f + "code", "a text field is a TEXT column, not VARCHAR(20)"},
                {f + "count", "a number field is a INTEGER or INT column, not REAL"},
                {f + "when", "a date field is a TEXT column, not DATE"},
                {f + "note", "a text field is a TEXT column, not "},
                {f + "gone", "the table `items` has no column `gone`: add it in a migration"}}));
}

// Lower and mixed case pass, but ignoring case does not widen the list: varchar is still no TEXT.
// The message quotes the type as the column declares it, in lower case.
TEST(CheckModel, TypesMatchInAnyCase) {
  model::Table t;
  t.fields.add("name", field({}));
  t.fields.add("count", number(true));
  t.fields.add("price", number(false));
  t.fields.add("done", of(FieldType{FieldType::Checkbox{}}));
  t.fields.add("note", field({}));
  model::Map<model::Table> tables;
  tables.add("items", t);
  DbSchema s;
  s.tables["items"].columns = {col("id", "text", true), col("name", "Text"),
                               col("count", "integer"), col("price", "real"),
                               col("done", "int"),      col("note", "varchar")};
  EXPECT_EQ(found(tables, s),
            (std::vector<std::pair<std::string, std::string>>{
                {"/data/tables/items/fields/note", "a text field is a TEXT column, not varchar"}}));
}

TEST(CheckModel, RelationsNeedTheirReference) {
  model::Table t;
  t.fields.add("customer", relation("customers"));
  t.fields.add("seller", relation("people"));
  t.fields.add("agent", relation("people"));
  model::Map<model::Table> tables;
  tables.add("orders", t);
  DbSchema s;
  auto& o = s.tables["orders"];
  o.columns = {col("id", "INTEGER", true), col("customer", "TEXT"), col("seller", "REAL"),
               col("agent", "INTEGER")};
  // A key to another table, or from another column, does not count.
  o.foreign_keys = {
      {"agent", "people", "key"}, {"customer", "clients", "id"}, {"other", "people", "id"}};
  // "agent" passes, though its key refers to `key` and not `id`: the referenced column is not
  // compared. "customer" has a key, but to `clients`. "seller" gets two problems, the type first,
  // because REAL is refused and the only other key to `people` starts from `other`; a wrong type
  // does not end the check of a field.
  const std::string f = "/data/tables/orders/fields/";
  EXPECT_EQ(found(tables, s),
            (std::vector<std::pair<std::string, std::string>>{
                {f + "customer",
                 "`customer` links to `customers`: its column needs `REFERENCES customers (id)`"},
                {f + "seller", "a relation field is a TEXT or INTEGER or INT column, not REAL"},
                {f + "seller",
                 "`seller` links to `people`: its column needs `REFERENCES people (id)`"}}));
}

// The check goes from the model to the database and not back. The column `x` is not reported, and
// `unrelated`, which the model doesn't name, isn't even held to the rule of an `id` primary key.
TEST(CheckModel, ExtraTablesAndColumnsAreFine) {
  model::Table t;
  t.fields.add("name", field({}));
  model::Map<model::Table> tables;
  tables.add("notes", t);
  DbSchema s;
  s.tables["notes"].columns = {col("id", "TEXT", true), col("name", "TEXT"), col("x", "BLOB")};
  s.tables["unrelated"].columns = {col("a", "")};
  EXPECT_TRUE(check_model(tables, s).empty());
}

}  // namespace
}  // namespace velmo_core::store::schema
