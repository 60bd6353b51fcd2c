#pragma once
// Workbooks, told apart by content: ZIP packages (xlsx and xlsm, xlsb, ods)
// and Excel 97-2003 compound files (xls). Each reader hands the cells of the
// first sheet to a Grid.

#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/result.hpp"
#include "velmo_core/sheets/package.hpp"
#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets::detail {

Result<Sheet, std::string> read_workbook(std::string_view bytes);

// The sentences of a workbook's refusals.
std::string not_a_spreadsheet(std::string_view why);
std::string unreadable_sheet(std::string_view why);
inline constexpr const char* no_sheet = "the file has no sheet";
// A package failure in the words of the part it happened in: reading the
// sheet's own parts (or a broken bound, or a refused part) is the sheet's
// failure, the rest the file's.
std::string package_failure(const Package::Failure& f, bool sheet_part);

struct Relationship {
  std::string id, type, target;  // target resolved to a part name
  bool external = false;
};
// The relationships of a part; none when it has no relationships part.
Result<std::vector<Relationship>, Package::Failure> relationships(Package& package,
                                                                  std::string_view part);
// The target of the first relationship whose type ends with "/{kind}".
std::string target_of(const std::vector<Relationship>& rels, std::string_view kind);

Result<Sheet, std::string> read_xlsx(Package& package, const std::string& workbook_part);
Result<Sheet, std::string> read_xlsb(Package& package, const std::string& workbook_part);
Result<Sheet, std::string> read_ods(Package& package);
Result<Sheet, std::string> read_xls(std::string_view bytes);

// "A1" references: the 0-based column and row; false when malformed.
bool cell_reference(std::string_view ref, std::uint64_t& row, std::uint64_t& col, bool& has_row);

}  // namespace velmo_core::sheets::detail
