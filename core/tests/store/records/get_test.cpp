// One record through the Store: the not-found forms, the read audit (found,
// not found, and its failure), row filters and masking of a real role
// policy, reads inside a write, the record-or-id answer of the writes, and
// the field checks and column values the writes use.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "velmo_core/model/roles.hpp"
#include "velmo_core/store/records/read.hpp"

namespace velmo_core::store::records {
namespace {

using testing::StoreFile;
using values::SqlValue;

// The rows differ in owner and region on purpose. For u1, `member` reaches only a, `north` reaches
// only b, and neither role reaches c, which is u2's in the south.
class Get : public StoreFile {
 protected:
  void SetUp() override {
    StoreFile::SetUp();
    exec(R"(INSERT INTO tasks (id, title, notes, amount, owner, region, done, count) VALUES
              ('a', 'A', 'note a', 10.5, 'u1', 'south', 1, 3),
              ('b', 'B', 'note b', 20, 'u2', 'north', 0, NULL),
              ('c', 'C', 'note c', 30, 'u2', 'south', NULL, NULL);
            INSERT INTO counters (id, n) VALUES (7, 70);)");
  }
};

TEST_F(Get, NotFoundNamesTheIdAsJson) {
  // `audited` stands apart from `id` because the two can differ: the text "9" is asked for, and
  // the number 9 is recorded and named in the message.
  struct Case {
    const char* table;
    json::Value id;
    const char* message;
    json::Value audited;
  } cases[] = {
      {"tasks", "abc", R"(no record "abc" in `tasks`)", "abc"},
      {"counters", 8, "no record 8 in `counters`", 8},
      // A text of digits on an integer-keyed table is the integer it writes.
      {"counters", "9", "no record 9 in `counters`", 9},
  };
  for (const auto& k : cases) {
    // Each case looks at `lines[0]`, so the line of the case before has to go first.
    audit->lines.clear();
    auto r = store->get(developer(), k.table, k.id);
    ASSERT_FALSE(r.ok()) << k.message;
    EXPECT_EQ(r.error(), Error::not_found(k.message));
    // Recorded, as not found, before the answer.
    ASSERT_EQ(audit->lines.size(), 1u);
    EXPECT_EQ(audit->lines[0].op, "get");
    EXPECT_EQ(audit->lines[0].table, k.table);
    EXPECT_EQ(audit->lines[0].ids, std::vector<json::Value>{k.audited});
    EXPECT_EQ(audit->lines[0].found, std::optional<bool>(false));
    // A read by id is described by its id and whether it was found; the query text and the number
    // of rows stay unset.
    EXPECT_FALSE(audit->lines[0].query.has_value());
    EXPECT_FALSE(audit->lines[0].rows.has_value());
  }
}

TEST_F(Get, IdsOfTheWrongFormAreRefusedUnaudited) {
  // The table's key decides the form. `tasks` refuses the number 7 because its ids are text;
  // `counters` refuses "x" and 1.5 because neither is a whole number, though a text of digits
  // would pass.
  struct Case {
    const char* table;
    json::Value id;
    const char* message;
  } cases[] = {
      {"tasks", 7, "an id is a string, not a number"},
      {"tasks", "a b", R"(the id "a b" must be 1 to 64 letters, digits, `_` or `-`)"},
      {"counters", "x", R"(the id "x" is not a number)"},
      {"counters", 1.5, "the id 1.5 is not a whole number"},
  };
  for (const auto& k : cases) {
    auto r = store->get(developer(), k.table, k.id);
    ASSERT_FALSE(r.ok()) << k.message;
    EXPECT_EQ(r.error(), Error::invalid(k.message));
  }
  // A malformed id is turned down before anything is looked up, so it leaves no line, unlike a
  // well-formed id that isn't there.
  EXPECT_TRUE(audit->lines.empty());
}

TEST_F(Get, TheRecordInModelOrderAndItsAudit) {
  auto r = store->get(developer(), "tasks", "a");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // `region` is the table's first column but comes where the model has it.
  EXPECT_EQ(r->dump(),
            R"({"id":"a","title":"A","notes":"note a","done":true,"count":3,"amount":10.5,)"
            R"("status":null,"tags":null,"due":null,"owner":"u1","region":"south",)"
            R"("project":null,"person":null,"attachment":null})");
  // Checked before the next read, which adds a line of its own.
  ASSERT_EQ(audit->lines.size(), 1u);
  EXPECT_EQ(audit->lines[0].found, std::optional<bool>(true));
  EXPECT_EQ(audit->lines[0].ids, std::vector<json::Value>{"a"});

  // On an integer-keyed table the record's `id` is a number, not a text.
  auto counter = store->get(developer(), "counters", 7);
  ASSERT_TRUE(counter.ok());
  EXPECT_EQ(counter->dump(), R"({"id":7,"n":70})");
}

TEST_F(Get, AFailedAuditFailsTheRead) {
  // No line is recorded yet, so index 0 is the very next one. The record exists, but it must not
  // be handed out when the read can't be recorded.
  audit->fail_at = 0;
  auto found = store->get(developer(), "tasks", "a");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), Error(Code::unavailable, "the read audit can't be written"));
  audit->fail_at = 0;
  // The refused line wasn't kept, so the list is still empty and this read is refused as well. The
  // caller gets the audit's error and not "no record", because the line is written before the
  // answer.
  auto missing = store->get(developer(), "tasks", "zz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, Code::unavailable);
}

TEST_F(Get, RowFilterAndMaskingOfRealRoles) {
  // member: owner == user, notes hidden; north: region north, amount hidden.
  const Caller member = testing::user("u1", {"member"});
  auto own = store->get(as_user(member), "tasks", "a");
  ASSERT_TRUE(own.ok()) << own.error().message;
  // With a single role that hides the field on every row, the key is missing altogether instead of
  // being null.
  EXPECT_FALSE(own->contains("notes"));
  EXPECT_EQ((*own)["amount"], 10.5);
  // Out of reach reads exactly as missing.
  auto other = store->get(as_user(member), "tasks", "b");
  ASSERT_FALSE(other.ok());
  // The text is the same as for an id that doesn't exist, so the answer doesn't reveal that b is
  // there.
  EXPECT_EQ(other.error(), Error::not_found(R"(no record "b" in `tasks`)"));

  // Both roles: each field shows on the rows of the role that doesn't hide it.
  const Caller both = testing::user("u1", {"member", "north"});
  // Now `notes` and `amount` are each visible through one of the two roles, so both keys stay in
  // the record and the value is decided row by row.
  auto a = store->get(as_user(both), "tasks", "a");  // u1's, in the south
  auto b = store->get(as_user(both), "tasks", "b");  // u2's, in the north
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ((*a)["amount"], 10.5);
  // a is reached only through `member`, which hides `notes`; b only through `north`, which hides
  // `amount`. The hidden value reads as null with its key kept.
  EXPECT_TRUE((*a)["notes"].is_null());
  EXPECT_TRUE((*b)["amount"].is_null());
  EXPECT_EQ((*b)["notes"], "note b");
  // c belongs to u2 and lies in the south, so neither role's filter lets it through.
  EXPECT_FALSE(store->get(as_user(both), "tasks", "c").ok());
}

TEST_F(Get, OnAConnectionInsideAWriteItSeesTheWrite) {
  // The insert stays uncommitted, so only the connection that made it can see the row. This is why
  // the read is given `&c`.
  auto r = store->sqlite().write([&](sqlite::Connection& c) -> Outcome<json::Value> {
    if (auto x = c.exec("BEGIN IMMEDIATE; INSERT INTO tasks (id, title) VALUES ('new', 'N')");
        !x.ok())
      return err(Error::from(x.error()));
    // The outcome is kept until after the rollback, so the transaction is closed whether or not
    // the read succeeded.
    auto inside = store->get_on(&c, developer(), "tasks", "new");
    (void)c.exec("ROLLBACK");
    return inside;
  });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["title"], "N");
  // After the rollback the ordinary read finds nothing, which shows that the record above came
  // from the open transaction.
  EXPECT_FALSE(store->get(developer(), "tasks", "new").ok());
}

TEST_F(Get, ExistsAsksTheOperationsRowFilterOnly) {
  const Caller member = testing::user("u1", {"member"});
  const Caller both = testing::user("u1", {"member", "north"});
  // Each target carries the row filter for one caller and one operation: u1's own rows here, those
  // or the northern ones for `read`, and no restriction for the developer.
  auto update = store->target(as_user(member), store->schema(), "tasks", model::Op::update);
  auto read = store->target(as_user(both), store->schema(), "tasks", model::Op::read);
  auto any = store->target(developer(), store->schema(), "tasks", model::Op::delete_);
  ASSERT_TRUE(update.ok() && read.ok() && any.ok());
  // Every field masked so that no mask ever holds: the record is still there.
  Target masked = *any;
  // The SQL condition `0` is false on every row, so each field is masked everywhere; the view
  // filter below gets the same condition.
  for (const auto& [name, f] : masked.model_table->fields)
    masked.masking.push_back({name, {"0", {}}});
  masked.view_filter = SqlFilter{"0", {}};
  // The pairs to compare are b, out of reach for `update` but within reach for `read`, and c,
  // which exists for `masked` just as for `any`. If `exists` looked at the masks or the view
  // filter, `masked` would answer false.
  struct Case {
    const Target* target;
    const char* id;
    bool exists;
  } cases[] = {
      {&*update, "a", true}, {&*update, "b", false}, {&*update, "zz", false}, {&*read, "b", true},
      {&*read, "c", false},  {&masked, "c", true},   {&*any, "c", true},      {&*any, "zz", false},
  };
  for (const auto& k : cases) {
    // Calls the function on a bare connection, so nothing but the target decides the answer.
    auto r = store->sqlite().read([&](sqlite::Connection& c) {
      return records::exists(c, *k.target, SqlValue{std::string(k.id)});
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, k.exists) << k.id;
  }
  // A get through the same masked target finds nothing: the view filter holds nowhere.
  auto got = store->sqlite().read(
      [&](sqlite::Connection& c) { return records::get(c, masked, SqlValue{std::string("c")}); });
  // At this level a record that isn't found is a success holding an empty optional; the "no
  // record" error seen in the other tests is not made here.
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(Get, ReadableOrIdAnswersTheIdWhereTheReadIsRefused) {
  const Caller member = testing::user("u1", {"member"});
  const Caller none = testing::user("u9", {"nobody"});
  // An `answer` of nullptr means that the whole record is expected; otherwise it is the exact JSON
  // of the fallback, whose id keeps its kind: "b" is text and 7 a number.
  struct Case {
    const Caller* caller;
    const char* table;
    SqlValue id;
    const char* answer;
  } cases[] = {
      {&member, "tasks", std::string("a"), nullptr},
      {&member, "tasks", std::string("b"), R"({"id":"b"})"},    // outside the row filter
      {&member, "tasks", std::string("zz"), R"({"id":"zz"})"},  // not there
      {&none, "tasks", std::string("a"), R"({"id":"a"})"},      // refused outright
      {&none, "counters", std::int64_t{7}, R"({"id":7})"},
  };
  for (const auto& k : cases) {
    // The call succeeds in every case, even for a caller whose role grants no table at all: being
    // refused the read turns into the bare id.
    auto r = store->readable_or_id(nullptr, as_user(*k.caller), k.table, k.id);
    ASSERT_TRUE(r.ok()) << r.error().message;
    if (k.answer) {
      EXPECT_EQ(r->dump(), k.answer);
    } else {
      // The title is in the record but not in the fallback, so it shows that the read went
      // through.
      EXPECT_EQ((*r)["title"], "A");
    }
  }
  // Any other failure is the answer.
  exec("DROP TABLE notes");
  // The model still has `notes` while the file no longer does. The developer may read everything,
  // so this isn't a refused read, and the failure has to come out instead of `{"id":"x"}`.
  auto gone = store->readable_or_id(nullptr, developer(), "notes", std::string("x"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, Code::failed_precondition);
}

TEST_F(Get, CheckFieldsRefusesUnknownKeysBeforeProtectedOnes) {
  const Caller member = testing::user("u1", {"member"});
  auto t = store->target(as_user(member), store->schema(), "tasks", model::Op::update);
  ASSERT_TRUE(t.ok());
  // `id` passes although it isn't among the model's fields, and so does an empty object. A hidden
  // field and a read-only one are denied in the same words. With `title`, `owner` and `notes`
  // given, the keys are taken in the order written, so `owner` is the one named.
  struct Case {
    json::Value values;
    std::optional<Error> refusal;
  } cases[] = {
      {{{"id", "x"}, {"title", "T"}}, std::nullopt},
      {json::Value::object(), std::nullopt},
      {{{"title", "T"}, {"bogus", 1}}, Error::invalid("the table `tasks` has no field `bogus`")},
      {{{"notes", "n"}}, Error::denied("you can't change `notes`")},
      {{{"owner", "u2"}}, Error::denied("you can't change `owner`")},
      // The first pass runs over every key before the second.
      {{{"owner", "u2"}, {"bogus", 1}}, Error::invalid("the table `tasks` has no field `bogus`")},
      {{{"title", "T"}, {"owner", "u2"}, {"notes", ""}}, Error::denied("you can't change `owner`")},
  };
  for (const auto& k : cases) {
    // Needs only the target and the values, no store: the target already knows which fields this
    // caller may not change.
    auto r = Store::check_fields(*t, k.values);
    if (!k.refusal) {
      EXPECT_TRUE(r.ok()) << k.values.dump();
    } else {
      ASSERT_FALSE(r.ok()) << k.values.dump();
      EXPECT_EQ(r.error(), *k.refusal);
    }
  }
}

TEST_F(Get, ColumnValuesOfPlainAndFileFields) {
  const auto& fields = model.data.tables.find("tasks")->fields;
  // The field is looked up without a check, so `name` must be a field of `tasks` in the model.
  auto value = [&](const char* name, const json::Value& v) {
    return store->column_value(name, fields.find(name)->type, v);
  };
  auto count = value("count", 4);
  ASSERT_TRUE(count.ok());
  // The kind is compared along with the value: the integer 4 is expected, and a real 4.0 would not
  // be equal to it.
  EXPECT_EQ(*count, SqlValue{std::int64_t{4}});
  auto bad = value("count", 4.5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error::invalid("`count`: 4.5 is not a whole number"));
  // Null empties a file field: it becomes an SQL NULL and not a JSON text.
  auto null = value("attachment", nullptr);
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(*null, SqlValue{values::Null{}});

  const std::string bytes = "hello";
  // Both files hold the same five bytes under different names; they are there to be referred to by
  // id below.
  auto one = store->put_file("a.txt", "text/plain",
                             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  auto two = store->put_file("b.txt", "text/plain",
                             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(one.ok() && two.ok());
  // The client's reference is completed from the stored file.
  auto stored = value("attachment", json::Value::array({{{"id", one->id}}}));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  // A file field is stored as JSON text in its column, so the value has to be parsed before its
  // parts can be checked.
  const auto* text = std::get_if<std::string>(&*stored);
  ASSERT_NE(text, nullptr);
  auto back = json::parse(*text);
  ASSERT_TRUE(back.ok());
  // Only the id was sent; the name and the size, 5 for "hello", were filled in from the stored
  // file.
  EXPECT_EQ((*back)[0]["name"], "a.txt");
  EXPECT_EQ((*back)[0]["size"], 5);
  // Both files exist, so it is their number that is refused: the field isn't declared as multiple
  // and takes one.
  auto many = value("attachment", json::Value::array({{{"id", one->id}}, {{"id", two->id}}}));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error(), Error::invalid("`attachment`: at most 1 file(s) here"));
  // No file was stored under this id. The error is that of an invalid value, not of a missing
  // record, and only the field's name at its start is fixed by the test.
  auto unknown = value("attachment", json::Value::array({{{"id", "zzzzzzzzzzzzzzzzzzzz"}}}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, Code::invalid_argument);
  EXPECT_TRUE(unknown.error().message.starts_with("`attachment`: ")) << unknown.error().message;
}

}  // namespace
}  // namespace velmo_core::store::records
