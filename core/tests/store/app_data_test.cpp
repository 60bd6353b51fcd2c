// An app's data as it travels and its summary, on a real app file: the
// counts and attached files of the model's tables, the summary's words,
// the sizes, and the JSON of the carried data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "temp.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/app_data.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {
namespace {

using app_data::DataSummary;
using app_data::TableRecords;

// Sizes count in thousands, not 1024s. Kilobytes round up, so 1001 bytes are already "2 KB" and
// 999'999 are "1000 KB". From 1'000'000 on there is one decimal, rounded to the nearest: 1'049'999
// stays "1.0 MB". Megabytes are the largest unit, however big the number.
TEST(AppDataWords, SizesForPeople) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1001, "2 KB"},
      {45'500, "46 KB"},
      {999'999, "1000 KB"},
      {1'000'000, "1.0 MB"},
      {1'049'999, "1.0 MB"},
      {1'250'000, "1.2 MB"},
      {1'350'000, "1.4 MB"},
      {1'500'000, "1.5 MB"},
      {987'654'321, "987.7 MB"},
      {12'345'678'901'234, "12345678.9 MB"},
  };
  for (const auto& [bytes, words] : cases) EXPECT_EQ(app_data::size(bytes), words) << bytes;
}

// The part about files depends on their number and not on their size, so one empty file still
// reads "1 file (0 bytes)". Only a count of exactly 1 takes the singular, and the tables go by
// their labels, not their names.
TEST(AppDataWords, DescribesTheSummary) {
  struct Case {
    DataSummary summary;
    const char* words;
  };
  const Case cases[] = {
      {{}, "0 records"},
      {{{{"gifts", "Gifts", 1}}, 0, 0}, "1 record (Gifts: 1)"},
      {{{{"gifts", "Gifts", 10}, {"people", "People", 2}}, 3, 45'500},
       "12 records (Gifts: 10, People: 2) and 3 files (46 KB)"},
      {{{}, 1, 0}, "0 records and 1 file (0 bytes)"},
      {{{{"a", "As", 1'000}, {"b", "B", 234}}, 2, 2'500'000},
       "1234 records (As: 1000, B: 234) and 2 files (2.5 MB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.summary.describe(), c.words);
  // The total is summed from the tables: 10 + 2.
  EXPECT_EQ(cases[2].summary.records(), 12u);
}

// file_ids hands back whole JSON values, not id strings. An object gives itself, an array gives
// its elements unchecked, even the number 3, and other values give nothing. Sorting out elements
// without a usable id is left to a later step, which the tests on the app file cover.
TEST(AppDataWords, FileReferencesAndQuotedNames) {
  const auto v = [](const char* text) { return json::Value::parse(text); };
  EXPECT_EQ(app_data::file_ids(v(R"({"id": "x"})")), std::vector<json::Value>{v(R"({"id": "x"})")});
  EXPECT_EQ(app_data::file_ids(v(R"([{"id": "x"}, 3, {"id": "y"}])")),
            (std::vector<json::Value>{v(R"({"id": "x"})"), v("3"), v(R"({"id": "y"})")}));
  for (const char* none : {"null", "true", "1", R"("x")", "[]"}) {
    EXPECT_TRUE(app_data::file_ids(v(none)).empty()) << none;
  }
  // An inner double quote is doubled, as SQL wants it in a quoted identifier.
  EXPECT_EQ(app_data::quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(app_data::quote(""), "\"\"");
}

// "people" is put in before "gifts" but comes out after it, because tables are written in the
// order of their names. Records keep their own order within a table, and both top-level keys are
// written even when empty.
TEST(AppDataWords, WritesTheDataCompactlyInKeyOrder) {
  EXPECT_EQ(json::dump(json::Value(app_data::AppData{})), R"({"tables":{},"files":[]})");
  app_data::AppData data;
  data.tables["people"] = {json::Value::parse(R"({"id": "p1", "name": "Ann"})")};
  data.tables["gifts"] = {json::Value::parse(R"({"id": 1})"), json::Value::parse(R"({"id": 2})")};
  data.files = {{"f1", "a.txt", "text/plain", "aGk="}};
  EXPECT_EQ(json::dump(json::Value(data)),
            R"({"tables":{"gifts":[{"id":1},{"id":2}],"people":[{"id":"p1","name":"Ann"}]},)"
            R"("files":[{"id":"f1","name":"a.txt","type":"text/plain","content":"aGk="}]})");
}

// Only "people" has a plural label, so the other tables show their singular label in counts and
// summaries. Two field types hold files here, "file" and "signature", and the tests need both. One
// test searches this text for the exact "photo" line, so its spelling and spacing matter there.
constexpr std::string_view app_json = R"json({
  "format": 1,
  "app": { "name": "Gifts", "defaultScreen": "home" },
  "data": { "tables": {
    "people": { "label": "Person", "labelPlural": "People", "fields": {
      "name": { "type": "text", "label": "Name" },
      "photo": { "type": "file", "label": "Photo" }
    } },
    "later": { "label": "Later", "fields": { "name": { "type": "text", "label": "Name" } } },
    "gifts": { "label": "Gift", "fields": {
      "title": { "type": "text", "label": "Title" },
      "signed": { "type": "signature", "label": "Signed" }
    } },
    "notes": { "label": "Note", "fields": { "body": { "type": "text", "label": "Body" } } }
  } },
  "screens": { "home": { "title": "Home",
                         "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

// Each test gets a new app file whose tables differ from the model on purpose, so that reading
// must follow what both have. The row in "extra" names a file under a column called "photo": a
// search by column name alone, without the model, would wrongly find it.
class Data : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = loader::parse(app_json);
    ASSERT_TRUE(m.ok());
    app = std::move(m).value();
    auto s = Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(s.ok()) << s.error();
    store = *s;
    // "later" has no table yet; "extra" is no model table.
    run(R"(CREATE TABLE "people" ("id" TEXT PRIMARY KEY, "name" TEXT, "photo" TEXT);
           CREATE TABLE "gifts" ("id" INTEGER PRIMARY KEY, "title" TEXT, "signed" TEXT);
           CREATE TABLE "notes" ("id" TEXT PRIMARY KEY, "body" TEXT);
           CREATE TABLE "extra" ("id" TEXT PRIMARY KEY, "photo" TEXT);
           INSERT INTO "extra" VALUES ('e1', '{"id": "zzzzzzzzzzzzzzzzzzzz"}');)");
  }
  // Runs SQL past the store's own record calls. The schema is refreshed in the same write because
  // the SQL may create or rename tables. A failed ASSERT here leaves only this helper; the calling
  // test goes on.
  void run(const std::string& sql) {
    auto r = store->sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
      if (auto x = c.exec(sql); !x.ok()) return err(Error::from(x.error()));
      return store->refresh_schema(c);
    });
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // EXPECT instead of ASSERT, since a fatal assertion can't stand in a function that returns a
  // value; a failed put gives an empty reference. The size is passed along with the pointer, so
  // zero bytes in the content are kept.
  files::FileRef put(const std::string& name, const std::string& bytes) {
    auto f = store->put_file(
        name, "text/plain",
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : files::FileRef{};
  }
  // The JSON text a file column holds for one file. Tests paste it between single quotes in SQL
  // without escaping, so the file names they use must contain no single quote.
  static std::string ref(const files::FileRef& f) { return json::dump(files::to_json(f)); }

  // Declared before the store and so destroyed after it: the store lets go of its file before the
  // directory object ends.
  velmo_test::TempDir dir;
  model::Model app;
  std::shared_ptr<Store> store;
};

// Counts list a model table that exists even when it is empty, while "later", which has no table,
// is left out. The summary goes further and drops the empty tables too.
TEST_F(Data, AnEmptyAppHasNoRecordsAndNoFiles) {
  auto counts = store->counts(app);
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(*counts, (std::vector<TableRecords>{
                         {"people", "People", 0}, {"gifts", "Gift", 0}, {"notes", "Note", 0}}));
  auto summary = store->data_summary(app);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, DataSummary{});
  EXPECT_EQ(summary->describe(), "0 records");
}

TEST_F(Data, CountsAndFindsTheFilesTheRecordsHold) {
  const files::FileRef a = put("a.txt", "aaaa"), b = put("b.txt", std::string(1500, 'b')),
                       s = put("sig.png", "");
  // The rows go through the shapes a file column can have: one file, a list that names the first
  // file again, text that isn't JSON, an object without an id, ids and elements of the wrong type,
  // and NULL. The odd ones add no id and cause no failure.
  run("INSERT INTO people VALUES ('p1', 'Ann', '" + ref(a) + "'), ('p2', 'Bo', '[" + ref(a) + "," +
      ref(b) +
      "]'), ('p3', 'Cy', 'not json'), ('p4', 'Di', '{\"name\": \"no id\"}'), "
      "('p5', 'Ed', '[{\"id\": 5}, 7, null]'), ('p6', 'Fi', NULL);"
      "INSERT INTO gifts (title, signed) VALUES ('g1', '" +
      ref(s) +
      "'), ('g2', NULL), "
      "('g3', '{\"id\": \"missingmissingmissin\"}');");
  auto counts = store->counts(app);
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(*counts, (std::vector<TableRecords>{
                         {"people", "People", 6}, {"gifts", "Gift", 3}, {"notes", "Note", 0}}));
  auto ids = store->attached(app);
  ASSERT_TRUE(ids.ok()) << ids.error();
  // The file named twice appears once. The id without a stored file is here too, because attached
  // only gathers references and doesn't look the files up.
  EXPECT_EQ(*ids, (std::set<std::string>{a.id, b.id, s.id, "missingmissingmissin"}));
  // A file field whose column the database lacks is passed over.
  std::string with_scan(app_json);
  const std::string photo = R"("photo": { "type": "file", "label": "Photo" })";
  // Adds a second file field right after "photo" in the model's text only; the table stays as it
  // was. If the search text no longer matched app_json, replace would throw.
  with_scan.replace(with_scan.find(photo), photo.size(),
                    photo + R"(, "scan": { "type": "file", "label": "Scan" })");
  auto scanned = loader::parse(with_scan);
  ASSERT_TRUE(scanned.ok());
  auto same = store->attached(*scanned);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(*same, *ids);

  // A referenced file the app file doesn't hold is left out of the summary.
  auto summary = store->data_summary(app);
  ASSERT_TRUE(summary.ok()) << summary.error();
  // 4 + 1500 + 0 bytes make 1504, which rounds up to "2 KB". The empty signature counts as a file,
  // and "notes", with no records, is gone.
  EXPECT_EQ(*summary, (DataSummary{{{"people", "People", 6}, {"gifts", "Gift", 3}}, 3, 1504}));
  EXPECT_EQ(summary->describe(), "9 records (People: 6, Gift: 3) and 3 files (2 KB)");
}

TEST_F(Data, CarriesEveryRecordAndEachFileOnce) {
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. Such bytes show that contents travel as base64 unharmed.
  const std::string a_bytes("\x00\xff photo", 8), b_bytes(3000, 'b');
  const files::FileRef a = put("a.png", a_bytes), b = put("b.txt", b_bytes);
  // Stored but named by no record, so it must not be among the files below.
  put("unused.txt", "not carried");
  run("INSERT INTO people VALUES ('p1', 'Ann', '" + ref(a) + "'), ('p2', 'Bo', '[" + ref(a) + "," +
      ref(b) +
      "]'), ('p3', 'Cy', 'not json');"
      "INSERT INTO gifts (title, signed) VALUES ('g1', '" +
      ref(b) + "');");
  auto data = store->app_data(app);
  ASSERT_TRUE(data.ok()) << data.error();
  const json::Value photo_a = files::to_json(a), photo_b = files::to_json(b);
  // File columns are carried as parsed JSON, not as text within text, but a value that isn't JSON
  // stays the string it was. The integer key stays a number, and the empty "notes" has no entry.
  EXPECT_EQ(json::Value(data->tables),
            (json::Value{{"gifts", {{{"id", 1}, {"title", "g1"}, {"signed", photo_b}}}},
                         {"people",
                          {{{"id", "p1"}, {"name", "Ann"}, {"photo", photo_a}},
                           {{"id", "p2"}, {"name", "Bo"}, {"photo", {photo_a, photo_b}}},
                           {{"id", "p3"}, {"name", "Cy"}, {"photo", "not json"}}}}}));
  std::vector<files::FileRef> refs = {a, b};
  // Files are carried in the order of their ids, which need not be the order they were put in, so
  // the expected list is sorted the same way.
  std::sort(refs.begin(), refs.end(), [](auto& x, auto& y) { return x.id < y.id; });
  ASSERT_EQ(data->files.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& f = data->files[i];
    EXPECT_EQ(f.id, refs[i].id);
    EXPECT_EQ(f.name, refs[i].name);
    EXPECT_EQ(f.type, "text/plain");
    EXPECT_EQ(base64::decode(f.content), f.id == a.id ? a_bytes : b_bytes);
  }
  const std::string text = json::dump(json::Value(*data));
  // Searching backwards from position 0 can only match at the very start, which makes this a test
  // of the prefix.
  EXPECT_EQ(text.rfind(R"({"tables":{"gifts":[{"id":1,)", 0), 0u) << text;
}

TEST_F(Data, CarriesALargeTablePageByPage) {
  // The numbers are padded to four digits so that the order of the text ids is also the order of
  // the numbers; the loop below relies on this to find a row lost, repeated or misplaced between
  // pages.
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO notes SELECT printf('n%04d', i), 'body ' || i FROM n;");
  auto data = store->app_data(app);
  ASSERT_TRUE(data.ok()) << data.error();
  const auto& notes = data->tables.at("notes");
  ASSERT_EQ(notes.size(), 2500u);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "n%04zu", i + 1);
    ASSERT_EQ(notes[i], (json::Value{{"id", id}, {"body", "body " + std::to_string(i + 1)}}));
  }
  // Tables without records are left out, so only "notes" remains.
  EXPECT_EQ(data->tables.size(), 1u);
  EXPECT_TRUE(data->files.empty());
}

TEST_F(Data, TheWrittenDataIsTheCarriedDataAsJsonMeasuredFromTheStoredSizes) {
  const std::string a_bytes("\x00\xff photo", 8), b_bytes(3000, 'b');
  // The quotes need escapes in JSON and the accented letter takes two bytes, so a length measured
  // without writing the text must count both correctly.
  const files::FileRef a = put("a \"quoted\" \xC3\xA9.png", a_bytes), b = put("b.txt", b_bytes);
  // 2 people, 1 gift and 1500 notes make the 1503 records expected below.
  run("INSERT INTO people VALUES ('p1', 'Ann \"A\"', '" + ref(a) + "'), ('p2', 'Bo', '[" + ref(a) +
      "," + ref(b) + "]');" + "INSERT INTO gifts (title, signed) VALUES ('g1', '" + ref(b) + "');" +
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO notes SELECT printf('n%04d', i), 'body ' || i FROM n;");
  auto data = store->app_data(app);
  ASSERT_TRUE(data.ok()) << data.error();
  const std::string whole = json::dump(json::Value(*data));
  // The second argument is room to keep free after the text, which the capacity below shows; it
  // adds nothing to the text or its measured size.
  const app_data::Written in_memory = app_data::write(*data, 100);
  EXPECT_EQ(in_memory.json, whole);
  EXPECT_EQ(in_memory.bytes, whole.size());
  EXPECT_GE(in_memory.json.capacity(), whole.size() + 100);
  EXPECT_EQ(in_memory.records, 1503u);
  EXPECT_EQ(in_memory.files, 2u);

  struct Case {
    std::uint64_t limit;
    bool kept;
  };
  // The limit itself still fits: a text of exactly that many bytes is kept, and one byte less
  // drops it.
  const Case cases[] = {
      {std::uint64_t(-1), true},
      {whole.size(), true},
      {whole.size() - 1, false},
      {whole.size() / 2, false},  // passed in the records' part
      {10, false},                // passed by the files' sizes alone
  };
  for (const auto& c : cases) {
    auto written = store->written_data(app, c.limit);
    ASSERT_TRUE(written.ok()) << written.error();
    // Size and counts stay complete even when the text is dropped, so a caller can tell how large
    // the data would have been. Only the JSON is emptied.
    EXPECT_EQ(written->bytes, whole.size()) << c.limit;
    EXPECT_EQ(written->records, 1503u) << c.limit;
    EXPECT_EQ(written->files, 2u) << c.limit;
    EXPECT_EQ(written->json, c.kept ? whole : "") << c.limit;
  }

  // The files' contents are read only for a text within the limit: with
  // their stored bytes changed behind their sizes, a text too large is
  // still measured by the sizes, and one within the limit is written from
  // what is there.
  run(R"(UPDATE "_velmo_files" SET content = x'00')");
  auto over = store->written_data(app, whole.size() - 1);
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_EQ(over->bytes, whole.size());
  EXPECT_EQ(over->json, "");
  auto within = store->written_data(app, whole.size());
  ASSERT_TRUE(within.ok()) << within.error();
  // Each content is now one byte, 4 characters in base64, where there were 12 and 4000. The text
  // is therefore 4004 bytes shorter than before.
  EXPECT_LT(within->bytes, whole.size());
  EXPECT_EQ(within->json.size(), within->bytes);
  EXPECT_NE(within->json.find(R"("content":"AA==")"), std::string::npos);
}

TEST_F(Data, AMissingFileFailsTheDataAndOtherFailuresPassAsThemselves) {
  EXPECT_EQ(json::dump(json::Value(*store->app_data(app))), R"({"tables":{},"files":[]})");
  const files::FileRef a = put("a.txt", "a");
  run("INSERT INTO people VALUES ('p1', 'Ann', '[" + ref(a) +
      ", {\"id\": \"missingmissingmissin\"}]')");
  auto data = store->app_data(app);
  ASSERT_FALSE(data.ok());
  // The summary leaves such a file out, but carried data would be incomplete without it, so here
  // the whole read fails and the message names the id.
  EXPECT_EQ(data.error(),
            Error(Code::failed_precondition,
                  "a record holds the file missingmissingmissin, which isn't in the app's file"));
  // Written, the data fails alike, whatever the limit.
  for (std::uint64_t limit : {std::uint64_t(0), std::uint64_t(-1)}) {
    auto written = store->written_data(app, limit);
    ASSERT_FALSE(written.ok()) << limit;
    EXPECT_EQ(written.error(), data.error()) << limit;
  }
  // An id of another form is no file either.
  run("UPDATE people SET photo = '{\"id\": \"../x\"}'");
  data = store->app_data(app);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().message, "a record holds the file ../x, which isn't in the app's file");

  // With the stored files unreadable, the failure is the store's own.
  run("UPDATE people SET photo = '" + ref(a) + "'");
  run(R"(ALTER TABLE "_velmo_files" RENAME TO "_velmo_files_gone")");
  data = store->app_data(app);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().code, Code::internal) << data.error();
  EXPECT_NE(data.error().message.find("_velmo_files"), std::string::npos) << data.error();
  // Even at limit 0 the sizes are looked up in the files' table, so written_data fails like
  // app_data, and so does the summary.
  auto written = store->written_data(app, 0);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), data.error());
  auto summary = store->data_summary(app);
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error(), data.error());
}

// Text that isn't JSON is passed over, but a value of another storage type is an error, in
// attached as in the summary that builds on it.
TEST_F(Data, AFileColumnHoldingOtherThanTextFailsTheRead) {
  // A TEXT column keeps a blob as it is.
  run("INSERT INTO gifts (title, signed) VALUES ('g1', x'7b7d')");
  auto ids = store->attached(app);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().code, Code::internal);
  EXPECT_FALSE(store->data_summary(app).ok());
}

}  // namespace
}  // namespace velmo_core::store
