#include "velmo_core/sheets/grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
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
  if (s.empty() || s.size() > 18) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_double(std::string_view s, double& out) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

bool Grid::fail(std::string why) {
  if (!error_) error_ = std::move(why);
  return false;
}

bool Grid::put_run(std::uint64_t row, std::uint64_t col, std::uint64_t count, Cell cell) {
  if (error_) return false;
  if (count == 0) return !past_;
  if (const std::string* s = cell.string(); s && !text::valid_utf8(*s)) {
    cell = Cell::Text(well_formed(*s));
  }
  const std::uint64_t last_col =
      col + (count - 1 < UINT64_MAX - col ? count - 1 : UINT64_MAX - col);
  if (cells_.empty()) {
    first_row_ = max_row_ = max_row_seen_ = row;
    min_col_ = col;
    max_col_ = last_col;
  } else {
    max_row_seen_ = std::max(max_row_seen_, row);
    if (row < first_row_) first_row_ = row;
  }
  if (row - first_row_ > max_rows) {
    // Past the header and max_rows data rows: it only tells the sheet is longer.
    past_ = true;
    return false;
  }
  const std::uint64_t min_col = std::min(min_col_, col);
  const std::uint64_t max_col = std::max(max_col_, last_col);
  const std::uint64_t height = std::max(max_row_, row) - first_row_ + 1;
  const std::uint64_t width = max_col - min_col + 1;
  if (width == 0 || width > max_cells || height * width > max_cells ||
      cells_.size() + count > max_cells) {
    return fail(too_many_cells());
  }
  if (const std::string* s = cell.string()) {
    // Shared strings and repeated cells are copied into every cell.
    const std::uint64_t bytes = s->size() * count;
    if ((s->size() && bytes / s->size() != count) || bytes > max_text - text_bytes_) {
      return fail(too_much_text());
    }
    text_bytes_ += bytes;
  }
  min_col_ = min_col;
  max_col_ = max_col;
  if (!cells_.empty() &&
      (row < cells_.back().row || (row == cells_.back().row && col <= cells_.back().col))) {
    ordered_ = false;
  }
  max_row_ = std::max(max_row_, row);
  for (std::uint64_t i = 0; i + 1 < count; ++i) cells_.push_back({row, col + i, cell});
  cells_.push_back({row, last_col, std::move(cell)});
  return !past_;
}

std::vector<std::uint32_t> Grid::shared_wanted() const {
  std::vector<std::uint32_t> out;
  out.reserve(pending_.size());
  for (const Pending& p : pending_) out.push_back(p.index);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Grid::resolve(const std::vector<std::uint32_t>& wanted,
                   const std::vector<std::string>& strings) {
  if (error_) return false;
  for (const Pending& p : pending_) {
    const auto it = std::lower_bound(wanted.begin(), wanted.end(), p.index);
    const std::size_t k = static_cast<std::size_t>(it - wanted.begin());
    if (it == wanted.end() || *it != p.index || k >= strings.size()) {
      cells_[p.entry].cell = Cell();
      continue;
    }
    const std::string& s = strings[k];
    if (s.size() > max_text - text_bytes_) return fail(too_much_text());
    text_bytes_ += s.size();
    cells_[p.entry].cell = Cell::Text(text::valid_utf8(s) ? s : well_formed(s));
  }
  pending_.clear();
  pending_.shrink_to_fit();
  return true;
}

Result<Sheet, std::string> Grid::finish() {
  if (error_) return err(*error_);
  if (cells_.empty()) return err(std::string("the first sheet is empty"));
  if (!ordered_) {
    std::stable_sort(cells_.begin(), cells_.end(), [](const Entry& a, const Entry& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
  }
  // The window is the first used row and max_rows after it; a row that came
  // late and moved the first row up pushes later ones out of it.
  const std::uint64_t last_allowed = first_row_ + max_rows;
  const bool truncated = past_ || max_row_seen_ > last_allowed;
  std::uint64_t min_col = UINT64_MAX, max_col = 0, last_row = first_row_;
  for (const Entry& e : cells_) {
    if (e.row > last_allowed) continue;
    min_col = std::min(min_col, e.col);
    max_col = std::max(max_col, e.col);
    last_row = std::max(last_row, e.row);
  }
  const std::size_t width = static_cast<std::size_t>(max_col - min_col + 1);
  const std::size_t height = static_cast<std::size_t>(last_row - first_row_);
  std::vector<std::string> headers(width);
  std::vector<std::vector<Cell>> rows(height, std::vector<Cell>(width));
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    Entry& e = cells_[i];
    if (e.row > last_allowed) continue;
    // A cell given twice keeps its last value.
    if (i + 1 < cells_.size() && cells_[i + 1].row == e.row && cells_[i + 1].col == e.col) continue;
    const std::size_t c = static_cast<std::size_t>(e.col - min_col);
    if (e.row == first_row_) {
      headers[c] = std::move(e.cell).text();
    } else {
      rows[static_cast<std::size_t>(e.row - first_row_ - 1)][c] = std::move(e.cell);
    }
  }
  cells_.clear();
  cells_.shrink_to_fit();
  return detail::finish(std::move(headers), std::move(rows), truncated);
}

namespace {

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
  Sheet sheet;
  sheet.truncated = truncated;
  std::erase_if(rows, blank);
  for (auto& row : rows) row.resize(headers.size());
  if (std::all_of(headers.begin(), headers.end(),
                  [](const std::string& h) { return trimmed(h).empty(); })) {
    return err(std::string("the file has no header: its first row names its columns"));
  }
  // Views of the final names: `headers` keeps its size from here on.
  std::unordered_set<std::string_view> taken;
  taken.reserve(headers.size() * 2);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view bare = trimmed(headers[i]);
    std::string name = bare.size() == headers[i].size() ? std::move(headers[i]) : std::string(bare);
    if (name.empty()) name = fmt::format("Column {}", i + 1);
    if (taken.contains(name)) {
      for (std::size_t n = 2;; ++n) {
        std::string candidate = fmt::format("{} {}", name, n);
        if (!taken.contains(candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    headers[i] = std::move(name);
    taken.insert(headers[i]);
  }
  sheet.headers = std::move(headers);
  sheet.rows = std::move(rows);
  return sheet;
}

}  // namespace velmo_core::sheets::detail
