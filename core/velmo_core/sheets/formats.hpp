#pragma once
// Which numbers of a workbook are dates or durations: Excel stores both as
// serial day numbers and tells them apart only by the cell's number format.

#include <cstdint>
#include <string>
#include <string_view>

#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets::detail {

enum class Shown { number, date, duration };

// By built-in id: 14-22, 45 and 47 are dates, 46 a duration; 27-36 and
// 50-58 are the dates and times of the East Asian locales Excel writes them
// for.
bool builtin_kind(std::uint32_t id, Shown& kind);
// By format code: [h], [mm] or [ss] make a duration; y, m, d, h or s outside
// quotes, brackets and escapes a date.
Shown code_kind(std::string_view code);

// The date system a workbook declares for its serial day numbers: day 0 is
// 1899-12-30 on the 1900 system, 1904-01-01 on the 1904 one.
enum class Epoch { y1900, y1904 };

// A serial of the given system counted on the 1900 system.
double serial_1900(double serial, Epoch epoch);

// A serial day number on the 1900 date system as ISO text: the date alone
// when it falls on midnight, else the UTC date-time to the second.
std::string serial_text(double serial);

// A workbook number as a cell by how it is shown; a date's serial counts on
// the workbook's date system (a duration's days are days on either).
Cell shown_cell(double value, Shown kind, Epoch epoch = Epoch::y1900);

}  // namespace velmo_core::sheets::detail
