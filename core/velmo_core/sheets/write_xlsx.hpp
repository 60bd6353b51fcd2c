#pragma once
// One sheet as the bytes of an XLSX workbook with exactly one worksheet:
// six fixed parts (no shared strings, no document properties), text as
// inline strings, a bold header row kept in view, packed in memory as a
// ZIP archive. Same input, same bytes: every entry carries 1980-01-01 00:00.

#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/result.hpp"
#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets {

// The workbook's bytes. `name` is the wanted sheet name: []:*?/\ are
// removed, the first 31 characters kept, "Sheet1" when nothing is left.
// Rows may be shorter than the header (they end earlier); an empty cell, an
// infinite number or NaN gives no element. Fails only when the ZIP writer
// refuses, with its own message. Any thread may call it.
Result<std::string, std::string> write_xlsx(std::string_view name,
                                            const std::vector<std::string>& headers,
                                            const std::vector<std::vector<Cell>>& rows);

// A text as XML character data or attribute value: & < > " escaped, the
// apostrophe kept, control characters other than tab, LF and CR dropped,
// each ill-formed UTF-8 sequence written as U+FFFD.
std::string escape(std::string_view text);

}  // namespace velmo_core::sheets
