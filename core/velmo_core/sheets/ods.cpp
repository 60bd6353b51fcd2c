// OpenDocument spreadsheets: the first table of content.xml. Repeated rows
// and columns are counted, not looped over, so a cell repeated a billion
// times costs one comparison against the bounds. A cell's value comes from
// its office:value-type: numbers (float, percentage, currency), booleans,
// dates, durations and texts as the file writes them (ISO texts, kept
// unchanged); an error cell is empty. Formula cells carry their
// cached value the same way.

#include <fmt/format.h>

#include "velmo_core/sheets/grid.hpp"
#include "velmo_core/sheets/pieces.hpp"
#include "velmo_core/sheets/workbook.hpp"
#include "velmo_core/sheets/xml.hpp"

namespace velmo_core::sheets::detail {

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A repeat count; a missing, zero or unreadable one counts once, and one too
// long to read counts as many as fit.
std::uint64_t repeat(std::string_view s) {
  if (s.empty()) return 1;
  std::uint64_t n = 0;
  if (digits(s) && s.size() > 18) return UINT64_MAX / 4;
  if (!parse_u64(s, n) || n == 0) return 1;
  return n;
}

class ContentReader : public xml::Handler {
 public:
  ContentReader(Grid& grid, std::uint64_t part_size) : grid_(grid), spaces_left_(part_size) {}
  bool found = false;

  bool finished() const { return done_; }

  void open(std::string_view name, const xml::Attributes& a) override {
    ++depth_;
    if (!in_table_) {
      if (name == "spreadsheet") spreadsheet_depth_ = depth_;
      if (name == "table" && spreadsheet_depth_ && depth_ == spreadsheet_depth_ + 1) {
        in_table_ = true;
        found = true;
        table_depth_ = depth_;
      }
      return;
    }
    if (cell_depth_) {
      open_in_cell(name, a);
      return;
    }
    if (name == "table-row") {
      row_cells_.clear();
      rows_repeated_ = repeat(a.get("number-rows-repeated"));
      col_ = 0;
      in_row_ = true;
    } else if (in_row_ && (name == "table-cell" || name == "covered-table-cell")) {
      start_cell(a);
    }
  }

  void close(std::string_view name) override {
    if (in_table_) {
      if (cell_depth_) {
        close_in_cell(name);
      } else if (name == "table-row" && in_row_) {
        end_row();
      } else if (depth_ == table_depth_) {
        stop();
      }
    }
    // The root closed: nothing after it is read.
    if (--depth_ == 0) done_ = true;
  }

  void text(std::string_view t) override {
    if (p_depth_ && !ignore_depth_) text_.append(t);
  }

 private:
  struct Run {
    std::uint64_t col, count;
    Cell cell;
  };

  void start_cell(const xml::Attributes& a) {
    cell_depth_ = depth_;
    cols_repeated_ = repeat(a.get("number-columns-repeated"));
    text_.clear();
    paragraphs_ = 0;
    has_string_value_ = false;
    pending_ = Cell();
    has_value_ = false;
    text_value_ = false;

    std::string_view type = a.get("office", "value-type");
    if (type.empty()) {
      for (const xml::Attribute& at : a.list()) {
        if (at.name == "value-type" && at.prefix != "calcext") type = at.value;
      }
    }
    if (a.get("calcext", "value-type") == "error") {
      has_value_ = true;  // used, and empty
      return;
    }
    double x = 0;
    if (type == "float" || type == "percentage" || type == "currency") {
      if (parse_double(a.get("value"), x)) pending_ = Cell::Number(x);
      has_value_ = true;
    } else if (type == "boolean") {
      const std::string_view b = a.get("boolean-value");
      pending_ = Cell::Bool(b == "true" || b == "1");
      has_value_ = true;
    } else if (type == "date") {
      pending_ = Cell::Text(std::string(a.get("date-value")));
      has_value_ = true;
    } else if (type == "time") {
      pending_ = Cell::Text(std::string(a.get("time-value")));
      has_value_ = true;
    } else if (type == "string" || type.empty()) {
      // The text is the string-value attribute or else the paragraphs.
      text_value_ = true;
      has_value_ = type == "string";
      if (a.has("string-value")) {
        pending_ = Cell::Text(std::string(a.get("string-value")));
        has_string_value_ = true;
        has_value_ = true;
      }
    }
  }

  void open_in_cell(std::string_view name, const xml::Attributes& a) {
    if (ignore_depth_) return;
    if (name == "annotation") {
      ignore_depth_ = depth_;
      return;
    }
    if (!p_depth_) {
      if (name == "p" && depth_ == cell_depth_ + 1) {
        if (paragraphs_++) text_ += '\n';
        p_depth_ = depth_;
      }
      return;
    }
    if (name == "s") {
      // Runs of spaces may not make the text more than twice the part.
      const std::uint64_t n = std::min(repeat(a.get("c")), spaces_left_);
      spaces_left_ -= n;
      text_.append(static_cast<std::size_t>(n), ' ');
    } else if (name == "tab") {
      text_ += '\t';
    } else if (name == "line-break") {
      text_ += '\n';
    }
  }

  void close_in_cell(std::string_view) {
    if (ignore_depth_ == depth_) {
      ignore_depth_ = 0;
    } else if (p_depth_ == depth_) {
      p_depth_ = 0;
    } else if (cell_depth_ == depth_) {
      end_cell();
    }
  }

  void end_cell() {
    cell_depth_ = 0;
    const std::uint64_t col = col_;
    col_ = col_ + std::min(cols_repeated_, UINT64_MAX / 4 - col_);
    if (text_value_ && !has_string_value_ && (paragraphs_ || has_value_)) {
      pending_ = Cell::Text(std::move(text_));
      has_value_ = true;
    }
    if (!has_value_) return;
    row_cells_.push_back({col, cols_repeated_, std::move(pending_)});
  }

  void end_row() {
    in_row_ = false;
    const std::uint64_t row = row_;
    row_ = row_ + std::min(rows_repeated_, UINT64_MAX / 4 - row_);
    if (row_cells_.empty()) return;
    for (std::uint64_t r = 0; r < rows_repeated_; ++r) {
      for (const Run& run : row_cells_) {
        if (!grid_.put_run(row + r, run.col, run.count, run.cell)) stop();
      }
    }
  }

  [[noreturn]] void stop() {
    done_ = true;
    throw xml::Stop{};
  }

  Grid& grid_;
  bool done_ = false;
  std::uint64_t depth_ = 0, spreadsheet_depth_ = 0, table_depth_ = 0;
  std::uint64_t cell_depth_ = 0, p_depth_ = 0, ignore_depth_ = 0;
  bool in_table_ = false, in_row_ = false;
  std::uint64_t row_ = 0, col_ = 0, rows_repeated_ = 1, cols_repeated_ = 1;
  std::vector<Run> row_cells_;
  Cell pending_;
  bool has_value_ = false, text_value_ = false, has_string_value_ = false;
  std::uint64_t paragraphs_ = 0;
  std::uint64_t spaces_left_;
  std::string text_;
};

}  // namespace

Result<Sheet, std::string> read_ods(Package& package) {
  if (!package.has("content.xml")) return err(not_a_spreadsheet("the package has no content.xml"));
  Grid grid;
  // Runs of spaces are bounded by the part's size; a directory that
  // understates it is refused as the part inflates.
  ContentReader reader(grid, std::min(package.declared("content.xml"), max_unpacked));
  if (auto streamed = stream_part(package, "content.xml", reader); !streamed) {
    if (!streamed.error().xml) return err(streamed.error().package);
    const xml::Failure& f = *streamed.error().xml;
    if (grid.error()) return err(unreadable_sheet(*grid.error()));
    if (f.refused) return err(unreadable_sheet(fmt::format("content.xml: {}", f.why)));
    if (!reader.found) return err(not_a_spreadsheet(fmt::format("content.xml: {}", f.why)));
    return err(unreadable_sheet(f.why));
  }
  if (grid.error()) return err(unreadable_sheet(*grid.error()));
  if (!reader.found) return err(std::string(no_sheet));
  return grid.finish();
}

}  // namespace velmo_core::sheets::detail
