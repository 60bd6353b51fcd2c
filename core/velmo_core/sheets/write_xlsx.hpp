#pragma once
// One sheet as the bytes of an XLSX workbook with exactly one worksheet:
// six fixed parts (no shared strings, no document properties), text as
// inline strings, a bold header row kept in view, packed in memory as a
// ZIP archive. Same input, same bytes: every entry carries 1980-01-01 00:00.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/result.hpp"
#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets {

// What a worksheet holds as Excel takes it: data rows under the header row
// (1,048,576 rows with it), columns, and characters of one text.
inline constexpr std::size_t xlsx_rows = 1'048'575;
inline constexpr std::size_t xlsx_columns = 16'384;
inline constexpr std::size_t max_text_characters = 32'767;

// The workbook's bytes. `name` is the wanted sheet name: []:*?/\, control
// characters, U+FFFE and U+FFFF are removed, the first 31 characters kept,
// "Sheet1" when nothing is left.
// Rows may be shorter than the header (they end earlier); an empty cell, an
// infinite number or NaN gives no element. A text keeps its carriage
// returns and any text that reads as an escaped character. Fails with more
// than xlsx_rows data rows or xlsx_columns cells in a row, with a text
// longer than max_text_characters or holding U+FFFE or U+FFFF (the message
// names the sheet, row and column), or when the ZIP writer refuses, with its
// own message. Any thread may call it.
Result<std::string, std::string> write_xlsx(std::string_view name,
                                            const std::vector<std::string>& headers,
                                            const std::vector<std::vector<Cell>>& rows);

// Why a worksheet can't hold the text as a cell, in a person's words; none
// when it can. Too long (more than max_text_characters Unicode characters),
// or holding U+FFFE or U+FFFF, which XML can't write.
std::optional<std::string> unwritable(std::string_view text);

// A text as XML character data or attribute value: & < > " escaped, the
// apostrophe kept, control characters other than tab, LF and CR dropped,
// each ill-formed UTF-8 sequence written as U+FFFD.
std::string escape(std::string_view text);

}  // namespace velmo_core::sheets
