/*
 * Checks how a sheet becomes a table: field_name turns a header into an identifier, detect gives
 * each column a unique name, a field definition and a SQL type, and propose joins them into a
 * table definition and a CREATE TABLE statement. Sheets are built in memory by sheet_of, so no
 * file is read. Exact strings cover the small cases. For keywords and for the widest table the
 * statement is run on an in-memory SQLite database, and the widest table also goes through the app
 * loader.
 */
#include "velmo_core/sheets/detect.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "model/app_fixture.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::sheets {
namespace {

// A sheet of one column per list; "" is an empty cell, numbers and booleans
// are given as cells.
Sheet sheet_of(std::vector<std::string> headers, std::vector<std::vector<Cell>> columns) {
  Sheet s;
  s.headers = std::move(headers);
  std::size_t rows = 0;
  for (const auto& c : columns) rows = std::max(rows, c.size());
  // Every row gets its full width here, so cells missing from a short column stay empty. The cells
  // are then written by index, so there must not be more columns than headers; fewer is fine, and
  // none gives a sheet of headers alone.
  s.rows.assign(rows, std::vector<Cell>(s.headers.size()));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t r = 0; r < columns[c].size(); ++r) s.rows[r][c] = columns[c][r];
  }
  return s;
}

std::vector<Cell> texts(std::initializer_list<const char*> values) {
  std::vector<Cell> out;
  for (const char* v : values) out.push_back(*v ? Cell::Text(v) : Cell());
  return out;
}

// Letters are lowered and common Latin accents dropped, and a run of other characters becomes one
// underscore, trimmed at the ends. So the degree sign and the space in the third case make a
// single underscore. A leading digit gets f_ in front, and a header that leaves nothing becomes
// field.
TEST(Detect, DerivesFieldNames) {
  struct {
    const char* header;
    const char* name;
  } cases[] = {
      {"Date de naissance", "date_de_naissance"},
      {"Pr\xC3\xA9nom", "prenom"},
      {"N\xC2\xB0 client", "n_client"},
      {"2024 total", "f_2024_total"},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       "gro_e"},
      {"?!", "field"},
      {"", "field"},
      {"__a--b__", "a_b"},
      {"\xC3\x80\xC3\x87\xC3\x88\xC3\x8C\xC3\x91\xC3\x92\xC3\x99\xC3\xBF", "aceinou"},
      {"\xD0\x98\xD0\xBC\xD1\x8F x", "x"},
      {"x\xE4\xB8\xAD", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_name(c.header), c.name) << c.header;
}

// Names are compared after lowering, so Name, name and NAME collide and the later two get _2 and
// _3. A column ID can't be called id, which the table's own primary key takes, so it becomes
// external_id, and the real External ID after it gets _2.
TEST(Detect, GivesEachColumnItsOwnName) {
  const auto d =
      detect(sheet_of({"Name", "name", "NAME", "ID", "External ID", "total", "Total 2"}, {}));
  std::vector<std::string> names;
  for (const auto& x : d) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "name_2", "name_3", "external_id",
                                             "external_id_2", "total", "total_2"}));
  EXPECT_EQ(d[3].column, "ID");
}

// The filled cells of a column have to agree on a type; blank ones have no say. Ones and zeros
// alone are a number, but with yes among them neither number nor checkbox fits and the column
// becomes a choice. Two values over four cells make a choice, over three cells plain text, and
// nine values over 21 cells are text too. Dates mixed with datetimes are text, and one address
// with nothing before the @ takes the email format away.
TEST(Detect, GuessesTypesFromEverySample) {
  struct {
    std::vector<Cell> column;
    const char* definition;
    const char* sql;
  } cases[] = {
      {texts({"yes", "no", "Oui"}), R"({"type":"checkbox","label":"Col"})", "INTEGER"},
      {{Cell::Bool(true), Cell::Text("non")}, R"({"type":"checkbox","label":"Col"})", "INTEGER"},
      {texts({"1", "0", "1"}), R"({"type":"number","label":"Col","integer":true})", "INTEGER"},
      {{Cell::Number(1), Cell::Number(0)},
       R"({"type":"number","label":"Col","integer":true})",
       "INTEGER"},
      {texts({"1", "0", "yes", "yes", "1", "0"}),
       R"({"type":"choice","label":"Col","options":[{"value":"1"},{"value":"0"},{"value":"yes"}]})",
       "TEXT"},
      {texts({"3", "4.5",
              "\xE2\x82\xAC"
              "12,00"}),
       R"({"type":"number","label":"Col"})", "REAL"},
      {texts({"3", "4.0", "1,000"}), R"({"type":"number","label":"Col","integer":true})",
       "INTEGER"},
      {texts({"2026-11-08", "8/11/2026"}), R"({"type":"date","label":"Col"})", "TEXT"},
      {texts({"2026-11-08T09:30:00Z", "8/11/2026 10:00"}), R"({"type":"datetime","label":"Col"})",
       "TEXT"},
      {texts({"2026-11-08", "2026-11-08T09:30:00Z"}), R"({"type":"text","label":"Col"})", "TEXT"},
      {texts({"a", "b", "a", "b"}),
       R"({"type":"choice","label":"Col","options":[{"value":"a"},{"value":"b"}]})", "TEXT"},
      {texts({"a", "b", "a"}), R"({"type":"text","label":"Col"})", "TEXT"},
      {texts({"a", "b", "c", "d", "e", "f", "g", "h", "i", "a", "b",
              "c", "d", "e", "f", "g", "h", "i", "a", "b", "c"}),
       R"({"type":"text","label":"Col"})", "TEXT"},
      {texts({"ada@example.org", "", "bob@mail.example.com"}),
       R"({"type":"text","label":"Col","format":"email"})", "TEXT"},
      {texts({"@example.org", "bob@mail.example.com"}), R"({"type":"text","label":"Col"})", "TEXT"},
      {texts({"https://example.org", "http://x.y"}),
       R"({"type":"text","label":"Col","format":"url"})", "TEXT"},
      {texts({"HTTPS://example.org"}), R"({"type":"text","label":"Col"})", "TEXT"},
      {texts({"", "two\nlines"}), R"({"type":"text","label":"Col","format":"multiline"})", "TEXT"},
      {texts({"", "  ", ""}), R"({"type":"text","label":"Col"})", "TEXT"},
  };
  for (const auto& c : cases) {
    const auto d = detect(sheet_of({"Col"}, {c.column}));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].definition.dump(), c.definition) << c.definition;
    EXPECT_EQ(d[0].sql_type, c.sql) << c.definition;
  }
}

TEST(Detect, ProposesTheOrdersTable) {
  const Sheet orders = sheet_of(
      {"Customer", "Amount", "Paid"},
      {texts({"Ada", "Bob"}), {Cell::Number(12.5), Cell::Number(3)}, texts({"yes", "no"})});
  // Bound by value: the result of propose is a temporary and is gone after this line.
  const auto [table, sql] = propose("orders", "Orders", orders).value();
  EXPECT_EQ(
      sql,
      "CREATE TABLE orders (\n  id TEXT PRIMARY KEY,\n  customer TEXT,\n  amount REAL,\n  paid "
      "INTEGER\n) STRICT;\n");
  EXPECT_EQ(
      table.dump(),
      R"({"label":"Orders","fields":{"customer":{"type":"text","label":"Customer"},"amount":{"type":"number","label":"Amount"},"paid":{"type":"checkbox","label":"Paid"}},"display":"customer"})");
}

// An email column isn't plain text, so Mail is passed over; Notes comes before Name and is taken
// although its one cell is empty. With no plain text column the key is left out.
TEST(Detect, DisplaysTheFirstPlainTextColumnEvenIfBlank) {
  const Sheet s =
      sheet_of({"Mail", "Notes", "Name"}, {texts({"a@b.co"}), texts({""}), texts({"Ada"})});
  EXPECT_EQ(propose("people", "People", s).value().first["display"], "notes");
  const Sheet none = sheet_of({"Mail"}, {texts({"a@b.co"})});
  EXPECT_FALSE(propose("people", "People", none).value().first.contains("display"));
}

// The statement runs on SQLite as it is, whatever the headers.
TEST(Detect, QuotesKeywordsSoTheStatementRuns) {
  const Sheet s = sheet_of({"Order", "Group", "Select", "Name", "Values"},
                           {texts({"1"}), texts({"a"}), texts({"b"}), texts({"c"}), texts({"d"})});
  for (const char* table : {"order", "orders", "table"}) {
    const auto [definition, sql] = propose(table, "T", s).value();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << (message ? message : "");
    sqlite3_free(message);
    // Names that aren't keywords are written as they are.
    EXPECT_NE(sql.find("\n  name TEXT"), std::string::npos) << sql;
    // The line break and indent in front tie the match to a column line; for a table named order,
    // the quoted name alone would already be found after CREATE TABLE.
    EXPECT_NE(sql.find("\n  \"order\" INTEGER"), std::string::npos) << sql;
    EXPECT_NE(sql.find("\n  \"group\" TEXT"), std::string::npos) << sql;
    sqlite3_close(db);
  }
  EXPECT_NE(propose("orders", "T", s).value().second.find("CREATE TABLE orders ("),
            std::string::npos);
  EXPECT_NE(propose("order", "T", s).value().second.find("CREATE TABLE \"order\" ("),
            std::string::npos);
}

// Names are cut to what the model takes, and stay unique when cut.
TEST(Detect, CutsLongNamesAndKeepsThemUnique) {
  const std::string a70(70, 'a');
  struct {
    std::string header, name;
  } cases[] = {
      {std::string(63, 'b'), std::string(63, 'b')},
      {std::string(64, 'B'), std::string(63, 'b')},
      {std::string(62, 'c') + " d", std::string(62, 'c')},
      {std::string(70, '9'), "f_" + std::string(61, '9')},
      {"\xC3\xA9" + std::string(80, 'e'), std::string(63, 'e')},
  };
  // The cut is made on the derived name: 62 c, an underscore and d make 64, the cut to 63 leaves
  // the underscore last, and trimming it leaves 62. The f_ prefix counts towards the 63.
  for (const auto& c : cases) EXPECT_EQ(field_name(c.header), c.name) << c.header;

  // The number has to fit in the 63 too, so the name is cut to 61 before _2 is added. That result
  // equals the fourth header's own name, which therefore has to move on, past _3, to _4.
  const Sheet s = sheet_of({a70 + "1", a70 + "2", a70 + "3", std::string(61, 'a') + "_2"}, {});
  std::vector<std::string> names;
  for (const Detected& d : detect(s)) names.push_back(d.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{std::string(63, 'a'), std::string(61, 'a') + "_2",
                                      std::string(61, 'a') + "_3", std::string(61, 'a') + "_4"}));
}

// The widest sheet a table may take, with headers past every length the
// model allows, is proposed as a table the model and SQLite both take.
TEST(Detect, ProposesOnlyWhatTheAppTakes) {
  std::vector<std::string> headers;
  std::vector<std::vector<Cell>> columns;
  for (int i = 0; i < 200; ++i) {
    // Every header the same for its first 300 characters, a few of them
    // accented: names and labels must be cut and still unique.
    std::string h(150, 'H');
    // Each accented letter is 2 bytes, so a header has 225 characters in 300 bytes before its
    // number. A label cut by bytes would miss the 200 code points checked below.
    for (int k = 0; k < 75; ++k) h += "\xC3\xA9";
    headers.push_back(h + std::to_string(i));
    columns.push_back(texts({"x"}));
  }
  const Sheet s = sheet_of(headers, columns);
  const auto proposal = propose("imported", "Imported", s);
  ASSERT_TRUE(proposal) << proposal.error();
  const auto& [table, sql] = *proposal;
  // The fields are keys of an object, so a repeated name would show as a count below 200.
  ASSERT_EQ(table["fields"].size(), 200u);
  for (const auto& [name, field] : table["fields"].items()) {
    EXPECT_LE(name.size(), 63u);
    EXPECT_EQ(text::code_points(field["label"].get_ref<const std::string&>()), 200u);
  }

  auto app = json::parse(model::testing::gifts_app);
  ASSERT_TRUE(app.ok());
  (*app)["data"]["tables"]["imported"] = table;
  auto loaded = loader::validate(std::move(*app));
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().front().text());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

TEST(Detect, RefusesSheetsWiderThanATable) {
  for (std::size_t width : {201u, 2'001u, 16'384u}) {
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < width; ++i) headers.push_back("c" + std::to_string(i));
    // Headers are enough, since the width alone is refused, from the first one over 200 upwards.
    const auto proposal = propose("wide", "Wide", sheet_of(headers, {}));
    ASSERT_FALSE(proposal) << width;
    EXPECT_EQ(proposal.error(), "the sheet has " + std::to_string(width) +
                                    " columns, and a table holds at most 200 fields");
  }
}

}  // namespace
}  // namespace velmo_core::sheets
