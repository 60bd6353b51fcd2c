// A table as a spreadsheet over loopback: formats, queries, the roles'
// columns and rows, the cells of each kind, the cap, the download's
// headers, and pages read as of one moment while a writer goes on.

#include "api/exchange/export.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "data/shop.hpp"
#include "velmo_core/sheets/sheet.hpp"
#include "velmo_core/store/audit.hpp"

namespace api::exchange {
namespace {

namespace vc = velmo_core;
using testing::as_user;
using vc::json::Value;

// Most tests here fetch `/api/export/<table>` from the loopback server and compare the answer byte
// for byte, building the expected CSV from the byte order mark, the header row and the seeded
// rows. The fixture seeds one full item and one nearly empty one, and tests add records through
// `sql` before they export. Workbooks are read back through the sheet reader, since their bytes
// aren't compared. One test installs an auditor that writes to the table between pages, to show
// that the export keeps to a single moment. The last two tests call `attachment` and `cell`
// directly.
constexpr std::string_view bom = "\xEF\xBB\xBF";
// The columns as a caller who sees every field gets them: "id", then the labels, not the field
// names, so `e_mail` appears as Contact and `birthday` as Born.
const std::string header_row =
    "id,Name,Contact,Born,Price,Count,Active,Tags,Maker,Photo,Docs,Cost\r\n";

// The apple fills all twelve columns, with one file in Photo and two in Docs, while the pear is
// null except for its id, name, active flag and cost. Between them they show both the filled and
// the empty form of most cells. No bytes are stored for the file ids, as the cells need only the
// names in the references.
class ExportTest : public testing::Shop {
 protected:
  // The base runs first so that the store and its tables exist. The maker goes in before the apple
  // that links to it.
  void SetUp() override {
    Shop::SetUp();
    sql(R"sql(
INSERT INTO "makers" VALUES ('m1', 'Acme');
INSERT INTO "items" VALUES
  (1, 'apple', 'a@x', '2026-01-02', 1.5, 3, 1, '["red","blue"]', 'm1',
   '{"id":"aaaaaaaaaaaaaaaaaaaa","name":"a.pdf","type":"application/pdf","size":1}',
   '[{"id":"bbbbbbbbbbbbbbbbbbbb","name":"a.pdf","type":"application/pdf","size":1},{"id":"cccccccccccccccccccc","name":"b.png","type":"image/png","size":1}]',
   9),
  (2, 'pear', NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL, NULL, 4);
)sql");
  }
  // Without headers the request is the developer's own and sees every column. The long wait leaves
  // room for the export of 100,000 records.
  http::test::Answer exported(std::string_view target, std::string_view headers = {}) {
    return developer().ask(asking("GET", target, headers), std::chrono::seconds(120));
  }
};

TEST_F(ExportTest, EveryKindOfValueBecomesItsCell) {
  auto a = exported("/api/export/items");
  EXPECT_EQ(a.status, 200u) << a.body;
  // Maker shows the linked id, `m1`, and not the name "Acme". Joined lists contain a comma, so
  // their cells are quoted; nulls become empty cells, and the stored 0 and 1 of Active become
  // false and true.
  EXPECT_EQ(a.body,
            std::string(bom) + header_row +
                "1,apple,a@x,2026-01-02,1.5,3,true,\"red, blue\",m1,a.pdf,\"a.pdf, b.png\",9\r\n"
                "2,pear,,,,,false,,,,,4\r\n");
  EXPECT_EQ(a.headers.first("content-type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_EQ(a.headers.first("content-disposition").value_or(""),
            "attachment; filename=\"items.csv\"");
  EXPECT_EQ(a.headers.first("cache-control").value_or(""), "no-store");
  EXPECT_FALSE(a.headers.has("x-velmo-truncated"));

  auto x = exported("/api/export/items?format=xlsx");
  EXPECT_EQ(x.status, 200u);
  EXPECT_EQ(x.headers.first("content-type").value_or(""),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(x.headers.first("content-disposition").value_or(""),
            "attachment; filename=\"items.xlsx\"");
  // The workbook reads back as the same sheet.
  auto sheet = vc::sheets::read(x.body, "items.xlsx");
  ASSERT_TRUE(sheet) << sheet.error();
  EXPECT_EQ(sheet->headers.front(), "id");
  EXPECT_EQ(sheet->headers.back(), "Cost");
  ASSERT_EQ(sheet->rows.size(), 2u);
  EXPECT_EQ(sheet->rows[0][0].text(), "1");
  EXPECT_EQ(sheet->rows[0][7].text(), "red, blue");
  // The typed accessors give null for a cell of another kind, so this stops the test before the
  // dereference if Active came back as text. Column 6 is Active, 4 is Price and 7 is Tags,
  // counting "id" as 0.
  ASSERT_NE(sheet->rows[0][6].boolean(), nullptr);
  EXPECT_TRUE(*sheet->rows[0][6].boolean());
  ASSERT_NE(sheet->rows[0][4].number(), nullptr);
  EXPECT_EQ(*sheet->rows[0][4].number(), 1.5);
}

TEST_F(ExportTest, TheQueryStringIsReadStrictly) {
  struct Row {
    std::string target;
    unsigned status;
    std::string answer;  // the start of the body
  };
  // The encoded queries are JSON objects: `%7Bnope` is `{nope`, which doesn't parse, and the
  // longer ones set a limit and offset or a search text. Had the offset of 1 been obeyed, that
  // answer would begin with the pear instead of the apple.
  const std::vector<Row> rows = {
      {"/api/export/items?format=XLSX", 400,
       R"({"error":"no format `XLSX`: `csv` or `xlsx`","code":"invalid-argument"})"},
      {"/api/export/items?format=", 400,
       R"({"error":"no format ``: `csv` or `xlsx`","code":"invalid-argument"})"},
      {"/api/export/items?query=%7Bnope", 400, R"({"error":"the query: )"},
      {"/api/export/items?limit=5", 400, R"({"error":"the query string: )"},
      {"/api/export/items?format=csv&format=csv", 400,
       R"({"error":"the query string: `format` is given twice")"},
      {"/api/export/nothing", 404, R"({"error":"no table `nothing`","code":"not-found"})"},
      // A query's own limit and offset are not the export's.
      {"/api/export/items?query=%7B%22limit%22%3A1%2C%22offset%22%3A1%7D", 200,
       std::string(bom) + header_row + "1,apple"},
      {"/api/export/items?query=%7B%22search%22%3A%7B%22text%22%3A%22pear%22%7D%7D", 200,
       std::string(bom) + header_row + "2,pear,"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto a = exported(row.target);
    EXPECT_EQ(a.status, row.status);
    // Only the start is compared, so the parser's own wording after "the query: " may change
    // without breaking the test.
    EXPECT_EQ(a.body.substr(0, row.answer.size()), row.answer) << a.body;
  }
  // The rows above check only how a body begins, which a limit of 1 would also satisfy. This looks
  // for the second record.
  auto all = exported("/api/export/items?query=%7B%22limit%22%3A1%7D");
  EXPECT_NE(all.body.find("\r\n2,pear"), std::string::npos) << all.body;
}

TEST_F(ExportTest, TheRolesDecideColumnsAndCellsAsTheDataApiDoes) {
  // Hidden fields leave no column; "id" stays first.
  auto viewer = exported("/api/export/items", as_user("v1", {"viewer"}));
  EXPECT_EQ(viewer.status, 200u);
  // The viewer has neither Photo nor Cost: both are missing from the header as well as from the
  // rows, so the columns still line up.
  EXPECT_EQ(viewer.body,
            std::string(bom) +
                "id,Name,Contact,Born,Price,Count,Active,Tags,Maker,Docs\r\n"
                "1,apple,a@x,2026-01-02,1.5,3,true,\"red, blue\",m1,\"a.pdf, b.png\"\r\n"
                "2,pear,,,,,false,,,\r\n");
  // Cost is shown on the apple only: masked elsewhere, as the data API shows it.
  const std::string both = as_user("v2", {"viewer", "apples"});
  auto masked = exported("/api/export/items", both);
  EXPECT_EQ(masked.body,
            std::string(bom) + header_row +
                "1,apple,a@x,2026-01-02,1.5,3,true,\"red, blue\",m1,a.pdf,\"a.pdf, b.png\",9\r\n"
                "2,pear,,,,,false,,,,,\r\n");
  auto listed = developer().ask(asking("GET", "/api/data/items", both));
  auto page = parsed(listed);
  ASSERT_EQ(page["records"].size(), 2u) << listed.body;
  EXPECT_EQ(page["records"][0]["cost"], 9);
  EXPECT_TRUE(page["records"][1]["cost"].is_null());
  // Rows the filter keeps back don't leave; nobody's rule: refused.
  auto apples = exported("/api/export/items", as_user("a1", {"apples"}));
  EXPECT_EQ(apples.body.find("pear"), std::string::npos);
  EXPECT_NE(apples.body.find("\r\n1,apple"), std::string::npos);
  // A user without any role is refused outright instead of getting a sheet with only a header.
  auto nobody = exported("/api/export/items", as_user("n1", {}));
  EXPECT_EQ(nobody.status, 403u);
  EXPECT_EQ(nobody.body,
            R"({"error":"you can't read records of `items`","code":"permission-denied"})");
  auto other = exported("/api/export/items", testing::cross_site);
  EXPECT_EQ(other.status, 403u);
}

TEST_F(ExportTest, AtMostOneHundredThousandRecordsAndItSaysSo) {
  // Makes `n1` to `n100001`, one record more than the export takes.
  sql(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001)
INSERT INTO "notes" SELECT 'n' || i, 't' || i FROM n;
)sql");
  auto a = exported("/api/export/notes");
  EXPECT_EQ(a.status, 200u);
  std::size_t lines = 0;
  // Counting line feeds counts rows here because no note's text contains a line break.
  for (char c : a.body) lines += c == '\n';
  EXPECT_EQ(lines, 100'001u);  // the header and 100,000 rows
  // The rows leave in the order they were inserted. Sorted as text, `n100001` would come right
  // after `n100000`, near the top, and would be in the file.
  EXPECT_NE(a.body.find("\r\nn100000,t100000\r\n"), std::string::npos);
  EXPECT_EQ(a.body.find("n100001"), std::string::npos);
  EXPECT_EQ(a.headers.first("x-velmo-truncated").value_or(""), "100000");
  EXPECT_EQ(logged("request"),
            std::vector<std::string>{"warning exported the first 100,000 records of `notes` -"});
  // One record fewer is whole, and says nothing.
  sql(R"(DELETE FROM "notes" WHERE "id" = 'n100001')");
  auto whole = exported("/api/export/notes");
  EXPECT_FALSE(whole.headers.has("x-velmo-truncated"));
  // The one entry is still the first export's warning.
  EXPECT_EQ(logged("request").size(), 1u);
}

// After the first page of `notes` is read, another connection deletes a
// record of that page and adds one.
class Meddler final : public vc::store::Auditor {
 public:
  explicit Meddler(std::shared_ptr<vc::store::Store> store) : store_(std::move(store)) {}
  const std::optional<std::set<std::string>>& tables() const override { return tables_; }
  // Called for audited reads; an empty outcome lets the read go on. Only list reads made by an
  // export count as pages, so any other read can't set off the change.
  vc::store::Outcome<void> record(const vc::store::Caller&, bool, vc::store::Via via,
                                  const vc::store::AuditRead& read) override {
    if (read.op != "list" || via != vc::store::Via::export_) return {};
    ++pages;
    // The change is made once, after page one. Later pages are only counted.
    if (pages != 1) return {};
    // The write is finished before this method returns, so it is already in the file when the
    // export goes on to its next page.
    auto done = store_->sqlite().write([](vc::store::sqlite::Connection& c) {
      return c.exec(
          R"(DELETE FROM "notes" WHERE "id" = 'n2'; INSERT INTO "notes" VALUES ('late', 'x');)");
    });
    // EXPECT and not ASSERT, because a fatal check returns without a value and this method has to
    // return one.
    EXPECT_TRUE(done.ok());
    return {};
  }
  // Atomic because the test reads it from its own thread, while the request may be served on
  // another.
  std::atomic<int> pages{0};

 private:
  std::shared_ptr<vc::store::Store> store_;
  std::optional<std::set<std::string>> tables_ = std::set<std::string>{"notes"};
};

TEST_F(ExportTest, PagesAreReadAsOfOneMoment) {
  // 2,500 records make pages of 1,000, 1,000 and 500, hence the three pages expected below.
  sql(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
INSERT INTO "notes" SELECT 'n' || i, 't' || i FROM n;
)sql");
  auto meddler = std::make_shared<Meddler>(store_);
  store_->install_audit(meddler);
  auto a = exported("/api/export/notes");
  // Removed before the checks that follow, so that their own reads don't go through it.
  store_->install_audit(nullptr);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(meddler->pages.load(), 3);  // 1,000 a page
  std::set<std::string> ids;
  std::size_t rows = 0;
  // Starts after the header. The loop takes the text up to the first comma as the id and relies on
  // each row ending in CRLF, which holds for these plain notes.
  std::size_t at = a.body.find("\r\n") + 2;
  while (at < a.body.size()) {
    auto end = a.body.find("\r\n", at);
    ids.insert(a.body.substr(at, a.body.find(',', at) - at));
    ++rows;
    at = end + 2;
  }
  // Every record that existed when the export began, once each; the delete
  // and the insert happened after that moment.
  EXPECT_EQ(rows, 2500u);
  // The row count shows that nothing was dropped or added, and the set of ids that nothing came
  // twice; either alone could hide a repeat that makes up for a gap.
  EXPECT_EQ(ids.size(), 2500u);
  EXPECT_TRUE(ids.contains("n2"));
  // The first record of page two, and the one most at risk. With `n2` gone from the live table,
  // `n1001` moves up into the first thousand, so a second page read at offset 1,000 would begin at
  // `n1002` and skip it.
  EXPECT_TRUE(ids.contains("n1001"));
  EXPECT_FALSE(ids.contains("late"));
  // The writer did go on: the file holds the change.
  auto count = store_->count_rows("notes");
  ASSERT_TRUE(count);
  // One record deleted and one added leave the total at 2,500, so the count can't show the change
  // by itself; the 404 for `n2` does.
  EXPECT_EQ(count->value_or(0), 2500);
  auto gone = developer().ask(asking("GET", "/api/data/notes/n2"));
  EXPECT_EQ(gone.status, 404u);
}

// A text a spreadsheet program would run as a formula leaves in a CSV with
// an apostrophe before it; numbers stay numbers, and a workbook, which
// holds texts as texts, keeps every text as it is.
TEST_F(ExportTest, TextsThatReadAsFormulasAreGuardedInACsv) {
  // In SQL a doubled apostrophe stands for one, so the last contact is stored as `'+x`, a text
  // that already looks guarded.
  sql(R"sql(INSERT INTO "items" ("id", "name", "e_mail", "price") VALUES
              (3, '=HYPERLINK("http://x","y")', '@me', -5), (4, '-5', '''+x', 2);)sql");
  auto a = exported("/api/export/items");
  ASSERT_EQ(a.status, 200u) << a.body;
  // The guard goes inside the quotes, before the `=`, and the text's own quotes are doubled. The
  // price of -5 is a number and stays bare.
  EXPECT_NE(a.body.find("\r\n3,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",'@me,,-5,"),
            std::string::npos)
      << a.body;
  // The name `-5` is a text, so it is guarded although it looks like a number. `'+x` gets a second
  // apostrophe, so that taking one off again gives back the stored text.
  EXPECT_NE(a.body.find("\r\n4,'-5,''+x,,2,"), std::string::npos) << a.body;

  auto x = exported("/api/export/items?format=xlsx");
  ASSERT_EQ(x.status, 200u);
  auto sheet = vc::sheets::read(x.body, "items.xlsx");
  ASSERT_TRUE(sheet) << sheet.error();
  // The two seeded items come first, so the new ones are rows 2 and 3.
  ASSERT_EQ(sheet->rows.size(), 4u);
  EXPECT_EQ(sheet->rows[2][1].text(), "=HYPERLINK(\"http://x\",\"y\")");
  EXPECT_EQ(sheet->rows[2][2].text(), "@me");
  EXPECT_EQ(sheet->rows[3][2].text(), "'+x");
}

// A text longer than a workbook cell holds is the caller's to fix, by
// another format: the record and the field are named, and the CSV export
// of the same records is whole.
TEST_F(ExportTest, ATextTooLongForAWorkbookNamesItsRecordAndField) {
  // The hex form of 16,384 zero bytes is 32,768 characters, one more than a workbook cell holds.
  sql(R"sql(INSERT INTO "items" ("id", "name", "e_mail") VALUES
              (3, 'ok', replace(hex(zeroblob(16384)), '0', 'x'));)sql");
  auto x = exported("/api/export/items?format=xlsx");
  EXPECT_EQ(x.status, 400u);
  // The message gives the field's name, `e_mail`, and not the label Contact that heads its column.
  EXPECT_EQ(
      x.body,
      R"({"error":"the record 3 of `items`, field `e_mail`: a text exceeds Excel's limit of 32,767 characters: a CSV holds texts of any length","code":"invalid-argument"})");
  auto csv = exported("/api/export/items");
  EXPECT_EQ(csv.status, 200u);
  EXPECT_NE(csv.body.find("\r\n3,ok," + std::string(32'768, 'x') + ","), std::string::npos);
  // One character fewer fits.
  sql(R"sql(UPDATE "items" SET "e_mail" = substr("e_mail", 2) WHERE "id" = 3;)sql");
  EXPECT_EQ(exported("/api/export/items?format=xlsx").status, 200u);
}

TEST(Attachment, APlainNameAndTheWholeOneEncoded) {
  struct Row {
    std::string name, disposition;
  };
  // The plain name drops what it can't hold, and `filename*` carries the whole name
  // percent-encoded whenever something was dropped. Nothing is cleaned out of the whole name here:
  // the quote and the line break survive as `%22` and `%0D%0A`, while the plain name, where a line
  // break would end the header, goes without them.
  const std::vector<Row> rows = {
      {"clients.csv", "attachment; filename=\"clients.csv\""},
      {"Ventes 2026.velmodb", "attachment; filename=\"Ventes 2026.velmodb\""},
      {"Café Noël.velmodb",
       "attachment; filename=\"Caf Nol.velmodb\"; filename*=UTF-8''Caf%C3%A9%20No%C3%ABl.velmodb"},
      {"Sales & Co.velmodb",
       "attachment; filename=\"Sales  Co.velmodb\"; filename*=UTF-8''Sales%20%26%20Co.velmodb"},
      {"a\"b\r\n.csv", "attachment; filename=\"ab.csv\"; filename*=UTF-8''a%22b%0D%0A.csv"},
  };
  for (const auto& row : rows) {
    auto res = attachment("bytes", "text/csv", row.name);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.bytes(), "bytes");
    EXPECT_EQ(res.headers.first("content-disposition").value_or(""), row.disposition);
    EXPECT_EQ(res.headers.first("cache-control").value_or(""), "no-store");
    EXPECT_EQ(res.headers.first("content-type").value_or(""), "text/csv");
  }
}

TEST(ExportCell, ValuesOfEveryShape) {
  using Kind = vc::model::FieldType;
  Kind file{vc::model::FieldType::File{}};
  Kind text{vc::model::FieldType::Text{}};
  struct Row {
    // Points at one of the two types above, or is null for a value that has no field type.
    const Kind* type;
    std::string value;
    vc::sheets::Cell cell;
  };
  using vc::sheets::Cell;
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so the cell has 2^53. In a file
  // field, list entries without a text `name` are skipped, and a single object without one gives
  // an empty text. In other lists, texts are joined bare and the rest as JSON, so a null inside a
  // list reads "null" while a null by itself is an empty cell.
  const std::vector<Row> rows = {
      {nullptr, "null", Cell()},
      {nullptr, "true", Cell::Bool(true)},
      {nullptr, "12", Cell::Number(12)},
      {nullptr, "9007199254740993", Cell::Number(9007199254740992.0)},
      {&text, "\"x\"", Cell::Text("x")},
      {&file, R"([{"name":"a.pdf"},5,{"name":1},{"name":"b.png"}])", Cell::Text("a.pdf, b.png")},
      {&file, R"([5,{"name":"b.png"}])", Cell::Text("b.png")},
      {&file, R"({"name":"a.pdf"})", Cell::Text("a.pdf")},
      {&file, R"({"id":"x"})", Cell::Text("")},
      {&text, R"(["a",1,{"b":2},null])", Cell::Text(R"(a, 1, {"b":2}, null)")},
      {nullptr, R"({"b":2,"a":[1]})", Cell::Text(R"({"b":2,"a":[1]})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(cell(row.type, Value::parse(row.value)), row.cell);
  }
}

}  // namespace
}  // namespace api::exchange
