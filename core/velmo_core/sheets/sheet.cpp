/*
 * Turns the bytes of a file into a Sheet, with the reader picked by the name's extension alone.
 * Text-like names go to the CSV splitter, whose first record becomes the headers, and
 * detail::finish builds the Sheet from headers, rows and the truncation flag. Workbook extensions
 * go to detail::read_workbook, and other extensions are refused. It also gives a Cell its text
 * form.
 */
#include "velmo_core/sheets/sheet.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

#include "velmo_core/json/value.hpp"
#include "velmo_core/sheets/csv.hpp"
#include "velmo_core/sheets/grid.hpp"
#include "velmo_core/sheets/workbook.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::sheets {

std::string Cell::text() && {
  if (std::string* s = std::get_if<3>(&value_)) return std::move(*s);
  return std::as_const(*this).text();
}

std::string Cell::text() const& {
  switch (value_.index()) {
    case 1:
      return std::get<1>(value_) ? "true" : "false";
    case 2: {
      const double x = std::get<2>(value_);
      // The bound keeps the cast to a 64-bit integer in range, and a NaN fails it too: 3.0 gives
      // "3", while 2.5 and 1e15 go to plain_decimal.
      if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
        return fmt::format("{}", static_cast<std::int64_t>(x));
      }
      return json::plain_decimal(x);
    }
    case 3:
      return std::get<3>(value_);
    default:
      return {};
  }
}

namespace {

Result<Sheet, std::string> read_csv(std::string_view bytes) {
  // Split as it decodes: the file is never copied whole as text.
  std::string_view text = bytes;
  // Left in place, the byte order mark would become part of the first header.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  csv::Splitter splitter(text, csv::delimiter(text), !text::valid_utf8(text));
  std::vector<std::string> fields;
  std::size_t dropped = 0;
  // The width isn't known until this record is read, so its limit is the whole cell budget; later
  // records get the header's width as theirs.
  if (!splitter.next(fields, max_cells, dropped)) return err(std::string("the file is empty"));
  if (dropped) return err(fmt::format("the file isn't CSV: {}", detail::too_many_cells()));
  std::vector<std::string> headers = std::move(fields);
  const std::size_t width = headers.size();
  std::vector<std::vector<Cell>> rows;
  bool truncated = false;
  while (true) {
    if (rows.size() == max_rows) {
      truncated = splitter.more();
      break;
    }
    // Tested before a row is read, so the budget is never passed. With 1,000 columns, 10,000 rows
    // fit, and a file that ends right there is still accepted.
    if ((rows.size() + 1) * width > max_cells) {
      if (!splitter.more()) break;
      return err(fmt::format("the file isn't CSV: {}", detail::too_many_cells()));
    }
    if (!splitter.next(fields, width, dropped)) break;
    std::vector<Cell> row;
    row.reserve(fields.size());
    // An empty field becomes an empty cell, not an empty text, so Cell::empty() holds for it.
    for (std::string& f : fields) row.push_back(f.empty() ? Cell() : Cell::Text(std::move(f)));
    rows.push_back(std::move(row));
  }
  return detail::finish(std::move(headers), std::move(rows), truncated);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name's extension, lower-cased; none without one (no dot, or a dot last).
std::optional<std::string> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  return lower_ascii(name.substr(dot + 1));
}

}  // namespace

bool read_as_text(std::string_view name) {
  const auto extension = extension_of(name);
  return !extension || *extension == "csv" || *extension == "tsv" || *extension == "txt";
}

Result<Sheet, std::string> read(std::string_view bytes, std::string_view name) {
  Result<Sheet, std::string> result = err(std::string());
  if (read_as_text(name)) {
    result = read_csv(bytes);
  } else {
    // Dereferencing is sound because read_as_text returns true for a name without an extension.
    const std::string extension = *extension_of(name);
    if (extension == "xls" || extension == "xlsx" || extension == "xlsm" || extension == "xlsb" ||
        extension == "ods") {
      result = detail::read_workbook(bytes);
    } else {
      return err(fmt::format(
          "a .{} file isn't read: give a CSV, Excel (.xlsx, .xls) or OpenDocument (.ods) file",
          detail::well_formed(extension)));
    }
  }
  // A reader's own words may quote the file's bytes.
  if (!result) return err(detail::well_formed(std::move(result).error()));
  return result;
}

}  // namespace velmo_core::sheets
