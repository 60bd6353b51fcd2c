// Bytes that are not UTF-8, stored by SQL or quoted by SQLite, never stop a
// task: records, aggregate keys, raw queries and their errors come out as
// well-formed text (U+FFFD in place of each bad sequence) that JSON writes.

#include <gtest/gtest.h>

#include "records/fixture.hpp"
#include "velmo_core/store/records/aggregate.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store {
namespace {

using records::testing::StoreFile;

class BadBytes : public StoreFile {
 protected:
  void SetUp() override {
    StoreFile::SetUp();
    // Text with a stray byte and a cut-off character, a text field holding
    // a blob, and a list field whose JSON text has a bad byte in a string.
    exec(R"(INSERT INTO tasks (id, title, notes, region, tags) VALUES
              ('a', CAST(x'41ff42' AS TEXT), x'ff00', CAST(x'6e6fe282' AS TEXT),
               CAST(x'5b2275ff225d' AS TEXT)),
              ('b', 'B', NULL, CAST(x'6e6fe282' AS TEXT), NULL);)");
  }
};

TEST_F(BadBytes, ARecordReadsBackWithReplacementCharacters) {
  auto got = store->get(developer(), "tasks", "a");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ((*got)["title"], "A\uFFFDB");
  EXPECT_EQ((*got)["notes"], nullptr);  // a blob is no value of a text field
  EXPECT_EQ((*got)["region"], "no\uFFFD");
  EXPECT_EQ((*got)["tags"], json::Value::array({"u\uFFFD"}));
  EXPECT_TRUE(text::valid_utf8(json::dump(*got)));

  records::ListQuery all;
  auto page = store->list(developer(), "tasks", all);
  ASSERT_TRUE(page.ok()) << page.error().message;
  ASSERT_EQ(page->records.size(), 2u);
  EXPECT_EQ(page->records[0]["title"], "A\uFFFDB");
}

TEST_F(BadBytes, AnAggregateKeyIsWellFormed) {
  records::AggregateQuery q;
  q.aggregate = records::Function::count;
  q.group_by = {"region"};
  auto groups = store->aggregate(developer(), "tasks", q);
  ASSERT_TRUE(groups.ok()) << groups.error().message;
  EXPECT_EQ(json::dump(json::Value(*groups)), R"({"groups":[{"keys":["no)"
                                              "\uFFFD"
                                              R"("],"value":2}],"truncated":false})");
}

TEST_F(BadBytes, ARawQueryAndItsFailuresAreWellFormed) {
  using namespace std::chrono_literals;
  // SQLite quotes the caller's name in its message.
  for (std::string_view sql : {"SELECT id FROM \"\xff\"", "SELECT tasks.\"\xff\" FROM tasks"}) {
    auto failed = store->query(model, unrestricted, nobody, sql, 100, 2s);
    ASSERT_FALSE(failed.ok()) << sql;
    EXPECT_TRUE(text::valid_utf8(failed.error().message)) << failed.error().message;
    EXPECT_NE(failed.error().message.find("\uFFFD"), std::string::npos) << failed.error().message;
    json::Value answer = {{"error", failed.error().message}, {"code", failed.error().code}};
    EXPECT_TRUE(text::valid_utf8(json::dump(answer)));
  }

  auto rows = store->query(model, unrestricted, nobody,
                           "SELECT title AS \"t\xff\", region FROM tasks ORDER BY id", 100, 2s);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  const std::string text = json::dump(json::Value(*rows));
  EXPECT_TRUE(text::valid_utf8(text)) << text;
  EXPECT_NE(text.find("A\uFFFDB"), std::string::npos) << text;
  EXPECT_NE(text.find("t\uFFFD"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmo_core::store
