#include "velmo_core/sheets/write_csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets {
namespace {

const std::string bom = "\xEF\xBB\xBF";

struct Case {
  const char* what;
  std::vector<std::string> headers;
  std::vector<std::vector<Cell>> rows;
  std::string bytes;  // after the byte-order mark
};

TEST(WriteCsv, BytesOfEachShapeOfSheet) {
  const Case cases[] = {
      {"numbers", {"a", "b"}, {{Cell::Number(1), Cell::Number(2.5)}}, "a,b\r\n1,2.5\r\n"},
      {"comma and quote",
       {"x"},
       {{Cell::Text("say \"hi\", then")}},
       "x\r\n\"say \"\"hi\"\", then\"\r\n"},
      {"leading blank and tab unquoted",
       {"x", "y"},
       {{Cell::Text(" a"), Cell::Text("b\t ")}},
       "x,y\r\n a,b\t \r\n"},
      {"line feed and carriage return quoted",
       {"x", "y"},
       {{Cell::Text("one\ntwo"), Cell::Text("c\rr")}},
       "x,y\r\n\"one\ntwo\",\"c\rr\"\r\n"},
      {"one empty header, no rows", {""}, {}, "\"\"\r\n"},
      {"one empty field", {"x"}, {{Cell()}}, "x\r\n\"\"\r\n"},
      {"one empty text field", {"x"}, {{Cell::Text("")}}, "x\r\n\"\"\r\n"},
      {"two empty fields", {"x", "y"}, {{Cell(), Cell::Text("")}}, "x,y\r\n,\r\n"},
      {"no headers", {}, {{}}, "\"\"\r\n\"\"\r\n"},
      {"booleans and numbers as text",
       {"b", "n", "m", "z"},
       {{Cell::Bool(true), Cell::Number(-3), Cell::Number(1e21), Cell::Number(-0.0)}},
       "b,n,m,z\r\ntrue,-3,1000000000000000000000,0\r\n"},
      {"text that looks numeric or like a formula stays as it is",
       {"t", "f"},
       {{Cell::Text("007"), Cell::Text("=1+1")}},
       "t,f\r\n007,=1+1\r\n"},
      {"UTF-8 kept", {"ü"}, {{Cell::Text("日本")}}, "ü\r\n日本\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_csv(c.headers, c.rows), bom + c.bytes) << c.what;
  }
}

// A text a spreadsheet program would run as a formula gets an apostrophe,
// one more in front of the apostrophes it already begins with, and reading
// it back takes exactly that one off: every text comes back as it was.
TEST(WriteCsv, GuardsFormulasSoTheyReadBackAsTheyWere) {
  const struct {
    std::string text, written;
  } cases[] = {
      {"=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
      {"+1", "'+1"},
      {"-x", "'-x"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tt", "'\tt"},
      {"\rr", "'\rr"},
      {"=", "'="},
      {"'=x", "''=x"},
      {"''-y", "'''-y"},
      // Nothing a program would run: as it is.
      {"'x", "'x"},
      {"'", "'"},
      {"''", "''"},
      {"a=b", "a=b"},
      {" =x", " =x"},
      {"", ""},
      {std::string("=\0x", 3), std::string("'=\0x", 4)},
      {"\xFF=", "\xFF="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(guarded(c.text), c.written);
    EXPECT_EQ(unguarded(guarded(c.text)), c.text);
  }
  // A text read from a CSV someone else wrote loses the apostrophe only
  // where a guard would have put one.
  EXPECT_EQ(unguarded("'=x"), "=x");
  EXPECT_EQ(unguarded("'x"), "'x");
  EXPECT_EQ(unguarded("=x"), "=x");
}

TEST(WriteCsv, InvalidUtf8AndNulPassThroughWithoutFailing) {
  const std::string odd = std::string("a\xFF", 2) + std::string(1, '\0') + "b";
  EXPECT_EQ(write_csv({"x"}, {{Cell::Text(odd)}}), bom + "x\r\n" + odd + "\r\n");
}

// Numbers are written straight into the output, not through Cell::text:
// both must give the same digits for every kind of double.
TEST(WriteCsv, NumbersAsCellText) {
  std::vector<double> numbers = {0.0,
                                 -0.0,
                                 1,
                                 -1,
                                 0.1,
                                 -0.5,
                                 0.25,
                                 2.5,
                                 1e-7,
                                 123.456,
                                 1e15 - 1,
                                 1e15,
                                 -1e15,
                                 1e15 + 1,
                                 999999999999999.9,
                                 123456789012345678.0,
                                 1e21,
                                 1e22,
                                 1.2345678901234567e300,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::lowest(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  // Bit patterns spread over every exponent, and quotients like a sheet's.
  std::uint64_t bits = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 2000; ++i) {
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    numbers.push_back(d);
    numbers.push_back(static_cast<double>(i) / 7.0);
    numbers.push_back(static_cast<double>(i * 37 % 10007) / 100.0 + 0.25);
  }
  for (const double x : numbers) {
    const Cell c = Cell::Number(x);
    EXPECT_EQ(write_csv({"n"}, {{c}}), bom + "n\r\n" + c.text() + "\r\n") << c.text();
  }
}

// The output grows ahead of the rows from what the first ones took: rows
// that then grow far longer, or stay empty, must come out whole. The
// reference joins Cell::text with the quoting rule, one field at a time.
TEST(WriteCsv, LongSheetsMatchFieldByFieldText) {
  auto quoted = [](const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  const struct {
    const char* what;
    std::size_t rows, width;
    std::function<Cell(std::size_t row, std::size_t column)> cell;
  } shapes[] = {
      {"short rows, then long ones", 1200, 3,
       [](std::size_t r, std::size_t c) {
         return r < 300 ? Cell::Number(static_cast<double>(c))
                        : Cell::Text(std::string(r % 400 + c, r % 5 == 0 ? '"' : 'x'));
       }},
      {"every kind of cell", 1000, 3,
       [](std::size_t r, std::size_t c) {
         switch ((r + c) % 5) {
           case 0:
             return Cell();
           case 1:
             return Cell::Bool(r % 2 == 0);
           case 2:
             return Cell::Number(static_cast<double>(r) / 7.0 - 50);
           case 3:
             return Cell::Text("a,b\n" + std::to_string(r));
           default:
             return Cell::Number(std::ldexp(1.0, static_cast<int>(r % 2000) - 1000));
         }
       }},
      // Two or more empty fields are written as commas; one is written "".
      {"empty records only", 600, 1, [](std::size_t, std::size_t) { return Cell(); }},
  };
  for (const auto& shape : shapes) {
    const std::vector<std::string> all = {"a", "b,c", "d"};
    const std::vector<std::string> headers(all.begin(),
                                           all.begin() + static_cast<std::ptrdiff_t>(shape.width));
    std::vector<std::vector<Cell>> rows;
    std::string expected = bom + (shape.width == 1 ? "a" : "a,\"b,c\",d") + "\r\n";
    for (std::size_t r = 0; r < shape.rows; ++r) {
      std::vector<Cell> row;
      std::string line;
      for (std::size_t c = 0; c < shape.width; ++c) {
        row.push_back(shape.cell(r, c));
        if (c > 0) line += ',';
        line += quoted(row.back().text());
      }
      expected += (line.empty() ? "\"\"" : line) + "\r\n";
      rows.push_back(std::move(row));
    }
    EXPECT_EQ(write_csv(headers, rows), expected) << shape.what;
  }
}

}  // namespace
}  // namespace velmo_core::sheets
