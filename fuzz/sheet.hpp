#pragma once
// The sheet targets: one file of a given name read as a person's upload is,
// through the public sheet reader, then the column detection and the table
// proposal of the import preview. What the reader promises of every sheet it
// gives is checked.

#include <set>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "velmo_core/sheets/detect.hpp"
#include "velmo_core/sheets/sheet.hpp"
#include "velmo_core/text.hpp"

namespace velmo_fuzz {

inline int read_sheet(const std::uint8_t* data, std::size_t size, std::string_view name) {
  namespace sheets = velmo_core::sheets;
  if (size > (4u << 20)) return 0;
  auto sheet = sheets::read(text(data, size), name);
  if (!sheet.ok()) {
    check(!sheet.error().empty(), "a refused sheet says why");
    return 0;
  }
  check(!sheet->headers.empty(), "a sheet has a header");
  check(sheet->headers.size() <= sheets::max_columns, "a sheet has at most 16,384 columns");
  check(sheet->rows.size() <= sheets::max_rows, "a sheet has at most 20,000 rows");
  std::set<std::string_view> names;
  for (const std::string& header : sheet->headers) {
    check(!header.empty(), "a header is not empty");
    check(velmo_core::text::valid_utf8(header), "a header is well-formed UTF-8");
    check(names.insert(header).second, "headers are unique");
  }
  for (const auto& row : sheet->rows) {
    check(row.size() == sheet->headers.size(), "each row is as long as the header");
    for (const auto& cell : row) {
      if (const std::string* s = cell.string()) {
        check(velmo_core::text::valid_utf8(*s), "a cell's text is well-formed UTF-8");
      }
    }
  }
  const auto detected = sheets::detect(*sheet);
  check(detected.size() == sheet->headers.size(), "one proposal per column");
  (void)sheets::propose("imported", "Imported", *sheet);
  return 0;
}

}  // namespace velmo_fuzz
