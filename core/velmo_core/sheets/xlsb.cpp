// Excel binary workbooks (xlsb): the parts of an xlsx package written as
// BIFF12 records instead of XML. Each record is a type and a size, both in
// 7-bit groups, then its bytes. Only the records that carry the first
// sheet's cells, the shared strings and the number formats are read.

#include <fmt/format.h>

#include <cstring>
#include <unordered_map>

#include "velmo_core/sheets/formats.hpp"
#include "velmo_core/sheets/grid.hpp"
#include "velmo_core/sheets/workbook.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::sheets::detail {

namespace {

// The values are types as records() puts them together, low seven bits first: bytes 0x92 0x01 give
// 0x12 | 1 << 7 = 0x92. The cell types run unbroken from kCellBlank to kFmlaError, and the range
// test in the sheet loop relies on that.
enum : std::uint32_t {
  kRowHdr = 0x0000,
  kCellBlank = 0x0001,
  kCellRk = 0x0002,
  kCellError = 0x0003,
  kCellBool = 0x0004,
  kCellReal = 0x0005,
  kCellSt = 0x0006,
  kCellIsst = 0x0007,
  kFmlaString = 0x0008,
  kFmlaNum = 0x0009,
  kFmlaBool = 0x000A,
  kFmlaError = 0x000B,
  kSstItem = 0x0013,
  kFmt = 0x002C,
  kXf = 0x002F,
  kCellRString = 0x003E,
  kEndSheetData = 0x0092,
  kWbProp = 0x0099,
  kBundleSh = 0x009C,
  kBeginCellXfs = 0x0269,
  kEndCellXfs = 0x026A,
};

struct Malformed {
  std::string why;
};

// A cursor over one record's bytes, which it doesn't own: the part's string must outlive it. Reads
// check the length first, so at_ stays within n_ and left() can't wrap below zero.
class Bytes {
 public:
  Bytes(const char* p, std::size_t n) : p_(reinterpret_cast<const unsigned char*>(p)), n_(n) {}
  std::size_t left() const { return n_ - at_; }
  void need(std::size_t k) const {
    if (left() < k) throw Malformed{"a record ends early"};
  }
  std::uint8_t u8() {
    need(1);
    return p_[at_++];
  }
  std::uint16_t u16() {
    need(2);
    const std::uint16_t v = static_cast<std::uint16_t>(p_[at_] | (p_[at_ + 1] << 8));
    at_ += 2;
    return v;
  }
  std::uint32_t u32() {
    need(4);
    const std::uint32_t v = static_cast<std::uint32_t>(p_[at_]) |
                            (static_cast<std::uint32_t>(p_[at_ + 1]) << 8) |
                            (static_cast<std::uint32_t>(p_[at_ + 2]) << 16) |
                            (static_cast<std::uint32_t>(p_[at_ + 3]) << 24);
    at_ += 4;
    return v;
  }
  double f64() {
    need(8);
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p_[at_ + static_cast<std::size_t>(i)];
    at_ += 8;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // XLWideString: a 32-bit count of UTF-16 code units, then the units.
  std::string wide() {
    const std::uint32_t units = u32();
    // Halving what is left instead of doubling the count avoids overflow, and testing before
    // reserve() keeps a false count from asking for gigabytes.
    if (units > left() / 2) throw Malformed{"a string is longer than its record"};
    std::string out;
    out.reserve(units);
    for (std::uint32_t i = 0; i < units; ++i) {
      char32_t c = static_cast<char32_t>(p_[at_] | (p_[at_ + 1] << 8));
      at_ += 2;
      // A high unit joins the next one only if that is a low unit inside the count: 0xD83D 0xDE00
      // gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
        const char32_t low = static_cast<char32_t>(p_[at_] | (p_[at_ + 1] << 8));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          at_ += 2;
          ++i;
        }
      }
      // Half a pair on its own has no valid UTF-8 form, so it becomes U+FFFD.
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      text::append_utf8(out, c);
    }
    return out;
  }
  // XLNullableWideString: a count of 0xFFFFFFFF is no string.
  std::string nullable_wide() {
    need(4);
    // This only peeks at the count: at_ stays put for a real one, so that wide() can read it
    // again.
    if (p_[at_] == 0xFF && p_[at_ + 1] == 0xFF && p_[at_ + 2] == 0xFF && p_[at_ + 3] == 0xFF) {
      at_ += 4;
      return {};
    }
    return wide();
  }

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// Calls f(type, body) for each record until f returns false.
template <class F>
void records(std::string_view part, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(part.data());
  const std::size_t n = part.size();
  std::size_t at = 0;
  while (at < n) {
    std::uint32_t type = p[at] & 0x7F;
    if (p[at++] & 0x80) {
      if (at >= n) throw Malformed{"a record type ends early"};
      if (p[at] & 0x80) throw Malformed{"a record type is malformed"};
      type |= static_cast<std::uint32_t>(p[at++]) << 7;
    }
    std::uint32_t size = 0;
    for (int i = 0;; ++i) {
      if (at >= n) throw Malformed{"a record size ends early"};
      // Four bytes of seven bits are the most a size may take, so the shift ends at 21. Bytes 0x85
      // 0x01 give 5 + 128 = 133.
      if (i == 4) throw Malformed{"a record size is malformed"};
      const unsigned char b = p[at++];
      size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    if (size > n - at) throw Malformed{"a record is longer than its part"};
    Bytes body(part.data() + at, size);
    // Moves past the whole body before f runs, so f may leave bytes unread, such as the formula
    // behind a cached value, and the next record still starts in the right place.
    at += size;
    if (!f(type, body)) return;
  }
}

// Unpacks a number held in 30 bits: with bit 1 set they are a signed integer, otherwise the top
// bits of a double, and bit 0 divides by 100. 49383 is 12345 << 2 | 3, so it gives 123.45;
// 0x3FF00000 gives 1.0.
double rk(std::uint32_t v) {
  double d;
  if (v & 2) {
    d = static_cast<double>(static_cast<std::int32_t>(v) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(v & 0xFFFFFFFCu) << 32;
    std::memcpy(&d, &bits, sizeof d);
  }
  return (v & 1) ? d / 100 : d;
}

}  // namespace

Result<Sheet, std::string> read_xlsb(Package& package, const std::string& workbook_part) {
  try {
    auto workbook = package.read(workbook_part);
    if (!workbook) return err(package_failure(workbook.error(), false));
    bool found = false;
    std::string first_id;
    Epoch epoch = Epoch::y1900;
    try {
      records(*workbook, [&](std::uint32_t type, Bytes& b) {
        // The workbook's properties come before its sheets; their first
        // flag is the 1904 date system.
        if (type == kWbProp && b.left() >= 4) {
          epoch = (b.u32() & 1) ? Epoch::y1904 : Epoch::y1900;
          return true;
        }
        if (type != kBundleSh) return true;
        b.u32();  // visibility
        b.u32();  // tab id
        first_id = b.nullable_wide();
        found = true;
        return false;
      });
    } catch (const Malformed& m) {
      // Damage in the workbook part means the file is no spreadsheet; the outer catch, for the
      // parts read later, reports an unreadable sheet instead.
      return err(not_a_spreadsheet(fmt::format("{}: {}", workbook_part, m.why)));
    }
    if (!found) return err(std::string(no_sheet));

    auto rels = relationships(package, workbook_part);
    if (!rels) return err(package_failure(rels.error(), false));
    std::string sheet_part;
    for (const Relationship& r : *rels) {
      if (r.id == first_id && !r.external) sheet_part = r.target;
    }
    if (sheet_part.empty() || !package.has(sheet_part)) {
      return err(unreadable_sheet("the workbook doesn't say where its first sheet is"));
    }

    // Indexed by a cell's style number. Without a styles part it stays empty, and numeric cells
    // then show as plain numbers.
    std::vector<Shown> kinds;
    if (const std::string part = target_of(*rels, "styles"); !part.empty() && package.has(part)) {
      auto bin = package.read(part);
      if (!bin) return err(package_failure(bin.error(), true));
      std::unordered_map<std::uint32_t, Shown> codes;
      // Xf records also occur outside the cell formats; counting those would shift the indexes
      // that cells refer to.
      bool in_cell_xfs = false;
      records(*bin, [&](std::uint32_t type, Bytes& b) {
        if (type == kFmt) {
          const std::uint16_t id = b.u16();
          codes[id] = code_kind(b.wide());
        } else if (type == kBeginCellXfs) {
          in_cell_xfs = true;
        } else if (type == kEndCellXfs) {
          in_cell_xfs = false;
        } else if (type == kXf && in_cell_xfs) {
          b.u16();  // parent
          const std::uint16_t id = b.u16();
          Shown kind = Shown::number;
          if (!builtin_kind(id, kind)) {
            // Sees just the formats already met in this pass, so a kFmt record has to precede the
            // kXf that names it; otherwise the kind stays number.
            if (auto it = codes.find(id); it != codes.end()) kind = it->second;
          }
          kinds.push_back(kind);
        }
        return true;
      });
    }

    auto sheet = package.read(sheet_part);
    if (!sheet) return err(package_failure(sheet.error(), true));
    Grid grid;
    std::uint64_t row = 0;
    records(*sheet, [&](std::uint32_t type, Bytes& b) {
      if (type == kRowHdr) {
        row = b.u32();
        return true;
      }
      if (type == kEndSheetData) return false;
      // The column and style below can be read only from cell records, so types above 0x0B end
      // here, except the rich string.
      if (type > kFmlaError && type != kCellRString) return true;
      // A blank cell has a style but no value and stays out of the grid, unlike an error cell,
      // which is put there empty.
      if (type == kCellBlank) return true;
      const std::uint32_t col = b.u32();
      // The style is the low 24 bits: 0x01000005 gives style 5.
      const std::uint32_t style = b.u32() & 0xFFFFFF;
      auto number = [&](double x) {
        return shown_cell(x, style < kinds.size() ? kinds[style] : Shown::number, epoch);
      };
      Cell cell;
      switch (type) {
        case kCellRk:
          cell = number(rk(b.u32()));
          break;
        case kCellReal:
        case kFmlaNum:
          cell = number(b.f64());
          break;
        case kCellBool:
        case kFmlaBool:
          cell = Cell::Bool(b.u8() != 0);
          break;
        case kCellError:
        case kFmlaError:
          break;
        case kCellSt:
        case kFmlaString:
          cell = Cell::Text(b.wide());
          break;
        case kCellRString:
          b.u8();
          cell = Cell::Text(b.wide());
          break;
        case kCellIsst:
          // The shared strings are read after the sheet, only those named.
          return grid.put_shared(row, col, b.u32());
        default:
          return true;
      }
      // False ends the walk, be it for an error or because the grid wants no more; grid.error()
      // below tells the two apart.
      return grid.put(row, col, std::move(cell));
    });
    if (grid.error()) return err(unreadable_sheet(*grid.error()));
    sheet->clear();
    sheet->shrink_to_fit();

    std::vector<std::string> strings;
    std::vector<std::uint32_t> wanted = grid.shared_wanted();
    if (const std::string part = target_of(*rels, "sharedStrings");
        !wanted.empty() && !part.empty() && package.has(part)) {
      auto bin = package.read(part);
      if (!bin) return err(package_failure(bin.error(), true));
      std::uint64_t index = 0;
      records(*bin, [&](std::uint32_t type, Bytes& b) {
        if (type != kSstItem) return true;
        // Steps through both lists at once, which needs wanted in ascending order: for {2, 5},
        // items 0 and 1 pass, item 2 is kept, then 5 is sought. The subscript stays in range
        // because wanted isn't empty and the walk ends once the sizes match.
        if (wanted[strings.size()] == index++) {
          b.u8();  // rich and phonetic flags: the runs follow the text
          strings.push_back(b.wide());
        }
        return strings.size() < wanted.size();
      });
    }
    // The two lists pair up by position; strings is the shorter if the table ended early or there
    // was none.
    if (!grid.resolve(std::move(wanted), std::move(strings))) {
      return err(unreadable_sheet(*grid.error()));
    }
    return grid.finish();
  } catch (const Malformed& m) {
    return err(unreadable_sheet(m.why));
  }
}

}  // namespace velmo_core::sheets::detail
