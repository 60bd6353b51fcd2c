#pragma once
// What every workbook reader hands its cells to: it keeps only the cells of
// the first 20,001 used rows (the header and max_rows data rows), bounds the
// rectangle they span to max_cells, and turns them into a Sheet.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/result.hpp"
#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets::detail {

class Grid {
 public:
  // A cell that holds something (a value, or an error shown as Empty).
  // False when the reader may stop: rows past the window have begun, or a
  // bound broke (see error()).
  bool put(std::uint64_t row, std::uint64_t col, Cell cell) {
    return put_run(row, col, 1, std::move(cell));
  }
  // `count` copies of one cell from `col` on (repeated columns).
  bool put_run(std::uint64_t row, std::uint64_t col, std::uint64_t count, Cell cell);

  // A cell holding the shared string `index`, known later (see resolve).
  bool put_shared(std::uint64_t row, std::uint64_t col, std::uint32_t index) {
    const std::size_t before = cells_.size();
    const bool more = put(row, col, Cell::Text(std::string()));
    if (cells_.size() > before) pending_.push_back({before, index});
    return more;
  }
  // The shared string indexes the cells hold, ascending, each once: a
  // reader keeps only these strings of the list, so a long list of short
  // strings that no cell names costs no memory.
  std::vector<std::uint32_t> shared_wanted() const;
  // Gives the cells of put_shared their strings: strings[k] is the text of
  // wanted[k] (a list that ended before an index leaves its cells empty);
  // false when a bound broke.
  bool resolve(const std::vector<std::uint32_t>& wanted, const std::vector<std::string>& strings);

  // Rows past the window hold values: the rest of an ordered sheet is moot.
  bool past_window() const { return past_; }
  // Room for about this many cells (bounded by max_cells), so the list of
  // cells grows without being moved.
  void expect(std::uint64_t cells) {
    cells_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cells, max_cells)));
  }
  // A reader that skipped rows past the window tells they held values.
  void mark_longer() { past_ = true; }
  const std::optional<std::string>& error() const { return error_; }
  bool any() const { return !cells_.empty(); }
  // The first row that holds a value so far.
  std::uint64_t first_row() const { return first_row_; }

  // The sheet: the first row of the rectangle is the header.
  Result<Sheet, std::string> finish();

 private:
  struct Entry {
    std::uint64_t row, col;
    Cell cell;
  };
  bool fail(std::string why);

  std::vector<Entry> cells_;
  struct Pending {
    std::size_t entry;
    std::uint32_t index;
  };
  std::vector<Pending> pending_;
  std::uint64_t first_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
  std::uint64_t max_row_seen_ = 0;
  std::uint64_t text_bytes_ = 0;
  bool ordered_ = true;
  bool past_ = false;
  std::optional<std::string> error_;
};

// The clean-up shared by CSV and workbooks: blank rows dropped, rows squared
// to the header, header names made non-empty and unique.
Result<Sheet, std::string> finish(std::vector<std::string> headers,
                                  std::vector<std::vector<Cell>> rows, bool truncated);

// Plain decimal digits (at most 18), nothing else.
bool parse_u64(std::string_view s, std::uint64_t& out);
// A number as XML parts write it, finite only (surrounding XML white space
// and a leading "+" allowed).
bool parse_double(std::string_view s, double& out);

// A text made well-formed UTF-8 (ill-formed bytes as U+FFFD).
std::string well_formed(std::string s);

// The sentence of a broken bound, for the reader's own message.
std::string too_many_cells();
std::string too_much_unpacked();
std::string too_much_text();

}  // namespace velmo_core::sheets::detail
