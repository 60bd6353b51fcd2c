// Office Open XML workbooks (xlsx, xlsm): the workbook part names the sheets
// in order, its relationships lead to the first sheet, the shared strings
// and the styles; a cell's style leads to its number format, which tells
// dates and durations from numbers. Formula cells give their cached value.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "velmo_core/sheets/formats.hpp"
#include "velmo_core/sheets/grid.hpp"
#include "velmo_core/sheets/pieces.hpp"
#include "velmo_core/sheets/workbook.hpp"
#include "velmo_core/sheets/xml.hpp"

namespace velmo_core::sheets::detail {

namespace {

// The sheets in workbook order: the relationship id of the first one.
class WorkbookReader : public xml::Handler {
 public:
  // The parse isn't stopped after the first sheet, so found is what keeps later ones from
  // replacing its id.
  void open(std::string_view name, const xml::Attributes& a) override {
    if (name != "sheet" || found) return;
    found = true;
    // r:id, whatever the prefix of the relationships namespace.
    for (const xml::Attribute& at : a.list()) {
      if (at.name == "id" && !at.prefix.empty()) first_id = at.value;
    }
  }
  void close(std::string_view) override {}
  bool found = false;
  std::string first_id;
};

// Gathers format ids and codes during the parse and joins them in kinds(), to be called after it,
// so a numFmt may come before or after the xf that names it.
class StylesReader : public xml::Handler {
 public:
  void open(std::string_view name, const xml::Attributes& a) override {
    if (name == "numFmt") {
      std::uint64_t id = 0;
      if (parse_u64(a.get("numFmtId"), id)) codes[id] = code_kind(a.get("formatCode"));
    } else if (name == "cellXfs") {
      in_cell_xfs = true;
    } else if (name == "xf" && in_cell_xfs) {
      std::uint64_t id = 0;
      parse_u64(a.get("numFmtId"), id);
      // An xf without a usable numFmtId still takes a place, since cells refer to these by
      // position.
      xf_formats.push_back(id);
    }
  }
  void close(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs = false;
  }

  std::vector<Shown> kinds() const {
    std::vector<Shown> out;
    out.reserve(xf_formats.size());
    for (std::uint64_t id : xf_formats) {
      Shown kind = Shown::number;
      // Clamped because a plain cast would wrap: 4294967310 would turn into 14. The lookup below
      // uses the full id.
      if (!builtin_kind(static_cast<std::uint32_t>(std::min<std::uint64_t>(id, UINT32_MAX)),
                        kind)) {
        if (auto it = codes.find(id); it != codes.end()) kind = it->second;
      }
      out.push_back(kind);
    }
    return out;
  }

 private:
  std::unordered_map<std::uint64_t, Shown> codes;
  std::vector<std::uint64_t> xf_formats;
  bool in_cell_xfs = false;
};

// Shared strings: the text of each <si>, its runs joined, phonetic runs left
// out. Only the strings some cell names are kept.
class StringsReader : public xml::Handler {
 public:
  // `wanted`: the indexes to keep, ascending; reading stops after the last.
  StringsReader(std::vector<std::string>& out, const std::vector<std::uint32_t>& wanted)
      : out_(out), wanted_(wanted) {}
  // The size of out_ doubles as the position in wanted_, so out_ has to be empty when a reader
  // starts.
  bool finished() const { return out_.size() >= wanted_.size(); }
  void open(std::string_view name, const xml::Attributes&) override {
    if (name == "si") {
      in_si_ = true;
      // Testing finished() first keeps wanted_ from being read past its end. With {2, 5} wanted,
      // the third si is kept, as index_ is 2 and out_ is still empty.
      keep_ = !finished() && wanted_[out_.size()] == index_;
      current_.clear();
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && in_si_ && !phonetic_) {
      in_t_ = true;
    }
  }
  void close(std::string_view name) override {
    if (name == "t") {
      in_t_ = false;
    } else if (name == "rPh") {
      if (phonetic_) --phonetic_;
    } else if (name == "si" && in_si_) {
      in_si_ = false;
      // Skipped strings count too, because cells name a string by its place in the whole list.
      ++index_;
      if (keep_) out_.push_back(std::move(current_));
      current_.clear();
      if (finished()) throw xml::Stop{};
    }
  }
  void text(std::string_view t) override {
    // Appended, not assigned, as one string may be split over several runs.
    if (in_t_ && keep_) current_.append(t);
  }

 private:
  std::vector<std::string>& out_;
  const std::vector<std::uint32_t>& wanted_;
  std::uint64_t index_ = 0;
  std::string current_;
  bool in_si_ = false, in_t_ = false, keep_ = false;
  int phonetic_ = 0;
};

// Tracks the position as rows and cells open, gathers a cell's text and hands it to the grid in
// emit() when the c element closes. Rows and columns count from zero. The grid and the kinds are
// held by reference and must outlive the reader.
class SheetReader : public xml::Handler {
 public:
  SheetReader(Grid& grid, const std::vector<Shown>& kinds) : grid_(grid), kinds_(kinds) {}

  void open(std::string_view name, const xml::Attributes& a) override {
    if (name == "row") {
      std::uint64_t r = 0;
      if (parse_u64(a.get("r"), r) && r > 0) {
        row_ = r - 1;
      } else {
        // A row without a number follows the one before it; started_ puts the first such row at 0
        // instead of 1.
        row_ = started_ ? row_ + 1 : 0;
      }
      started_ = true;
      col_ = 0;
      return;
    }
    if (name == "c") {
      in_c_ = true;
      // Reset for each cell: emit() may have moved from these strings, and a leftover has_value_
      // or has_inline_ would give an empty cell a value.
      value_.clear();
      has_value_ = false;
      inline_.clear();
      has_inline_ = false;
      type_ = std::string(a.get("t"));
      style_ = 0;
      parse_u64(a.get("s"), style_);
      const std::string_view ref = a.get("r");
      // Starts from the implied place, which stands when the cell has no reference.
      std::uint64_t r = row_, c = col_;
      bool has_row = false;
      if (!ref.empty()) {
        if (!cell_reference(ref, r, c, has_row)) {
          throw xml::Refused{"a cell reference is malformed"};
        }
        // A row given in the reference replaces the row element's, also for later cells in that
        // row without a reference.
        if (has_row) row_ = r;
      }
      // cell_col_ is kept for emit(), while col_ already names the next place: after a cell in
      // column 2, one without a reference goes to column 3.
      cell_col_ = c;
      col_ = c + 1;
      return;
    }
    if (!in_c_) return;
    if (name == "v") {
      in_v_ = true;
      has_value_ = true;
    } else if (name == "is") {
      in_is_ = true;
      has_inline_ = true;
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && in_is_ && !phonetic_) {
      in_t_ = true;
    }
  }

  void close(std::string_view name) override {
    if (name == "v") {
      in_v_ = false;
    } else if (name == "t") {
      in_t_ = false;
    } else if (name == "rPh") {
      if (phonetic_) --phonetic_;
    } else if (name == "is") {
      in_is_ = false;
    } else if (name == "c" && in_c_) {
      in_c_ = false;
      emit();
    } else if (name == "sheetData") {
      // Set before the throw, so that finished() can tell the rows ended here.
      ended_ = true;
      throw xml::Stop{};
    }
  }

  // The sheet's rows have ended, or the grid wants no more.
  bool finished() const { return ended_ || grid_.error() || grid_.past_window(); }

  void text(std::string_view t) override {
    if (in_v_) {
      value_.append(t);
    } else if (in_t_) {
      inline_.append(t);
    }
  }

 private:
  // Turns the gathered text into a cell as type_ says. Cells without a value return before put()
  // and leave no trace in the grid; an error, a malformed string index or a malformed number puts
  // an empty cell.
  void emit() {
    Cell cell;
    if (type_ == "inlineStr") {
      if (!has_inline_) return;
      cell = Cell::Text(std::move(inline_));
    } else {
      if (!has_value_ || value_.empty()) return;
      if (type_ == "s") {
        // The shared strings are read after the sheet, only as far as needed.
        std::uint64_t i = 0;
        if (parse_u64(value_, i) && i <= UINT32_MAX) {
          if (!grid_.put_shared(row_, cell_col_, static_cast<std::uint32_t>(i))) throw xml::Stop{};
          return;
        }
      } else if (type_ == "b") {
        cell = Cell::Bool(value_ == "1" || value_ == "true");
      } else if (type_ == "e") {
        // An error value reads as empty, but the cell is used.
      } else if (type_ == "str" || type_ == "d") {
        cell = Cell::Text(std::move(value_));
      } else {
        double x = 0;
        if (parse_double(value_, x)) {
          // A style beyond the list, or no styles part at all, falls back to number.
          const Shown kind = style_ < kinds_.size() ? kinds_[style_] : Shown::number;
          cell = shown_cell(x, kind);
        }
      }
    }
    if (!grid_.put(row_, cell_col_, std::move(cell))) throw xml::Stop{};
  }

  Grid& grid_;
  const std::vector<Shown>& kinds_;
  std::uint64_t row_ = 0, col_ = 0, cell_col_ = 0, style_ = 0;
  bool started_ = false, ended_ = false;
  bool in_c_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
  bool has_value_ = false, has_inline_ = false;
  int phonetic_ = 0;
  std::string type_, value_, inline_;
};

}  // namespace

// The order of the parts matters: styles have to be known before number cells can be put in the
// grid, and the sheet has to be read before it is known which shared strings to keep.
Result<Sheet, std::string> read_xlsx(Package& package, const std::string& workbook_part) {
  auto workbook_xml = package.read(workbook_part);
  if (!workbook_xml) return err(package_failure(workbook_xml.error(), false));
  WorkbookReader workbook;
  if (auto parsed = xml::parse(*workbook_xml, workbook); !parsed) {
    const std::string why = fmt::format("{}: {}", workbook_part, parsed.error().why);
    // Content the parser refused is reported as an unreadable sheet; other parse failures mean the
    // file isn't a spreadsheet.
    return err(parsed.error().refused ? unreadable_sheet(why) : not_a_spreadsheet(why));
  }
  workbook_xml->clear();
  workbook_xml->shrink_to_fit();
  if (!workbook.found) return err(std::string(no_sheet));

  auto rels = relationships(package, workbook_part);
  if (!rels) return err(package_failure(rels.error(), false));
  std::string sheet_part;
  for (const Relationship& r : *rels) {
    if (r.id == workbook.first_id && !r.external) sheet_part = r.target;
  }
  // Catches an id with no relationship, an external target and a part the package doesn't hold.
  if (sheet_part.empty() || !package.has(sheet_part)) {
    return err(unreadable_sheet("the workbook doesn't say where its first sheet is"));
  }

  std::vector<Shown> kinds;
  if (const std::string part = target_of(*rels, "styles"); !part.empty() && package.has(part)) {
    auto xml = package.read(part);
    if (!xml) return err(package_failure(xml.error(), true));
    StylesReader reader;
    if (auto parsed = xml::parse(*xml, reader); !parsed) {
      return err(unreadable_sheet(fmt::format("{}: {}", part, parsed.error().why)));
    }
    kinds = reader.kinds();
  }

  Grid grid;
  {
    SheetReader reader(grid, kinds);
    std::string data;
    auto streamed = stream_part(package, sheet_part, "row", reader, data, closed_pieces{2});
    if (!streamed) return err(streamed.error());
    if (!*streamed) {
      // The streamed pass may have put cells already, so the parse of data starts with an empty
      // grid and a new reader.
      grid = Grid();
      SheetReader again(grid, kinds);
      // If the grid holds an error, that one is reported below in place of the parser's.
      if (auto parsed = xml::parse(data, again); !parsed && !grid.error()) {
        return err(unreadable_sheet(parsed.error().refused
                                        ? fmt::format("{}: {}", sheet_part, parsed.error().why)
                                        : parsed.error().why));
      }
    }
  }
  if (grid.error()) return err(unreadable_sheet(*grid.error()));

  // The strings the cells hold: the list is read as far as the largest.
  std::vector<std::string> strings;
  std::vector<std::uint32_t> wanted = grid.shared_wanted();
  const std::string part = target_of(*rels, "sharedStrings");
  // A sheet that names no shared strings never opens their part.
  if (!wanted.empty() && !part.empty() && package.has(part)) {
    StringsReader reader(strings, wanted);
    std::string data;
    auto streamed = stream_part(package, part, "si", reader, data, closed_pieces{1});
    if (!streamed) return err(streamed.error());
    if (!*streamed) {
      // Strings kept by the streamed pass would put the new reader at the wrong place in wanted,
      // since it goes by the size of this list.
      strings.clear();
      StringsReader again(strings, wanted);
      if (auto parsed = xml::parse(data, again); !parsed) {
        return err(unreadable_sheet(fmt::format("{}: {}", part, parsed.error().why)));
      }
    }
  }
  if (!grid.resolve(std::move(wanted), std::move(strings))) {
    return err(unreadable_sheet(*grid.error()));
  }
  return grid.finish();
}

}  // namespace velmo_core::sheets::detail
