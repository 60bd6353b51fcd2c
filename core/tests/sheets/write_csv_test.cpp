#include "velmo_core/sheets/write_csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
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

TEST(WriteCsv, InvalidUtf8AndNulPassThroughWithoutFailing) {
  const std::string odd = std::string("a\xFF", 2) + std::string(1, '\0') + "b";
  EXPECT_EQ(write_csv({"x"}, {{Cell::Text(odd)}}), bom + "x\r\n" + odd + "\r\n");
}

}  // namespace
}  // namespace velmo_core::sheets
