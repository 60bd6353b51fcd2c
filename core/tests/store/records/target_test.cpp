// Targets: the statement pieces they write (exact texts and parameter
// order), field lookup with hidden fields indistinguishable from missing
// ones, the integer-id rule, records built in model order, masked writes,
// and the Store's resolution of a table with its cached model check.

#include "velmo_core/store/records/target.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "velmo_core/model/roles.hpp"
#include "velmo_core/store/records/conditions.hpp"
#include "velmo_core/store/records/read.hpp"

namespace velmo_core::store::records {
namespace {

using testing::field_of;
using testing::StoreFile;
using values::SqlValue;

// The table `deals` {title, region, amount} with a masked amount and a row
// filter, as a policy would leave it.
struct Deals : ::testing::Test {
  // `id` is a column of `db` but no field of the model table, which is why looking it up later
  // gives no field type. The SQL built from this fixture is compared as text and never run, so
  // filters may name an `owner` column that `db` lacks.
  Deals() {
    table.label = "Deal";
    table.fields.add("title", field_of({model::FieldType::Text{}}));
    table.fields.add("region", field_of({model::FieldType::Text{}}));
    table.fields.add("amount", field_of({model::FieldType::Number{}}));
    db.columns = {
        {"id", "TEXT", false, true}, {"title", "TEXT"}, {"region", "TEXT"}, {"amount", "REAL"}};
    target.table = "deals";
    // The target holds pointers to the fixture's own members, so a test that changes `db`
    // afterwards, such as by switching off `rowid`, changes what the target sees.
    target.model_table = &table;
    target.db_table = &db;
  }
  void mask() {
    target.masking = {{"amount", {"t.\"region\" = ?", {SqlValue{std::string("north")}}}}};
    target.filter = SqlFilter{"t.\"owner\" = ?", {SqlValue{std::string("u1")}}};
  }
  model::Table table;
  schema::DbTable db;
  Target target;
};

TEST_F(Deals, PlainSourceAndRowFilter) {
  target.filter = SqlFilter{"t.\"owner\" = ?", {SqlValue{std::string("u1")}}};
  Sql sql = target.select();
  EXPECT_EQ(sql.text, R"(SELECT t."id", t."title", t."region", t."amount" FROM "deals" AS t)");
  EXPECT_TRUE(sql.params.empty());
  target.read_filter_into(sql);
  // ` AS t` is five characters, so this cuts off the source and leaves what `read_filter_into`
  // appended. The piece starts with ` AND `, so a statement needs a condition in front of it.
  EXPECT_EQ(sql.text.substr(sql.text.find(" AS t") + 5), R"( AND (t."owner" = ?))");
  ASSERT_EQ(sql.params.size(), 1u);
}

TEST_F(Deals, MaskedSourceHoldsTheRowFilterAndMaskingParametersComeFirst) {
  mask();
  Sql source;
  // The masked source is a derived table that takes the alias `t` again, so conditions written for
  // `t` fit it unchanged. The row filter goes inside, because the inner list doesn't pass `owner`
  // on and an outer filter couldn't name it. The `CASE` has no `ELSE`, so `amount` is NULL where
  // the mask's condition fails. `rowid` is listed explicitly to carry it out to the outer query,
  // and `WHERE 1` lets further pieces start with ` AND `.
  target.from(source);
  EXPECT_EQ(
      source.text,
      R"((SELECT t.rowid AS rowid, t."id", t."title", t."region", CASE WHEN (t."region" = ?) )"
      R"(THEN t."amount" END AS "amount" FROM "deals" AS t WHERE 1 AND (t."owner" = ?)) AS t)");
  // Parameters bind to the `?` marks in text order. The mask stands in the select list, ahead of
  // the `WHERE`, so `north` must come before the row filter's `u1`.
  EXPECT_EQ(source.params, (std::vector<SqlValue>{std::string("north"), std::string("u1")}));

  // Without a view filter a read adds nothing over the masked rows; with one,
  // only the view filter, after everything else.
  Sql none;
  target.read_filter_into(none);
  EXPECT_EQ(none.text, "");
  target.view_filter = SqlFilter{"t.\"title\" = ?", {SqlValue{std::string("x")}}};
  ListQuery q;
  q.where = {{"region", Operator::eq, "south"}};
  // `select` already brings the two parameters of the source; `conditions` then adds `south` for
  // the query and `x` for the view filter, matching the `?` marks from left to right.
  Sql sql = target.select();
  ASSERT_TRUE(conditions(sql, target, q).ok());
  EXPECT_TRUE(sql.text.ends_with(R"( WHERE 1 AND t."region" = ? AND (t."title" = ?))")) << sql.text;
  EXPECT_EQ(sql.params, (std::vector<SqlValue>{std::string("north"), std::string("u1"),
                                               std::string("south"), std::string("x")}));
}

TEST_F(Deals, WithoutRowidTheMaskedSourceCarriesNone) {
  mask();
  // A table without a rowid has no such column to select, so naming it in the inner list would
  // make the statement fail in SQLite.
  db.rowid = false;
  Sql source;
  target.from(source);
  EXPECT_TRUE(source.text.starts_with(R"((SELECT t."id", t."title")")) << source.text;
}

TEST_F(Deals, HiddenFieldsAreRefusedInTheWordsOfMissingOnes) {
  target.hidden = {"amount"};
  auto id = target.field("id");
  ASSERT_TRUE(id.ok());
  // Success with a null type means the id. Whether a field exists is told by `ok()`, not by the
  // pointer.
  EXPECT_EQ(*id, nullptr);
  auto title = target.field("title");
  ASSERT_TRUE(title.ok());
  EXPECT_EQ(*title, &table.fields.find("title")->type);
  for (const char* name : {"amount", "nothing", "Title", ""}) {
    auto f = target.field(name);
    ASSERT_FALSE(f.ok()) << name;
    // `amount` exists but is hidden, `nothing` doesn't exist and `Title` differs in case; with
    // equal words the answer doesn't reveal which of these applies.
    EXPECT_EQ(f.error(),
              Error::invalid(std::string("the table `deals` has no field `") + name + "`"));
  }
  auto visible = target.visible();
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].name, "title");
  EXPECT_EQ(visible[1].name, "region");
  EXPECT_EQ(target.select().text, R"(SELECT t."id", t."title", t."region" FROM "deals" AS t)");
}

TEST_F(Deals, EveryFieldHiddenSelectsTheIdAlone) {
  target.table = "notes";
  target.hidden = {"title", "region", "amount"};
  EXPECT_EQ(target.select().text, R"(SELECT t."id" FROM "notes" AS t)");
}

// A null type picks the id rule, any other the field's own. The field's error starts with its
// name, as for `"lots"` in `amount`, while the error for the id 7 stands without one.
TEST_F(Deals, ConditionValuesAreConvertedForTheFieldOrTheId) {
  auto amount = target.field("amount");
  ASSERT_TRUE(amount.ok());
  auto ok = target.condition(*amount, "amount", 2.5);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, SqlValue{2.5});
  auto bad = target.condition(*amount, "amount", "lots");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error::invalid("`amount`: a string instead of a number"));
  // Text ids: a number is no id, and the message is the conversion's own.
  auto id = target.condition(nullptr, "id", 7);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), Error::invalid("an id is a string, not a number"));
}

// The integer-id rule, by the id column's declaration.
TEST(IntegerIds, OnlyAnIntegerPrimaryKeyNamedId) {
  // SQLite makes a column an alias of the rowid when its declared type is exactly INTEGER, in any
  // letter case, and it alone is the primary key. INT and BIGINT columns hold integers too but
  // stay ordinary columns, as does an INTEGER column beside another primary key. The last row has
  // the right declaration under the wrong name.
  struct Case {
    const char* columns;
    bool integer;
  } cases[] = {
      {"id INTEGER PRIMARY KEY", true},          {"id integer primary key", true},
      {"id Integer PRIMARY KEY, x TEXT", true},  {"id INT PRIMARY KEY", false},
      {"id BIGINT PRIMARY KEY", false},          {"id TEXT PRIMARY KEY", false},
      {"id INTEGER, x TEXT PRIMARY KEY", false}, {"id INTEGER", false},
      {"x INTEGER PRIMARY KEY", false},
  };
  velmo_test::TempDir dir;
  auto c = sqlite::Connection::open(dir.file("ids.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c.ok());
  int n = 0;
  for (const auto& k : cases) {
    ASSERT_TRUE(c->exec("CREATE TABLE t" + std::to_string(n++) + " (" + k.columns + ")").ok());
  }
  auto s = schema::DbSchema::read(*c);
  ASSERT_TRUE(s.ok());
  n = 0;
  for (const auto& k : cases) {
    Target t;
    t.db_table = s->table("t" + std::to_string(n++));
    ASSERT_NE(t.db_table, nullptr);
    EXPECT_EQ(t.integer_ids(), k.integer) << k.columns;
  }
}

class Targets : public StoreFile {};

TEST_F(Targets, ReservedAndUnknownNamesAreNoTable) {
  // A model may name a table "sqlite_..."; it is still no record table.
  auto text = std::string(testing::app_json);
  // The longer search text picks the right occurrence, and 7 is the length of `"notes"` with its
  // quotes, so the rest stays. Were the text not found, `replace` would get npos and throw
  // `std::out_of_range`, so the test can't go on with an unrenamed table.
  text.replace(text.find("\"notes\": { \"label\""), 7, "\"sqlite_notes\"");
  text.replace(text.find("\"notes\": { \"ops\""), 7, "\"sqlite_notes\"");
  model::Model odd = testing::load(text);
  ASSERT_TRUE(odd.data.tables.contains("sqlite_notes"));
  const Actor actor = as(unrestricted, nobody, odd);
  // `sqlite_notes` is in the model and `sqlite_master` in SQLite itself, yet both get the words of
  // a table that doesn't exist.
  struct Case {
    const char* name;
    Code code;
    const char* message;
  } cases[] = {
      {"_velmo_settings", Code::not_found, "no table `_velmo_settings`"},
      {"sqlite_notes", Code::not_found, "no table `sqlite_notes`"},
      {"sqlite_master", Code::not_found, "no table `sqlite_master`"},
      // Six bytes are no prefix: the model is asked, and lacks it.
      {"_velmo", Code::not_found, "no table `_velmo`"},
      {"missing", Code::not_found, "no table `missing`"},
  };
  for (const auto& k : cases) {
    auto t = store->target(actor, store->schema(), k.name, model::Op::read);
    ASSERT_FALSE(t.ok()) << k.name;
    EXPECT_EQ(t.error(), Error(k.code, k.message));
  }
  // The get of a reserved name answers the same, before the id is looked at.
  auto g = store->get(actor, "_velmo_settings", nullptr);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), Error::not_found("no table `_velmo_settings`"));
}

TEST_F(Targets, MissingTableAndDisagreementAreFailedPreconditions) {
  exec(R"(DROP TABLE notes; ALTER TABLE counters DROP COLUMN n;
          CREATE TABLE "order" (id TEXT PRIMARY KEY, x TEXT);
          CREATE TABLE "orders" (id TEXT PRIMARY KEY))");
  auto text = std::string(testing::app_json);
  // `orders` lacks its column; `order`, a prefix of it, is sound.
  text.replace(
      text.find("\"counters\": {"), 0,
      R"("order": { "label": "Order", "fields": { "x": { "type": "text", "label": "X" } } },
                  "orders": { "label": "Orders", "fields": { "x": { "type": "text", "label": "X" } } }, )");
  model::Model m = testing::load(text);
  const Actor actor = as(unrestricted, nobody, m);
  struct Case {
    const char* table;
    const char* message;  // nullptr: resolves
  } cases[] = {
      {"notes", "the database has no table `notes`: is a migration missing?"},
      {"counters",
       "the model and the database disagree: /data/tables/counters/fields/n: the table "
       "`counters` has no column `n`: add it in a migration"},
      {"orders",
       "the model and the database disagree: /data/tables/orders/fields/x: the table "
       "`orders` has no column `x`: add it in a migration"},
      {"order", nullptr},
  };
  // Since `/data/tables/order` is a prefix of `/data/tables/orders/fields/x`, a plain prefix test
  // would blame `order` for the missing column of `orders`. Both passes must keep the two apart.
  for (int pass = 0; pass < 2; ++pass) {  // the second answers from what the first found
    for (const auto& k : cases) {
      auto t = store->target(actor, store->schema(), k.table, model::Op::read);
      if (!k.message) {
        EXPECT_TRUE(t.ok()) << k.table << ": " << t.error().message;
        continue;
      }
      ASSERT_FALSE(t.ok()) << k.table;
      EXPECT_EQ(t.error(), Error(Code::failed_precondition, k.message));
    }
  }
}

TEST_F(Targets, TheRememberedCheckFollowsTheSchemaAndTheModel) {
  const Actor actor = developer();
  // Gives the store a result to remember, which the calls below must not reuse wrongly. Each call
  // asks for `store->schema()` anew, as a snapshot held from before the change would hide it.
  ASSERT_TRUE(store->target(actor, store->schema(), "counters", model::Op::read).ok());
  // The same model against a new snapshot: checked again.
  exec("ALTER TABLE counters DROP COLUMN n");
  auto broken = store->target(actor, store->schema(), "counters", model::Op::read);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, Code::failed_precondition);
  exec("ALTER TABLE counters ADD COLUMN n INTEGER");
  EXPECT_TRUE(store->target(actor, store->schema(), "counters", model::Op::read).ok());

  // Another model with the same table name against the same snapshot.
  auto text = std::string(testing::app_json);
  text.replace(text.find(R"("n": { "type": "number")"), 4, R"("m":)");
  model::Model other = testing::load(text);
  auto changed =
      store->target(as(unrestricted, nobody, other), store->schema(), "counters", model::Op::read);
  ASSERT_FALSE(changed.ok());
  EXPECT_NE(changed.error().message.find("has no column `m`"), std::string::npos);
  // A field's kind counts too: a relation where a number stood.
  text = std::string(testing::app_json);
  // Here the whole matched text is replaced, so its length comes from the same literal. The column
  // `n` exists this time, and the complaint is about its type.
  text.replace(text.find(R"("type": "number", "label": "N", "integer": true)"),
               std::string(R"("type": "number", "label": "N", "integer": true)").size(),
               R"("type": "text", "label": "N")");
  model::Model texty = testing::load(text);
  auto kind =
      store->target(as(unrestricted, nobody, texty), store->schema(), "counters", model::Op::read);
  ASSERT_FALSE(kind.ok());
  EXPECT_NE(kind.error().message.find("a text field is a TEXT column, not INTEGER"),
            std::string::npos);
  // And the first model is still fine against this snapshot.
  EXPECT_TRUE(store->target(actor, store->schema(), "counters", model::Op::read).ok());
}

TEST_F(Targets, ThePolicyAnswersForTheOperation) {
  const Caller c = testing::user("u1", {"nobody"});
  auto refused = store->target(as_user(c), store->schema(), "tasks", model::Op::read);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, Code::permission_denied);

  const Caller member = testing::user("u1", {"member"});
  auto t = store->target(as_user(member), store->schema(), "tasks", model::Op::update);
  ASSERT_TRUE(t.ok()) << t.error().message;
  // The policy's answer travels in the target: `member` may update tasks, but with `notes` hidden,
  // `owner` read-only and a row filter on top.
  EXPECT_EQ(t->hidden, std::vector<std::string>{"notes"});
  EXPECT_EQ(t->read_only, std::vector<std::string>{"owner"});
  ASSERT_TRUE(t->filter.has_value());
  EXPECT_FALSE(t->view_filter.has_value());
  EXPECT_EQ(t->table, "tasks");
  EXPECT_EQ(t->model_table, model.data.tables.find("tasks"));
  // The target carries the schema snapshot it was resolved with, and `db_table` points into that
  // snapshot, so the pointer should be kept together with it.
  EXPECT_EQ(t->db_table, t->schema->table("tasks"));
  EXPECT_FALSE(t->integer_ids());
  auto counters = store->target(developer(), store->schema(), "counters", model::Op::read);
  ASSERT_TRUE(counters.ok());
  EXPECT_TRUE(counters->integer_ids());
}

class MaskedWrites : public StoreFile {
 protected:
  // An override replaces the base `SetUp`, so it is called explicitly, and first, because the next
  // lines use what it prepares. The record has owner `u1` and region `north`: the mask on `amount`
  // lets it through, while `notes` wants `south` and `title` wants `east`.
  void SetUp() override {
    StoreFile::SetUp();
    exec(R"(INSERT INTO tasks (id, title, owner, region) VALUES ('a', 'A', 'u1', 'north'))");
    table = model.data.tables.find("tasks");
    target.table = "tasks";
    target.model_table = table;
    target.masking = {{"amount", {"t.\"owner\" = ?", {SqlValue{std::string("u1")}}}},
                      {"notes", {"t.\"region\" = ?", {SqlValue{std::string("south")}}}},
                      {"title", {"t.\"region\" = ?", {SqlValue{std::string("east")}}}}};
  }
  Outcome<void> check(const json::Value& values, const char* id = "a") {
    return store->sqlite().write([&](sqlite::Connection& c) {
      return target.masked_writes(c, SqlValue{std::string(id)}, values);
    });
  }
  const model::Table* table = nullptr;
  Target target;
};

TEST_F(MaskedWrites, EachWrittenMaskedFieldMustReachTheRecord) {
  // Traced against record `a`: `amount` with `notes` passes the first mask and fails the second,
  // so `notes` is named. `count` and `done` have no mask. Writing null still counts as a write, so
  // `title` is refused.
  struct Case {
    json::Value values;
    const char* refused;  // the field refused, or nullptr
  } cases[] = {
      {{{"amount", 3}}, nullptr},
      {{{"count", 3}, {"done", true}}, nullptr},
      {{{"amount", 1}, {"notes", "x"}}, "notes"},
      // Refused on the first in the maskings' order, not the values' order.
      {{{"title", "x"}, {"notes", "x"}}, "notes"},
      {{{"title", nullptr}}, "title"},
  };
  for (const auto& k : cases) {
    auto r = check(k.values);
    if (!k.refused) {
      EXPECT_TRUE(r.ok()) << k.values.dump() << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok()) << k.values.dump();
    EXPECT_EQ(r.error(), Error::denied(std::string("you can't change `") + k.refused +
                                       "` on this record: none of your roles that may change it "
                                       "reaches it"));
  }
  // The record must exist for the check to pass.
  EXPECT_FALSE(check({{"amount", 1}}, "zz").ok());
}

TEST_F(MaskedWrites, NoStatementRunsWhenNoMaskedFieldIsWritten) {
  // Against a table that isn't there, any statement would fail.
  target.table = "gone";
  EXPECT_TRUE(check({{"count", 1}, {"done", false}}).ok());
  // `amount` is masked, so a statement does run and hits the missing table. That comes back as
  // `internal` and not as a refusal, which keeps a database failure apart from a missing right.
  auto r = check({{"amount", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Code::internal);
}

}  // namespace
}  // namespace velmo_core::store::records
