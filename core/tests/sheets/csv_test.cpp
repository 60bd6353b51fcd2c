/*
 * Takes delimited text from raw bytes to named columns and cells, and compares each stage with
 * expected values. The lower stages are tested alone: decoding, the vote for a delimiter, and the
 * splitter, which is pulled record by record until it reports the end. The rest goes through read,
 * which gets the bytes and a file name and returns a sheet or an error text. Limits on columns,
 * rows and cells are tested on generated input. Tests share no state.
 */
#include "velmo_core/sheets/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmo_core/sheets/sheet.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::sheets {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Splits text that is already decoded. The limit of 100 lies far above the four fields of the
// longest record here, and the dropped count isn't looked at.
Rows split(std::string_view text, char delimiter) {
  csv::Splitter s(text, delimiter);
  Rows out;
  std::vector<std::string> fields;
  std::size_t dropped = 0;
  while (s.next(fields, 100, dropped)) out.push_back(fields);
  return out;
}

// An empty cell gets a marker of its own, because its text() is an empty string and a comparison
// couldn't tell it from a text cell holding one.
std::vector<std::string> texts(const std::vector<Cell>& row) {
  std::vector<std::string> out;
  for (const Cell& c : row) out.push_back(c.empty() ? "<empty>" : c.text());
  return out;
}

// Splitting while decoding gives the fields of the decoded text, wherever an
// ill-formed sequence lies against a quote, a delimiter or a line end.
TEST(Csv, SplitsAsItDecodesLikeTheDecodedText) {
  // The bytes E2 82 AC are one euro sign, and the cases cut it at a quote, a line feed and a
  // carriage return. The string with a length holds 7 bytes: a, NUL, FF, comma, quote, 80, NUL.
  // Without the length, the constructor would stop at the first NUL.
  const std::string cases[] = {
      "a\xFF,b\n\xC3\xA9,\xE2\x82",
      // A cut sequence whose rest follows the closing quote: the quote ends it.
      "\"ab\xE2\"\x82\xAC,x\n",
      "\"say \xF0\"\"\x9F\x98\x80\",\xED\xA0\x80\r\n\xC0\xAF|\xF4\x90",
      "\xE2\x82\n\xAC,\xE2\r\x82\xAC",
      std::string("a\0\xFF,\"\x80\0", 7),
      "\"\xF0\x9F\x98",
  };
  for (const std::string& text : cases) {
    const std::string decoded = csv::decode(text);
    Rows streamed;
    csv::Splitter s(text, ',', true);
    std::vector<std::string> fields;
    std::size_t dropped = 0;
    while (s.next(fields, 100, dropped)) streamed.push_back(fields);
    EXPECT_EQ(streamed, split(decoded, ',')) << testing::PrintToString(text);
    // And so does the reader.
    auto sheet = read("h1,h2,h3\n" + text, "x.csv");
    auto whole = read("h1,h2,h3\n" + decoded, "x.csv");
    ASSERT_EQ(sheet.ok(), whole.ok());
    if (sheet) {
      ASSERT_EQ(sheet->rows.size(), whole->rows.size());
      for (std::size_t r = 0; r < sheet->rows.size(); ++r) {
        EXPECT_EQ(texts(sheet->rows[r]), texts(whole->rows[r]));
      }
    }
  }
}

// A quote inside a field that began without one is plain text. After a closing quote, the text up
// to the next delimiter joins the field, so "ab"cd gives abcd, and a quote left open runs to the
// end of the text. Blank lines give no record, a delimiter at the end of a line adds an empty
// field, and records keep their own lengths.
TEST(Csv, SplitsRecordsWithQuotesAndAnyLineEnd) {
  struct {
    const char* text;
    Rows rows;
  } cases[] = {
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a\rb\r", {{"a"}, {"b"}}},
      {"a,\"b,c\"\n", {{"a", "b,c"}}},
      {"\"say \"\"hi\"\"\",x", {{"say \"hi\"", "x"}}},
      {"\"two\nlines\",x\n", {{"two\nlines", "x"}}},
      {"a,,\n", {{"a", "", ""}}},
      {",", {{"", ""}}},
      {"\n\na\n\n", {{"a"}}},
      {"\"open", {{"open"}}},
      {"\"ab\"cd,e", {{"abcd", "e"}}},
      {"x\"y,z", {{"x\"y", "z"}}},
      {"a, b ", {{"a", " b "}}},
      {"1,2,3\n4\n5,6,7,8", {{"1", "2", "3"}, {"4"}, {"5", "6", "7", "8"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, ','), c.rows) << c.text;
}

// The delimiter found most often in the first line wins: a;b,c;d has two semicolons against one
// comma, whatever the second line holds. On a tie, semicolon, tab and bar each beat the comma, and
// the bar also wins when all four are level or none is found. An empty first line counts as none
// found, even with commas below it.
TEST(Csv, VotesTheDelimiterOnTheFirstLine) {
  struct {
    const char* text;
    char delimiter;
  } cases[] = {
      {"a;b,c;d\n1,2,3,4", ';'},
      {"a,b;c", ';'},
      {"a,b\tc", '\t'},
      {"name\nx,y,z", '|'},
      {"", '|'},
      {"\na,b", '|'},
      {"a|b;c,d\t", '|'},
      {"a,b,c\r\nx;y", ','},
  };
  for (const auto& c : cases) EXPECT_EQ(csv::delimiter(c.text), c.delimiter) << c.text;
}

TEST(Csv, DecodesLossily) {
  EXPECT_EQ(csv::decode("\xEF\xBB\xBFx"), "x");
  EXPECT_EQ(csv::decode("\xEF\xBB"), "\xEF\xBF\xBD");
  // The literal is cut in two because b is a hex digit and would be taken into the escape.
  EXPECT_EQ(csv::decode("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // One replacement per maximal ill-formed subpart.
  EXPECT_EQ(csv::decode("\xE2\x82"
                        "A"),
            "\xEF\xBF\xBD"
            "A");
  // ED A0 would start a surrogate, which UTF-8 doesn't allow, so each of the three bytes stands
  // alone and gets its own replacement.
  EXPECT_EQ(csv::decode("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(csv::decode("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(csv::decode(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Read, ChoosesTheReaderByExtension) {
  for (const char* name : {"people.CSV", "people", "people.", "people.tsv", "dir.x/people.txt"}) {
    auto sheet = read("name,age\nAda,36\n", name);
    ASSERT_TRUE(sheet) << name << ": " << sheet.error();
    EXPECT_EQ(sheet->headers, (std::vector<std::string>{"name", "age"})) << name;
  }
  auto numbers = read("x", "people.numbers");
  ASSERT_FALSE(numbers);
  EXPECT_EQ(
      numbers.error(),
      "a .numbers file isn't read: give a CSV, Excel (.xlsx, .xls) or OpenDocument (.ods) file");
  EXPECT_EQ(read("x", "Data.PDF").error(),
            "a .pdf file isn't read: give a CSV, Excel (.xlsx, .xls) or OpenDocument (.ods) file");
  // Only the extension chooses: text in a workbook's name is no workbook.
  EXPECT_EQ(read("name,age\n", "people.xlsx").error(),
            "the file isn't a spreadsheet: it is neither a workbook package (xlsx, xlsb, ods) nor "
            "an Excel 97-2003 workbook");
}

TEST(Read, ReadsSemicolonsAfterAByteOrderMarkWithWindowsLineEnds) {
  auto sheet = read("\xEF\xBB\xBFName;City\r\nAda;Paris\r\n", "x.csv");
  ASSERT_TRUE(sheet) << sheet.error();
  EXPECT_EQ(sheet->headers, (std::vector<std::string>{"Name", "City"}));
  ASSERT_EQ(sheet->rows.size(), 1u);
  EXPECT_EQ(texts(sheet->rows[0]), (std::vector<std::string>{"Ada", "Paris"}));
}

// Names are trimmed, of em and no-break spaces too, and compared with their case, so Name and name
// both stand. A blank one is named by its position, counted from 1. In a,a,a 2 the second a takes
// a 2, so the literal a 2 after it has to become a 2 2.
TEST(Read, NamesEveryColumnOnce) {
  struct {
    const char* text;
    std::vector<std::string> headers;
  } cases[] = {
      {" Name ,name,,Name\n", {"Name", "name", "Column 3", "Name 2"}},
      {"a,a,a 2\n", {"a", "a 2", "a 2 2"}},
      {"x,x,x,x\n", {"x", "x 2", "x 3", "x 4"}},
      {"\xE2\x80\x83"
       "a\xC2\xA0,b\n",
       {"a", "b"}},
      {"one column\n", {"one column"}},
  };
  for (const auto& c : cases) {
    auto sheet = read(c.text, "x.csv");
    ASSERT_TRUE(sheet) << c.text << ": " << sheet.error();
    EXPECT_EQ(sheet->headers, c.headers) << c.text;
  }
}

// A header repeated across the widest sheet is numbered in one pass: each
// column tries the number after the last one its name took, so the names
// are those of trying 2, 3, ... every time.
TEST(Read, NumbersAHeaderRepeatedInEveryColumn) {
  std::string header;
  for (std::size_t i = 0; i < max_columns; ++i) header += i == 3 ? "a 5," : "a,";
  header.back() = '\n';
  auto sheet = read(header, "x.csv");
  ASSERT_TRUE(sheet) << sheet.error();
  ASSERT_EQ(sheet->headers.size(), max_columns);
  // The literal a 5 of column 4 is skipped over by the a after a 4.
  EXPECT_EQ(std::vector<std::string>(sheet->headers.begin(), sheet->headers.begin() + 7),
            (std::vector<std::string>{"a", "a 2", "a 3", "a 5", "a 4", "a 6", "a 7"}));
  // The first a has no number and one column is the literal a 5, so the other max_columns - 2
  // columns use the numbers from 2 to max_columns without 5.
  EXPECT_EQ(sheet->headers.back(), "a " + std::to_string(max_columns));
}

TEST(Read, RefusesSheetsWiderThanASpreadsheet) {
  for (const std::size_t width : {max_columns, max_columns + 1, std::size_t{100'000}}) {
    std::string text;
    for (std::size_t i = 0; i < width; ++i) text += "c" + std::to_string(i) + ",";
    text.back() = '\n';
    text += "1,2\n";
    auto sheet = read(text, "wide.csv");
    if (width <= max_columns) {
      ASSERT_TRUE(sheet) << sheet.error();
      EXPECT_EQ(sheet->headers.size(), width);
      continue;
    }
    ASSERT_FALSE(sheet) << width;
    EXPECT_EQ(sheet.error(), "the file has " + text::thousands(std::uint64_t{width}) +
                                 " columns, more than the 16,384 a spreadsheet holds");
  }
}

// Blank lines aren't records, so a file of line ends is as empty as one of no bytes. A line of
// delimiters is a record, and is refused because no column gets a name from it.
TEST(Read, RefusesEmptyFilesAndBlankHeaders) {
  EXPECT_EQ(read("", "x.csv").error(), "the file is empty");
  EXPECT_EQ(read("\r\n\n", "x.csv").error(), "the file is empty");
  EXPECT_EQ(read(",,,\n1,2,3,4\n", "x.csv").error(),
            "the file has no header: its first row names its columns");
  EXPECT_EQ(read(" ;  ;\n", "x.csv").error(),
            "the file has no header: its first row names its columns");
}

TEST(Read, SquaresRowsAndDropsBlankOnes) {
  auto sheet = read("a,b,c\n1,2,3,4,5\n1\n  ,,  ,\n\" \",\n,,x\n", "x.csv");
  ASSERT_TRUE(sheet) << sheet.error();
  ASSERT_EQ(sheet->rows.size(), 3u);
  EXPECT_EQ(texts(sheet->rows[0]), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(texts(sheet->rows[1]), (std::vector<std::string>{"1", "<empty>", "<empty>"}));
  EXPECT_EQ(texts(sheet->rows[2]), (std::vector<std::string>{"<empty>", "<empty>", "x"}));
  // Fields keep their spaces; only empty fields are empty.
  auto spaced = read("a,b\n x , \n", "x.csv");
  ASSERT_TRUE(spaced);
  ASSERT_EQ(spaced->rows.size(), 1u);
  EXPECT_EQ(*spaced->rows[0][0].string(), " x ");
  EXPECT_EQ(*spaced->rows[0][1].string(), " ");
}

// The limit counts rows before blank ones are dropped. With 20,001 rows of which the first 10 are
// blank, 20,000 are taken and 19,990 held, and truncated tells that a row was left out. With
// 19,999 rows and 5 blank, 19,994 are held and nothing is cut.
TEST(Read, KeepsTwentyThousandRowsCountingBlankOnes) {
  struct {
    std::size_t rows, blank;
    std::size_t held;
    bool truncated;
  } cases[] = {
      {20'000, 0, 20'000, false},
      {20'001, 0, 20'000, true},
      {20'001, 10, 19'990, true},
      {19'999, 5, 19'994, false},
  };
  for (const auto& c : cases) {
    std::string text = "n,m\n";
    for (std::size_t i = 0; i < c.rows; ++i)
      text += i < c.blank ? ",\n" : std::to_string(i) + ",x\n";
    auto sheet = read(text, "x.csv");
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(sheet->rows.size(), c.held) << c.rows << "/" << c.blank;
    EXPECT_EQ(sheet->truncated, c.truncated) << c.rows << "/" << c.blank;
  }
}

TEST(Read, BoundsTheCellsAWideFileSquaresTo) {
  // A header of a million columns over eleven one-field rows would square to
  // more than ten million cells.
  const std::string header = "h" + std::string(999'999, ',') + "\n";
  std::string text = header;
  // Ten of these rows under a million columns come to exactly 10,000,000 cells, which isn't more
  // than the bound; the eleventh passes it.
  for (int i = 0; i < 11; ++i) text += "x\n";
  auto sheet = read(text, "wide.csv");
  ASSERT_FALSE(sheet);
  EXPECT_EQ(sheet.error(), "the file isn't CSV: the sheet holds more than 10,000,000 cells");
  // Rows longer than the header are cut as they are read, so a long record
  // costs nothing past the header's width.
  std::string narrow = "a,b\n" + std::string(5'000'000, ',') + "\n";
  auto cut = read(narrow, "long.csv");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->headers.size(), 2u);
}

TEST(Read, ReplacesIllFormedTextAndKeepsNul) {
  auto sheet = read(std::string("h\xFF\na\0b\n", 7), "x.csv");
  ASSERT_TRUE(sheet) << sheet.error();
  EXPECT_EQ(sheet->headers[0], "h\xEF\xBF\xBD");
  EXPECT_EQ(*sheet->rows[0][0].string(), std::string("a\0b", 3));
}

TEST(Cell, WritesItsText) {
  struct {
    Cell cell;
    const char* text;
  } cases[] = {
      {Cell(), ""},
      {Cell::Bool(true), "true"},
      {Cell::Bool(false), "false"},
      {Cell::Number(3), "3"},
      {Cell::Number(42), "42"},
      {Cell::Number(-3.0), "-3"},
      {Cell::Number(-0.0), "0"},
      {Cell::Number(3.25), "3.25"},
      {Cell::Number(2.5), "2.5"},
      {Cell::Number(0.1), "0.1"},
      {Cell::Number(1e-7), "0.0000001"},
      {Cell::Number(1e16), "10000000000000000"},
      {Cell::Number(999999999999999.0), "999999999999999"},
      {Cell::Number(1e15), "1000000000000000"},
      {Cell::Number(-1234.5), "-1234.5"},
      {Cell::Text(" as is "), " as is "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cell.text(), c.text);
}

}  // namespace
}  // namespace velmo_core::sheets
