// Workbooks of every format: the same sheet reads alike from each, dates
// and durations follow the number formats, formula cells give their cached
// values, and hostile packages are refused at the bounds.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "velmo_core/sheets/formats.hpp"
#include "velmo_core/sheets/sheet.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::sheets {
namespace {

using testing::Biff12;
using testing::TempDir;
using testing::Xlsb;
using testing::Xlsx;

// A cell as "kind:text" so tables of expectations read plainly.
std::string show(const Cell& c) {
  // Emptiness is asked first, so "-" stands for a cell without a value, while a text of no
  // characters still shows as "t:". What is neither a boolean nor a number falls through to text,
  // and that includes dates, which the reader hands over as ISO texts.
  if (c.empty()) return "-";
  if (c.boolean()) return "b:" + c.text();
  if (c.number()) return "n:" + c.text();
  return "t:" + c.text();
}

// The header row is not part of the result: the reader moves it to headers, so the first entry
// here is the first row of data.
std::vector<std::vector<std::string>> shown(const Sheet& s) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : s.rows) {
    std::vector<std::string> r;
    for (const Cell& c : row) r.push_back(show(c));
    out.push_back(std::move(r));
  }
  return out;
}

// A refusal is recorded as a failure with the reader's message, and an empty sheet is returned so
// that the test can go on. A caller that then indexes rows or headers should assert their size
// first, since the empty sheet has none.
Sheet must_read(std::string_view bytes, std::string_view name) {
  auto sheet = read(bytes, name);
  EXPECT_TRUE(sheet) << name << ": " << (sheet ? "" : sheet.error());
  return sheet ? std::move(sheet).value() : Sheet{};
}

// The sheet every format writes: a text, a decimal, an integer, a boolean,
// a date, a date-time, an error cell, and a second sheet that isn't read.
const std::vector<std::string> alike_headers = {"Name", "Amount", "Count", "Paid",
                                                "Day",  "At",     "Note"};
// The error cell in Ada's last column is expected as "-": an error gives no value. The date-times
// carry a Z because serials are read as UTC.
const std::vector<std::vector<std::string>> alike_rows = {
    {"t:Ada", "n:12.5", "n:3", "b:true", "t:2024-01-31", "t:2024-01-31T12:00:00Z", "-"},
    {"t:Bob", "n:0.25", "n:-2", "b:false", "t:2024-02-01", "t:2024-01-31T18:00:00Z", "t:x"},
};

// Six files hold the same sheet: three are written by Python libraries and three are built here
// byte by byte, so that records and attributes the libraries would not write are covered as well.
// The comparison is against one shared table, so a difference in one format shows up under that
// file's name.
TEST(Workbook, OneSheetReadsAlikeInEveryFormat) {
  TempDir dir;
  // The script saves under bare file names and the test reads them back from dir, so it has to run
  // with that folder as its working directory. The serials given to xlwt are the dates openpyxl
  // gets as objects: 45322 is 2024-01-31, .5 is noon and .75 is 18:00. openpyxl stores the string
  // "#DIV/0!" as an error cell, not as text.
  ASSERT_TRUE(testing::run_python(dir, R"(
import datetime, openpyxl, xlwt
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["Name", "Amount", "Count", "Paid", "Day", "At", "Note"])
ws.append(["Ada", 12.5, 3, True, datetime.date(2024, 1, 31), datetime.datetime(2024, 1, 31, 12), "#DIV/0!"])
ws.append(["Bob", 0.25, -2, False, datetime.date(2024, 2, 1), datetime.datetime(2024, 1, 31, 18), "x"])
wb.create_sheet("Other").append(["not this one"])
wb.save("alike.xlsx")

book = xlwt.Workbook()
s = book.add_sheet("Data")
day = xlwt.easyxf(num_format_str="yyyy-mm-dd")
at = xlwt.easyxf(num_format_str="yyyy-mm-dd hh:mm:ss")
for c, h in enumerate(["Name", "Amount", "Count", "Paid", "Day", "At", "Note"]):
    s.write(0, c, h)
for r, (name, amount, count, paid, d, t, note) in enumerate([
        ("Ada", 12.5, 3, True, 45322, 45322.5, None), ("Bob", 0.25, -2, False, 45323, 45322.75, "x")], 1):
    s.write(r, 0, name); s.write(r, 1, amount); s.write(r, 2, count); s.write(r, 3, paid)
    s.write(r, 4, d, day); s.write(r, 5, t, at)
    if note: s.write(r, 6, note)
    else: s.row(r).set_cell_error(6, "#DIV/0!")
book.add_sheet("Other").write(0, 0, "not this one")
book.save("alike.xls")

from odf.opendocument import OpenDocumentSpreadsheet
from odf.table import Table, TableRow, TableCell
from odf.text import P
def table(name, rows):
    t = Table(name=name)
    for cells in rows:
        r = TableRow()
        for kind, value, shown in cells:
            c = TableCell(valuetype=kind, **value) if kind else TableCell()
            if shown is not None: c.addElement(P(text=shown))
            r.addElement(c)
        t.addElement(r)
    return t
doc = OpenDocumentSpreadsheet()
doc.spreadsheet.addElement(table("Data", [
    [("string", {}, h) for h in ["Name", "Amount", "Count", "Paid", "Day", "At", "Note"]],
    [("string", {}, "Ada"), ("float", {"value": "12.5"}, "12.5"), ("float", {"value": "3"}, "3"),
     ("boolean", {"booleanvalue": "true"}, "TRUE"), ("date", {"datevalue": "2024-01-31"}, "31/01/2024"),
     ("date", {"datevalue": "2024-01-31T12:00:00Z"}, "31/01/2024 12:00"), (None, {}, None)],
    [("string", {}, "Bob"), ("percentage", {"value": "0.25"}, "25%"),
     ("currency", {"currency": "EUR", "value": "-2"}, "-2 EUR"), ("boolean", {"booleanvalue": "false"}, "FALSE"),
     ("date", {"datevalue": "2024-02-01"}, "01/02/2024"),
     ("date", {"datevalue": "2024-01-31T18:00:00Z"}, "31/01/2024 18:00"), ("string", {}, "x")]]))
doc.spreadsheet.addElement(table("Other", [[("string", {}, "not this one")]]))
doc.save("alike.ods")
)"));

  // The macro-enabled package differs from the plain one in the type of its main part, which must
  // not keep the reader from finding the sheet.
  Xlsx xlsm;
  xlsm.main_type = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
  xlsm.strings = {"Name", "Amount", "Count", "Paid", "Day", "At", "Note", "Ada", "Bob", "x"};
  // A cell's s attribute is an index into cellXfs, not a format number: s="1" leads to the
  // built-in format 14 and s="2" to 170, whose code is declared above it. The backslashes in that
  // code escape single characters and must not hide the date letters around them.
  xlsm.styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="170" formatCode="yyyy\-mm\-dd\ hh:mm"/></numFmts><cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="170"/></cellXfs></styleSheet>)";
  // Cells of type s hold an index into the strings: <v>7</v> is "Ada", and the last cell's
  // <v>9</v> is "x". The error cell has both a formula and a cached text, and still has to come
  // out empty.
  xlsm.sheet =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c><c r="F1" t="s"><v>5</v></c><c r="G1" t="s"><v>6</v></c></row>)"
      R"(<row r="2"><c r="A2" t="s"><v>7</v></c><c r="B2"><v>12.5</v></c><c r="C2"><v>3</v></c><c r="D2" t="b"><v>1</v></c><c r="E2" s="1"><v>45322</v></c><c r="F2" s="2"><v>45322.5</v></c><c r="G2" t="e"><f>1/0</f><v>#DIV/0!</v></c></row>)"
      R"(<row r="3"><c r="A3" t="s"><v>8</v></c><c r="B3"><v>0.25</v></c><c r="C3"><v>-2</v></c><c r="D3" t="b"><v>0</v></c><c r="E3" s="1"><v>45323</v></c><c r="F3" s="2"><v>45322.75</v></c><c r="G3" t="s"><v>9</v></c></row>)";

  // "x" is left out of the shared strings on purpose: the last cell of the sheet carries its text
  // itself. The second argument of Biff12::cell is an index into cell_formats, so 1 means format
  // 14 and 2 means 164, the one declared with a code.
  Xlsb xlsb;
  xlsb.strings = {u"Name", u"Amount", u"Count", u"Paid", u"Day", u"At", u"Note", u"Ada", u"Bob"};
  xlsb.formats = {{164, u"yyyy-mm-dd h:mm:ss"}};
  xlsb.cell_formats = {0, 14, 164};
  auto& d = xlsb.sheet_data;
  d.record(0x0000, testing::row_header(0));
  // The column number doubles as the index of the shared string, because the first seven strings
  // are the headers in column order.
  for (std::uint32_t c = 0; c < 7; ++c) d.record(0x0007, Biff12::cell(c) + Biff12::u32(c));
  // Integers are packed into 32 bits with two flag bits at the bottom: 3 is written as (3 << 2) |
  // 2 and read back as 3. The date in column 4 is packed the same way, while the date-time is a
  // full double, since the half day would be lost in an integer.
  d.record(0x0000, testing::row_header(1))
      .record(0x0007, Biff12::cell(0) + Biff12::u32(7))
      .record(0x0005, Biff12::cell(1) + Biff12::f64(12.5))
      .record(0x0002, Biff12::cell(2) + Biff12::u32((3u << 2) | 2))
      .record(0x0004, Biff12::cell(3) + Biff12::u8(1))
      .record(0x0002, Biff12::cell(4, 1) + Biff12::u32((45322u << 2) | 2))
      .record(0x0005, Biff12::cell(5, 2) + Biff12::f64(45322.5))
      .record(0x000B, Biff12::cell(6) + Biff12::u8(0x07) + Biff12::u16(0) + Biff12::u32(0) +
                          Biff12::u32(0));
  // The second row gives the same kinds of value through other records. The amount sets both low
  // bits, so the stored 25 is divided by 100 and reads as 0.25, and -2 checks that the sign
  // survives the shift. The date is now a double, the boolean and the date-time are cached results
  // followed by formula fields, and the note is a text held in the cell.
  d.record(0x0000, testing::row_header(2))
      .record(0x0007, Biff12::cell(0) + Biff12::u32(8))
      .record(0x0002, Biff12::cell(1) + Biff12::u32((25u << 2) | 3))
      .record(0x0002, Biff12::cell(2) + Biff12::u32(static_cast<std::uint32_t>(-2 << 2) | 2))
      .record(0x000A,
              Biff12::cell(3) + Biff12::u8(0) + Biff12::u16(0) + Biff12::u32(0) + Biff12::u32(0))
      .record(0x0005, Biff12::cell(4, 1) + Biff12::f64(45323))
      .record(0x0009, Biff12::cell(5, 2) + Biff12::f64(45322.75) + Biff12::u16(0) + Biff12::u32(0) +
                          Biff12::u32(0))
      .record(0x0006, Biff12::cell(6) + Biff12::wide(u"x"));

  // Trailing empty cells fill each row to 1,024 columns and an empty row is repeated 1,048,573
  // times, which with the three real rows makes 1,048,576. None of that may widen the sheet or
  // mark it truncated. Dates come from their attribute, not from the shown text such as
  // "01/31/24", and the cell marked calcext error stays empty although its office value is 0.
  const std::string ods = testing::ods(
      R"(<table:table-row><table:table-cell office:value-type="string" calcext:value-type="string"><text:p>Name</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Amount</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Count</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Paid</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Day</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>At</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Note</text:p></table:table-cell><table:table-cell table:number-columns-repeated="1017"/></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>Ada</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="12.5" calcext:value-type="float"><text:p>12.5</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="3"><text:p>3</text:p></table:table-cell><table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell><table:table-cell office:value-type="date" office:date-value="2024-01-31"><text:p>01/31/24</text:p></table:table-cell><table:table-cell office:value-type="date" office:date-value="2024-01-31T12:00:00Z"><text:p>x</text:p></table:table-cell><table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0" calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell><table:table-cell table:number-columns-repeated="1017"/></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>Bob</text:p></table:table-cell><table:table-cell office:value-type="percentage" office:value="0.25"><text:p>25%</text:p></table:table-cell><table:table-cell office:value-type="currency" office:currency="EUR" office:value="-2"><text:p>-2 EUR</text:p></table:table-cell><table:table-cell office:value-type="boolean" office:boolean-value="false"/><table:table-cell office:value-type="date" office:date-value="2024-02-01"/><table:table-cell office:value-type="date" office:date-value="2024-01-31T18:00:00Z"/><table:table-cell table:formula="of:=&quot;x&quot;" office:value-type="string" office:string-value="x"><text:p>x</text:p></table:table-cell><table:table-cell table:number-columns-repeated="1017"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048573"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)",
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>not this one</text:p></table:table-cell></table:table-row>)");

  // The order matters to the lines after the loop, which pick files by index: 0 is the xlsx, 3 the
  // xls and 4 the ods built above.
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"alike.xlsx", testing::slurp(dir.file("alike.xlsx"))},
      {"alike.xlsm", xlsm.bytes()},
      {"alike.xlsb", xlsb.bytes()},
      {"alike.xls", testing::slurp(dir.file("alike.xls"))},
      {"alike.ods", ods},
      {"odfpy.ods", testing::slurp(dir.file("alike.ods"))},
  };
  for (const auto& f : files) {
    const Sheet s = must_read(f.bytes, f.name);
    EXPECT_EQ(s.headers, alike_headers) << f.name;
    EXPECT_EQ(shown(s), alike_rows) << f.name;
    EXPECT_FALSE(s.truncated) << f.name;
  }
  // The content decides among the workbook formats, not the name.
  EXPECT_EQ(shown(must_read(files[0].bytes, "really-xlsx.xls")), alike_rows);
  // The upper-case extension is part of the check, as the name must not steer the choice whatever
  // its case.
  EXPECT_EQ(shown(must_read(files[3].bytes, "really-xls.XLSX")), alike_rows);
  EXPECT_EQ(shown(must_read(files[4].bytes, "really-ods.xlsb")), alike_rows);
}

// A code is judged by its letters outside quotes, escapes and brackets, so "\"days\" 0", "\\d0"
// and "[Red]0.0" are numbers despite their d, y or s. A bracket holding a run of one time letter
// makes a duration, in either case, but "[hm]" mixes two letters and does not. A locale prefix
// such as "[$-409]" is passed over and the date after it still counts.
TEST(Workbook, TellsDatesAndDurationsByNumberFormat) {
  using detail::Shown;
  struct {
    const char* code;
    Shown kind;
  } codes[] = {
      {"yyyy-mm-dd", Shown::date},
      {"d/m/yy h:mm", Shown::date},
      {"[$-409]mmm d, yyyy", Shown::date},
      {"mm:ss", Shown::date},
      {"hh", Shown::date},
      {"[h]:mm:ss", Shown::duration},
      {"[mm]:ss", Shown::duration},
      {"[SS]", Shown::duration},
      {"[hh]", Shown::duration},
      {"0.00", Shown::number},
      {"General", Shown::number},
      {"@", Shown::number},
      {"\"days\" 0", Shown::number},
      {"[Red]0.0", Shown::number},
      {"\\d0", Shown::number},
      {"0_);(0)", Shown::number},
      {"#,##0 [$\xE2\x82\xAC-1]", Shown::number},
      {"*-0", Shown::number},
      {"0.0E+00", Shown::number},
      {"[hm]0", Shown::number},
  };
  for (const auto& c : codes) EXPECT_EQ(detail::code_kind(c.code), c.kind) << c.code;
  // The loop runs past the ranges on both sides, so a format wrongly taken as built in shows up as
  // well as one that was forgotten. The kind is compared just for ids that are built in, because
  // for the others the code declared in the file decides.
  for (std::uint32_t id = 0; id < 200; ++id) {
    Shown kind = Shown::number;
    const bool builtin = detail::builtin_kind(id, kind);
    // 27-36 and 50-58: the East Asian locales' dates and times.
    EXPECT_EQ(builtin, (id >= 14 && id <= 22) || (id >= 45 && id <= 47) || (id >= 27 && id <= 36) ||
                           (id >= 50 && id <= 58))
        << id;
    // Among the built-in formats 46 is the one that counts elapsed time, so its cells must stay
    // numbers instead of turning into dates.
    if (builtin) {
      EXPECT_EQ(kind, id == 46 ? Shown::duration : Shown::date) << id;
    }
  }
  // Serial 25569 is 1970-01-01, so 45322 lies 19,753 days after it, on 2024-01-31. A serial that
  // falls on midnight gives a bare date, otherwise the time follows. 25568.75 is a quarter day
  // before 1970 and has to round down to the day before, at 18:00. The .000005 of a day is 0.43
  // seconds, which vanishes and leaves a bare date.
  EXPECT_EQ(detail::serial_text(45322), "2024-01-31");
  EXPECT_EQ(detail::serial_text(45322.5), "2024-01-31T12:00:00Z");
  EXPECT_EQ(detail::serial_text(25569), "1970-01-01");
  EXPECT_EQ(detail::serial_text(25568.75), "1969-12-31T18:00:00Z");
  EXPECT_EQ(detail::serial_text(45322.000005), "2024-01-31");
  EXPECT_EQ(detail::serial_text(1e300).substr(0, 1), "2");

  // The styles hold a trap: cellStyleXfs has an xf of its own with format 14. Were it counted with
  // cellXfs, each index would shift by one, and the plain number in A7, with s="0", would turn
  // into a date.
  Xlsx x;
  x.styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts><numFmt numFmtId="164" formatCode="[h]:mm"/><numFmt numFmtId="165" formatCode="0.0&quot;d&quot;"/></numFmts><cellStyleXfs><xf numFmtId="14"/></cellStyleXfs><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="46"/><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)";
  // Style 2 is the built-in duration and 3 a declared one, so both 1.5s stay numbers. Style 4 has
  // its d in quotes and is a number format. Style 9 is past the end of the list and falls back to
  // a plain number. The cell of type d holds ISO text already and is kept as written, without a Z
  // being added.
  x.sheet =
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>v</t></is></c></row>)"
      R"(<row r="2"><c r="A2" s="1"><v>45322</v></c></row><row r="3"><c r="A3" s="1"><v>45322.5</v></c></row>)"
      R"(<row r="4"><c r="A4" s="2"><v>1.5</v></c></row><row r="5"><c r="A5" s="3"><v>1.5</v></c></row>)"
      R"(<row r="6"><c r="A6" s="4"><v>45322</v></c></row><row r="7"><c r="A7" s="0"><v>45322</v></c></row>)"
      R"(<row r="8"><c r="A8" s="9"><v>45322</v></c></row><row r="9"><c r="A9" t="d"><v>2024-01-31T12:00:00</v></c></row>)";
  EXPECT_EQ(shown(must_read(x.bytes(), "d.xlsx")),
            (std::vector<std::vector<std::string>>{{"t:2024-01-31"},
                                                   {"t:2024-01-31T12:00:00Z"},
                                                   {"n:1.5"},
                                                   {"n:1.5"},
                                                   {"n:45322"},
                                                   {"n:45322"},
                                                   {"n:45322"},
                                                   {"t:2024-01-31T12:00:00"}}));

  // The same rules through xlsb records: styles 1 and 2 are a built-in and a declared duration, so
  // 1.5 and 0.25 stay numbers, while style 3, format 22, makes 45322.5 a date-time.
  Xlsb b;
  b.formats = {{170, u"[h]:mm:ss"}};
  b.cell_formats = {0, 46, 170, 22};
  b.sheet_data.record(0x0000, testing::row_header(0))
      .record(0x0006, Biff12::cell(0) + Biff12::wide(u"v"))
      .record(0x0000, testing::row_header(1))
      .record(0x0005, Biff12::cell(0, 1) + Biff12::f64(1.5))
      .record(0x0000, testing::row_header(2))
      .record(0x0005, Biff12::cell(0, 2) + Biff12::f64(0.25))
      .record(0x0000, testing::row_header(3))
      .record(0x0005, Biff12::cell(0, 3) + Biff12::f64(45322.5));
  EXPECT_EQ(
      shown(must_read(b.bytes(), "d.xlsb")),
      (std::vector<std::vector<std::string>>{{"n:1.5"}, {"n:0.25"}, {"t:2024-01-31T12:00:00Z"}}));

  // The offset "+01:00" and the fraction ".25" both survive, which shows that the reader neither
  // converts to UTC nor reformats here. Making a moment of such a text is left to the field's own
  // conversion.
  const std::string o = testing::ods(
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>v</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="time" office:time-value="PT36H00M00S"/></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="date" office:date-value="2024-01-31T12:00:00.25"/></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="date" office:date-value="2024-01-31T12:00:00+01:00"/></table:table-row>)");
  // An OpenDocument file stores its dates and durations as ISO texts: they
  // are kept as written.
  EXPECT_EQ(shown(must_read(o, "d.ods")),
            (std::vector<std::vector<std::string>>{
                {"t:PT36H00M00S"}, {"t:2024-01-31T12:00:00.25"}, {"t:2024-01-31T12:00:00+01:00"}}));
}

// A duration keeps its serial (not only its time of day), booleans and
// errors are themselves, and a date serial is converted at once, however
// far it lies, on the Gregorian calendar's leap years.
TEST(Workbook, ReadsXlsDatesDurationsBooleansAndErrorsItself) {
  // The cases are xlwt's own records. 146,097 is the number of days in 400 Gregorian years, so
  // adding it to 45322 must land on the same day of 2424; one leap year too many or too few would
  // move it. A format of "h:mm" makes a date even of 0.5, which is noon on day zero, 1899-12-30.
  TempDir dir;
  ASSERT_TRUE(testing::run_python(dir, R"(
import xlwt
book = xlwt.Workbook()
s = book.add_sheet("Data")
s.write(0, 0, "v")
s.write(1, 0, 1.5, xlwt.easyxf(num_format_str="[h]:mm:ss"))
s.write(2, 0, True)
s.row(3).set_cell_error(0, "#REF!")
s.write(4, 0, 146097 + 45322, xlwt.easyxf(num_format_str="yyyy-mm-dd"))
s.write(5, 0, 2e9, xlwt.easyxf(num_format_str="yyyy-mm-dd"))
s.write(6, 0, 0.5, xlwt.easyxf(num_format_str="h:mm"))
s.write(7, 0, 7)
book.save("d.xls")
)"));
  const Sheet s = must_read(testing::slurp(dir.file("d.xls")), "d.xls");
  // Past the year 9999 the date is longer than ten characters, all kept.
  const std::string at = time::format_utc((static_cast<std::int64_t>(2e9) - 25569) * 86400);
  // The expected text is computed from the time library and cut at the T, then pinned to a literal
  // in the next assertion, so a fault in the library cannot make both sides agree. The product is
  // worked out in 64 bits: two billion days in seconds is far beyond 32.
  const std::string far = at.substr(0, at.find('T'));
  ASSERT_EQ(far, "5477714-01-04");
  // The error cell's row holds nothing else: a blank row, dropped.
  EXPECT_EQ(shown(s), (std::vector<std::vector<std::string>>{{"n:1.5"},
                                                             {"b:true"},
                                                             {"t:2424-01-31"},
                                                             {"t:" + far},
                                                             {"t:1899-12-30T12:00:00Z"},
                                                             {"n:7"}}));
}

// No formula is calculated: the value stored beside it is what counts. A formula without a <v>, as
// in E2, and one with an empty <v>, as in E3, both give an empty cell. A4 names a shared formula
// whose text stands in A3, but its own cached 5 is enough.
TEST(Workbook, GivesFormulaCellsTheirCachedValues) {
  Xlsx x;
  x.sheet =
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c><c r="B1" t="inlineStr"><is><t>b</t></is></c><c r="C1" t="inlineStr"><is><t>c</t></is></c><c r="D1" t="inlineStr"><is><t>d</t></is></c><c r="E1" t="inlineStr"><is><t>e</t></is></c></row>)"
      R"(<row r="2"><c r="A2"><f>1+2</f><v>3</v></c><c r="B2" t="str"><f>"a"&amp;"b"</f><v>ab</v></c><c r="C2" t="b"><f>TRUE()</f><v>1</v></c><c r="D2" t="e"><f>1/0</f><v>#DIV/0!</v></c><c r="E2"><f>NOW()</f></c></row>)"
      R"(<row r="3"><c r="A3"><f t="shared" ref="A3:A4" si="0">A2+1</f><v>4</v></c><c r="E3"><f>1</f><v></v></c></row><row r="4"><c r="A4"><f t="shared" si="0"/><v>5</v></c></row>)";
  EXPECT_EQ(shown(must_read(x.bytes(), "f.xlsx")),
            (std::vector<std::vector<std::string>>{{"n:3", "t:ab", "b:true", "-", "-"},
                                                   {"n:4", "-", "-", "-", "-"},
                                                   {"n:5", "-", "-", "-", "-"}}));

  // In xlsb the cached value comes first in the record and the formula's fields follow it. A
  // reader that expected the record to end after the value would fail here or run out of step with
  // the next record.
  Xlsb b;
  b.sheet_data.record(0x0000, testing::row_header(0))
      .record(0x0006, Biff12::cell(0) + Biff12::wide(u"a"))
      .record(0x0006, Biff12::cell(1) + Biff12::wide(u"b"))
      .record(0x0000, testing::row_header(1))
      .record(0x0009,
              Biff12::cell(0) + Biff12::f64(3) + Biff12::u16(0) + Biff12::u32(0) + Biff12::u32(0))
      .record(0x0008, Biff12::cell(1) + Biff12::wide(u"ab") + Biff12::u16(0) + Biff12::u32(0) +
                          Biff12::u32(0));
  EXPECT_EQ(shown(must_read(b.bytes(), "f.xlsb")),
            (std::vector<std::vector<std::string>>{{"n:3", "t:ab"}}));
}

// The sheet part is parsed in pieces that end after a row; a row end that
// isn't one (in a comment) makes the part be parsed whole, and a prefixed
// namespace is found like the default one.
TEST(Workbook, ReadsSheetPartsWhateverTheirRowsLookLike) {
  // The commented row contains a complete </row>, which a plain search for row ends would take for
  // a place to cut. The value 9 must not appear, and row 3, which then has no cells, is dropped as
  // blank.
  Xlsx commented;
  commented.sheet =
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>h</t></is></c></row><row r="2"><c r="A2"><v>1</v></c></row>)"
      R"(<!-- a row was here: <row r="3"><c r="A3"><v>9</v></c></row> --><row r="4"><c r="A4"><v>4</v></c></row>)";
  EXPECT_EQ(shown(must_read(commented.bytes(), "c.xlsx")),
            (std::vector<std::vector<std::string>>{{"n:1"}, {"n:4"}}));

  // 30,000 rows are more than the sheet keeps, so the reader has to find row ends written as
  // </x:row> and also stop in time. Row 1 becomes the header, so the 20,000 rows held are 2 to
  // 20,001 and the last one shows 20001.
  Xlsx prefixed;
  std::string rows;
  for (int i = 1; i <= 30'000; ++i) {
    const std::string r = std::to_string(i);
    rows += "<x:row r=\"" + r + "\"><x:c r=\"A" + r + "\"><x:v>" + r + "</x:v></x:c></x:row>";
  }
  prefixed.sheet_part =
      R"(<?xml version="1.0"?><x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)" +
      rows + "</x:sheetData></x:worksheet>";
  const Sheet s = must_read(prefixed.bytes(), "p.xlsx");
  EXPECT_EQ(s.headers, (std::vector<std::string>{"1"}));
  ASSERT_EQ(s.rows.size(), 20'000u);
  EXPECT_EQ(show(s.rows.back()[0]), "n:20001");
  EXPECT_TRUE(s.truncated);

  // A row longer than the pieces the part is read in.
  Xlsx long_row;
  // The header alone is 3 MiB, so no row end is in sight for a long stretch. The size is compared
  // exactly to show that no byte is lost or doubled where the pieces of the text meet, and the row
  // after it must still be read.
  long_row.sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" + std::string(3 << 20, 'h') +
                   R"(</t></is></c></row><row r="2"><c r="A2"><v>2</v></c></row>)";
  const Sheet l = must_read(long_row.bytes(), "l.xlsx");
  ASSERT_EQ(l.headers.size(), 1u);
  EXPECT_EQ(l.headers[0].size(), 3u << 20);
  EXPECT_EQ(shown(l), (std::vector<std::vector<std::string>>{{"n:2"}}));
}

TEST(Workbook, ReadsStringsInEveryWayXlsxStoresThem) {
  Xlsx x;
  x.absolute_targets = true;  // as openpyxl writes them
  // The second entry closes its own <t> and <si> at once and opens another item, relying on the
  // markup the fixture puts round each string. The table thus holds three strings: "plain" at 0,
  // an empty one at 1 and the rich text at 2, which is why B1 names 2.
  x.strings = {"plain",
               "</t></si><si><r><t>rich "
               "</t></r><r><rPr><b/></rPr><t>text</t></r><rPh><t>PHONETIC</t></rPh><t "
               "xml:space=\"preserve\"> tail"};
  // D1 names string 99, which the table lacks: the cell counts as empty and the header becomes
  // "Column 4". C2 names the empty string and D2 has an empty <v>.
  x.sheet =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>2</v></c><c r="C1" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c><c r="D1" t="s"><v>99</v></c></row>)"
      R"(<row r="2"><c r="A2" t="inlineStr"><is><t>&lt;&amp;&#233;&#x1F600;</t></is></c><c r="B2" t="inlineStr"><is><t xml:space="preserve">  spaced  </t></is></c><c r="C2" t="s"><v>1</v></c><c r="D2" t="str"><v></v></c></row>)";
  const Sheet s = must_read(x.bytes(), "s.xlsx");
  // Runs of a rich text are joined and the phonetic hint is left out. The last row tells two kinds
  // of emptiness apart: a shared string of no characters is still a text, shown "t:", while the
  // empty <v> gives no value, shown "-". Spaces marked as preserved are not trimmed at this stage.
  EXPECT_EQ(s.headers, (std::vector<std::string>{"plain", "rich text tail", "inline", "Column 4"}));
  EXPECT_EQ(shown(s), (std::vector<std::vector<std::string>>{
                          {"t:<&\xC3\xA9\xF0\x9F\x98\x80", "t:  spaced  ", "t:", "-"}}));
}

// The rectangle is drawn round cells with values, not round cells that exist. Here it spans C3 to
// D6: A3, Z6 and row 900 carry a style but no value, so they neither add columns nor make the
// sheet truncated.
TEST(Workbook, TakesTheRectangleOfCellsThatHoldValues) {
  Xlsx x;
  // Leading empty rows and columns, formatted empty cells to the sheet's end.
  x.sheet =
      R"(<row r="3"><c r="A3" s="0"/><c r="C3" t="inlineStr"><is><t>h1</t></is></c><c r="D3" t="inlineStr"><is><t>h2</t></is></c></row>)"
      R"(<row r="4"><c r="D4"><v>1</v></c></row><row r="6"><c r="C6"><v>2</v></c><c r="Z6" s="0"/></row>)"
      R"(<row r="900"><c r="A900" s="0"/><c r="XFD900" s="0"/></row>)";
  const Sheet s = must_read(x.bytes(), "r.xlsx");
  EXPECT_EQ(s.headers, (std::vector<std::string>{"h1", "h2"}));
  // Row 5 is absent from the file and is dropped as a blank row. In the rows that are kept, a
  // missing cell still takes its place, so the 2 from C6 stays under "h1" and D6 shows as "-".
  EXPECT_EQ(shown(s), (std::vector<std::vector<std::string>>{{"-", "n:1"}, {"n:2", "-"}}));

  // Error cells have no value, yet their row is not skipped like a leading empty one. Otherwise
  // row 2 would move up and its 1 would become the header, hiding that the real header is broken.
  Xlsx errors;
  errors.sheet =
      R"(<row r="1"><c r="A1" t="e"><v>#N/A</v></c><c r="B1" t="e"><v>#REF!</v></c></row><row r="2"><c r="A2"><v>1</v></c></row>)";
  EXPECT_EQ(read(errors.bytes(), "e.xlsx").error(),
            "the file has no header: its first row names its columns");

  // A sheet with nothing but a formatted cell is reported as empty, with the same words as a table
  // without rows. That differs from the header message above, where the sheet does hold something.
  Xlsx empty;
  empty.sheet = R"(<row r="1"><c r="A1" s="0"/></row>)";
  EXPECT_EQ(read(empty.bytes(), "e.xlsx").error(), "the first sheet is empty");
  EXPECT_EQ(read(testing::ods(""), "e.ods").error(), "the first sheet is empty");
}

// The limit applies to rows of the sheet after the header, blank ones included, and blank rows are
// dropped afterwards. With 20,001 rows of which the first 10 are blank, the window covers 20,000,
// holds 19,990 of them, and the row left over sets truncated. Exactly 20,000 rows must not set it.
TEST(Workbook, KeepsTwentyThousandRowsCountingBlankOnes) {
  struct {
    std::size_t rows, blank;
    std::size_t held;
    bool truncated;
  } cases[] = {
      {20'000, 0, 20'000, false},
      {20'001, 10, 19'990, true},
      {30'000, 0, 20'000, true},
  };
  for (const auto& c : cases) {
    Xlsx x;
    // The header stands at B2, so the limit has to be counted from the header row and not from the
    // first row of the file. The data then starts at row 3, hence i + 3 below.
    x.sheet = R"(<row r="2"><c r="B2" t="inlineStr"><is><t>n</t></is></c></row>)";
    for (std::size_t i = 0; i < c.rows; ++i) {
      if (i < c.blank) continue;  // a row the file leaves out is a blank row
      const std::string r = std::to_string(i + 3);
      x.sheet +=
          "<row r=\"" + r + "\"><c r=\"B" + r + "\"><v>" + std::to_string(i) + "</v></c></row>";
    }
    const Sheet s = must_read(x.bytes(), "big.xlsx");
    EXPECT_EQ(s.rows.size(), c.held) << c.rows;
    EXPECT_EQ(s.truncated, c.truncated) << c.rows;
  }
  // Repeated rows count one by one.
  const std::string o = testing::ods(
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>n</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="5"/>)"
      R"(<table:table-row table:number-rows-repeated="1000000000"><table:table-cell office:value-type="float" office:value="1"/></table:table-row>)");
  // The five blank rows come from a single element repeated five times and still use up five
  // places: 20,000 minus 5 leaves 19,995. The row repeated a billion times has to stop at the
  // window, or the test would not end in reasonable time.
  const Sheet s = must_read(o, "big.ods");
  EXPECT_EQ(s.rows.size(), 19'995u);
  EXPECT_TRUE(s.truncated);
}

TEST(Workbook, ReadsOdsTextParagraphsAndRepeatedCells) {
  // The annotation's paragraph is inside the cell but is no part of its text. Paragraphs and line
  // breaks both become a line feed, text:s gives as many spaces as it counts, here three, and
  // text:tab a tab. The covered cell, hidden under a merged one, still keeps its place and its
  // text.
  const std::string o = testing::ods(
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>a</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>b</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>c</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>d</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="string"><office:annotation><text:p>a comment</text:p></office:annotation><text:p>one<text:s text:c="3"/>two<text:tab/>x</text:p><text:p><text:span>second</text:span><text:line-break/>line</text:p></table:table-cell><table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="7"/><table:covered-table-cell office:value-type="string"><text:p>hid</text:p></table:covered-table-cell></table:table-row>)");
  EXPECT_EQ(shown(must_read(o, "p.ods")),
            (std::vector<std::vector<std::string>>{
                {"t:one   two\tx\nsecond\nline", "n:7", "n:7", "t:hid"}}));
}

// A long content.xml is read in pieces; rows nested in groups, runs of
// spaces and a row end inside a comment read as they do in one piece.
TEST(Workbook, ReadsLongOdsAsItInflates) {
  // A row is made from its number in both cells, once as text and once as a value, so a row that
  // is lost, doubled or cut in two shows by its content. The two spaces come from an element, not
  // from the text.
  auto row = [](std::size_t i) {
    return "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>r" +
           std::to_string(i) +
           "<text:s text:c=\"2\"/>x</text:p></table:table-cell><table:table-cell "
           "office:value-type=\"float\" office:value=\"" +
           std::to_string(i) + "\"/></table:table-row>";
  };
  for (const bool comment : {false, true}) {
    // The first row sits in a header group and the others two groups deep, so rows have to be
    // found at different depths. The groups stay open across the whole body, which means that a
    // piece cut at a row end lies inside elements opened in an earlier piece.
    std::string rows = "<table:table-header-rows>" + row(0) + "</table:table-header-rows>";
    rows += "<table:table-row-group><table:table-row-group>";
    for (std::size_t i = 1; i < 30'000; ++i) {
      rows += row(i);
      // Longer than a piece, so some piece ends inside it.
      if (comment && i == 4'000) {
        // The filler is 100,000 row ends of 18 bytes, 1.8 MB in one comment. A reader that cuts at
        // the text of a row end, without knowing that it is in a comment, would hand the parser a
        // piece that ends in the middle of it.
        rows += "<!-- ";
        for (int k = 0; k < 100'000; ++k) rows += "</table:table-row>";
        rows += " -->";
      }
    }
    rows += "</table:table-row-group></table:table-row-group>";
    const Sheet s = must_read(testing::ods(rows), "long.ods");
    const auto cells = shown(s);
    ASSERT_EQ(cells.size(), 20'000u) << comment;
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(s.headers, (std::vector<std::string>{"r0  x", "0"}));
    // Index i holds row i + 1, because row 0 became the header. 4,000 is chosen with care: it is
    // row 4001, the first one after the long comment, so it shows that reading goes on correctly
    // there. 19,999 is the last row the window keeps.
    for (const std::size_t i : {0u, 4'000u, 9'999u, 19'999u}) {
      EXPECT_EQ(cells[i], (std::vector<std::string>{"t:r" + std::to_string(i + 1) + "  x",
                                                    "n:" + std::to_string(i + 1)}))
          << i << " " << comment;
    }
  }
  // A first table longer than a piece ends where it ends: the second's rows
  // are not read on.
  std::string first, second;
  for (std::size_t i = 0; i < 8'000; ++i) first += row(i);
  // The second table's rows are numbered from 100,000, so one that slipped into the first would be
  // easy to tell. The first has 8,000 rows, one of them the header, which leaves 7,999 and is well
  // below the limit, so truncated must stay false.
  for (std::size_t i = 0; i < 10; ++i) second += row(100'000 + i);
  const Sheet s = must_read(testing::ods(first, second), "two.ods");
  ASSERT_EQ(s.rows.size(), 7'999u);
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(shown(s).back(), (std::vector<std::string>{"t:r7999  x", "n:7999"}));
}

TEST(Workbook, RefusesPackagesThatUnpackPastTheBound) {
  // The sheet itself is tiny. The refusal has to come from the size declared for it, before that
  // much is unpacked.
  Xlsx x;
  x.sheet = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  // The directory declares a gigabyte for a part read to its end: refused.
  std::string liar_up = x.bytes();
  testing::declare_size(liar_up, "xl/worksheets/sheet1.xml", 1u << 30);
  EXPECT_EQ(read(liar_up, "bomb.xlsx").error(),
            "its first sheet can't be read: the file unpacks to more than 256 MiB");
  // A row that inflates past the bound before it ends: the bytes really
  // inflated are counted, whatever the directory says.
  const std::string bomb =
      testing::ods("<table:table-row>" + std::string((256u << 20) + 1, ' ') + "</table:table-row>");
  // The content is one byte more than 256 MiB of spaces inside a single row. No row end ever lets
  // the reader hand over a piece and move on, so the bound has to be checked while the row is
  // still open.
  EXPECT_EQ(read(bomb, "bomb.ods").error(),
            "its first sheet can't be read: the file unpacks to more than 256 MiB");
  // A directory that understates a part stops where the part passes it.
  Xlsx big;
  // 2,000 rows take far more than the 1,000 bytes declared below. A reader that trusted the
  // declared size would either give a shortened sheet or write past a buffer of that size, so a
  // refusal is wanted.
  for (int i = 1; i <= 2000; ++i) {
    big.sheet += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) +
                 "\"><v>1</v></c></row>";
  }
  std::string liar = big.bytes();
  testing::declare_size(liar, "xl/worksheets/sheet1.xml", 1000);
  const auto refused = read(liar, "liar.xlsx");
  ASSERT_FALSE(refused);
  // Just the opening of the message is compared, since the words after it are not fixed by this
  // test.
  EXPECT_TRUE(refused.error().starts_with("its first sheet can't be read: ")) << refused.error();
}

TEST(Workbook, RefusesSheetsThatSquareToTooManyCells) {
  // One value at XFD1 over twenty thousand rows of column A.
  Xlsx x;
  // XFD is column 16,384. Together with the rows below, the rectangle comes to 16,384 times
  // 20,001, about 328 million cells, although the file holds 20,002 of them. The bound must
  // therefore be applied to the rectangle, not to the number of cells read.
  x.sheet =
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>h</t></is></c><c r="XFD1"><v>1</v></c></row>)";
  for (int i = 2; i <= 20'001; ++i)
    x.sheet += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) +
               "\"><v>1</v></c></row>";
  EXPECT_EQ(read(x.bytes(), "wide.xlsx").error(),
            "its first sheet can't be read: the sheet holds more than 10,000,000 cells");
  // Alone on its row it is just a wide header.
  Xlsx alone;
  // The same header without the rows below it is 16,384 cells, far within the bound. The gap
  // between A1 and XFD1 is filled with names by position, so the entry at index 16,382 is "Column
  // 16383".
  alone.sheet =
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>h</t></is></c><c r="XFD1"><v>1</v></c></row>)";
  const Sheet s = must_read(alone.bytes(), "wide.xlsx");
  ASSERT_EQ(s.headers.size(), 16384u);
  EXPECT_EQ(s.headers.back(), "1");
  EXPECT_EQ(s.headers[16382], "Column 16383");

  // A value repeated a billion times across is refused, not looped over.
  const std::string o = testing::ods(
      R"(<table:table-row><table:table-cell table:number-columns-repeated="1000000000" office:value-type="float" office:value="1"/></table:table-row>)");
  // The repeat count has to be held against the bound before the cells are made.
  EXPECT_EQ(read(o, "wide.ods").error(),
            "its first sheet can't be read: the sheet holds more than 10,000,000 cells");
  // Empty repeated cells cost nothing.
  const std::string empty = testing::ods(
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>h</text:p></table:table-cell><table:table-cell table:number-columns-repeated="999999999999"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="999999999999"><table:table-cell table:number-columns-repeated="999999999999"/></table:table-row>)");
  // The counts are just below a million million, more than 32 bits hold, so they must be read
  // without wrapping round. As the cells are empty, they add nothing to the rectangle, which is
  // the single header cell.
  EXPECT_EQ(must_read(empty, "wide.ods").headers, (std::vector<std::string>{"h"}));

  // xlsb: a cell far out.
  Xlsb b;
  b.sheet_data.record(0x0000, testing::row_header(0))
      .record(0x0006, Biff12::cell(0) + Biff12::wide(u"h"));
  // The thousand rows hold one value each in column 16,383, counted from 0, and the header stands
  // in column 0. The rectangle is 16,384 by 1,001, about 16.4 million cells, and is refused in the
  // same words as for the other formats.
  for (std::uint32_t r = 1; r <= 1000; ++r) {
    b.sheet_data.record(0x0000, testing::row_header(r))
        .record(0x0005, Biff12::cell(16383) + Biff12::f64(1));
  }
  EXPECT_EQ(read(b.bytes(), "wide.xlsb").error(),
            "its first sheet can't be read: the sheet holds more than 10,000,000 cells");
}

// A text repeated across cells (a shared string, a repeated cell) is held
// once per cell: the bytes held together are bounded, counted before they
// are copied.
TEST(Workbook, RefusesSheetsThatRepeatTooMuchText) {
  // The file holds one mebibyte of text once, but 300 repeated cells would hold 300 MiB of it. The
  // cell count is far below its own bound, so it is the bound on text that has to refuse the
  // sheet, before the copies are made.
  const std::string long_text(1 << 20, 'a');
  const std::string o = testing::ods(
      "<table:table-row><table:table-cell table:number-columns-repeated=\"300\" "
      "office:value-type=\"string\"><text:p>" +
      long_text + "</text:p></table:table-cell></table:table-row>");
  EXPECT_EQ(read(o, "text.ods").error(),
            "its first sheet can't be read: the sheet holds more than 256 MiB of text");
  // Runs of spaces grow a text at most to the size of the part.
  const std::string spaces = testing::ods(
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>h</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>a<text:s text:c="4000000000"/>b</text:p></table:table-cell></table:table-row>)");
  const Sheet s = must_read(spaces, "spaces.ods");
  ASSERT_EQ(s.rows.size(), 1u);
  // A run of four billion spaces is cut short, not refused. The part is small, so the text stays
  // under 10,000 bytes, and the check after this one shows that the run was shortened and not
  // dropped.
  EXPECT_LT(s.rows[0][0].string()->size(), 10'000u);
  EXPECT_TRUE(s.rows[0][0].string()->starts_with("a  "));
}

// The size an xls sheet declares is not trusted, so it never decides what
// is held: the cells are where their records put them.
TEST(Workbook, ReadsXlsWhateverSizeItsSheetDeclares) {
  TempDir dir;
  ASSERT_TRUE(testing::run_python(dir, R"(
import xlwt
book = xlwt.Workbook()
book.add_sheet("Data").write(0, 0, "v")
book.add_sheet("Other").write(0, 0, "w")
book.save("d.xls")
)"));
  const std::string good = testing::slurp(dir.file("d.xls"));
  // The untouched file has to read correctly first. Otherwise the altered copies below could fail
  // for a reason that has nothing to do with the size record.
  ASSERT_EQ(must_read(good, "d.xls").headers, (std::vector<std::string>{"v"}));
  // DIMENSION: type 0x0200, 14 bytes: first row, row after the last (32-bit), columns.
  const std::string dimension("\x00\x02\x0E\x00", 4);
  struct {
    std::uint32_t rows;
    std::uint16_t cols;
  } cases[] = {{0xFFFFFFFFu, 256}, {65537, 1}, {1u << 20, 16}};
  // The record's four header bytes and the four of the first row come before the row count, so it
  // starts at offset 8, lowest byte first. The columns follow after a 16-bit first column, at
  // offset 14. The file keeps its length, as bytes are replaced and none added.
  for (const auto& c : cases) {
    std::string bad = good;
    const std::size_t at = bad.find(dimension);
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 4; ++i) bad[at + 8 + i] = static_cast<char>((c.rows >> (8 * i)) & 0xFF);
    bad[at + 14] = static_cast<char>(c.cols & 0xFF);
    bad[at + 15] = static_cast<char>(c.cols >> 8);
    EXPECT_EQ(must_read(bad, "d.xls").headers, (std::vector<std::string>{"v"})) << c.rows;
  }
  // A whole sheet's size.
  std::string whole = good;
  const std::size_t dim = whole.find(dimension);
  // The size written is 65,536 rows by 256 columns, the full extent of an xls sheet: the bytes 00
  // 01 are 256 with the low byte first. Nothing is out of range here, but holding that many cells
  // for one value would be a waste, and the result must not change.
  for (int i = 0; i < 4; ++i) whole[dim + 8 + i] = static_cast<char>((65536u >> (8 * i)) & 0xFF);
  whole[dim + 14] = '\x00';
  whole[dim + 15] = '\x01';
  EXPECT_EQ(must_read(whole, "d.xls").headers, (std::vector<std::string>{"v"}));
  // The second sheet's dimension doesn't matter: that sheet is never read.
  std::string second = good;
  const std::size_t first = second.find(dimension);
  // The search starts one byte after the first record, so it finds the second sheet's. The
  // assertion matters before the bytes are written: without a match, at would be npos and the
  // offsets meaningless.
  const std::size_t at = second.find(dimension, first + 1);
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < 4; ++i) second[at + 8 + i] = '\xFF';
  EXPECT_EQ(must_read(second, "d.xls").headers, (std::vector<std::string>{"v"}));
}

// Rows past the window are not kept, and still make the sheet truncated.
TEST(Workbook, KeepsTwentyThousandXlsRows) {
  TempDir dir;
  // The header is on the third row, so the 20,000 numbered rows end exactly at the window's edge.
  // The "last" cell in the second column is added to that final row, to show that it is kept
  // whole. Only long.xls gets cells beyond it, one of them a date, and exact.xls shows that a full
  // window alone is not truncation.
  ASSERT_TRUE(testing::run_python(dir, R"(
import xlwt
for name, past in (("long.xls", 30000), ("exact.xls", None)):
    book = xlwt.Workbook()
    s = book.add_sheet("Data")
    s.write(2, 0, "n"); s.write(2, 1, "m")
    for r in range(1, 20001):
        s.write(2 + r, 0, r)
    s.write(2 + 20000, 1, "last")
    if past:
        s.write(past, 1, "past")
        s.write(past + 1, 0, 45322.5, xlwt.easyxf(num_format_str="yyyy-mm-dd hh:mm"))
    book.add_sheet("Other").write(0, 0, "w")
    book.save(name)
)"));
  for (const char* name : {"long.xls", "exact.xls"}) {
    const Sheet s = must_read(testing::slurp(dir.file(name)), name);
    EXPECT_EQ(s.headers, (std::vector<std::string>{"n", "m"})) << name;
    ASSERT_EQ(s.rows.size(), 20'000u) << name;
    EXPECT_EQ(show(s.rows.front()[0]), "n:1") << name;
    EXPECT_EQ(show(s.rows.back()[0]), "n:20000") << name;
    EXPECT_EQ(show(s.rows.back()[1]), "t:last") << name;
    // Both files give the same rows, so this flag is the one visible difference between them.
    EXPECT_EQ(s.truncated, std::string(name) == "long.xls") << name;
  }
}

TEST(Workbook, RefusesWhatIsNoWorkbookInItsOwnWords) {
  // The text starts with the signature of a zip file and nothing usable follows. The first 30
  // characters are the fixed part of the message; what comes after them is the unpacker's own
  // wording and is left out of the comparison.
  EXPECT_EQ(read("PK\x03\x04 not really", "x.xlsx").error().substr(0, 30),
            "the file isn't a spreadsheet: ");
  EXPECT_EQ(read(testing::zip({{"readme.txt", "hello"}}), "x.xlsx").error(),
            "the file isn't a spreadsheet: the package holds no workbook");
  // The eight bytes are the signature of a compound file, the container of an xls. The zeros after
  // it make the file long enough to hold a header but leave it without sense.
  EXPECT_EQ(
      read(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'), "x.xls")
          .error()
          .substr(0, 30),
      "the file isn't a spreadsheet: ");
  // The package is a proper OpenDocument file, but its mimetype names a text document. The type
  // must be looked at before the content, as the message speaks of the kind of file and not of
  // <x/>.
  EXPECT_EQ(read(testing::zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                               {"content.xml", "<x/>"}}),
                 "x.ods")
                .error(),
            "the file isn't a spreadsheet: it is an OpenDocument file of another kind");

  // A workbook part naming no sheet.
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // The relationships lead to a workbook part that can be read and has an empty list of sheets.
  // This is told apart from a broken package: the file is a spreadsheet, it just has nothing to
  // read.
  const std::string no_sheets =
      testing::zip({{"_rels/.rels",
                     "<Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                     "relationships\"><Relationship Id=\"rId1\" Type=\"" +
                         rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
                    {"xl/workbook.xml", "<workbook><sheets/></workbook>"}});
  EXPECT_EQ(read(no_sheets, "x.xlsx").error(), "the file has no sheet");

  // A part with a document type is refused: no entity is defined or expanded.
  Xlsx dtd;
  // Entity b stands for ten times a, which is ten letters, so one reference in the cell would grow
  // to 100. More levels of the same kind would multiply again, which is why the document type is
  // refused as a whole instead of counting what it expands to.
  dtd.sheet_prefix =
      R"(<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>)";
  dtd.sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>&b;</t></is></c></row>)";
  const auto refused = read(dtd.bytes(), "dtd.xlsx");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("its first sheet can't be read: ")) << refused.error();
  Xlsx plain_dtd;
  // This document type defines nothing and merely points to an outside file. It is refused too, in
  // exact words, and the cell below it would otherwise read without trouble.
  plain_dtd.sheet_prefix =
      R"(<?xml version="1.0"?><!DOCTYPE worksheet SYSTEM "http://example.org/x.dtd">)";
  plain_dtd.sheet = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  EXPECT_EQ(read(plain_dtd.bytes(), "dtd.xlsx").error(),
            "its first sheet can't be read: a part declares a document type, which isn't read");
  // An undeclared entity is never expanded: as XML has it, it refuses the
  // part, in words that say where.
  Xlsx entity;
  entity.sheet =
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>x&lol;y</t></is></c><c r="B1"><v>1</v></c></row>)";
  // The position is counted in the whole part, including what the fixture writes before the row on
  // the same line. A change to that opening, or to the namespace it declares, moves the column
  // number and needs this text changed with it.
  EXPECT_EQ(read(entity.bytes(), "e.xlsx").error(),
            "its first sheet can't be read: line 1, column 187: undefined entity");

  Xlsx malformed;
  // The first row is well formed, so the refusal must come from the second. A cell whose place
  // cannot be told is not skipped or guessed, as its value could end up under the wrong header.
  malformed.sheet =
      R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="!!"><v>1</v></c></row>)";
  EXPECT_EQ(read(malformed.bytes(), "m.xlsx").error(),
            "its first sheet can't be read: a cell reference is malformed");
}

TEST(Workbook, ReadsXlsbCellsOfEveryKind) {
  Xlsb b;
  // The first string ends in a pair of surrogates, which has to become a single character of four
  // UTF-8 bytes. The lone surrogate in the next cell has no UTF-8 form and becomes U+FFFD, so the
  // reader's texts stay valid.
  b.strings = {u"shared \xD83D\xDE00", u"two"};
  b.sheet_data.record(0x0000, testing::row_header(0))
      .record(0x0007, Biff12::cell(0) + Biff12::u32(0))
      .record(0x0006, Biff12::cell(1) + Biff12::wide(u"lone \xD800 surrogate"))
      .record(0x003E, Biff12::cell(2) + Biff12::u8(1) + Biff12::wide(u"rich") + Biff12::u32(0))
      .record(0x0007, Biff12::cell(3) + Biff12::u32(9))
      .record(0x0000, testing::row_header(1))
      .record(0x0002, Biff12::cell(0) + Biff12::u32((1234u << 2) | 3))
      .record(0x0002, Biff12::cell(1) + Biff12::u32(0x3FF00000))
      .record(0x0003, Biff12::cell(2) + Biff12::u8(0x2A))
      .record(0x0001, Biff12::cell(3))
      .record(0x0000, testing::row_header(5))
      .record(0x0004, Biff12::cell(1) + Biff12::u8(1));
  // The packed 1234 has both low bits set and reads as 12.34. 0x3FF00000 has neither, so it is the
  // upper half of a double, here 1.0, with the lower half taken as zero. The error and the blank
  // cell are empty, and so is the header that names string 9 of two. Rows 2 to 4 are missing and
  // are dropped.
  const Sheet s = must_read(b.bytes(), "k.xlsb");
  EXPECT_EQ(s.headers,
            (std::vector<std::string>{"shared \xF0\x9F\x98\x80", "lone \xEF\xBF\xBD surrogate",
                                      "rich", "Column 4"}));
  EXPECT_EQ(shown(s), (std::vector<std::vector<std::string>>{{"n:12.34", "n:1", "-", "-"},
                                                             {"-", "b:true", "-", "-"}}));
  // A record cut short is the sheet's failure, not a crash.
  Xlsb cut;
  // A number of this kind takes eight bytes and two are given. The reader must compare the
  // record's length with what it needs before taking the value, or it would read into whatever
  // follows.
  cut.sheet_data.record(0x0000, testing::row_header(0))
      .record(0x0005, Biff12::cell(0) + "\x01\x02");
  EXPECT_EQ(read(cut.bytes(), "c.xlsb").error(),
            "its first sheet can't be read: a record ends early");
  // Shared strings named out of order, twice, and past the list.
  Xlsb shared;
  shared.strings = {u"a", u"b", u"c", u"d"};
  // String 2 is wanted before string 0 and then once more, and 7 is past the four that exist. A
  // reader that walks the list once, or that gives a string away at its first use, would lose the
  // second "c".
  shared.sheet_data.record(0x0000, testing::row_header(0))
      .record(0x0007, Biff12::cell(0) + Biff12::u32(2))
      .record(0x0007, Biff12::cell(1) + Biff12::u32(0))
      .record(0x0000, testing::row_header(1))
      .record(0x0007, Biff12::cell(0) + Biff12::u32(2))
      .record(0x0007, Biff12::cell(1) + Biff12::u32(7));
  const Sheet named = must_read(shared.bytes(), "s.xlsb");
  EXPECT_EQ(named.headers, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(shown(named), (std::vector<std::vector<std::string>>{{"t:c", "-"}}));
}

// A read in a child process: its refusal, "read" when it reads, or how the
// process died (the XML parser asserts, which aborts the process).
std::string read_apart(const std::string& bytes, const std::string& name) {
  // The pipe carries the child's answer back. It has to exist before the fork, so that both
  // processes hold its ends.
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Calling read here keeps a crash inside the child: the parent and the tests still to come are
    // not touched, and the signal is reported as text.
    auto got = read(bytes, name);
    const std::string said = got ? "read" : got.error();
    const ssize_t ignored = write(fds[1], said.data(), said.size());
    (void)ignored;
    // _exit leaves at once, without running exit handlers or flushing buffers copied from the
    // parent, which would otherwise print test output twice. The child must not return either, or
    // it would go on running the tests itself.
    _exit(0);
  }
  // The parent gives up its writing end before it reads. While it held that end open, the pipe
  // would never report its end and the loop below would wait for ever.
  close(fds[1]);
  std::string said;
  char buffer[4096];
  // ::read is the system call, not this namespace's read for workbooks. The pipe is emptied before
  // waitpid, so a long message cannot leave the child stuck on a full pipe while the parent waits
  // for it to finish.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that died by a signal is reported as such, even if it had written something before. No
  // refusal has this form, so comparing the text is enough to make the test fail.
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return said;
}

// A character reference past U+10FFFF, wherever it stands, refuses the
// part in words that name it.
TEST(Workbook, RefusesCharacterReferencesThatNameNoCharacterInEveryPart) {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string package_rel = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string cell = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>h</t></is></c>)"
                           R"(<c r="B1" t="s"><v>0</v></c></row>)";
  // A sound workbook is built and the reference is put into the one part named, so the message can
  // be blamed on that part. The default cells use a shared string, which gives the reader a reason
  // to open the string table.
  const auto xlsx = [&](const std::string& ref, const std::string& part) {
    Xlsx x;
    x.sheet = cell;
    x.strings = {"s"};
    if (part == "xl/worksheets/sheet1.xml") {
      x.sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>h)" + ref + R"(</t></is></c></row>)";
    } else if (part == "an attribute of xl/worksheets/sheet1.xml") {
      x.sheet = R"(<row r="1"><c r="A1" s=")" + ref + R"("><v>1</v></c></row>)";
    } else if (part == "xl/sharedStrings.xml") {
      x.strings = {"s" + ref};
    } else if (part == "xl/styles.xml") {
      x.styles = "<styleSheet xmlns=\"" + ns +
                 "\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"" + ref +
                 "\"/></numFmts><cellXfs><xf numFmtId=\"0\"/></cellXfs></styleSheet>";
    } else if (part == "xl/workbook.xml") {
      x.parts = {{part, "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel +
                            "\"><sheets><sheet name=\"D" + ref +
                            "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"}};
    } else if (part == "xl/_rels/workbook.xml.rels") {
      x.parts = {{part, "<Relationships xmlns=\"" + package_rel + "\"><Relationship Id=\"rId1\" " +
                            "Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml" + ref +
                            "\"/></Relationships>"}};
    } else if (part == "_rels/.rels") {
      // Here the reference sits in an element the reader has no use for, after a relationship that
      // is complete. The refusal shows that the whole part is checked, not just the attributes
      // that are looked up.
      x.parts = {{part, "<Relationships xmlns=\"" + package_rel + "\"><Relationship Id=\"rId1\" " +
                            "Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/>" +
                            "<!-- --><x a=\"" + ref + "\"/></Relationships>"}};
    }
    return x.bytes();
  };
  // Any part name other than content.xml puts the reference into the value attribute of a number
  // cell instead of into a text.
  const auto ods = [](const std::string& ref, const std::string& part) {
    return testing::ods(
        part == "content.xml"
            ? R"(<table:table-row><table:table-cell office:value-type="string"><text:p>a)" + ref +
                  "</text:p></table:table-cell></table:table-row>"
            : R"(<table:table-row><table:table-cell office:value-type="float" office:value="1)" +
                  ref + R"("/></table:table-row>)");
  };
  // 0x110000, or 1114112, is the first number past the last character, and D800 to DFFF, or 55296
  // to 57343, are surrogates. The message quotes at most twelve characters after "&#" and marks a
  // cut with dots, so "&#x00000000110000;" appears as "&#x00000000110...". A space ends the quote
  // early, as in "&#x...".
  const struct {
    std::string part;  // as the message names it
    std::string ref, shown;
  } cases[] = {
      {"xl/worksheets/sheet1.xml", "&#x110000;", "&#x110000;"},
      {"xl/worksheets/sheet1.xml", "&#1114112;", "&#1114112;"},
      {"xl/worksheets/sheet1.xml", "&#xD800;", "&#xD800;"},
      {"xl/worksheets/sheet1.xml", "&#57343;", "&#57343;"},
      {"xl/worksheets/sheet1.xml", "&#x00000000110000;", "&#x00000000110..."},
      {"xl/worksheets/sheet1.xml", "&#x-5;", "&#x-5;"},
      {"xl/worksheets/sheet1.xml", "&#1114112abc;", "&#1114112abc;"},
      {"xl/worksheets/sheet1.xml", "&#x 110000;", "&#x..."},
      {"xl/worksheets/sheet1.xml", "&#99999999999999999999;", "&#999999999999..."},
      {"an attribute of xl/worksheets/sheet1.xml", "&#x110000;", "&#x110000;"},
      {"xl/sharedStrings.xml", "&#xDFFF;", "&#xDFFF;"},
      {"xl/styles.xml", "&#x110000;", "&#x110000;"},
      {"xl/workbook.xml", "&#1114112;", "&#1114112;"},
      {"xl/_rels/workbook.xml.rels", "&#x110000;", "&#x110000;"},
      {"_rels/.rels", "&#xD800;", "&#xD800;"},
      {"content.xml", "&#x110000;", "&#x110000;"},
      {"an attribute of content.xml", "&#1114112;", "&#1114112;"},
  };
  for (const auto& c : cases) {
    const bool open_document = c.part.ends_with("content.xml");
    const std::string bytes = open_document ? ods(c.ref, c.part) : xlsx(c.ref, c.part);
    // The prefix "an attribute of " is 16 characters long and serves to choose the place; the
    // message names the bare part.
    const std::string named = c.part.starts_with("an attribute of ") ? c.part.substr(16) : c.part;
    EXPECT_EQ(read_apart(bytes, open_document ? "r.ods" : "r.xlsx"),
              "its first sheet can't be read: " + named +
                  ": a character reference names no character: " + c.shown)
        << c.part << " " << c.ref;
  }

  // The last scalar value, and the references XML allows, read as ever.
  Xlsx fine;
  // U+10FFFF is the highest number allowed and must pass, as must U+FFFD. The zeros in front of 65
  // and 42 show that a reference is judged by its value and not by its length: they read as "A"
  // and "B".
  fine.sheet =
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>&#x10FFFF;&#xFFFD;&#0065;&#x0042;</t></is></c></row>)"
      R"(<row r="2"><c r="A2"><v>1</v></c></row>)";
  const Sheet s = must_read(fine.bytes(), "f.xlsx");
  EXPECT_EQ(s.headers, (std::vector<std::string>{"\xF4\x8F\xBF\xBF\xEF\xBF\xBD"
                                                 "AB"}));

  // A sheet read in pieces is refused in a later piece too; past the rows
  // the sheet is read to, the reference never reaches the parser.
  Xlsx long_sheet;
  // The texts alone make 3 MB, so the part takes several pieces. Row 19,000 lies far into it but
  // still within the 20,001 rows that are read, header included, so its reference must be found.
  for (int i = 1; i <= 30'000; ++i) {
    const std::string r = std::to_string(i);
    long_sheet.sheet += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"inlineStr\"><is><t>" +
                        std::string(100, 'x') + (i == 19'000 ? "&#x110000;" : "") +
                        "</t></is></c></row>";
  }
  EXPECT_EQ(read_apart(long_sheet.bytes(), "l.xlsx"),
            "its first sheet can't be read: xl/worksheets/sheet1.xml: a character reference names "
            "no character: &#x110000;");
  Xlsx past;
  past.sheet = long_sheet.sheet;
  const std::size_t at = past.sheet.find("&#x110000;");
  // The ten characters of the bad reference are removed, which makes the long sheet sound, and a
  // new one is put on row 30,001. That lies beyond the rows that are kept, so the read has to
  // succeed.
  past.sheet.erase(at, 10);
  past.sheet +=
      R"(<row r="30001"><c r="A30001" t="inlineStr"><is><t>&#x110000;</t></is></c></row>)";
  EXPECT_EQ(read_apart(past.bytes(), "p.xlsx"), "read");
}

// A serial is made a date on the proleptic calendar, whatever its year.
TEST(Workbook, GivesDatesPastTheYear9999Whole) {
  // The year grows beyond four digits instead of being cut or refused. Below the year 0 the sign
  // takes one of the four places, so the day before 0000-01-01 is written "-001-12-31".
  EXPECT_EQ(detail::serial_text(2958465), "9999-12-31");
  EXPECT_EQ(detail::serial_text(2958466), "10000-01-01");
  EXPECT_EQ(detail::serial_text(2958466.5), "10000-01-01T12:00:00Z");
  EXPECT_EQ(detail::serial_text(40000000), "111416-04-11");
  EXPECT_EQ(detail::serial_text(-693959), "0000-01-01");
  EXPECT_EQ(detail::serial_text(-693960), "-001-12-31");

  Xlsx x;
  x.styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
  // The same serials through a whole workbook: the date and the date-time must both keep the fifth
  // digit of the year. A quarter of a day is 06:00.
  x.sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>d</t></is></c></row>)"
            R"(<row r="2"><c r="A2" s="1"><v>2958466</v></c></row>)"
            R"(<row r="3"><c r="A3" s="1"><v>2958466.25</v></c></row>)";
  EXPECT_EQ(
      shown(must_read(x.bytes(), "d.xlsx")),
      (std::vector<std::vector<std::string>>{{"t:10000-01-01"}, {"t:10000-01-01T06:00:00Z"}}));
}

// Strings of the table that run on over several continuation records,
// whatever their lengths and encodings.
TEST(Workbook, ReadsXlsStringsOfAnyLength) {
  TempDir dir;
  // The texts differ in how they are stored as well as in length: plain letters, accented ones,
  // characters that need 16 bits, a mix of both, and characters outside the 16-bit range. The
  // thousands of short strings after them make the table go on, and the last row names the first
  // long string again, so it has to be found from the far end of the sheet.
  ASSERT_TRUE(testing::run_python(dir, R"(
import xlwt
book = xlwt.Workbook()
s = book.add_sheet("Data")
s.write(0, 0, "name"); s.write(0, 1, "n")
texts = ["x" * 32000, "\u00e9" * 32000, "\u6771" * 20000, "a\u6771" * 9000 + "\U0001F600" * 3,
         "short", "y" * 8219]
for r, t in enumerate(texts, 1):
    s.write(r, 0, t); s.write(r, 1, r)
for r in range(len(texts) + 1, 3000):
    s.write(r, 0, "t%d" % r); s.write(r, 1, r)
s.write(3000, 0, "x" * 32000)
book.add_sheet("Other").write(0, 0, "y" * 32000)
book.save("long.xls")
)"));
  const Sheet s = must_read(testing::slurp(dir.file("long.xls")), "long.xls");
  EXPECT_EQ(s.headers, (std::vector<std::string>{"name", "n"}));
  ASSERT_EQ(s.rows.size(), 3000u);
  // The expected texts are built as UTF-8, in which the é takes two bytes, the ideograph three and
  // the emoji four. A character split between two records would show up as a difference somewhere
  // in these long strings.
  std::string wide, mixed;
  for (int i = 0; i < 20000; ++i) wide += "\xE6\x9D\xB1";
  for (int i = 0; i < 9000; ++i) mixed += "a\xE6\x9D\xB1";
  for (int i = 0; i < 3; ++i) mixed += "\xF0\x9F\x98\x80";
  std::string accents;
  for (int i = 0; i < 32000; ++i) accents += "\xC3\xA9";
  const std::vector<std::string> want = {std::string(32000, 'x'), accents, wide, mixed, "short",
                                         std::string(8219, 'y')};
  for (std::size_t r = 0; r < want.size(); ++r) {
    EXPECT_EQ(show(s.rows[r][0]), "t:" + want[r]) << r;
    EXPECT_EQ(show(s.rows[r][1]), "n:" + std::to_string(r + 1)) << r;
  }
  // Index 1000 is sheet row 1001, since the header is row 0, and its text carries that number. If
  // one long string were read with the wrong length, the strings after it would be shifted, and
  // these samples would show it.
  EXPECT_EQ(show(s.rows[1000][0]), "t:t1001");
  EXPECT_EQ(show(s.rows[2998][0]), "t:t2999");
  EXPECT_EQ(show(s.rows[2999][0]), "t:" + std::string(32000, 'x'));
}

// Cells below the rows the sheet's size record declares are read all the
// same.
TEST(Workbook, ReadsXlsCellsPastTheDeclaredSize) {
  TempDir dir;
  ASSERT_TRUE(testing::run_python(dir, R"(
import xlwt
book = xlwt.Workbook()
s = book.add_sheet("Data")
s.write(0, 0, "v")
s.write(1, 0, 1.5)
s.write(2, 0, 2.5)
book.save("d.xls")
)"));
  std::string bytes = testing::slurp(dir.file("d.xls"));
  // Reading two rows here proves that the file itself is complete, before its size record is made
  // to say less.
  ASSERT_EQ(must_read(bytes, "d.xls").rows.size(), 2u);
  // The size record says one row.
  const std::string dimension("\x00\x02\x0E\x00", 4);
  const std::size_t at = bytes.find(dimension);
  ASSERT_NE(at, std::string::npos);
  // The row after the last is set to 1, low byte first, which leaves the header as the one
  // declared row. Both rows of data then lie outside the declared size.
  for (int i = 0; i < 4; ++i) bytes[at + 8 + i] = i == 0 ? '\x01' : '\x00';
  const Sheet s = must_read(bytes, "d.xls");
  EXPECT_EQ(shown(s), (std::vector<std::vector<std::string>>{{"n:1.5"}, {"n:2.5"}}));
}

// Cells given out of order are put in order, a cell given twice keeps the
// value given last, however many cells there are.
TEST(Workbook, OrdersCellsGivenOutOfOrder) {
  // The header has its two cells reversed, so their order must come from the references and not
  // from their place in the file.
  Xlsx x;
  x.sheet = R"(<row r="1"><c r="B1" t="inlineStr"><is><t>b</t></is></c>)"
            R"(<c r="A1" t="inlineStr"><is><t>a</t></is></c></row>)";
  // 20,000 rows from the bottom up, two cells each, the first given twice.
  for (int i = 20'001; i >= 2; --i) {
    // B holds ten times the row number, and A is given first as 0 and then as the row number.
    // Whatever sorts the cells must therefore keep the order of equal places, or the 0 could win.
    const std::string r = std::to_string(i);
    x.sheet += "<row r=\"" + r + "\"><c r=\"B" + r + "\"><v>" + std::to_string(i * 10) +
               "</v></c><c r=\"A" + r + "\"><v>0</v></c><c r=\"A" + r + "\"><v>" + r +
               "</v></c></row>";
  }
  const Sheet s = must_read(x.bytes(), "o.xlsx");
  EXPECT_EQ(s.headers, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s.rows.size(), 20'000u);
  // A sample of one row in 997 keeps the test quick. Row i of the result is sheet row i + 2, which
  // gives both expected values: for i = 997 these are 999 and 9990.
  for (std::size_t i = 0; i < s.rows.size(); i += 997) {
    EXPECT_EQ(show(s.rows[i][0]), "n:" + std::to_string(i + 2)) << i;
    EXPECT_EQ(show(s.rows[i][1]), "n:" + std::to_string((i + 2) * 10)) << i;
  }
  // The 20,000 data rows fill the window exactly. The repeated A cells must not be counted as
  // further rows.
  EXPECT_FALSE(s.truncated);
}

// Parts that end anywhere or break XML in any way are refused in the
// reader's words, whichever part of which format they are; none stops the
// process, and no message carries a byte that isn't UTF-8.
TEST(Workbook, RefusesMalformedXmlInEveryPart) {
  // The mimetype has to be the right one, so that the package is accepted as a spreadsheet and its
  // content.xml really reaches the parser.
  const std::string mime = "application/vnd.oasis.opendocument.spreadsheet";
  // Ended inside an entity reference: the shortest packages first.
  const struct {
    std::string bytes, name;
  } cut[] = {
      {testing::zip({{"mimetype", mime}, {"content.xml", "<l v='&p;"}}), "c.ods"},
      {testing::zip({{"mimetype", mime}, {"content.xml", "<l v='&p"}}), "c.ods"},
      {testing::zip({{"mimetype", mime}, {"content.xml", "<l>&amp"}}), "c.ods"},
      {testing::zip({{"_rels/.rels", "<Relationships><Relationship Target='&p"}}), "r.xlsx"},
      {testing::zip({{"_rels/.rels", "<Relationships><Relationship Target='&p;"}}), "r.xlsx"},
      {testing::zip({{"_rels/.rels", "<Relationships>&#x3"}}), "r.xlsx"},
  };
  // These run in a child process, since a parser that aborts would end the whole test program.
  // Either opening of the message is accepted, as the broken part may be met while the file is
  // identified or while its sheet is read.
  for (const auto& c : cut) {
    const std::string said = read_apart(c.bytes, c.name);
    EXPECT_TRUE(said.starts_with("the file isn't a spreadsheet: ") ||
                said.starts_with("its first sheet can't be read: "))
        << said;
  }
  EXPECT_EQ(read_apart(cut[0].bytes, "c.ods"),
            "the file isn't a spreadsheet: content.xml: line 1, column 1: unclosed token");

  // The bodies cover parts that end early, wrong nesting, doubled attributes, bytes that are not
  // UTF-8, an encoding nobody knows and a namespace prefix that was never declared. The two with
  // zero bytes are given a length, because a plain literal would end at the first zero.
  const std::string bodies[] = {
      "",
      "<",
      "<a",
      "<a b='&",
      "<a>&#",
      "<a>&#x1",
      "<a>&am",
      "<a><b></a>",
      "<a></a><b/>",
      "<a b=c/>",
      "<a b='1' b='2'/>",
      "<a>\xFF\xFE</a>",
      std::string("<a>x\0y</a>", 10),
      "<!-- never ends",
      "<a><![CDATA[ never ends",
      "<?xml version='1.0' encoding='klingon'?><a/>",
      std::string("\xFF\xFE<\0a\0", 6),
      "\xEF\xBB\xBF<a>&nbsp;</a>",
      "<a xmlns:x='u'><x:b></y:b></a>",
      "<a>" + std::string(100'000, '<'),
  };
  const std::string xlsx_parts[] = {
      "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml",       "xl/styles.xml",
      "xl/workbook.xml",          "xl/_rels/workbook.xml.rels", "_rels/.rels"};
  int cases = 0;
  for (const std::string& body : bodies) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& part : xlsx_parts) {
      // The sheet needs both the string table and the workbook's parts to be found, so replacing
      // one of them by a broken body is noticed. x.parts gives the body for the part named, and
      // the rest of the package stays sound.
      Xlsx x;
      x.strings = {"s"};
      x.sheet = R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>1</v></c></row>)";
      x.parts = {{part, body}};
      files.push_back({x.bytes(), part + " of an xlsx"});
    }
    files.push_back({testing::zip({{"mimetype", mime}, {"content.xml", body}}), "content.xml"});
    // The xlsb package's own XML: its relationships.
    files.push_back({testing::zip({{"_rels/.rels", body}, {"xl/workbook.bin", ""}}), "xlsb rels"});
    for (const auto& [bytes, what] : files) {
      const bool ods = what == "content.xml";
      const auto got = read(bytes, ods ? "m.ods" : what == "xlsb rels" ? "m.xlsb" : "m.xlsx");
      ++cases;
      ASSERT_FALSE(got) << what << ", malformation " << cases / 8;
      EXPECT_TRUE(got.error().starts_with("the file isn't a spreadsheet: ") ||
                  got.error().starts_with("its first sheet can't be read: "))
          << what << ": " << got.error();
      // A message may quote what the part contains, and some bodies hold stray bytes. Such a byte
      // must not reach the text that is shown to a person.
      EXPECT_TRUE(text::valid_utf8(got.error())) << got.error();
    }
  }
  // Six parts of an xlsx, one of an ods and one of an xlsb make eight cases for each of the 20
  // bodies. A body or a part added above needs this number changed too.
  EXPECT_EQ(cases, 20 * 8);
}

// XML's line ends: a literal CR LF or CR in a text reads as LF; a
// character reference keeps the character it names.
TEST(Workbook, ReadsLineEndsAsXmlDefinesThem) {
  // The literal CR LF and the lone CR both turn into LF, while the pair written as &#13;&#10;
  // stays CR LF. So line ends have to be changed before references are resolved, or the written
  // pair would be lost too.
  const std::string text = "a\r\nb&#13;&#10;c\rd";
  const std::string read_as = "t:a\nb\r\nc\nd";
  Xlsx x;
  x.strings = {text};
  x.sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>h</t></is></c></row>)"
            R"(<row r="2"><c r="A2" t="inlineStr"><is><t>)" +
            text + R"(</t></is></c></row><row r="3"><c r="A3" t="s"><v>0</v></c></row>)";
  // One row has the text in the cell and the other takes it from the shared strings, so both
  // routes must treat line ends alike.
  EXPECT_EQ(shown(must_read(x.bytes(), "l.xlsx")),
            (std::vector<std::vector<std::string>>{{read_as}, {read_as}}));
  const std::string o = testing::ods(
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>h</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>)" +
      text + "</text:p></table:table-cell></table:table-row>");
  EXPECT_EQ(shown(must_read(o, "l.ods")), (std::vector<std::vector<std::string>>{{read_as}}));
}

// A UTF-8 text as UTF-16 code units, little- or big-endian, after a
// byte-order mark.
std::string utf16(std::string_view s, bool big) {
  // The mark comes first and tells the reader the byte order: FE FF for big-endian, FF FE for
  // little-endian.
  std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
  auto unit = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big ? hi : lo;
    out += big ? lo : hi;
  };
  for (std::size_t i = 0; i < s.size();) {
    // next_code_point moves i on past the character it returns, which is why the loop has no step
    // of its own.
    const char32_t c = text::next_code_point(s, i);
    if (c >= 0x10000) {
      // A character past 16 bits becomes two units. For U+1F600, 0x10000 is taken off, leaving
      // 0xF600: its upper ten bits are 0x3D, giving D83D, and its lower ten are 0x200, giving
      // DE00.
      unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  return out;
}

TEST(Workbook, ReadsPartsEncodedInUtf16) {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string word = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  for (const bool big : {false, true}) {
    Xlsx x;
    // The sheet declares its encoding and the string table does not, so the second can be
    // recognised by its byte-order mark alone. The word holds an accent and an emoji, to cover one
    // unit and a pair of units.
    x.parts = {
        {"xl/worksheets/sheet1.xml",
         utf16(
             R"(<?xml version="1.0" encoding="UTF-16"?><worksheet xmlns=")" + ns +
                 R"("><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>)" + word +
                 R"(</t></is></c><c r="B1" t="s"><v>0</v></c></row><row r="2"><c r="A2"><v>2.5</v></c></row></sheetData></worksheet>)",
             big)},
        {"xl/sharedStrings.xml",
         utf16(R"(<sst xmlns=")" + ns + R"("><si><t>)" + word + "!</t></si></sst>", big)},
    };
    const Sheet s = must_read(x.bytes(), "u.xlsx");
    EXPECT_EQ(s.headers, (std::vector<std::string>{word, word + "!"})) << big;
    EXPECT_EQ(shown(s), (std::vector<std::vector<std::string>>{{"n:2.5", "-"}})) << big;

    // The same check for OpenDocument, where content.xml is otherwise cut at row ends written in
    // UTF-8. In UTF-16 those bytes do not occur in a row, so the part has to be converted or read
    // in another way.
    std::string content = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    content +=
        R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet><table:table>)"
        R"(<table:table-row><table:table-cell office:value-type="string"><text:p>)" +
        word +
        R"(</text:p></table:table-cell></table:table-row><table:table-row><table:table-cell office:value-type="float" office:value="7"/></table:table-row>)"
        "</table:table></office:spreadsheet></office:body></office:document-content>";
    const Sheet o =
        must_read(testing::zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                {"content.xml", utf16(content, big)}}),
                  "u.ods");
    EXPECT_EQ(o.headers, (std::vector<std::string>{word})) << big;
    EXPECT_EQ(shown(o), (std::vector<std::vector<std::string>>{{"n:7"}})) << big;
  }
}

// A workbook on the 1904 date system counts its serials from 1904-01-01:
// read on the 1900 system they would come out four years and a day early.
TEST(Workbook, ReadsSerialsOnTheWorkbooksDateSystem) {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const auto workbook = [&](const std::string& properties) {
    return "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel + "\">" + properties +
           "<sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  };
  // The two systems lie 1,462 days apart: 43860 on the 1904 system is the day 45322 has on the
  // 1900 one, 2024-01-31. The duration 1.5 and the plain 43860 are not dates and must stay the
  // same in both tables. Serial 0 shows each system's first day.
  const std::vector<std::vector<std::string>> on_1904 = {
      {"t:2024-01-31", "t:2024-01-31T12:00:00Z", "n:1.5", "n:43860", "t:1904-01-01"}};
  const std::vector<std::vector<std::string>> on_1900 = {
      {"t:2020-01-30", "t:2020-01-30T12:00:00Z", "n:1.5", "n:43860", "t:1899-12-30"}};
  // The rows are held by reference, so the two tables above have to outlive this array, which they
  // do within the test.
  const struct {
    std::string properties;
    const std::vector<std::vector<std::string>>& rows;
  } cases[] = {
      {R"(<workbookPr date1904="1"/>)", on_1904},
      {R"(<workbookPr date1904="true" defaultThemeVersion="124226"/>)", on_1904},
      {R"(<workbookPr date1904="0"/>)", on_1900},
      {R"(<workbookPr date1904="false"/>)", on_1900},
      {R"(<workbookPr/>)", on_1900},
      {"", on_1900},
  };
  for (const auto& c : cases) {
    Xlsx x;
    x.styles =
        R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="22"/><xf numFmtId="46"/></cellXfs></styleSheet>)";
    x.sheet =
        R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2</v></c><c r="C1"><v>3</v></c><c r="D1"><v>4</v></c><c r="E1"><v>5</v></c></row>)"
        R"(<row r="2"><c r="A2" s="1"><v>43860</v></c><c r="B2" s="2"><v>43860.5</v></c><c r="C2" s="3"><v>1.5</v></c><c r="D2"><v>43860</v></c><c r="E2" s="1"><v>0</v></c></row>)";
    x.parts = {{"xl/workbook.xml", workbook(c.properties)}};
    EXPECT_EQ(shown(must_read(x.bytes(), "d.xlsx")), c.rows) << c.properties;
  }

  // The same flag in xlsb, set by the fixture. The date follows the system while the duration does
  // not, as in xlsx.
  for (const bool date1904 : {true, false}) {
    Xlsb b;
    b.date1904 = date1904;
    b.cell_formats = {0, 14, 46};
    b.sheet_data.record(0x0000, testing::row_header(0))
        .record(0x0006, Biff12::cell(0) + Biff12::wide(u"d"))
        .record(0x0006, Biff12::cell(1) + Biff12::wide(u"t"))
        .record(0x0000, testing::row_header(1))
        .record(0x0005, Biff12::cell(0, 1) + Biff12::f64(43860))
        .record(0x0005, Biff12::cell(1, 2) + Biff12::f64(1.5));
    EXPECT_EQ(shown(must_read(b.bytes(), "d.xlsb")),
              (std::vector<std::vector<std::string>>{
                  {date1904 ? "t:2024-01-31" : "t:2020-01-30", "n:1.5"}}))
        << date1904;
  }
}

// Excel writes the East Asian locales' dates with built-in formats of their
// own, declaring no code for them.
TEST(Workbook, ReadsTheEastAsianBuiltInDateFormatsAsDates) {
  Xlsx x;
  // The first format is the plain one, and the seven under test follow it. 27, 31, 36, 50 and 58
  // are edges or inner values of the two ranges. 37 and 49 lie just outside them and have to leave
  // the serial a number.
  x.styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs><xf numFmtId="0"/><xf numFmtId="27"/><xf numFmtId="31"/><xf numFmtId="36"/><xf numFmtId="50"/><xf numFmtId="58"/><xf numFmtId="37"/><xf numFmtId="49"/></cellXfs></styleSheet>)";
  std::string header = R"(<row r="1">)", values = R"(<row r="2">)";
  for (int i = 0; i < 7; ++i) {
    const std::string col(1, static_cast<char>('A' + i));
    header += "<c r=\"" + col + "1\"><v>" + std::to_string(i) + "</v></c>";
    // Column i uses style i + 1, because index 0 is the plain format. The header cells have no
    // style, so their numbers become the column names.
    values += "<c r=\"" + col + "2\" s=\"" + std::to_string(i + 1) + "\"><v>45322</v></c>";
  }
  x.sheet = header + "</row>" + values + "</row>";
  EXPECT_EQ(shown(must_read(x.bytes(), "j.xlsx")),
            (std::vector<std::vector<std::string>>{{"t:2024-01-31", "t:2024-01-31", "t:2024-01-31",
                                                    "t:2024-01-31", "t:2024-01-31", "n:45322",
                                                    "n:45322"}}));
}

// A whole day before the year 1 or after 9999 keeps its whole date.
TEST(Workbook, GivesWholeDaysOfEveryYearWhole) {
  // The half day below -1,065,242 belongs to the day before, at noon. Cutting the fraction off
  // towards zero would put it on the wrong day.
  EXPECT_EQ(detail::serial_text(-1'065'242), "-1017-06-18");
  EXPECT_EQ(detail::serial_text(-1'065'242.5), "-1017-06-17T12:00:00Z");
  // The saturated ends of the range are dates as well.
  EXPECT_EQ(detail::serial_text(1e300), "292277026596-12-04T15:30:07Z");
  // Seconds since 1970 are held at the ends of a signed 64-bit integer, and this is its lowest
  // value written as a date; the line before shows the highest. The serial that is not a number
  // has no place in the range and gives day zero of that count, 1970-01-01.
  EXPECT_EQ(detail::serial_text(-1e300), "-292277022657-01-27T08:29:52Z");
  EXPECT_EQ(detail::serial_text(std::numeric_limits<double>::quiet_NaN()), "1970-01-01");
}

}  // namespace
}  // namespace velmo_core::sheets
