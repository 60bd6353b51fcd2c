// Excel 97-2003 workbooks read by their own records: every cell record
// kind, texts that run on over CONTINUE records, formula results, the date
// system and formats, Excel 5 code pages, the compound file's streams, and
// malformed files refused in the reader's own words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmo_core/sheets/sheet.hpp"
#include "xls_fixtures.hpp"

namespace velmo_core::sheets::xls_reading {
namespace {

using namespace testing;

std::string show(const Cell& c) {
  if (c.empty()) return "-";
  if (c.boolean()) return "b:" + c.text();
  if (c.number()) return "n:" + c.text();
  return "t:" + c.text();
}

using Rows = std::vector<std::vector<std::string>>;

Rows shown(const Sheet& s) {
  Rows out;
  for (const auto& row : s.rows) {
    std::vector<std::string> r;
    for (const Cell& c : row) r.push_back(show(c));
    out.push_back(std::move(r));
  }
  return out;
}

Sheet must_read(const std::string& bytes) {
  auto sheet = read(bytes, "book.xls");
  EXPECT_TRUE(sheet) << (sheet ? "" : sheet.error());
  return sheet ? std::move(sheet).value() : Sheet{};
}

std::string error_of(const std::string& bytes) {
  auto sheet = read(bytes, "book.xls");
  EXPECT_FALSE(sheet);
  return sheet ? "" : sheet.error();
}

// A one-sheet BIFF8 book with these globals and sheet records.
Book book8(const std::string& globals, const std::string& records) {
  Book b;
  b.globals = globals;
  b.sheets.push_back({records});
  return b;
}

std::string sst(const std::vector<std::u16string>& strings) {
  std::string body = u32(static_cast<std::uint32_t>(strings.size())) +
                     u32(static_cast<std::uint32_t>(strings.size()));
  for (const auto& s : strings) body += xl_string(s);
  return rec(0x00FC, body);
}

TEST(XlsRead, ReadsEveryCellRecordKind) {
  const std::string rk_int = u32((7u << 2) | 2);       // 7
  const std::string rk_cents = u32((1234u << 2) | 3);  // 12.34
  std::uint64_t bits;
  const double half = 2.5;
  std::memcpy(&bits, &half, sizeof half);
  const std::string rk_float = u32(static_cast<std::uint32_t>(bits >> 32));  // 2.5
  std::string records;
  for (std::uint16_t c = 0; c < 6; ++c) records += labelsst(0, c, c);
  records += rec(0x0200, u32(0) + u32(1) + u16(0) + u16(1) + u16(0));  // DIMENSION
  // Row 1: NUMBER, RK, MULRK (three cells), BLANK.
  records += number(1, 0, -3.75);
  records += rec(0x027E, cell(1, 1) + rk_int);
  records += rec(0x00BD, u16(1) + u16(2) + u16(15) + rk_cents + u16(15) + rk_float + u16(15) +
                             u32((static_cast<std::uint32_t>(-2) << 2) | 2) + u16(4));
  records += rec(0x0201, cell(1, 5));
  // Row 2: LABEL (8-bit, UTF-16), RSTRING with its runs, BOOLERR true,
  // false, an error; MULBLANK holds nothing.
  records += label8(2, 0, u"plain");
  records += label8(2, 1, u"\u0416\u00e9\U0001F600");
  records += rec(0x00D6, cell(2, 2) + xl_string(u"rich") + u16(1) + u16(0) + u16(1));
  records += boolerr(2, 3, 1, false) + boolerr(2, 4, 0, false) + boolerr(2, 5, 0x07, true);
  records += rec(0x00BE, u16(3) + u16(0) + u16(15) + u16(15) + u16(1));
  // Row 3: formulas: a number, a boolean, an error, an empty text, a text.
  records += formula(3, 0, f64(42)) + formula(3, 1, special(1, 1)) +
             formula(3, 2, special(2, 0x2A)) + formula(3, 3, special(3)) +
             formula(3, 4, special(0)) + rec(0x0207, xl_string(u"made"));
  records += label8(3, 5, u"tail");
  const Sheet s =
      must_read(xls(book8(xfs({}) + sst({u"a", u"b", u"c", u"d", u"e", u"f"}), records)));
  EXPECT_EQ(s.headers, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(
      shown(s),
      (Rows{{"n:-3.75", "n:7", "n:12.34", "n:2.5", "n:-2", "-"},
            {"t:plain", "t:\xD0\x96\xC3\xA9\xF0\x9F\x98\x80", "t:rich", "b:true", "b:false", "-"},
            {"n:42", "b:true", "-", "t:", "t:made", "t:tail"}}));
}

// A string of the table whose characters go on in a CONTINUE record, which
// re-sends the flags (8-bit before, UTF-16 after); rich-text runs and
// phonetic data, themselves split, are passed over; a string may begin in
// the next record too.
TEST(XlsRead, ReadsTheStringTableAcrossContinueRecords) {
  std::string first = u32(4) + u32(4);
  first += xl_string(u"head");
  // "abcdef" + "\u0416\u0417": 3 characters here, the rest in the CONTINUE.
  first += u16(8) + u8(0x08 | 0x04) + u16(2) + u32(6) + "abc";
  std::string cont = u8(0) + "def";
  std::string cont2 = u8(1) + chars(u"\u0416\u0417", false) + u32(0x11111111);
  // The runs (2 x 4 bytes) and the phonetic data (6 bytes), split.
  cont2 += u32(0x22222222);
  std::string cont3 = std::string(6, 'P') + xl_string(u"next");
  std::string cont4 = xl_string(u"last");
  const std::string globals = xfs({}) + rec(0x00FC, first) + rec(0x003C, cont) +
                              rec(0x003C, cont2) + rec(0x003C, cont3) + rec(0x003C, cont4);
  const std::string records =
      labelsst(0, 0, 0) + labelsst(1, 0, 1) + labelsst(2, 0, 2) + labelsst(3, 0, 3);
  const Sheet s = must_read(xls(book8(globals, records)));
  EXPECT_EQ(s.headers, (std::vector<std::string>{"head"}));
  EXPECT_EQ(shown(s), (Rows{{"t:abcdef\xD0\x96\xD0\x97"}, {"t:next"}, {"t:last"}}));
}

// A formula's text result comes in the STRING after it, even past the
// SHRFMLA, ARRAY or TABLE records between; a long one runs on over
// CONTINUE records (24,732 characters here).
TEST(XlsRead, GivesFormulaTextsPastTheRecordsBetween) {
  std::u16string long_text;
  for (int i = 0; i < 24732; ++i)
    long_text.push_back(static_cast<char16_t>(i % 2 ? u'x' : u'\u00e9'));
  // The long text in 8,224-byte records: the first holds the count, the
  // flags and 8,221 characters, each CONTINUE a flags byte and up to 8,223.
  std::string chain;
  {
    const std::string all = chars(long_text, true);
    std::size_t at = 8221;
    chain = rec(0x0207, u16(24732) + u8(0) + all.substr(0, at));
    while (at < all.size()) {
      const std::size_t n = std::min<std::size_t>(8223, all.size() - at);
      chain += rec(0x003C, u8(0) + all.substr(at, n));
      at += n;
    }
  }
  const std::string between[] = {rec(0x04BC, std::string(10, '\0')),
                                 rec(0x0221, std::string(14, '\0')),
                                 rec(0x0236, std::string(16, '\0'))};
  std::string records = label8(0, 0, u"f");
  for (std::uint16_t r = 0; r < 3; ++r) {
    records +=
        formula(r + 1, 0, special(0)) + between[r] +
        rec(0x0207, xl_string(u"after " + std::u16string(1, static_cast<char16_t>(u'a' + r))));
  }
  records += formula(4, 0, special(0)) + chain;
  // A text formula with no STRING after it gives nothing.
  records += formula(5, 0, special(0)) + number(6, 0, 1);
  const Sheet s = must_read(xls(book8(xfs({}), records)));
  std::string want;
  for (char16_t c : long_text) want += c == u'x' ? "x" : "\xC3\xA9";
  ASSERT_EQ(s.rows.size(), 5u);
  EXPECT_EQ(show(s.rows[0][0]), "t:after a");
  EXPECT_EQ(show(s.rows[1][0]), "t:after b");
  EXPECT_EQ(show(s.rows[2][0]), "t:after c");
  EXPECT_EQ(show(s.rows[3][0]), "t:" + want);
  EXPECT_EQ(show(s.rows[4][0]), "n:1");
}

// Cells are where their records put them, whatever the sheet's declared
// size; a chart embedded in the sheet and a chart sheet before it are
// passed over; DIMENSION declaring more than a sheet holds doesn't matter.
TEST(XlsRead, PutsCellsWhereTheirRecordsSay) {
  const std::string small_dimension = rec(0x0200, u32(0) + u32(1) + u16(0) + u16(1) + u16(0));
  const std::string huge_dimension =
      rec(0x0200, u32(0) + u32(0xFFFFFFFF) + u16(0) + u16(0xFFFF) + u16(0));
  const std::string chart =
      Book{}.bof(0x0020) + number(1, 1, 99) + rec(0x1033) + label8(0, 5, u"chart") + rec(0x000A);
  for (const std::string& dimension : {small_dimension, huge_dimension}) {
    Book b;
    b.globals = xfs({});
    b.sheets.push_back({label8(0, 0, u"no"), 2, "Chart"});  // a chart sheet
    b.sheets.push_back({dimension + label8(0, 0, u"a") + label8(0, 1, u"b") + number(1, 0, 1) +
                        chart + number(2, 1, 2) + number(30, 2, 3)});
    const Sheet s = must_read(xls(b));
    EXPECT_EQ(s.headers, (std::vector<std::string>{"a", "b", "Column 3"}));
    EXPECT_EQ(shown(s), (Rows{{"n:1", "-", "-"}, {"-", "n:2", "-"}, {"-", "-", "n:3"}}));
  }
}

// The root's own streams only, names in any case: Workbook before Book;
// a workbook inside a sub-storage (an embedded object) is not the file's.
TEST(XlsRead, FindsTheWorkbookStreamAmongTheRootsChildren) {
  const std::string one = book8(xfs({}), label8(0, 0, u"one")).stream();
  const std::string two = book8(xfs({}), label8(0, 0, u"two")).stream();
  struct Case {
    std::vector<Node> nodes;
    std::string header;
  } cases[] = {
      {{{u"WORKBOOK", one}}, "one"},
      {{{u"BOOK", one}}, "one"},
      {{{u"Book", two}, {u"Workbook", one}}, "one"},
      {{{u"Workbook", one}, {u"Book", two}}, "one"},
      {{{u"MBD0001", std::vector<Node>{{u"Workbook", two}}}, {u"Workbook", one}}, "one"},
      {{{u"\x05SummaryInformation", std::string(200, 'x')},
        {u"Workbook", one},
        {u"ObjectPool", std::vector<Node>{{u"_1", std::vector<Node>{{u"Book", two}}}}}},
       "one"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(must_read(compound(c.nodes)).headers, (std::vector<std::string>{c.header}));
  }
  EXPECT_EQ(error_of(compound({{u"MBD0001", std::vector<Node>{{u"Workbook", two}}}})),
            "the file isn't a spreadsheet: it holds no Excel workbook");
  EXPECT_EQ(error_of(compound({{u"Workbook", one}, {u"WorkBook", two}})),
            "the file isn't a spreadsheet: it holds more than one workbook stream");
}

// A workbook of 4,096 bytes or more lives in big sectors: the root then
// needs no mini stream.
TEST(XlsRead, ReadsAFileWithoutAMiniStream) {
  std::string records = label8(0, 0, u"v");
  for (std::uint16_t r = 1; r <= 400; ++r) records += number(r, 0, r);
  const std::string stream = book8(xfs({}), records).stream();
  ASSERT_GE(stream.size(), 4096u);
  const Sheet s = must_read(compound({{u"Workbook", stream}}, false));
  ASSERT_EQ(s.rows.size(), 400u);
  EXPECT_EQ(show(s.rows[399][0]), "n:400");
  // A small stream does need one.
  const std::string small = book8(xfs({}), label8(0, 0, u"v")).stream();
  EXPECT_EQ(error_of(compound({{u"Workbook", small}}, false)),
            "the file isn't a spreadsheet: the workbook stream's mini sectors are broken");
}

// Excel 5 and 95 write 8-bit texts in the code page their CODEPAGE names.
TEST(XlsRead, ReadsExcel5TextsInTheirCodePage) {
  struct Case {
    std::uint16_t page;  // 0: no CODEPAGE record
    std::string bytes, want;
  } cases[] = {
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {1253, "\xC1\xE8\xDE\xED\xE1", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1"},
      {1252, "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {0, "caf\xE9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    Book b;
    b.biff8 = false;
    b.globals = (c.page ? rec(0x0042, u16(c.page)) : "") + xfs({}, false);
    b.sheets.push_back({label5(0, 0, "h") + label5(1, 0, c.bytes) +
                        rec(0x00D6, cell(2, 0) + u16(static_cast<std::uint16_t>(c.bytes.size())) +
                                        c.bytes + u8(0)) +
                        formula(3, 0, special(0)) +
                        rec(0x0207, u16(static_cast<std::uint16_t>(c.bytes.size())) + c.bytes)});
    const Sheet s = must_read(compound({{u"Book", b.stream()}}));
    EXPECT_EQ(shown(s), (Rows{{"t:" + c.want}, {"t:" + c.want}, {"t:" + c.want}})) << c.page;
  }
}

// Dates by their cell's number format, built in or the workbook's own,
// read on the date system the workbook declares.
TEST(XlsRead, ReadsDatesByFormatOnTheWorkbooksDateSystem) {
  for (const bool biff8 : {true, false}) {
    for (const bool date1904 : {false, true}) {
      Book b;
      b.biff8 = biff8;
      // XF 16: built-in 14 (a date); 17: custom 170 (a date-time); 18:
      // custom 171 ([h]:mm, a duration); 19: custom 172 (a number whose
      // quoted text holds date letters).
      b.globals = rec(0x0022, u16(date1904 ? 1 : 0)) + format(170, "dd/mm/yyyy hh:mm", biff8) +
                  format(171, "[h]:mm", biff8) + format(172, "0.00\" days\"", biff8) +
                  xfs({14, 170, 171, 172}, biff8);
      std::string records = biff8 ? label8(0, 0, u"d") : label5(0, 0, "d");
      const double base = date1904 ? 45322 - 1462 : 45322;
      records +=
          number(1, 0, base, 16) + number(2, 0, base + 0.5, 17) + number(3, 0, 1.5, 18) +
          number(4, 0, 2.25, 19) +
          rec(0x027E, cell(5, 0, 16) + u32((static_cast<std::uint32_t>(base) + 1) << 2 | 2)) +
          formula(6, 0, f64(base), 16);
      b.sheets.push_back({records});
      const Sheet s = must_read(compound({{biff8 ? u"Workbook" : u"Book", b.stream()}}));
      EXPECT_EQ(shown(s), (Rows{{"t:2024-01-31"},
                                {"t:2024-01-31T12:00:00Z"},
                                {"n:1.5"},
                                {"n:2.25"},
                                {"t:2024-02-01"},
                                {"t:2024-01-31"}}))
          << biff8 << date1904;
    }
  }
}

// Cells far apart don't make a grid of their span: the cell bound refuses
// it before anything that size is held.
TEST(XlsRead, BoundsTheSheetByItsCellsNotItsIndexes) {
  const std::string records =
      label8(0, 0, u"a") + number(0, 0xFFFF, 1) + number(600, 0, 2) + number(600, 0xFFFF, 3);
  EXPECT_EQ(error_of(xls(book8(xfs({}), records))),
            "its first sheet can't be read: the sheet holds more than 10,000,000 cells");
  // Far rows only make the sheet longer than is read.
  const Sheet s =
      must_read(xls(book8(xfs({}), label8(0, 0, u"a") + number(1, 0, 1) + number(0xFFFF, 0, 2))));
  EXPECT_EQ(shown(s), (Rows{{"n:1"}}));
  EXPECT_TRUE(s.truncated);
}

// Whatever a length says, it is checked against its record and stream;
// chains that loop end the read. Under the sanitizer build, each refusal
// also proves nothing leaks.
TEST(XlsRead, RefusesMalformedFilesInItsOwnWords) {
  const std::string good_sheet = label8(0, 0, u"v") + number(1, 0, 1);
  const std::string good = xls(book8(xfs({}), good_sheet));
  ASSERT_EQ(must_read(good).rows.size(), 1u);

  struct Case {
    std::string bytes, error;
  };
  std::vector<Case> cases;
  auto sheet_with = [&](const std::string& records) {
    return xls(book8(xfs({}), label8(0, 0, u"v") + records));
  };
  cases.push_back({sheet_with(rec(0x0203, cell(1, 0))),
                   "its first sheet can't be read: a number cell is cut short"});
  cases.push_back({sheet_with(rec(0x00BD, cell(1, 0) + u16(0))),
                   "its first sheet can't be read: a number cells record is malformed"});
  cases.push_back({sheet_with(rec(0x0204, cell(1, 0) + u16(50) + u8(0) + "short")),
                   "its first sheet can't be read: a text cell is longer than its record"});
  cases.push_back(
      {sheet_with(rec(0x0204, cell(1, 0) + u16(50) + u8(1) + "short") + rec(0x003C, u8(1) + "xyz")),
       "its first sheet can't be read: a text cell is longer than its record"});
  cases.push_back({sheet_with(labelsst(1, 0, 7)),
                   "its first sheet can't be read: a text cell names a string the table lacks"});
  cases.push_back({sheet_with(rec(0x0006, cell(1, 0) + f64(1))),
                   "its first sheet can't be read: a formula cell is cut short"});
  cases.push_back({sheet_with(rec(0x0205, cell(1, 0))),
                   "its first sheet can't be read: a boolean cell is cut short"});
  // A string table whose string runs past its records.
  cases.push_back({xls(book8(xfs({}) + rec(0x00FC, u32(1) + u32(1) + u16(40) + u8(0) + "abc"),
                             labelsst(0, 0, 0))),
                   "the file isn't a spreadsheet: its string table is cut short"});
  cases.push_back({xls(book8(xfs({}) + rec(0x00FC, u32(1000) + u32(1000) + xl_string(u"a")),
                             labelsst(0, 0, 0))),
                   "the file isn't a spreadsheet: its string table counts more strings than it "
                   "holds"});
  // A record whose size runs past the stream.
  {
    // The stream ends inside the sheet's last NUMBER.
    std::string stream = book8(xfs({}), good_sheet).stream();
    stream.resize(stream.size() - 8);
    cases.push_back({compound({{u"Workbook", stream}}),
                     "its first sheet can't be read: a record runs past the workbook stream"});
  }
  {
    Book b = book8(xfs({}), good_sheet);
    b.globals = rec(0x002F, std::string(6, '\0')) + b.globals;
    cases.push_back({xls(b), "the file isn't a spreadsheet: it is protected by a password"});
  }
  {
    std::string stream = book8(xfs({}), good_sheet).stream();
    stream[4] = 0x00;  // BOF version 0x0400
    stream[5] = 0x04;
    cases.push_back({compound({{u"Workbook", stream}}),
                     "the file isn't a spreadsheet: it is written by an Excel older than Excel 5"});
    cases.push_back({compound({{u"Workbook", rec(0x0409, std::string(6, '\0')) + rec(0x000A)}}),
                     "the file isn't a spreadsheet: it is written by an Excel older than Excel 5"});
    cases.push_back({compound({{u"Workbook", number(0, 0, 1)}}),
                     "the file isn't a spreadsheet: the workbook stream doesn't begin a workbook"});
  }
  {
    Book b;
    b.globals = xfs({});
    b.sheets.push_back({label8(0, 0, u"c"), 2, "Chart"});
    cases.push_back({xls(b), "the file has no sheet"});
  }

  // The compound file broken: its layout is fixed by the fixture (the
  // table in sector 0 at offset 512; then the directory, the mini table,
  // the mini stream's container, big streams).
  auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto fat_at = [](std::uint32_t sector) { return 512 + 4 * std::size_t{sector}; };
  {
    // The directory's chain (sector 1) points at itself.
    std::string b = good;
    put32(b, fat_at(1), 1);
    cases.push_back(
        {b, "the file isn't a spreadsheet: the compound file's sector chain is broken"});
  }
  {
    // The header lists a table sector past the end of the file.
    std::string b = good;
    put32(b, 0x4C, 5000);
    cases.push_back(
        {b, "the file isn't a spreadsheet: the compound file names a sector past its end"});
  }
  {
    // The list of table sectors goes on in a sector that names itself.
    std::string b = good;
    put32(b, 0x44, 2);
    put32(b, 0x48, 1);
    std::string looped = b;
    for (std::size_t i = 0; i < 127; ++i) put32(looped, 512 * 3 + 4 * i, 0xFFFFFFFF);
    put32(looped, 512 * 3 + 4 * 127, 2);
    cases.push_back(
        {looped, "the file isn't a spreadsheet: the compound file's sector lists loop"});
  }
  {
    // A big stream's chain that loops before the stream's end.
    std::string records = label8(0, 0, u"v");
    for (std::uint16_t r = 1; r <= 400; ++r) records += number(r, 0, r);
    std::string b = compound({{u"Workbook", book8(xfs({}), records).stream()}}, false);
    // Sectors: 0 table, 1 directory, 2... the stream.
    put32(b, fat_at(3), 2);
    cases.push_back(
        {b, "the file isn't a spreadsheet: the compound file's sector chain is broken"});
  }
  {
    // The mini table's chain for the workbook loops on itself.
    std::string b = good;
    // Sector 2 is the mini table: entry 0 (the stream's first mini sector) to itself.
    put32(b, 512 * 3 + 4 * 1, 1);
    cases.push_back(
        {b, "the file isn't a spreadsheet: the workbook stream's mini sectors are broken"});
  }
  {
    // The workbook stream's size in its directory entry: past the file.
    std::string b = good;
    const std::size_t entry = 512 * 2 + 128;  // the directory's second entry
    put32(b, entry + 0x78, 1u << 30);
    cases.push_back(
        {b, "the file isn't a spreadsheet: the workbook stream is longer than the file"});
  }
  cases.push_back(
      {good.substr(0, 400), "the file isn't a spreadsheet: the compound file is cut short"});
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.error);
}

}  // namespace
}  // namespace velmo_core::sheets::xls_reading
