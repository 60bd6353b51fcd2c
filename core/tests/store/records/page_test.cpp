// Record text written straight from the statement, held byte for byte to
// the tree path that other readers keep (target.record, then json::dump):
// every field kind against every SQLite storage class and awkward values
// (extreme integers, reals at the edges of their forms, escapes, NULs,
// ill-formed UTF-8, JSON-holding text, blobs), hidden fields, and whole
// pages through the Store with their `next` and audit lines, as the
// developer and as callers whose roles filter, hide and mask.

#include "velmo_core/store/records/page.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"
#include "velmo_core/store/records/read.hpp"

namespace velmo_core::store::records {
namespace {

using testing::field_of;
using testing::StoreFile;
using values::Blob;
using values::SqlValue;

SqlValue text(std::string_view s) {
  return SqlValue{std::string(s)};
}

// Values of every storage class that a column of any declared type can end
// up holding (SQLite keeps what its affinity can't convert).
std::vector<SqlValue> awkward_values() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      values::Null{},
      SqlValue{std::int64_t{0}},
      SqlValue{std::int64_t{1}},
      SqlValue{std::int64_t{-1}},
      SqlValue{std::int64_t{7}},
      SqlValue{std::numeric_limits<std::int64_t>::max()},
      SqlValue{std::numeric_limits<std::int64_t>::min()},
      SqlValue{std::int64_t{9007199254740993}},  // no double holds it
      SqlValue{0.0},
      SqlValue{-0.0},
      SqlValue{3.0},
      SqlValue{0.1},
      SqlValue{2.5},
      SqlValue{1e15},
      SqlValue{1e16},
      SqlValue{123456789012345680000.0},
      SqlValue{1e-4},
      SqlValue{1e-5},
      SqlValue{1e-7},
      SqlValue{5e-324},
      SqlValue{1.7976931348623157e308},
      SqlValue{-2.2250738585072014e-308},
      SqlValue{inf},
      SqlValue{-inf},
      text(""),
      text("plain"),
      text("quote \" backslash \\ slash /"),
      text("\b\f\n\r\t\x01\x1f\x7f"),
      text(std::string_view("nul\0inside", 10)),
      text(std::string_view("\0", 1)),
      text("caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"),
      text("\xC3"),              // cut short
      text("a\xC3(b"),           // a lead byte without its continuation
      text("\xE0\x80\x80"),      // overlong
      text("\xED\xA0\x80"),      // a surrogate
      text("\xF0\x9F\x98"),      // four bytes cut at three
      text("\xF4\x90\x80\x80"),  // beyond U+10FFFF
      text("\x80\xBF\xFE\xFF"),  // continuations and bytes UTF-8 never uses
      text("12"),
      text("true"),
      text("null"),
      text("[\"urgent\",\"home\"]"),
      text("[ 1 , 2.50 , 1e2 ]"),
      text("{\"b\":1,\"a\":[{}]}"),
      text("{\"name\":\"x\xC3\"}"),  // JSON, once its bad byte reads as U+FFFD
      text("[1e400]"),
      text("\"\\ud800\""),
      text("[18446744073709551615, -9223372036854775808, 18446744073709551616]"),
      text("[\"\\u0000\\u001f\\\"\"]"),
      text("{\"a\":1,\"a\":2}"),
      text("[1,]"),
      SqlValue{Blob{}},
      SqlValue{Blob{{0x00, 0xff, '"'}}},
  };
}

// One table with a field of every kind (and each kind's variants that read
// values differently), read from a statement that selects bound values.
class RecordText : public StoreFile {
 protected:
  RecordText() {
    using T = model::FieldType;
    table.label = "Every";
    table.fields.add("text", field_of({T::Text{}}));
    table.fields.add("whole", field_of({T::Number{true}}));
    table.fields.add("real", field_of({T::Number{false}}));
    table.fields.add("date", field_of({T::Date{}}));
    table.fields.add("datetime", field_of({T::Datetime{}}));
    table.fields.add("choice", field_of({T::Choice{{}, false}}));
    table.fields.add("choices", field_of({T::Choice{{}, true}}));
    table.fields.add("checkbox", field_of({T::Checkbox{}}));
    table.fields.add("relation", field_of({T::Relation{"other"}}));
    table.fields.add("file", field_of({T::File{false}}));
    table.fields.add("files", field_of({T::File{true}}));
    table.fields.add("signature", field_of({T::Signature{}}));
    table.fields.add("with \"quote\" / \xC3", field_of({T::Text{}}));
    target.table = "every";
    target.model_table = &table;
  }

  // For each value: a row with that value as the id and in every visible
  // column; both forms of its record, and the ids both give the audit.
  void expect_same_for_every_value() {
    const std::size_t columns = 1 + target.visible().size();
    std::string sql = "SELECT ?";
    for (std::size_t i = 1; i < columns; ++i) sql += ", ?";
    const RecordWriter writer(target);
    auto r = store->sqlite().read([&](sqlite::Connection& c) -> Outcome<void> {
      for (const auto& v : awkward_values()) {
        auto statement = c.cached(sql);
        if (!statement.ok()) return err(Error::from(statement.error()));
        for (std::size_t i = 0; i < columns; ++i) {
          EXPECT_TRUE(statement->bind(static_cast<int>(i + 1), v).ok());
        }
        auto row = statement->step();
        EXPECT_TRUE(row.ok() && *row);
        auto tree = target.record(*statement);
        EXPECT_TRUE(tree.ok());
        std::string direct;
        json::Value id;
        writer.write(*statement, direct, id);
        EXPECT_EQ(direct, json::dump(*tree)) << "value " << values::literal(v);
        EXPECT_EQ(id, (*tree)["id"]) << "value " << values::literal(v);
        EXPECT_EQ(json::dump(id), json::dump((*tree)["id"]));
      }
      return {};
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  model::Table table;
  Target target;
};

TEST_F(RecordText, EveryKindEveryStorageClassAsTheTreeWritesIt) {
  expect_same_for_every_value();
}

TEST_F(RecordText, HiddenFieldsLeftOutAsTheTreeLeavesThem) {
  target.hidden = {"real", "choices", "with \"quote\" / \xC3"};
  expect_same_for_every_value();
  target.hidden.clear();
  for (const auto& [name, f] : table.fields) target.hidden.push_back(name);
  expect_same_for_every_value();
}

TEST(JsonPieces, AsJsonDumpWritesThem) {
  for (const auto& v : awkward_values()) {
    std::string direct;
    json::Value tree;
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      append_integer(direct, *n);
      tree = *n;
    } else if (const auto* d = std::get_if<double>(&v)) {
      append_real(direct, *d);
      tree = *d;
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      append_string(direct, *s);
      tree = *s;
    } else {
      continue;
    }
    EXPECT_EQ(direct, json::dump(tree)) << values::literal(v);
  }
  for (std::uint64_t n :
       {std::uint64_t{0}, std::uint64_t{50}, std::numeric_limits<std::uint64_t>::max()}) {
    std::string direct;
    append_unsigned(direct, n);
    EXPECT_EQ(direct, json::dump(json::Value(n)));
  }
  // Every single byte, and every byte pair, alone in a string: each escape
  // and each replacement of an ill-formed start.
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string s(1, static_cast<char>(a));
      if (b >= 0) s.push_back(static_cast<char>(b));
      std::string direct;
      append_string(direct, s);
      ASSERT_EQ(direct, json::dump(json::Value(text::valid_or_replaced(s)))) << a << " " << b;
    }
  }
}

// Whole pages through the Store: the answer text against the tree page
// dumped, and the audit lines of both reads, for callers who see all, see
// their own rows without a hidden field, and see a masked field.
class PageTexts : public StoreFile {
 protected:
  void SetUp() override {
    StoreFile::SetUp();
    exec(R"(INSERT INTO projects (id, name) VALUES ('p1', 'Alpha');
            INSERT INTO tasks (id, title, notes, done, count, amount, status, tags, due, owner,
                               region, project, attachment) VALUES
              ('a', 'Quote " and \ back', 'n' || char(0) || 'ul', 1, 9223372036854775807,
               10.5, 'open', '["urgent"]', '2026-01-05', 'u1', 'south', 'p1',
               '{"id":"f1","name":"a.pdf"}'),
              ('b', CAST(X'61C328E0808062' AS TEXT), X'00FF', 0, -9223372036854775808, 1e16,
               'done', '["urgently","home"]', '2026-02-01', 'u2', 'north', 'p1', 'not json'),
              ('c', char(1, 31, 127, 8232), 'note c', 2.5, 7, 9e999, NULL, 'nope', NULL,
               'u1', 'north', NULL, NULL),
              ('d', '', NULL, 'yes', 1.5, 3, 'open', '[]', '2026-03-01', 'u1', 'north', NULL,
               X'');
            INSERT INTO people (id, name) VALUES ('h1', 'Ann');
            INSERT INTO counters (id, n) VALUES (1, 5), (2, NULL), (9007199254740993, -1);)");
  }

  void expect_same(const Actor& actor, const char* table, const ListQuery& q) {
    audit->lines.clear();
    auto tree = store->list(actor, table, q);
    auto direct = store->list_text(actor, table, q);
    ASSERT_EQ(tree.ok(), direct.ok());
    if (!tree.ok()) {
      EXPECT_EQ(tree.error().message, direct.error().message);
      return;
    }
    EXPECT_EQ(direct->json, json::dump(json::Value(*tree)));
    EXPECT_EQ(direct->next, tree->next);
    ASSERT_EQ(audit->lines.size(), 2u);
    EXPECT_EQ(audit->lines[1], audit->lines[0]);
  }

  static std::vector<ListQuery> queries() {
    std::vector<ListQuery> out;
    auto add = [&](std::optional<std::uint64_t> limit, std::uint64_t offset, bool desc) {
      ListQuery q;
      q.limit = limit;
      q.offset = offset;
      if (desc) q.sort = {{"title", Direction::desc}};
      out.push_back(std::move(q));
    };
    add(std::nullopt, 0, false);
    add(0, 0, false);  // one record, and a next
    add(2, 0, false);
    add(2, 2, true);
    add(3, 1, false);
    add(4, 0, false);  // exactly all: no next
    add(50, 10, false);
    add(1, std::numeric_limits<std::uint64_t>::max(), false);
    return out;
  }
};

TEST_F(PageTexts, SameBytesAndAuditAsTheTreePage) {
  Caller member = testing::user("u1", {"member"});
  Caller north = testing::user("u2", {"north"});
  Caller both = testing::user("u1", {"member", "north"});  // amount masked outside the north
  for (const auto& q : queries()) {
    expect_same(developer(), "tasks", q);
    expect_same(as_user(member), "tasks", q);
    expect_same(as_user(north), "tasks", q);
    expect_same(as_user(both), "tasks", q);
    expect_same(developer(), "counters", q);
    expect_same(developer(), "projects", q);
  }
  // Refusals come in the same words.
  ListQuery bad;
  bad.sort = {{"notes", Direction::asc}};
  expect_same(as_user(member), "tasks", bad);
}

TEST_F(PageTexts, EmptyPageAndRelated) {
  exec("DELETE FROM counters");
  expect_same(developer(), "counters", {});
  auto direct = store->list_text(developer(), "counters", {});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->json, R"({"records":[],"next":null})");

  for (const auto& q : queries()) {
    audit->lines.clear();
    auto tree = store->related(developer(), "projects", "p1", "tasks", "project", q);
    auto text = store->related_text(developer(), "projects", "p1", "tasks", "project", q);
    ASSERT_TRUE(tree.ok() && text.ok());
    EXPECT_EQ(text->json, json::dump(json::Value(*tree)));
    ASSERT_EQ(audit->lines.size(), 4u);  // a get, then the page, for each
    EXPECT_EQ(audit->lines[2], audit->lines[0]);
    EXPECT_EQ(audit->lines[3], audit->lines[1]);
  }
  auto refused = store->related_text(developer(), "projects", "p1", "tasks", "title", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "`title` is not a relation of `tasks` to `projects`");
}

}  // namespace
}  // namespace velmo_core::store::records
