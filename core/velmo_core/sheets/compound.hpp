#pragma once
// The workbook stream of an Excel 97-2003 file, taken out of its compound
// file (a small FAT file system inside one file). The file is hostile: every
// sector number, chain and length is checked against the file's own size,
// and every chain walk is bounded by the number of sectors the file can hold,
// so a loop ends the read instead of spinning.

#include <string>
#include <string_view>

#include "velmo_core/result.hpp"

namespace velmo_core::sheets::detail {

// The bytes of the root storage's stream named "Workbook" (Excel 97 and
// later) or else "Book" (Excel 5 and 95), names compared without regard to
// case. Streams inside sub-storages (embedded objects) never count. The
// error is a reason, in words for "the file isn't a spreadsheet: {}".
Result<std::string, std::string> workbook_stream(std::string_view file);

}  // namespace velmo_core::sheets::detail
