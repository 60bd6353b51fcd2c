/*
 * Checks the workbook bytes that write_xlsx produces, from the raw ZIP headers up to what a
 * separate reader makes of them. Most tests send headers and rows through xlsx(), which records a
 * refusal as a test failure, then through unzip() and part() to one XML part, and compare its text
 * exactly. sheet_data() and sheet_name_of() cut that text down to the piece a test is about, still
 * in its escaped form. The refusal test calls write_xlsx directly, because there the error message
 * is the expected result. The tests share only the constant XML strings below, so they can run in
 * any order.
 */
#include "velmo_core/sheets/write_xlsx.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sheets/fixtures.hpp"
#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets {
namespace {

using testing::Entries;

// The line feed at the end is part of the expected bytes: each part has its root element on the
// line after the declaration.
const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Used in two ways: whole, as the namespace bound to the prefix r in the workbook, and as the
// start of relationship types, with "/officeDocument", "/worksheet" or "/styles" appended. The
// .rels parts themselves have package_rels as their namespace.
const std::string rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string package_rels = "http://schemas.openxmlformats.org/package/2006/relationships";

// The entries of an archive, in the order its central directory lists them.
Entries unzip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads straight from bytes, which must therefore
  // stay alive and unchanged until zip_close.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS makes opening fail when the local headers and the central directory disagree, so
  // a badly built archive is caught here and not only by a stricter reader.
  zip_t* z = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) {
    // zip_open_from_source takes over the source only when it succeeds. After a failure it still
    // belongs to this function, while after a success zip_close releases it.
    if (source) zip_source_free(source);
    ADD_FAILURE() << "not a ZIP archive";
    return {};
  }
  Entries out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(static_cast<std::size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (!f) continue;
    // zip_fread gives the number of bytes read, or -1 on an error, so this one comparison catches
    // both a short read and a failed one.
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    // st.name points into memory the archive owns, so the name has to be taken before zip_close.
    out.emplace_back(st.name, std::move(data));
  }
  zip_close(z);
  return out;
}

// Gives the workbook's bytes, or an empty string once a refusal has been recorded as a failure.
// The calling test then runs on without dereferencing a result that holds no value.
std::string xlsx(std::string_view name, const std::vector<std::string>& headers,
                 const std::vector<std::vector<Cell>>& rows) {
  auto bytes = write_xlsx(name, headers, rows);
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  return bytes.ok() ? *bytes : std::string();
}

// Returns the first entry with exactly this name. A missing part is recorded as a failure, so it
// can't pass for a part that is there but empty.
std::string part(const Entries& entries, const std::string& name) {
  for (const auto& [n, data] : entries) {
    if (n == name) return data;
  }
  ADD_FAILURE() << "no part " << name;
  return {};
}

// Returns what stands between the sheetData tags; 11 is the length of "<sheetData>". If either tag
// is missing the result is empty, which fails the comparisons here, since each of them expects at
// least the header row.
std::string sheet_data(const std::string& worksheet) {
  const auto from = worksheet.find("<sheetData>");
  const auto to = worksheet.find("</sheetData>");
  if (from == std::string::npos || to == std::string::npos) return {};
  return worksheet.substr(from + 11, to - from - 11);
}

// Returns the name attribute as written, with entities such as &amp; left in place; 13 is the
// length of the text searched for first, up to and including the opening quote.
std::string sheet_name_of(const std::string& workbook) {
  const auto from = workbook.find("<sheet name=\"");
  const auto to = workbook.find("\" sheetId=");
  if (from == std::string::npos || to == std::string::npos) return {};
  return workbook.substr(from + 13, to - from - 13);
}

// The comparison covers the order of the parts as well as their bytes. The header cell's s="1"
// picks the second xf in cellXfs, whose fontId="1" is the bold font, so the order of the fonts and
// xfs must stay in step with the cells. The pane with ySplit="1" keeps row 1 in view.
TEST(WriteXlsx, FixedPartsInOrderByteForByte) {
  const Entries entries = unzip(xlsx("Deals", {"a"}, {}));
  const Entries expected = {
      {"[Content_Types].xml",
       decl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" "
              "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
              "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
              "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
              "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
              "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
              "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>"},
      {"_rels/.rels", decl + "<Relationships xmlns=\"" + package_rels +
                          "\"><Relationship Id=\"rId1\" Type=\"" + rels +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", decl + "<workbook xmlns=\"" + main_ns + "\" xmlns:r=\"" + rels +
                              "\"><sheets><sheet name=\"Deals\" sheetId=\"1\" "
                              "r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       decl + "<Relationships xmlns=\"" + package_rels + "\"><Relationship Id=\"rId1\" Type=\"" +
           rels +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
           rels + "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml",
       decl + "<styleSheet xmlns=\"" + main_ns +
           "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/>"
           "<sz val=\"11\"/><name val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill>"
           "<patternFill patternType=\"none\"/></fill><fill><patternFill "
           "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/>"
           "<top/><bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf "
           "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs "
           "count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
           "xfId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
           "applyFont=\"1\"/></cellXfs></styleSheet>"},
      {"xl/worksheets/sheet1.xml",
       decl + "<worksheet xmlns=\"" + main_ns +
           "\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
           "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><sheetData>"
           "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\" s=\"1\"><is><t "
           "xml:space=\"preserve\">a</t></is></c></row></sheetData></worksheet>"},
  };
  EXPECT_EQ(entries, expected);
}

// Row 1 is written even without headers, so data starts at row 2. An empty Cell() and a number
// that isn't finite leave no element, yet still use up their column: after inf, NaN and -inf the
// boolean lands in D4. An empty text does get a cell, a row without cells still gets its row
// element, and rows may be longer than the header.
TEST(WriteXlsx, RowsAndCellsOfEachKind) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::vector<std::string> headers;
    std::vector<std::vector<Cell>> rows;
    std::string data;  // the content of sheetData
  } cases[] = {
      {"zero headers, no rows", {}, {}, "<row r=\"1\"></row>"},
      {"kinds",
       {},
       {{Cell::Bool(true), Cell::Bool(false), Cell::Number(1.0), Cell::Number(0.25),
         Cell::Number(-3), Cell::Number(1e21), Cell::Text(""), Cell::Text("=1+1")}},
       "<row r=\"1\"></row><row r=\"2\"><c r=\"A2\" t=\"b\"><v>1</v></c><c r=\"B2\" "
       "t=\"b\"><v>0</v></c><c r=\"C2\"><v>1</v></c><c r=\"D2\"><v>0.25</v></c><c "
       "r=\"E2\"><v>-3</v></c><c r=\"F2\"><v>1000000000000000000000</v></c><c r=\"G2\" "
       "t=\"inlineStr\"><is><t xml:space=\"preserve\"></t></is></c><c r=\"H2\" "
       "t=\"inlineStr\"><is><t xml:space=\"preserve\">=1+1</t></is></c></row>"},
      {"gaps, non-finite numbers and short rows",
       {"h"},
       {{Cell::Number(1), Cell(), Cell::Number(3)},
        {},
        {Cell::Number(inf), Cell::Number(std::nan("")), Cell::Number(-inf), Cell::Bool(true)}},
       "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">h</t></is>"
       "</c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"C2\"><v>3</v></c></row><row "
       "r=\"3\"></row><row r=\"4\"><c r=\"D4\" t=\"b\"><v>1</v></c></row>"},
      {"escaping",
       {"a&b"},
       {{Cell::Text("x < y > \"z\" 'q'\t\x01\n\r")}},
       "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\" s=\"1\"><is><t "
       "xml:space=\"preserve\">a&amp;b</t></is></c></row><row r=\"2\"><c r=\"A2\" "
       "t=\"inlineStr\"><is><t xml:space=\"preserve\">x &lt; y &gt; &quot;z&quot; "
       "'q'\t\n_x000D_</t></is></c></row>"},
  };
  for (const auto& c : cases) {
    const Entries entries = unzip(xlsx("S", c.headers, c.rows));
    EXPECT_EQ(sheet_data(part(entries, "xl/worksheets/sheet1.xml")), c.data) << c.what;
  }
}

TEST(WriteXlsx, ColumnLettersCountEveryPosition) {
  std::vector<Cell> wide(703);
  // Index 25 is Z, the last single letter. The 676 two-letter names take 26 (AA) to 701 (ZZ), so
  // 702 is the first with three, AAA. The other cells stay empty and are left out of the XML.
  for (std::size_t i : {0, 25, 26, 27, 701, 702}) wide[i] = Cell::Number(static_cast<double>(i));
  const std::string data =
      sheet_data(part(unzip(xlsx("S", {}, {wide})), "xl/worksheets/sheet1.xml"));
  EXPECT_EQ(data,
            "<row r=\"1\"></row><row r=\"2\"><c r=\"A2\"><v>0</v></c><c r=\"Z2\"><v>25</v></c>"
            "<c r=\"AA2\"><v>26</v></c><c r=\"AB2\"><v>27</v></c><c r=\"ZZ2\"><v>701</v></c>"
            "<c r=\"AAA2\"><v>702</v></c></row>");
}

TEST(WriteXlsx, SheetNameCleanedInCharacters) {
  // Ten two-byte letters, then ten b, ten c, a slash and ten d. The expected name has 31
  // characters and ends in one d, which pins two rules: the slash goes before the cut, or no d
  // would be left, and the cut counts characters, since 31 bytes would end after the first c.
  const std::string forty_chars = "ÄÄÄÄÄÄÄÄÄÄbbbbbbbbbbcccccccccc/dddddddddd";
  // Characters a name can't have are dropped, and a name with nothing left becomes Sheet1. An
  // invalid byte turns into U+FFFD instead. Tab and line feed are dropped here although cell texts
  // keep them. The last literal is split before "e" because the hex escape would otherwise take
  // that letter as a further digit.
  const struct {
    std::string wanted, written;
  } cases[] = {
      {"Q1/Q2: [plan]", "Q1Q2 plan"},
      {"[]:*?/\\", "Sheet1"},
      {"", "Sheet1"},
      {forty_chars, "ÄÄÄÄÄÄÄÄÄÄbbbbbbbbbbccccccccccd"},
      {"R&D <x>", "R&amp;D &lt;x&gt;"},
      {std::string("a\x01\xFF", 3), "a\xEF\xBF\xBD"},
      // Spreadsheet programs refuse these in a sheet's name.
      {"a\tb\nc\rd\x7F\xEF\xBF\xBE\xEF\xBF\xBF"
       "e",
       "abcde"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sheet_name_of(part(unzip(xlsx(c.wanted, {}, {})), "xl/workbook.xml")), c.written)
        << c.wanted;
  }
}

// A text reads back as it was: a run that reads as an escaped character
// keeps its underscore escaped, a carriage return is escaped so that XML
// doesn't read it as a line feed.
TEST(WriteXlsx, KeepsTextsThatLookEscapedAndCarriageReturns) {
  // Only an underscore, a small x, exactly four hex digits of either case and a closing underscore
  // count as an escape. The opening underscore alone is replaced by _x005F_, so _x0041_ becomes
  // _x005F_x0041_. The fourth case holds near misses, which stay as they are: a capital X, two
  // digits, five digits, no leading underscore, and a G among the digits.
  const struct {
    std::string text, written;
  } cases[] = {
      {"_x0041_", "_x005F_x0041_"},
      {"a_x00e9__xD83D_", "a_x005F_x00e9__x005F_xD83D_"},
      {"_x005F_", "_x005F_x005F_"},
      {"_X0041_ _x41_ _x00411_ x0041_ _x004G_", "_X0041_ _x41_ _x00411_ x0041_ _x004G_"},
      {"one\r\ntwo\rthree", "one_x000D_\ntwo_x000D_three"},
  };
  for (const auto& c : cases) {
    const std::string data =
        sheet_data(part(unzip(xlsx("S", {}, {{Cell::Text(c.text)}})), "xl/worksheets/sheet1.xml"));
    EXPECT_EQ(data,
              "<row r=\"1\"></row><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t "
              "xml:space=\"preserve\">" +
                  c.written + "</t></is></c></row>")
        << c.text;
  }
}

// What Excel would cut or drop on opening, or can't open, is refused, with
// the limit or the cell; the limits themselves pass.
TEST(WriteXlsx, RefusesWhatSpreadsheetProgramsCutOrRefuse) {
  // One column past the limit. The cells of wide_row are all empty, so its refusal shows that a
  // row's length counts, not what its cells hold.
  const std::vector<std::string> wide_headers(xlsx_columns + 1, "h");
  const std::vector<std::vector<Cell>> wide_row = {std::vector<Cell>(xlsx_columns + 1)};
  std::string accents;
  // Each é takes two bytes, so this text has exactly the permitted number of characters but twice
  // as many bytes. It would be refused if the limit were counted in bytes.
  for (std::size_t i = 0; i < max_text_characters; ++i) accents += "\xC3\xA9";
  // Positions in the messages are those of the finished sheet: the header is row 1, so rows[1] is
  // row 3, and the second cell is column B. For the same reason the row limit of 1048575 leaves
  // out the header, which takes the first of Excel's 1,048,576 rows.
  const struct {
    std::string what;
    std::vector<std::string> headers;
    std::vector<std::vector<Cell>> rows;
    std::string refusal;  // empty: written
  } cases[] = {
      {"too many rows",
       {"a"},
       std::vector<std::vector<Cell>>(xlsx_rows + 1),
       "a sheet has 1048575 rows at most, as Excel takes them: split them, or write a CSV"},
      {"the most rows", {"a"}, std::vector<std::vector<Cell>>(xlsx_rows), ""},
      {"too many headers", wide_headers, {}, "a sheet has 16384 columns at most"},
      {"a row too long", {"a"}, wide_row, "a sheet has 16384 columns at most"},
      {"the most columns",
       std::vector<std::string>(xlsx_columns, "h"),
       {std::vector<Cell>(xlsx_columns, Cell::Number(1))},
       ""},
      {"a text too long",
       {"a", "b"},
       {{}, {Cell::Number(1), Cell::Text(std::string(max_text_characters + 1, 'x'))}},
       "the sheet S, row 3, column B: a text exceeds Excel's limit of 32,767 "
       "characters: a CSV holds texts of any length"},
      {"a header too long",
       {"a", "b", std::string(max_text_characters + 1, 'x')},
       {},
       "the sheet S, row 1, column C: a text exceeds Excel's limit of 32,767 "
       "characters: a CSV holds texts of any length"},
      {"the longest text, in characters", {"a"}, {{Cell::Text(accents)}}, ""},
      {"U+FFFE in a header",
       {"a", "b", "c\xEF\xBF\xBE"},
       {},
       "the sheet S, row 1, column C: a text holds U+FFFE, which a workbook can't hold"},
      {"U+FFFF in a cell",
       {"a"},
       {{Cell::Text("ok")}, {Cell(), Cell::Text("\xEF\xBF\xBF")}},
       "the sheet S, row 3, column B: a text holds U+FFFF, which a workbook can't hold"},
      {"U+FFFD and U+EFBF pass", {"\xEF\xBF\xBD\xEE\xBE\xBF"}, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = write_xlsx("S", c.headers, c.rows);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << (got.ok() ? "" : got.error());
    } else {
      // ASSERT and not EXPECT, because error() on the next line needs a result that failed. It
      // ends the whole test, so later cases don't run.
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error(), c.refusal) << c.what;
    }
  }
  // The sheet is named as the workbook names it.
  auto named = write_xlsx("Q1/Q2", {"\xEF\xBF\xBF"}, {});
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(),
            "the sheet Q1Q2, row 1, column A: a text holds U+FFFF, which a workbook can't hold");
}

// 0xC3 opens a two-byte character, but "(" can't continue it, so only that byte becomes U+FFFD and
// the bracket is kept. The NUL is dropped, as XML can't hold it. The length 6 is given because the
// literal would otherwise end at the NUL.
TEST(WriteXlsx, InvalidUtf8InATextStillGivesWellFormedXml) {
  EXPECT_EQ(escape(std::string("a\xC3(b\0c", 6)), "a\xEF\xBF\xBD(bc");
}

// Raw ZIP headers: same input, same bytes; every local entry deflated and
// dated 1980-01-01 00:00; no directory entries.
TEST(WriteXlsx, SameBytesEveryTimeWithFixedDates) {
  const std::vector<std::vector<Cell>> rows = {{Cell::Text("x"), Cell::Number(2)}};
  const std::string first = xlsx("S", {"a", "b"}, rows);
  const std::string second = xlsx("S", {"a", "b"}, rows);
  EXPECT_EQ(first, second);
  // Reads a little-endian 16-bit field. The cast to unsigned char comes first, since a plain char
  // of 0x80 or more may be negative and would set the high bits of the result.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(first[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(first[at + 1])) << 8;
  };
  int locals = 0;
  // Walks the local file headers by their signature. Counted from it, the compression method is at
  // offset 8 (8 is deflate), the time at 10 and the date at 12. A date packs years since 1980,
  // month and day as year << 9 | month << 5 | day, so 1980-01-01 is 0 + 32 + 1 = 0x21.
  for (std::size_t at = first.find("PK\x03\x04"); at != std::string::npos;
       at = first.find("PK\x03\x04", at + 4)) {
    ++locals;
    EXPECT_EQ(u16(at + 8), 8u) << "method";
    EXPECT_EQ(u16(at + 10), 0u) << "time";
    EXPECT_EQ(u16(at + 12), 0x21u) << "date";
  }
  // One local header for each of the six parts that FixedPartsInOrderByteForByte lists; a part
  // added to the workbook changes both tests.
  EXPECT_EQ(locals, 6);
  for (const auto& [name, data] : unzip(first)) EXPECT_NE(name.back(), '/');
}

// Here the file is judged by a reader that shares no code with the writer, so a mistake repeated
// in the expected XML above would still show.
TEST(WriteXlsx, OpensInOpenpyxl) {
  testing::TempDir dir;
  testing::spit(dir.file("out.xlsx"),
                xlsx("Q1/Q2: [plan]", {"name", "n", "ok"},
                     {{Cell::Text("=1+1"), Cell::Number(2.5), Cell::Bool(true)},
                      {Cell::Text("ü & <b>"), Cell(), Cell::Bool(false)}}));
  // The type "s" for =1+1 is the point of that cell: openpyxl would report a formula as "f". The
  // cell left out of the XML comes back as None with openpyxl's default type "n", and freeze_panes
  // "A2" means that the rows above A2 stay in view.
  EXPECT_TRUE(testing::run_python(dir, R"(
import openpyxl
wb = openpyxl.load_workbook("out.xlsx")
assert wb.sheetnames == ["Q1Q2 plan"], wb.sheetnames
ws = wb.active
got = [[(c.value, c.data_type) for c in row] for row in ws.iter_rows()]
want = [[("name", "s"), ("n", "s"), ("ok", "s")],
        [("=1+1", "s"), (2.5, "n"), (True, "b")],
        [("ü & <b>", "s"), (None, "n"), (False, "b")]]
assert got == want, got
assert all(c.font.b for c in ws[1]), "bold header"
assert not ws["A2"].font.b
assert ws.freeze_panes == "A2", ws.freeze_panes
)"));
}

}  // namespace
}  // namespace velmo_core::sheets
