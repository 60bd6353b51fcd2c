#pragma once
// Workbooks a script writes into its file areas (excel.write). The checks
// run on the caller's task; the workbook is written by one blocking job in
// the XLSX writer's constant-memory mode (rows handed over top to bottom,
// never revisited), into a replacement file that is renamed over the target
// only once the whole workbook is saved, so a failed call leaves an old
// file as it was and a new path without a file.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmo_core/area.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/store/error.hpp"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace velmo_core::builtins::excel {

inline constexpr std::size_t max_sheets = 50;
inline constexpr std::size_t max_columns = 16'384;
// Data rows under the header: with it, Excel's 1,048,576 worksheet rows.
inline constexpr std::size_t max_rows = 1'048'575;
// Characters of one text, as Excel holds them.
inline constexpr std::size_t max_text_characters = 32'767;

// The arguments of one call, read strictly (an unknown key is refused).
struct Request {
  std::string path;
  std::vector<std::pair<std::string, json::Value>> sheets;   // in the object's order
  std::vector<std::pair<std::string, json::Value>> formats;  // number formats by column
};

// The arguments read from their JSON text, accepting and refusing exactly as
// json::from_text<Request> does, in the same words. The rows of a large
// workbook make most of the text: when it is one well-formed object of the
// usual form it is taken from one direct pass, without the strict reader's
// event per token; anything else is left to the strict reader.
Result<Request, json::Error> read_request(std::string_view arguments);

// invalid-argument "{quoted} is not a sheet's name: ..." for an empty name,
// one over 31 characters, one holding []:*?/\ or one starting with "'", and
// one holding a control character, U+FFFE or U+FFFF.
store::Outcome<void> sheet_name(std::string_view name);

// invalid-argument for a number format holding a control character, U+FFFE
// or U+FFFF, which the writer would put into the styles as they are.
store::Outcome<void> number_format(std::string_view column, std::string_view format);

// The keys of all rows in the order they first appear; invalid-argument when
// a row is not an object.
store::Outcome<std::vector<std::string>> columns_of(const json::Value& rows);

// Cell formats of one workbook, made once per distinct text.
class Formats {
 public:
  explicit Formats(lxw_workbook* workbook) : workbook_(workbook) {}
  lxw_format* bold();
  lxw_format* number(const std::string& text);

 private:
  lxw_workbook* workbook_;
  lxw_format* bold_ = nullptr;
  std::unordered_map<std::string, lxw_format*> numbers_;
};

// The stream between a worksheet and the writer's temporary file that writes
// each number exactly (defined with the writing job).
class Digits;

// One worksheet while it is written: header once, row per row, widen once.
// A text holding U+0000, U+FFFE or U+FFFF is refused with invalid-argument,
// naming the sheet, the row and the column.
class Sheet {
 public:
  Sheet(std::string_view name, lxw_worksheet* worksheet, Formats& formats,
        const std::vector<std::pair<std::string, json::Value>>& by_column, Digits* digits)
      : name_(name),
        worksheet_(worksheet),
        formats_(formats),
        by_column_(by_column),
        digits_(digits) {}

  store::Outcome<void> header(std::vector<std::string> columns);
  store::Outcome<void> row(const json::Value& object);
  store::Outcome<void> widen();
  std::size_t rows() const { return rows_; }

 private:
  store::Outcome<void> cell(std::size_t column, const json::Value& value);
  store::Outcome<void> text(std::size_t row, std::size_t column, const std::string& s,
                            lxw_format* format);
  store::Outcome<void> number(std::size_t column, double x, lxw_format* format);

  std::string_view name_;
  lxw_worksheet* worksheet_;
  Formats& formats_;
  const std::vector<std::pair<std::string, json::Value>>& by_column_;
  Digits* digits_;
  std::vector<std::string> columns_;
  std::vector<std::size_t> widths_;
  std::vector<lxw_format*> number_formats_;  // the column's format, or null
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<const json::Value*> slots_;
  std::size_t rows_ = 0;
};

// The writing job: the workbook of `request` saved over `target`. The result
// object {"path", "sheets": {name: data rows}}. Blocks; any thread.
store::Outcome<json::Value> write(const Request& request, const files::Target& target);
// The same over a file named by a whole path, its folder taken as it is.
store::Outcome<json::Value> write(const Request& request, const std::filesystem::path& real);

}  // namespace velmo_core::builtins::excel

namespace velmo_core::json {
template <>
struct Read<builtins::excel::Request> {
  static void read(Reader& r, builtins::excel::Request& out) {
    r.record("Request", Unknown::refuse, required("path", out.path), required("sheets", out.sheets),
             defaulted("formats", out.formats));
  }
};
}  // namespace velmo_core::json
