#pragma once
// A spreadsheet a person gives the system, read into one table: a header row
// that names the columns and at most 20,000 data rows of cells. CSV-like text
// and workbooks (xls, xlsx, xlsm, xlsb, ods; the first sheet only) are read.
// Pure: no store, file or network; every refusal is one sentence for the
// person who gave the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmo_core/result.hpp"

namespace velmo_core::sheets {

// Data rows a sheet holds at most; the rest of a longer file is not read.
inline constexpr std::size_t max_rows = 20'000;
// Columns a sheet may have: as many as a worksheet of Excel or Calc holds
// (A to XFD). A wider file is no spreadsheet's, only a way to make every
// per-column step of the import cost more.
inline constexpr std::size_t max_columns = 16'384;
// Cells a read may hold at once (rows x header width), whatever the format.
inline constexpr std::size_t max_cells = 10'000'000;
// Bytes a workbook package may unpack to.
inline constexpr std::uint64_t max_unpacked = 256ull << 20;
// Bytes of text a workbook's cells may hold together: a shared string or a
// repeated cell is counted each time a cell holds it.
inline constexpr std::uint64_t max_text = 256ull << 20;

// One cell: empty, a boolean, a number or a text (dates are ISO 8601 text).
class Cell {
 public:
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  using Value = std::variant<Empty, bool, double, std::string>;

  Cell() = default;
  static Cell Bool(bool b) { return Cell(Value(std::in_place_index<1>, b)); }
  static Cell Number(double x) { return Cell(Value(std::in_place_index<2>, x)); }
  static Cell Text(std::string s) { return Cell(Value(std::in_place_index<3>, std::move(s))); }

  bool empty() const { return value_.index() == 0; }
  const bool* boolean() const { return std::get_if<1>(&value_); }
  const double* number() const { return std::get_if<2>(&value_); }
  const std::string* string() const { return std::get_if<3>(&value_); }
  const Value& value() const { return value_; }

  // The cell as text: "" for empty, "true"/"false", a number's digits when
  // it is whole and below 10^15 (negative zero is 0), else its shortest
  // round-trip decimal without an exponent; a text as it is.
  std::string text() const&;
  // The same, taking a text cell's string rather than copying it.
  std::string text() &&;

  bool operator==(const Cell&) const = default;

 private:
  explicit Cell(Value v) : value_(std::move(v)) {}
  Value value_;
};

struct Sheet {
  std::vector<std::string> headers;     // non-empty, trimmed, unique
  std::vector<std::vector<Cell>> rows;  // each exactly as long as headers
  bool truncated = false;               // more than max_rows data rows were given
};

// Whether `read` takes a file of this name as CSV-like text (no extension,
// or csv, tsv or txt in any case) rather than as a workbook.
bool read_as_text(std::string_view name);

// Reads a whole file; only the extension of `name` is used. Fails with one
// of the sentences a person is shown.
Result<Sheet, std::string> read(std::string_view bytes, std::string_view name);

}  // namespace velmo_core::sheets
