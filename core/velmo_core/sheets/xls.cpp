// Excel 97-2003 workbooks (xls): BIFF8, and BIFF5 as Excel 5 and 95 wrote
// it, read record by record from the workbook stream of the compound file.
//
// Only what the first sheet's cells need is read: from the workbook's
// global records the date system, the text code page, the cell formats and
// number formats (which tell dates and durations from numbers), the string
// table and where the first worksheet's records begin; then that sheet's
// cell records, wherever they put their cells (a sheet's declared size is
// not trusted). Charts embedded in the sheet are substreams of their own,
// passed over. Every length is checked against its record and the stream.

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "velmo_core/sheets/compound.hpp"
#include "velmo_core/sheets/formats.hpp"
#include "velmo_core/sheets/grid.hpp"
#include "velmo_core/sheets/workbook.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::sheets::detail {

namespace biff {
namespace {

constexpr std::uint16_t kFormula = 0x0006, kEof = 0x000A, kDateMode = 0x0022, kFilepass = 0x002F,
                        kContinue = 0x003C, kCodePage = 0x0042, kBoundSheet = 0x0085,
                        kMulRk = 0x00BD, kRString = 0x00D6, kXf = 0x00E0, kSst = 0x00FC,
                        kLabelSst = 0x00FD, kNumber = 0x0203, kLabel = 0x0204, kBoolErr = 0x0205,
                        kString = 0x0207, kRk = 0x027E, kFormat = 0x041E, kBof = 0x0809,
                        kShrFmla = 0x04BC, kArray = 0x0221, kTable = 0x0236;
// The beginnings of Excel 2, 3 and 4 streams.
constexpr std::uint16_t kBof2 = 0x0009, kBof3 = 0x0209, kBof4 = 0x0409;
constexpr std::uint16_t kWorksheet = 0x0010;
// Days from the 1900 system's day 0 to the 1904 system's.
constexpr double days_1904 = 1462;

struct Refusal {
  std::string why;
  bool sheet = false;  // the first sheet's failure rather than the file's
};

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
double le_double(const unsigned char* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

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

std::string utf8(const std::u16string& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text::append_utf8(out, c);
  }
  return out;
}

// The 8-bit texts of an Excel 5 or 95 workbook, in the code page its
// CODEPAGE record names (Windows-1252 when it names none or one ICU lacks).
class CodePage {
 public:
  void set(std::uint16_t page) {
    converter_.reset();
    UErrorCode status = U_ZERO_ERROR;
    const std::string name = converter_name(page);
    if (!name.empty()) converter_.reset(ucnv_open(name.c_str(), &status));
    if (!converter_ || U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      converter_.reset(ucnv_open("windows-1252", &status));
    }
  }

  std::string text(const unsigned char* p, std::size_t n) {
    if (std::all_of(p, p + n, [](unsigned char c) { return c < 0x80; })) {
      return std::string(reinterpret_cast<const char*>(p), n);
    }
    if (!converter_) set(1252);
    std::u16string units(2 * n + 2, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t got =
        converter_
            ? ucnv_toUChars(converter_.get(), reinterpret_cast<UChar*>(units.data()),
                            static_cast<int32_t>(units.size()), reinterpret_cast<const char*>(p),
                            static_cast<int32_t>(n), &status)
            : 0;
    if (!converter_ || U_FAILURE(status)) {
      // Latin-1 then: every byte a character, nothing lost or cut.
      std::string out;
      for (std::size_t i = 0; i < n; ++i) text::append_utf8(out, p[i]);
      return out;
    }
    units.resize(static_cast<std::size_t>(got));
    return utf8(units);
  }

 private:
  static std::string converter_name(std::uint16_t page) {
    switch (page) {
      case 367:
        return "US-ASCII";
      case 1200:  // UTF-16: a BIFF8 marker, meaningless for 8-bit texts
        return "";
      case 10000:
      case 32768:
        return "macintosh";
      case 32769:
        return "windows-1252";
      default:
        break;
    }
    if ((page >= 1250 && page <= 1258) || page == 874) return "windows-" + std::to_string(page);
    return "cp" + std::to_string(page);
  }
  struct Close {
    void operator()(UConverter* c) const { ucnv_close(c); }
  };
  std::unique_ptr<UConverter, Close> converter_;
};

// Bytes that run on from one record into the CONTINUE records after it: the
// string table, and long texts. A string's characters go on in the next
// record after one byte of flags (8-bit or UTF-16 from there on); the
// counts before them and the formatting runs and phonetic data after them
// simply go on.
class Runs {
 public:
  using Parts = std::vector<std::pair<std::size_t, std::size_t>>;  // offset, size
  // `cut_short` is the refusal of bytes that end too soon, the file's or
  // (when `sheet`) the first sheet's.
  Runs(const std::string& stream, const Parts& parts, const char* cut_short, bool sheet)
      : stream_(reinterpret_cast<const unsigned char*>(stream.data())),
        parts_(parts),
        cut_short_(cut_short),
        sheet_(sheet) {}

  // Nothing is left in any part.
  bool done() {
    while (left() == 0 && part_ + 1 < parts_.size()) next_part();
    return left() == 0;
  }
  std::uint8_t byte() {
    while (left() == 0) next_part();
    return stream_[parts_[part_].first + at_++];
  }
  std::size_t u16() {
    const std::size_t low = byte();
    return low | (std::size_t{byte()} << 8);
  }
  std::size_t u32() {
    const std::size_t low = u16();
    return low | (u16() << 16);
  }
  void skip(std::size_t n) {
    while (n > 0) {
      while (left() == 0) next_part();
      const std::size_t step = std::min(n, left());
      at_ += step;
      n -= step;
    }
  }
  // A string as BIFF8 writes it: its count, its flags, then (in the string
  // table) the counts of its formatting runs and phonetic data, which are
  // passed over after its characters. Null `out` reads past it.
  void string(bool table, std::u16string* out) {
    const std::size_t count = u16();
    const std::uint8_t flags = byte();
    const std::size_t runs = table && (flags & 8) ? u16() : 0;
    const std::size_t phonetic = table && (flags & 4) ? u32() : 0;
    characters(count, flags & 1, out);
    if (table) skip(4 * runs + phonetic);
  }

 private:
  std::size_t left() const { return part_ < parts_.size() ? parts_[part_].second - at_ : 0; }
  void next_part() {
    if (part_ + 1 >= parts_.size()) throw Refusal{cut_short_, sheet_};
    ++part_;
    at_ = 0;
  }
  void characters(std::size_t count, bool wide, std::u16string* out) {
    if (out) out->reserve(count);
    while (count > 0) {
      if (left() == 0) {
        next_part();
        wide = byte() & 1;
        continue;
      }
      const std::size_t width = wide ? 2 : 1;
      const std::size_t n = std::min(count, left() / width);
      // A UTF-16 unit split between two records.
      if (n == 0) throw Refusal{cut_short_, sheet_};
      const unsigned char* p = stream_ + parts_[part_].first + at_;
      if (out) {
        for (std::size_t i = 0; i < n; ++i) {
          out->push_back(wide ? static_cast<char16_t>(le16(p + 2 * i)) : char16_t{p[i]});
        }
      }
      at_ += n * width;
      count -= n;
    }
  }

  const unsigned char* stream_;
  const Parts& parts_;
  const char* cut_short_;
  bool sheet_;
  std::size_t part_ = 0, at_ = 0;
};

// A format code as text: BIFF8 strings are 8-bit or UTF-16; only the ASCII
// letters of a code matter for telling dates.
std::string format_code(const unsigned char* p, std::size_t n, bool biff8) {
  std::string out;
  if (!biff8) {
    if (n < 1) return out;
    const std::size_t cch = std::min<std::size_t>(p[0], n - 1);
    out.assign(reinterpret_cast<const char*>(p + 1), cch);
    return out;
  }
  if (n < 3) return out;
  const std::size_t cch = le16(p);
  const bool wide = p[2] & 1;
  std::size_t at = 3;
  if (p[2] & 8) at += 2;  // rich-text run count
  if (p[2] & 4) at += 4;  // phonetic size
  for (std::size_t i = 0; i < cch; ++i) {
    if (wide) {
      if (at + 2 > n) break;
      const std::uint16_t c = le16(p + at);
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
      at += 2;
    } else {
      if (at + 1 > n) break;
      out.push_back(p[at] < 0x80 ? static_cast<char>(p[at]) : '?');
      at += 1;
    }
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string stream) : stream_(std::move(stream)) {}

  Result<Sheet, std::string> read() {
    try {
      globals();
      sheet();
      if (grid_.error()) return err(unreadable_sheet(*grid_.error()));
      if (!strings()) return err(unreadable_sheet(*grid_.error()));
    } catch (const Refusal& r) {
      if (r.why == no_sheet) return err(std::string(no_sheet));
      return err(r.sheet ? unreadable_sheet(r.why) : not_a_spreadsheet(r.why));
    }
    return grid_.finish();
  }

 private:
  struct Record {
    std::uint16_t type, size;
    std::size_t body;  // offset of the body in the stream
    const unsigned char* p;
  };
  // The record at `at`; false at the end of the stream. A record that runs
  // past the end is refused, the file's or (when `sheet`) the sheet's.
  bool record_at(std::size_t at, Record& r, bool sheet = false) const {
    if (!probe(at, r)) {
      if (at + 4 <= stream_.size()) throw Refusal{"a record runs past the workbook stream", sheet};
      return false;
    }
    return true;
  }
  // The whole record at `at`, if there is one.
  bool probe(std::size_t at, Record& r) const {
    if (at > stream_.size() || stream_.size() - at < 4) return false;
    const unsigned char* h = data() + at;
    r.type = le16(h);
    r.size = le16(h + 2);
    r.body = at + 4;
    r.p = h + 4;
    return r.size <= stream_.size() - r.body;
  }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(stream_.data());
  }

  void globals() {
    std::size_t at = 0;
    Record r;
    // Some writers pad the stream's start with empty records.
    while (record_at(at, r) && r.type == 0 && r.size == 0) at = r.body;
    if (!record_at(at, r)) throw Refusal{"the workbook stream doesn't begin a workbook"};
    if (r.type == kBof2 || r.type == kBof3 || r.type == kBof4) {
      throw Refusal{"it is written by an Excel older than Excel 5"};
    }
    if (r.type != kBof || r.size < 4) throw Refusal{"the workbook stream doesn't begin a workbook"};
    const std::uint16_t version = le16(r.p);
    if (version != 0x0600 && version != 0x0500) {
      throw Refusal{"it is written by an Excel older than Excel 5"};
    }
    biff8_ = version == 0x0600;
    at = r.body + r.size;

    std::vector<std::uint16_t> xf_formats;
    std::unordered_map<std::uint16_t, Shown> formats;
    std::uint32_t sst_unique = 0;
    std::size_t sst_bytes = 0;
    bool in_sst = false;
    bool date1904 = false;
    std::uint16_t page = 1252;
    while (record_at(at, r)) {
      at = r.body + r.size;
      if (in_sst && r.type != kContinue) {
        in_sst = false;
        if (sst_unique > sst_bytes / 3) {
          throw Refusal{"its string table counts more strings than it holds"};
        }
      }
      if (r.type == kEof) break;
      switch (r.type) {
        case kFilepass:
          throw Refusal{"it is protected by a password"};
        case kBoundSheet:
          if (r.size < 6) throw Refusal{"a sheet record is cut short"};
          // The first sheet of cells (a worksheet, or a macro sheet): chart
          // sheets and VBA modules hold none.
          if (first_sheet_ == SIZE_MAX && r.p[5] <= 1) first_sheet_ = le32(r.p);
          break;
        case kDateMode:
          if (r.size >= 2) date1904 = le16(r.p) == 1;
          break;
        case kCodePage:
          if (r.size >= 2) page = le16(r.p);
          break;
        case kXf:
          if (r.size < 4) throw Refusal{"a cell format record is cut short"};
          xf_formats.push_back(le16(r.p + 2));
          break;
        case kFormat:
          if (r.size < 2) throw Refusal{"a number format record is cut short"};
          formats[le16(r.p)] = code_kind(format_code(r.p + 2, r.size - 2u, biff8_));
          break;
        case kSst:
          if (r.size < 8) throw Refusal{"its string table is cut short"};
          if (!sst_.empty()) throw Refusal{"it holds two string tables"};
          sst_unique_ = sst_unique = le32(r.p + 4);
          sst_bytes = r.size - 8u;
          in_sst = true;
          sst_.emplace_back(r.body + 8, r.size - 8u);
          break;
        case kContinue:
          if (in_sst) {
            sst_bytes += r.size;
            sst_.emplace_back(r.body, r.size);
          }
          break;
        default:
          break;
      }
    }
    if (in_sst && sst_unique > sst_bytes / 3) {
      throw Refusal{"its string table counts more strings than it holds"};
    }
    globals_end_ = at;
    if (first_sheet_ == SIZE_MAX) throw Refusal{no_sheet};
    if (!biff8_) code_page_.set(page);

    // What each cell format shows, once, rather than per cell.
    kinds_.reserve(xf_formats.size());
    for (std::uint16_t id : xf_formats) {
      Shown kind = Shown::number;
      if (!builtin_kind(id, kind)) {
        if (auto it = formats.find(id); it != formats.end()) kind = it->second;
      }
      kinds_.push_back(kind);
    }
    date1904_ = date1904;
  }

  // Where the first worksheet's BOF lies: where the workbook says, else the
  // first worksheet substream after the globals.
  std::size_t sheet_start() const {
    Record r;
    if (probe(first_sheet_, r) && r.type == kBof) {
      return first_sheet_;
    }
    for (std::size_t at = globals_end_; record_at(at, r, true); at = r.body + r.size) {
      if (r.type == kBof && r.size >= 4 && le16(r.p + 2) == kWorksheet) return at;
    }
    throw Refusal{"the first sheet's records aren't where the workbook says", true};
  }

  Cell number(double v, std::uint16_t xf) const {
    const Shown kind = xf < kinds_.size() ? kinds_[xf] : Shown::number;
    return shown_cell(kind == Shown::date && date1904_ ? v + days_1904 : v, kind);
  }

  // A text of a cell record from `from` (its count first): BIFF8 strings
  // may run on into CONTINUE records after the record; BIFF5 strings are
  // 8-bit in the workbook's code page and end in their record.
  std::string text(const Record& r, std::size_t from) {
    if (biff8_) {
      Runs::Parts parts{{r.body + from, r.size - from}};
      Record c;
      for (std::size_t at = r.body + r.size; record_at(at, c, true) && c.type == kContinue;
           at = c.body + c.size) {
        parts.emplace_back(c.body, c.size);
      }
      Runs runs(stream_, parts, "a text cell is longer than its record", true);
      std::u16string units;
      runs.string(false, &units);
      return utf8(units);
    }
    if (from + 2 > r.size) throw Refusal{"a text cell is cut short", true};
    const std::size_t cch = le16(r.p + from);
    if (from + 2 + cch > r.size) throw Refusal{"a text cell is longer than its record", true};
    return code_page_.text(r.p + from + 2, cch);
  }

  bool put(std::uint32_t row, std::uint32_t col, Cell cell) {
    return grid_.put(row, col, std::move(cell));
  }

  void sheet() {
    std::size_t at = sheet_start();
    Record r;
    record_at(at, r, true);
    at = r.body + r.size;
    // Embedded charts are substreams of their own, BOF to EOF, inside.
    int depth = 1;
    // A formula whose text result comes in the STRING record after it,
    // past the records that may stand between.
    bool pending = false;
    std::uint32_t pending_row = 0, pending_col = 0;
    bool more = true;
    while (more && record_at(at, r, true)) {
      at = r.body + r.size;
      if (r.type == kBof) {
        ++depth;
        continue;
      }
      if (r.type == kEof) {
        if (--depth == 0) break;
        continue;
      }
      if (depth > 1) continue;
      if (pending && r.type != kString && r.type != kShrFmla && r.type != kArray &&
          r.type != kTable && r.type != kContinue) {
        // No text came: the formula's value is unknown.
        pending = false;
        more = put(pending_row, pending_col, Cell());
        if (!more) break;
      }
      const unsigned char* p = r.p;
      switch (r.type) {
        case kNumber:
          if (r.size < 14) throw Refusal{"a number cell is cut short", true};
          more = put(le16(p), le16(p + 2), number(le_double(p + 6), le16(p + 4)));
          break;
        case kRk:
          if (r.size < 10) throw Refusal{"a number cell is cut short", true};
          more = put(le16(p), le16(p + 2), number(rk(le32(p + 6)), le16(p + 4)));
          break;
        case kMulRk: {
          if (r.size < 6 || (r.size - 6) % 6 != 0) {
            throw Refusal{"a number cells record is malformed", true};
          }
          const std::uint32_t row = le16(p), col = le16(p + 2);
          const std::size_t n = (r.size - 6u) / 6;
          for (std::size_t i = 0; i < n && more; ++i) {
            const unsigned char* q = p + 4 + 6 * i;
            more = put(row, col + static_cast<std::uint32_t>(i), number(rk(le32(q + 2)), le16(q)));
          }
          break;
        }
        case kBoolErr:
          if (r.size < 8) throw Refusal{"a boolean cell is cut short", true};
          more = put(le16(p), le16(p + 2), p[7] ? Cell() : Cell::Bool(p[6] != 0));
          break;
        case kLabel:
        case kRString:
          if (r.size < 8) throw Refusal{"a text cell is cut short", true};
          more = put(le16(p), le16(p + 2), Cell::Text(text(r, 6)));
          break;
        case kLabelSst: {
          if (r.size < 10) throw Refusal{"a text cell is cut short", true};
          const std::uint32_t index = le32(p + 6);
          if (index >= sst_unique_)
            throw Refusal{"a text cell names a string the table lacks", true};
          more = grid_.put_shared(le16(p), le16(p + 2), index);
          break;
        }
        case kFormula: {
          if (r.size < 20) throw Refusal{"a formula cell is cut short", true};
          const std::uint32_t row = le16(p), col = le16(p + 2);
          const unsigned char* v = p + 6;
          if (v[6] != 0xFF || v[7] != 0xFF) {
            more = put(row, col, number(le_double(v), le16(p + 4)));
            break;
          }
          switch (v[0]) {
            case 0:
              pending = true;
              pending_row = row;
              pending_col = col;
              break;
            case 1:
              more = put(row, col, Cell::Bool(v[2] != 0));
              break;
            case 3:
              more = put(row, col, Cell::Text(""));
              break;
            default:  // an error
              more = put(row, col, Cell());
              break;
          }
          break;
        }
        case kString:
          if (pending) {
            pending = false;
            more = put(pending_row, pending_col, Cell::Text(text(r, 0)));
          }
          break;
        default:
          break;
      }
    }
    if (pending && more) put(pending_row, pending_col, Cell());
  }

  // The string table's texts for the cells that name one.
  bool strings() {
    std::vector<std::uint32_t> wanted = grid_.shared_wanted();
    std::vector<std::string> out;
    if (!wanted.empty()) {
      out.reserve(wanted.size());
      Runs runs(stream_, sst_, "its string table is cut short", false);
      std::u16string units;
      for (std::uint32_t i = 0; out.size() < wanted.size() && !runs.done(); ++i) {
        const bool keep = wanted[out.size()] == i;
        units.clear();
        runs.string(true, keep ? &units : nullptr);
        if (keep) out.push_back(utf8(units));
      }
    }
    return grid_.resolve(std::move(wanted), std::move(out));
  }

  std::string stream_;
  bool biff8_ = true, date1904_ = false;
  std::size_t first_sheet_ = SIZE_MAX, globals_end_ = 0;
  std::vector<Shown> kinds_;
  Runs::Parts sst_;
  std::uint32_t sst_unique_ = 0;
  CodePage code_page_;
  Grid grid_;
};

}  // namespace
}  // namespace biff

Result<Sheet, std::string> read_xls(std::string_view bytes) {
  auto stream = workbook_stream(bytes);
  if (!stream) return err(not_a_spreadsheet(stream.error()));
  return biff::Reader(std::move(stream).value()).read();
}

}  // namespace velmo_core::sheets::detail
