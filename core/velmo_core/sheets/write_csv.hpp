#pragma once
// One sheet as the bytes of a CSV file, for the export of a table and for
// turning an attached spreadsheet into text the assistant reads.

#include <string>
#include <vector>

#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets {

// A UTF-8 byte-order mark, then the header record and one record per row,
// fields joined by "," and each record ended by CR LF. A field is quoted
// only when it holds a comma, a quote, CR or LF (inner quotes doubled); a
// record that would be empty is written as "" so it is not read as a blank
// line. Each row holds exactly headers.size() cells (the caller's
// invariant). Never fails; any thread may call it.
std::string write_csv(const std::vector<std::string>& headers,
                      const std::vector<std::vector<Cell>>& rows);

// A text bound for a CSV that a spreadsheet program opens: one it would
// run as a formula (beginning with =, +, -, @, a tab or a carriage return)
// gets a leading apostrophe, which such programs read as "text follows".
// Apostrophes already in front of those characters count as part of the
// start, so a text that itself begins '= gets one more and reads back as
// it was (see unguarded).
std::string guarded(std::string text);
// A text read from a CSV with the apostrophe `guarded` added taken off:
// only in front of apostrophes and one of those characters.
std::string unguarded(std::string text);

}  // namespace velmo_core::sheets
