// Spreadsheets into a table over loopback: the preview's proposals, the
// conversion of every cell, linked names, the one run session kept or
// dropped as a whole, the error entries, the limits and the run log.

#include "api/exchange/import.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "data/shop.hpp"
#include "velmo_core/sheets/write_xlsx.hpp"
#include "velmo_core/store/files.hpp"

namespace api::exchange {
namespace {

namespace vc = velmo_core;
using testing::as_user;
using testing::json_type;
using vc::json::Value;

class ImportTest : public testing::Shop {
 protected:
  void SetUp() override {
    Shop::SetUp();
    // A script after each item created, which leaves a note behind.
    Value d = Value::parse(testing::shop_definition);
    d["scripts"] = Value::parse(R"({
      "after_item": {"trigger": {"type": "record", "table": "items", "events": ["afterCreate"]},
                     "steps": [{"create": {"table": "notes", "values": {"text": "=record.name"}}}]}
    })");
    // A role that creates items but reads only some of their makers.
    d["roles"]["picker"] = Value::parse(R"({"tables": {
      "items": {"ops": ["read", "create"]},
      "makers": {"ops": ["read"], "filter": "record.name != 'Bolt'"}}})");
    ASSERT_TRUE(store_->set_definition_file("app.json", d.dump()));
    sql(R"(INSERT INTO "makers" VALUES ('m1', 'Acme'), ('m2', 'Bolt'), ('m3', 'acme');)");
  }

  // The sheet stored as an upload named `name`; its id.
  std::string stored(std::string_view name, std::string_view bytes) {
    auto ref = store_->put_file(
        name, "text/csv", {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(ref);
    return ref ? ref->id : std::string();
  }
  http::test::Answer post(std::string_view target, const Value& body,
                          std::string_view headers = {}) {
    return developer().ask(asking("POST", target, json_type + std::string(headers), body.dump()),
                           std::chrono::seconds(120));
  }
  // The first column of each row, as text ("NULL" for none).
  std::vector<std::string> column(std::string_view select) {
    std::vector<std::string> out;
    auto read =
        store_->sqlite().read([&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
          auto s = c.prepare(select);
          if (!s.ok()) return vc::err(vc::store::Error::from(s.error()));
          for (;;) {
            auto more = s->step();
            if (!more.ok()) return vc::err(vc::store::Error::from(more.error()));
            if (!*more) return {};
            if (s->type(0) == SQLITE_INTEGER) {
              out.push_back(std::to_string(*s->integer(0)));
            } else {
              out.push_back(s->is_null(0) ? "NULL" : std::string(s->view(0)));
            }
          }
        });
    EXPECT_TRUE(read.ok()) << read.error().message;
    return out;
  }
};

TEST_F(ImportTest, ThePreviewProposesAFieldForEachColumn) {
  std::string csv = "E-mail,  BORN  ,COUNT,Photo,Whatever,Tags\r\n";
  for (int i = 1; i <= 12; ++i)
    csv += "a" + std::to_string(i) + "@x,2026-01-0" + std::to_string(i % 9 + 1) + ",1.5,p,,red\r\n";
  csv += ",,,,,\r\n";
  const auto file = stored("people.csv", csv);
  auto a = post("/api/import/items/preview", {{"file", file}, {"skipErrors", true}});
  ASSERT_EQ(a.status, 200u) << a.body;
  auto p = parsed(a);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "rows", "count", "truncated", "mapping",
                                            "fields"}));
  EXPECT_EQ(p["columns"], Value::parse(R"(["E-mail","BORN","COUNT","Photo","Whatever","Tags"])"));
  EXPECT_EQ(p["rows"].size(), 10u);
  EXPECT_EQ(p["rows"][0], Value::parse(R"(["a1@x","2026-01-02","1.5","p","","red"])"));
  EXPECT_EQ(p["count"], 12);
  EXPECT_EQ(p["truncated"], false);
  // By the field's name made from the header, by the name in any case, by
  // the label; never a file field.
  EXPECT_EQ(
      p["mapping"].dump(),
      R"({"E-mail":"e_mail","BORN":"birthday","COUNT":"count","Photo":null,"Whatever":null,"Tags":"tags"})");
  EXPECT_EQ(p["fields"].size(), 9u);
  EXPECT_EQ(p["fields"][0].dump(), R"({"name":"name","label":"Name","type":"text"})");
  EXPECT_EQ(p["fields"][7].dump(), R"({"name":"maker","label":"Maker","type":"relation"})");
  EXPECT_EQ(p["fields"][8]["name"], "cost");
  // The fields the caller may see only.
  auto viewer = post("/api/import/items/preview", {{"file", file}}, as_user("v1", {"viewer"}));
  ASSERT_EQ(viewer.status, 200u) << viewer.body;
  EXPECT_EQ(parsed(viewer)["fields"].size(), 8u);
  // The array form of the body.
  auto array = post("/api/import/items/preview", Value::array({file}));
  EXPECT_EQ(array.status, 200u) << array.body;
  // An empty sheet.
  auto empty = post("/api/import/items/preview", {{"file", stored("e.csv", "name\r\n")}});
  EXPECT_EQ(parsed(empty)["count"], 0);
  EXPECT_EQ(parsed(empty)["rows"], Value::array());
  EXPECT_TRUE(logged("request").empty());
}

TEST_F(ImportTest, BodiesAndMappingsAreCheckedFirst) {
  const auto file = stored("s.csv", "Name,Photo\r\napple,x\r\n");
  struct Row {
    std::string target, body;
    unsigned status;
    std::string answer;  // the start of the body
  };
  const std::vector<Row> rows = {
      {"/api/import/items", R"({"mapping":{}})", 400, R"({"error":")"},
      {"/api/import/items", R"({"file":")" + file + R"(","extra":1})", 400, R"({"error":")"},
      {"/api/import/items", R"({"file":")" + file + R"(","file":"x"})", 400, R"({"error":")"},
      {"/api/import/items", R"({"file":")" + file + R"(","mapping":null})", 400,
       R"({"error":"give `mapping`: the field each column fills","code":"invalid-argument"})"},
      {"/api/import/items", R"({"file":")" + file + R"(","mapping":{"Name":"nope"}})", 400,
       R"({"error":"the table `items` has no field `nope`","code":"invalid-argument"})"},
      {"/api/import/items", R"({"file":")" + file + R"(","mapping":{"Photo":"photo"}})", 400,
       R"({"error":"`photo` holds files: it isn't filled from a sheet","code":"invalid-argument"})"},
      {"/api/import/items", R"({"file":")" + file + R"(","mapping":{"E-mail":"e_mail"}})", 400,
       R"({"error":"the file has no column \"E-mail\"","code":"invalid-argument"})"},
      {"/api/import/nothing", R"({"file":")" + file + R"(","mapping":{}})", 404,
       R"({"error":"no table `nothing`","code":"not-found"})"},
      {"/api/import/items", R"({"file":"aaaaaaaaaaaaaaaaaaaa","mapping":{}})", 404,
       R"({"error":"no file aaaaaaaaaaaaaaaaaaaa","code":"not-found"})"},
      {"/api/import/items/preview", R"({"file":")" + stored("s.pdf", "x") + R"("})", 400,
       R"({"error":"a .pdf file isn't read: )"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target + " " + row.body);
    auto a = developer().ask(asking("POST", row.target, json_type, row.body));
    EXPECT_EQ(a.status, row.status) << a.body;
    EXPECT_EQ(a.body.substr(0, row.answer.size()), row.answer) << a.body;
  }
  // A field hidden from the caller is no field of the table.
  auto hidden =
      developer().ask(asking("POST", "/api/import/items", json_type + as_user("v1", {"viewer"}),
                             R"({"file":")" + file + R"(","mapping":{"Name":"cost"}})"));
  EXPECT_EQ(hidden.body,
            R"({"error":"the table `items` has no field `cost`","code":"invalid-argument"})");
  EXPECT_EQ(column(R"(SELECT count(*) FROM "items")"), std::vector<std::string>{"0"});
  EXPECT_TRUE(logged("request").empty());
}

TEST_F(ImportTest, RowsAreKeptTogetherOrNotAtAll) {
  const std::string csv =
      "Name,Count,Born,Maker\r\n"
      "apple,1,2026-01-02,ACME\r\n"  // line 2: linked by name, in any case
      "pear,x,someday,Bolt\r\n"      // line 3: two bad cells
      "fig,3,,m2\r\n"                // line 4: an id kept as it is
      "kiwi,4,,Zed\r\n";             // line 5: no such maker: the store refuses
  const auto file = stored("fruit.csv", csv);
  const Value mapping = {
      {"Name", "name"}, {"Count", "count"}, {"Born", "birthday"}, {"Maker", "maker"}};
  const std::string broken_link =
      "a link to another record is broken: the linked record doesn't exist, or records still "
      "link to this one";
  const std::string expected_errors =
      R"([{"line":3,"column":"Count","message":"\"x\" is not a number"},)"
      R"({"line":3,"column":"Born","message":"\"someday\" is not a date: 2026-11-08, or 08/11/2026"},)"
      R"({"line":5,"message":")" +
      broken_link + R"("}])";

  auto strict = post("/api/import/items", {{"file", file}, {"mapping", mapping}});
  ASSERT_EQ(strict.status, 200u) << strict.body;
  EXPECT_EQ(strict.body, R"({"created":0,"failed":3,"errors":)" + expected_errors + "}");
  EXPECT_EQ(column(R"(SELECT count(*) FROM "items")"), std::vector<std::string>{"0"});
  // Nothing was kept, so no after-script ran.
  EXPECT_EQ(column(R"(SELECT count(*) FROM "notes")"), std::vector<std::string>{"0"});

  auto skipping =
      post("/api/import/items", {{"file", file}, {"mapping", mapping}, {"skipErrors", true}});
  ASSERT_EQ(skipping.status, 200u) << skipping.body;
  EXPECT_EQ(skipping.body, R"({"created":2,"failed":3,"errors":)" + expected_errors + "}");
  EXPECT_EQ(
      column(
          R"(SELECT "name" || ':' || "maker" || ':' || coalesce("birthday", '') FROM "items" ORDER BY "id")"),
      (std::vector<std::string>{"apple:m1:2026-01-02", "fig:m2:"}));
  EXPECT_EQ(column(R"(SELECT "text" FROM "notes" ORDER BY "text")"),
            (std::vector<std::string>{"apple", "fig"}));
  EXPECT_EQ(logged("request"),
            (std::vector<std::string>{"info imported 0 records into `items` (3 rows refused) -",
                                      "info imported 2 records into `items` (3 rows refused) -"}));
}

TEST_F(ImportTest, ManyErrorsAreCountedAndTheFirstFiftyShown) {
  std::string csv = "Name,Count\r\n";
  for (int i = 0; i < 80; ++i) csv += i % 4 == 3 ? "ok,1\r\n" : "bad,x\r\n";
  csv += "Zed,1\r\n";
  auto a = post("/api/import/items", {{"file", stored("m.csv", csv)},
                                      {"mapping", {{"Name", "name"}, {"Count", "count"}}}});
  ASSERT_EQ(a.status, 200u);
  auto p = parsed(a);
  EXPECT_EQ(p["failed"], 60);
  EXPECT_EQ(p["created"], 0);
  ASSERT_EQ(p["errors"].size(), 50u);
  EXPECT_EQ(p["errors"][0]["line"], 2);
  EXPECT_EQ(p["errors"][49]["line"], 67);  // three bad rows in every four
}

TEST_F(ImportTest, AnEmptySheetAndAnEmptyMapping) {
  auto none = post("/api/import/items",
                   {{"file", stored("e.csv", "Name\r\n")}, {"mapping", Value::object()}});
  EXPECT_EQ(none.body, R"({"created":0,"failed":0,"errors":[]})");
  // An empty mapping still creates a record per row, as the store decides.
  auto blank = post("/api/import/makers", {{"file", stored("b.csv", "Name\r\nx\r\ny\r\n")},
                                           {"mapping", Value::object()}});
  EXPECT_EQ(
      blank.body,
      R"({"created":0,"failed":2,"errors":[{"line":2,"message":"`name` is required"},{"line":3,"message":"`name` is required"}]})");
  EXPECT_EQ(logged("request"),
            (std::vector<std::string>{"info imported 0 records into `items` (0 rows refused) -",
                                      "info imported 0 records into `makers` (2 rows refused) -"}));
}

TEST_F(ImportTest, SheetsPastTheLimitsAreRefused) {
  std::string csv = "Name\r\n";
  for (int i = 0; i < 20'001; ++i) csv += "n\r\n";
  const auto file = stored("long.csv", csv);
  auto preview = post("/api/import/items/preview", {{"file", file}});
  EXPECT_EQ(parsed(preview)["count"], 20000);
  EXPECT_EQ(parsed(preview)["truncated"], true);
  auto a = post("/api/import/items", {{"file", file}, {"mapping", {{"Name", "name"}}}});
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(
      a.body,
      R"({"error":"the file has more than 20000 rows: import it in parts","code":"invalid-argument"})");
  EXPECT_EQ(column(R"(SELECT count(*) FROM "items")"), std::vector<std::string>{"0"});

  // A workbook whose directory says its sheet unpacks to a gigabyte.
  auto book = vc::sheets::write_xlsx("s", {"Name"}, {{vc::sheets::Cell::Text("x")}});
  ASSERT_TRUE(book);
  std::string bomb = *book;
  const std::string part = "xl/worksheets/sheet1.xml";
  bool patched = false;
  for (std::size_t at = bomb.find("PK\x01\x02"); at != std::string::npos;
       at = bomb.find("PK\x01\x02", at + 4)) {
    std::uint16_t length;
    std::memcpy(&length, bomb.data() + at + 28, 2);
    if (bomb.compare(at + 46, length, part) != 0) continue;
    const std::uint32_t huge = 1u << 30;
    std::memcpy(bomb.data() + at + 24, &huge, 4);
    patched = true;
  }
  ASSERT_TRUE(patched);
  auto refused = post("/api/import/items/preview", {{"file", stored("bomb.xlsx", bomb)}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(
      refused.body,
      R"({"error":"its first sheet can't be read: the file unpacks to more than 256 MiB","code":"invalid-argument"})");
}

TEST_F(ImportTest, ASheetWiderThanASpreadsheetIsRefused) {
  std::string wide;
  for (std::size_t i = 0; i <= vc::sheets::max_columns; ++i) wide += "c" + std::to_string(i) + ",";
  wide.back() = '\n';
  wide += "1,2\r\n";
  const auto file = stored("wide.csv", wide);
  const std::string refusal =
      R"({"error":"the file has 16,385 columns, more than the 16,384 a spreadsheet holds","code":"invalid-argument"})";
  auto preview = post("/api/import/items/preview", {{"file", file}});
  EXPECT_EQ(preview.status, 400u);
  EXPECT_EQ(preview.body, refusal);
  auto import = post("/api/import/items", {{"file", file}, {"mapping", {{"c0", "name"}}}});
  EXPECT_EQ(import.status, 400u);
  EXPECT_EQ(import.body, refusal);

  // As wide as a spreadsheet goes, one name in every column: a proposal for
  // each header, in the headers' order. (The answer and the body are made
  // and read as text here: an ordered JSON object of this many keys is slow
  // to build by key.)
  std::string names;
  std::string proposals = R"("mapping":{"Name":"name")";
  std::string mapping = R"({"Name":"name")";
  for (std::size_t i = 0; i < vc::sheets::max_columns; ++i) {
    names += "Name,";
    if (i == 0) continue;
    const std::string header = "Name " + std::to_string(i + 1);
    proposals += R"(,")" + header + R"(":null)";
    mapping += R"(,")" + header + R"(":"name")";
  }
  names.back() = '\n';
  proposals += "}";
  mapping += "}";
  const auto widest = stored("widest.csv", names + "apple\r\n");
  auto a = post("/api/import/items/preview", {{"file", widest}});
  ASSERT_EQ(a.status, 200u) << a.body.substr(0, 200);
  EXPECT_NE(a.body.find(proposals), std::string::npos);
  // Every column mapped, each found in one look-up.
  auto imported =
      developer().ask(asking("POST", "/api/import/items", json_type,
                             R"({"file":")" + widest + R"(","mapping":)" + mapping + "}"),
                      std::chrono::seconds(120));
  EXPECT_EQ(imported.body, R"({"created":1,"failed":0,"errors":[]})");
}

// A stored file is read through the import as the download would give it:
// a file a record holds only to a caller who reads that record and sees
// the field; a file held nowhere (a fresh upload) to anyone who has its id.
// A file kept from the caller is answered as one that doesn't exist.
TEST_F(ImportTest, AStoredFileIsReadOnlyAsTheDownloadGivesIt) {
  const auto in_photo = stored("photo.csv", "Name\r\nfrom a photo\r\n");
  const auto in_docs = stored("docs.csv", "Name\r\nfrom the docs\r\n");
  const auto fresh = stored("fresh.csv", "Name\r\nfrom an upload\r\n");
  const auto ref = [](const std::string& id) {
    return R"({"id":")" + id + R"(","name":"x.csv","type":"text/csv","size":1})";
  };
  sql(R"(INSERT INTO "items" ("id", "name", "photo", "docs") VALUES
           (1, 'pear', ')" +
      ref(in_photo) + R"(', NULL),
           (2, 'apple', NULL, '[)" +
      ref(in_docs) + R"(]');)");
  const std::string missing = "aaaaaaaaaaaaaaaaaaaa";
  const auto not_found = [](const std::string& id) {
    return R"({"error":"no file )" + id + R"(","code":"not-found"})";
  };
  struct Case {
    std::string who;  // the test user's line; "" for the developer
    std::string table, file;
    bool readable;
  };
  const Case cases[] = {
      {"", "items", in_photo, true},
      {as_user("s1", {"staff"}), "items", in_photo, true},
      // The viewer reads the pear but not its photo.
      {as_user("v1", {"viewer"}), "items", in_photo, false},
      {as_user("v1", {"viewer"}), "items", in_docs, true},
      // Apples reads the apple's files, not the pear's.
      {as_user("a1", {"apples"}), "items", in_photo, false},
      {as_user("a1", {"apples"}), "items", in_docs, true},
      // The noter reads no item at all, so no file an item holds.
      {as_user("n1", {"noter"}), "notes", in_docs, false},
      {as_user("n1", {"noter"}), "notes", fresh, true},
      {as_user("v1", {"viewer"}), "items", fresh, true},
      {as_user("v1", {"viewer"}), "items", missing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + c.table + " " + c.file);
    auto preview = post("/api/import/" + c.table + "/preview", {{"file", c.file}}, c.who);
    const std::string field = c.table == "notes" ? "text" : "name";
    auto import =
        post("/api/import/" + c.table, {{"file", c.file}, {"mapping", {{"Name", field}}}}, c.who);
    if (c.readable) {
      EXPECT_EQ(preview.status, 200u) << preview.body;
      EXPECT_EQ(import.status, 200u) << import.body;
    } else {
      EXPECT_EQ(preview.status, 404u);
      EXPECT_EQ(preview.body, not_found(c.file));
      EXPECT_EQ(import.status, 404u);
      EXPECT_EQ(import.body, not_found(c.file));
    }
  }
  // Nothing read from a file kept from its caller reached a table: the
  // developer's and the staff's imports made items (each leaving a note
  // behind), the noter's a note; the others may create no item.
  EXPECT_EQ(column(R"(SELECT "name" FROM "items" WHERE "id" > 2 ORDER BY "name")"),
            (std::vector<std::string>{"from a photo", "from a photo"}));
  EXPECT_EQ(column(R"(SELECT "text" FROM "notes" ORDER BY "text")"),
            (std::vector<std::string>{"from a photo", "from a photo", "from an upload"}));
}

// A linked record the importing caller may not read is no record to link:
// by its name it isn't found, and by its id it is as broken as a missing one.
TEST_F(ImportTest, RowsMayLinkOnlyToRecordsTheCallerReads) {
  const auto file = stored("links.csv",
                           "Name,Maker\r\n"
                           "fig,m2\r\n"     // Bolt, by its id
                           "kiwi,Bolt\r\n"  // by its name
                           "plum,m9\r\n"    // no such maker
                           "lime,acme\r\n");
  const std::string broken =
      "a link to another record is broken: the linked record doesn't exist, or records still "
      "link to this one";
  auto a = post(
      "/api/import/items",
      {{"file", file}, {"mapping", {{"Name", "name"}, {"Maker", "maker"}}}, {"skipErrors", true}},
      as_user("p1", {"picker"}));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"created":1,"failed":3,"errors":[{"line":2,"message":")" + broken +
                        R"("},{"line":3,"message":")" + broken + R"("},{"line":4,"message":")" +
                        broken + R"("}]})");
  EXPECT_EQ(column(R"(SELECT "name" || ':' || "maker" FROM "items")"),
            std::vector<std::string>{"lime:m1"});
}

// What an export guards against spreadsheet programs comes back as it was.
TEST_F(ImportTest, AnExportedCsvImportsBackAsItWas) {
  const std::vector<std::string> texts = {"=HYPERLINK(\"http://x\",\"y\")",
                                          "+1",
                                          "-x",
                                          "@a",
                                          "\tt",
                                          "\rr",
                                          "'=x",
                                          "''-y",
                                          "'plain",
                                          "'",
                                          "a=b",
                                          "-"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto made = developer().ask(
        asking("POST", "/api/data/notes", json_type,
               Value({{"id", "n" + std::to_string(i + 10)}, {"text", texts[i]}}).dump()));
    ASSERT_EQ(made.status, 201u) << made.body;
  }
  auto exported = developer().ask(asking("GET", "/api/export/notes"));
  ASSERT_EQ(exported.status, 200u);
  EXPECT_NE(exported.body.find("\r\nn10,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"\r\n"),
            std::string::npos)
      << exported.body;
  EXPECT_NE(exported.body.find("\r\nn16,''=x\r\n"), std::string::npos) << exported.body;
  const auto file = stored("notes.csv", exported.body);
  // The preview shows the first ten cells as the file's texts.
  auto preview = post("/api/import/notes/preview", {{"file", file}});
  ASSERT_EQ(preview.status, 200u);
  auto rows = parsed(preview)["rows"];
  ASSERT_EQ(rows.size(), 10u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][1], texts[i]) << i;

  sql(R"(DELETE FROM "notes")");
  auto a = post("/api/import/notes", {{"file", file}, {"mapping", {{"Text", "text"}}}});
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"created":12,"failed":0,"errors":[]})");
  // In the file's order, which is the order they were made in. The import
  // trims every text, so a tab or carriage return in front goes, guarded or
  // not, as a space in front would.
  std::vector<std::string> kept = texts;
  kept[4] = "t";
  kept[5] = "r";
  EXPECT_EQ(column(R"(SELECT "text" FROM "notes" ORDER BY rowid)"), kept);
}

TEST_F(ImportTest, TwentyThousandRowsInOneSession) {
  std::string csv = "Text\r\n";
  for (int i = 0; i < 20'000; ++i) csv += "n" + std::to_string(i) + "\r\n";
  auto a = post("/api/import/notes",
                {{"file", stored("big.csv", csv)}, {"mapping", {{"Text", "text"}}}});
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"created":20000,"failed":0,"errors":[]})");
  EXPECT_EQ(column(R"(SELECT count(DISTINCT "text") FROM "notes")"),
            std::vector<std::string>{"20000"});
  EXPECT_EQ(logged("request"), std::vector<std::string>{
                                   "info imported 20000 records into `notes` (0 rows refused) -"});
}

}  // namespace
}  // namespace api::exchange
