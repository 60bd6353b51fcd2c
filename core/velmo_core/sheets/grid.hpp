#pragma once
// What every workbook reader hands its cells to: it keeps only the cells of
// the first 20,001 used rows (the header and max_rows data rows), bounds the
// rectangle they span to max_cells, and turns them into a Sheet.
//
// Memory: the cells are held in chunks of some 768 KiB, 48 bytes a cell, and
// the sheet's rows are made as the chunks are given up, so at the cell bound
// the read holds about one copy of the cells at a time (the chunks, the
// rows, or part of each), not both.

#include <algorithm>
#include <cstdint>
#include <memory>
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

  // A cell holding the shared string `index`, known later (see resolve):
  // until then the cell is the number `index`, marked as pending.
  bool put_shared(std::uint64_t row, std::uint64_t col, std::uint32_t index) {
    const std::size_t before = cells_.size();
    const bool more = put(row, col, Cell::Number(index));
    if (cells_.size() > before) {
      pending_.resize(cells_.size());
      pending_[before] = true;
    }
    return more;
  }
  // The shared string indexes the cells hold, ascending, each once: a
  // reader keeps only these strings of the list, so a long list of short
  // strings that no cell names costs no memory.
  std::vector<std::uint32_t> shared_wanted() const;
  // Gives the cells of put_shared their strings: strings[k] is the text of
  // wanted[k] (a list that ended before an index leaves its cells empty);
  // false when a bound broke. Both lists are given up here.
  bool resolve(std::vector<std::uint32_t> wanted, std::vector<std::string> strings);

  // Rows past the window hold values: the rest of an ordered sheet is moot.
  bool past_window() const { return past_; }
  // A reader that skipped rows past the window tells they held values.
  void mark_longer() { past_ = true; }
  const std::optional<std::string>& error() const { return error_; }
  bool any() const { return cells_.size() > 0; }
  // The first row that holds a value so far.
  std::uint64_t first_row() const { return first_row_; }

  // The sheet: the first row of the rectangle is the header. The cells are
  // given up as the rows take them.
  Result<Sheet, std::string> finish();

 private:
  // A cell, its place counted from the first cell put: every cell kept lies
  // in a rectangle of at most max_cells, so the distance fits.
  struct Entry {
    std::int32_t row = 0, col = 0;
    Cell cell;
  };
  // The entries in put order, in chunks that can be given up from the
  // front one by one.
  class Entries {
   public:
    static constexpr std::size_t chunk = std::size_t{1} << 14;
    std::size_t size() const { return size_; }
    Entry& operator[](std::size_t i) { return chunks_[i / chunk][i % chunk]; }
    const Entry& operator[](std::size_t i) const { return chunks_[i / chunk][i % chunk]; }
    Entry& back() { return (*this)[size_ - 1]; }
    void push_back(Entry e);
    // The chunks wholly before entry i are freed.
    void release_before(std::size_t i);
    void clear() {
      chunks_.clear();
      chunks_.shrink_to_fit();
      size_ = 0;
    }

   private:
    std::vector<std::unique_ptr<Entry[]>> chunks_;
    std::size_t size_ = 0;
  };
  bool fail(std::string why);
  // The entries ordered by row, then column, then put order, in place.
  void sort_entries();

  Entries cells_;
  // Which entries await their shared string.
  std::vector<bool> pending_;
  std::uint64_t origin_row_ = 0, origin_col_ = 0;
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
