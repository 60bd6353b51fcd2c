/*
 * Collects a sheet's cells in the order they arrive, within limits on rows, cells and text, and
 * turns them into a header and rows of equal width. Runs of cells go in first; cells that hold a
 * shared string's index are then resolved to text, and only after that may the grid be finished,
 * since the pending marks go by arrival position. The first error is kept and stops the later
 * steps. The closing clean-up drops blank rows and makes the column names unique.
 */
#include "velmo_core/sheets/grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "velmo_core/sheets/csv.hpp"
#include "velmo_core/sheets/values.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::sheets::detail {

std::string too_many_cells() {
  return fmt::format("the sheet holds more than {} cells",
                     text::thousands(static_cast<std::uint64_t>(max_cells)));
}

std::string too_much_unpacked() {
  return fmt::format("the file unpacks to more than {} MiB", max_unpacked >> 20);
}

std::string too_much_text() {
  return fmt::format("the sheet holds more than {} MiB of text", max_text >> 20);
}

std::string well_formed(std::string s) {
  if (text::valid_utf8(s)) return s;
  return csv::lossy(s);
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  // Eighteen digits always fit in 64 bits. The whole text must be digits, but a failed parse such
  // as "12x" may already have written `out`, so it counts only after a true result.
  if (s.empty() || s.size() > 18) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_double(std::string_view s, double& out) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // from_chars takes neither a leading "+" nor spaces, so both are removed first. It does read
  // "inf" and "nan", which the finite check at the end refuses.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

// Growth adds a block of fixed size, so stored entries stay where they are and are never copied to
// a larger buffer.
void Grid::Entries::push_back(Entry e) {
  if (size_ == chunks_.size() * chunk) chunks_.push_back(std::make_unique<Entry[]>(chunk));
  (*this)[size_++] = std::move(e);
}

// Frees only the blocks that lie wholly before `i`; the block holding `i` stays. The emptied slots
// remain in the list, so later positions still find their block.
void Grid::Entries::release_before(std::size_t i) {
  for (std::size_t c = 0; c < i / chunk && c < chunks_.size(); ++c) chunks_[c].reset();
}

// Keeps the first reason and returns false, so a caller can fail and return in one statement.
bool Grid::fail(std::string why) {
  if (!error_) error_ = std::move(why);
  return false;
}

// Stores `count` copies of a cell side by side from `col`. False means an error or a row past the
// window, and finish() tells which; rows that come later may still belong to the sheet, so they
// are still accepted after the window was passed.
bool Grid::put_run(std::uint64_t row, std::uint64_t col, std::uint64_t count, Cell cell) {
  if (error_) return false;
  if (count == 0) return !past_;
  if (const std::string* s = cell.string(); s && !text::valid_utf8(*s)) {
    cell = Cell::Text(well_formed(*s));
  }
  // The last column stops at the largest 64-bit value instead of wrapping round to a small one.
  const std::uint64_t last_col =
      col + (count - 1 < UINT64_MAX - col ? count - 1 : UINT64_MAX - col);
  if (cells_.size() == 0) {
    // Entries store their place as an offset from this first cell. `first_row_` may move up later,
    // but the origin must not, or the stored offsets would point elsewhere.
    first_row_ = max_row_ = max_row_seen_ = origin_row_ = row;
    min_col_ = origin_col_ = col;
    max_col_ = last_col;
  } else {
    max_row_seen_ = std::max(max_row_seen_, row);
    if (row < first_row_) first_row_ = row;
  }
  // `first_row_` is never above `row` by now, so the subtraction can't wrap.
  if (row - first_row_ > max_rows) {
    // Past the header and max_rows data rows: it only tells the sheet is longer.
    past_ = true;
    return false;
  }
  const std::uint64_t min_col = std::min(min_col_, col);
  const std::uint64_t max_col = std::max(max_col_, last_col);
  const std::uint64_t height = std::max(max_row_, row) - first_row_ + 1;
  const std::uint64_t width = max_col - min_col + 1;
  // The limit is on the rectangle around all cells, not just those filled: cells at row 0, column
  // 0 and row 999, column 99 count as 1,000 × 100 = 100,000. A width of 0 means the sum above
  // wrapped, with a run from column 0 to the largest value.
  if (width == 0 || width > max_cells || height * width > max_cells ||
      cells_.size() + count > max_cells) {
    return fail(too_many_cells());
  }
  if (const std::string* s = cell.string()) {
    // Shared strings and repeated cells are copied into every cell.
    const std::uint64_t bytes = s->size() * count;
    // Dividing back shows whether the product overflowed, and an empty string skips that division
    // by zero. `text_bytes_` never exceeds `max_text`, so comparing with what is left can't wrap,
    // where adding first could.
    if ((s->size() && bytes / s->size() != count) || bytes > max_text - text_bytes_) {
      return fail(too_much_text());
    }
    text_bytes_ += bytes;
  }
  min_col_ = min_col;
  max_col_ = max_col;
  // Within max_cells of the origin both ways, by the bounds above.
  const auto r = static_cast<std::int32_t>(static_cast<std::int64_t>(row - origin_row_));
  const auto c = static_cast<std::int32_t>(static_cast<std::int64_t>(col - origin_col_));
  if (cells_.size() > 0) {
    const Entry& last = cells_.back();
    // A cell that isn't strictly after the last one, a repeat of the same place included, makes
    // finish() sort.
    if (r < last.row || (r == last.row && c <= last.col)) ordered_ = false;
  }
  max_row_ = std::max(max_row_, row);
  // All but the last cell of the run are copies; the last takes the value itself by move.
  for (std::uint64_t i = 0; i + 1 < count; ++i) {
    cells_.push_back({r, static_cast<std::int32_t>(c + static_cast<std::int32_t>(i)), cell});
  }
  cells_.push_back(
      {r, static_cast<std::int32_t>(c + static_cast<std::int32_t>(count - 1)), std::move(cell)});
  return !past_;
}

// Until resolve() runs, a pending entry holds its shared string's index as a number. The list
// comes back sorted and without repeats: indexes 5, 2, 5 give 2, 5.
std::vector<std::uint32_t> Grid::shared_wanted() const {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i]) out.push_back(static_cast<std::uint32_t>(*cells_[i].cell.number()));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  out.shrink_to_fit();
  return out;
}

// `strings` must run parallel to `wanted`, and `wanted` must be sorted as shared_wanted() returns
// it, because a binary search finds the position used for both. An index without a string leaves
// an empty cell.
bool Grid::resolve(std::vector<std::uint32_t> wanted, std::vector<std::string> strings) {
  if (error_) return false;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (!pending_[i]) continue;
    Cell& cell = cells_[i].cell;
    const auto index = static_cast<std::uint32_t>(*cell.number());
    const auto it = std::lower_bound(wanted.begin(), wanted.end(), index);
    const std::size_t k = static_cast<std::size_t>(it - wanted.begin());
    if (it == wanted.end() || *it != index || k >= strings.size()) {
      cell = Cell();
      continue;
    }
    const std::string& s = strings[k];
    // The text is counted for every cell that uses it, since each gets its own copy.
    if (s.size() > max_text - text_bytes_) return fail(too_much_text());
    text_bytes_ += s.size();
    cell = Cell::Text(text::valid_utf8(s) ? s : well_formed(s));
  }
  pending_.clear();
  pending_.shrink_to_fit();
  return true;
}

void Grid::sort_entries() {
  // An order of the entries' positions, then the entries moved along its
  // cycles: only the order costs memory (4 bytes an entry), never a second
  // copy of the cells.
  const std::size_t n = cells_.size();
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    const Entry& x = cells_[a];
    const Entry& y = cells_[b];
    if (x.row != y.row) return x.row < y.row;
    if (x.col != y.col) return x.col < y.col;
    // std::sort doesn't keep the order of equals, so the position breaks the tie. Repeats of a
    // cell stay in order of arrival, which lets finish() keep the last.
    return a < b;
  });
  // Marks a slot already filled, so it must never be a real position: the number of entries has to
  // stay below it.
  constexpr std::uint32_t placed = UINT32_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] == placed) continue;
    // Lifts one entry out and fills the gap along the cycle. For C, A, B the order is 1, 2, 0: C
    // is held, A moves to slot 0, B to slot 1, and C goes into slot 2.
    Entry held = std::move(cells_[i]);
    std::size_t at = i;
    while (true) {
      const std::uint32_t from = order[at];
      order[at] = placed;
      if (from == i) {
        cells_[at] = std::move(held);
        break;
      }
      cells_[at] = std::move(cells_[from]);
      at = from;
    }
  }
}

Result<Sheet, std::string> Grid::finish() {
  if (error_) return err(*error_);
  if (cells_.size() == 0) return err(std::string("the first sheet is empty"));
  // The window is the first used row and max_rows after it; a row that came
  // late and moved the first row up pushes later ones out of it.
  const std::uint64_t last_allowed = first_row_ + max_rows;
  const bool truncated = past_ || max_row_seen_ > last_allowed;
  const auto row_of = [&](const Entry& e) {
    return origin_row_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(e.row));
  };
  const auto col_of = [&](const Entry& e) {
    return origin_col_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(e.col));
  };
  // The columns are measured again, since `min_col_` and `max_col_` may include cells of rows that
  // have since fallen out of the window. The first row has at least one cell, so the width below
  // can't wrap.
  std::uint64_t min_col = UINT64_MAX, max_col = 0, last_row = first_row_;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Entry& e = cells_[i];
    const std::uint64_t row = row_of(e);
    if (row > last_allowed) continue;
    min_col = std::min(min_col, col_of(e));
    max_col = std::max(max_col, col_of(e));
    last_row = std::max(last_row, row);
  }
  // Sorting brings repeats of a cell next to each other, which the loop below needs to spot them.
  if (!ordered_) sort_entries();
  const std::size_t width = static_cast<std::size_t>(max_col - min_col + 1);
  // The header row isn't counted: a first row of 3 and a last of 10 leave 7 data rows.
  const std::size_t height = static_cast<std::size_t>(last_row - first_row_);
  std::vector<std::string> headers(width);
  // A row is made when its first cell comes, as the chunks before it go: a
  // row without any cell stays empty, which the clean-up drops as blank.
  std::vector<std::vector<Cell>> rows(height);
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (i % Entries::chunk == 0) cells_.release_before(i);
    Entry& e = cells_[i];
    const std::uint64_t row = row_of(e);
    if (row > last_allowed) continue;
    // A cell given twice keeps its last value.
    if (i + 1 < cells_.size() && cells_[i + 1].row == e.row && cells_[i + 1].col == e.col) continue;
    const std::size_t c = static_cast<std::size_t>(col_of(e) - min_col);
    if (row == first_row_) {
      headers[c] = std::move(e.cell).text();
    } else {
      std::vector<Cell>& cells = rows[static_cast<std::size_t>(row - first_row_ - 1)];
      if (cells.empty()) cells.resize(width);
      cells[c] = std::move(e.cell);
    }
  }
  // The values have been moved out, so a grid gives its sheet only once.
  cells_.clear();
  return detail::finish(std::move(headers), std::move(rows), truncated);
}

namespace {

// Any number counts as content, even 0; a string counts only if something is left after trimming.
bool blank(const std::vector<Cell>& row) {
  for (const Cell& c : row) {
    if (c.boolean() || c.number()) return false;
    if (const std::string* s = c.string(); s && !trimmed(*s).empty()) return false;
  }
  return true;
}

}  // namespace

Result<Sheet, std::string> finish(std::vector<std::string> headers,
                                  std::vector<std::vector<Cell>> rows, bool truncated) {
  if (headers.size() > max_columns) {
    return err(fmt::format("the file has {} columns, more than the {} a spreadsheet holds",
                           text::thousands(static_cast<std::uint64_t>(headers.size())),
                           text::thousands(static_cast<std::uint64_t>(max_columns))));
  }
  Sheet sheet;
  sheet.truncated = truncated;
  std::erase_if(rows, blank);
  // Every row gets the header's width: short rows gain empty cells, and cells beyond the last
  // header are dropped.
  for (auto& row : rows) row.resize(headers.size());
  if (std::all_of(headers.begin(), headers.end(),
                  [](const std::string& h) { return trimmed(h).empty(); })) {
    return err(std::string("the file has no header: its first row names its columns"));
  }
  // Views of the final names: `headers` keeps its size from here on.
  std::unordered_set<std::string_view> taken;
  taken.reserve(headers.size() * 2);
  // For a name met again, the number to try first: every lower one was
  // found taken before, and names once taken stay taken, so a header
  // repeated in every column costs one try a column, not one per earlier
  // column.
  std::unordered_map<std::string, std::size_t> next_number;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view bare = trimmed(headers[i]);
    // `bare` is a view into the header, so the header is moved only when trimming took nothing
    // off; otherwise the trimmed part is copied.
    std::string name = bare.size() == headers[i].size() ? std::move(headers[i]) : std::string(bare);
    if (name.empty()) name = fmt::format("Column {}", i + 1);
    if (taken.contains(name)) {
      // The reference keeps the counter in the map up to date for the next repeat. With "A", "A
      // 2", "A" the third name finds "A 2" taken and becomes "A 3".
      std::size_t& n = next_number.try_emplace(name, 2).first->second;
      for (;; ++n) {
        std::string candidate = fmt::format("{} {}", name, n);
        if (!taken.contains(candidate)) {
          name = std::move(candidate);
          ++n;
          break;
        }
      }
    }
    headers[i] = std::move(name);
    // The view must be taken from the name in its final place: a short string keeps its characters
    // inside itself, so a later move would leave the view dangling.
    taken.insert(headers[i]);
  }
  sheet.headers = std::move(headers);
  sheet.rows = std::move(rows);
  return sheet;
}

}  // namespace velmo_core::sheets::detail
