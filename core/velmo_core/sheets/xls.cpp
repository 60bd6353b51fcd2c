// Excel 97-2003 workbooks (xls) through FreeXL, which opens paths only: it
// is given /proc/self/fd/N of an anonymous memory file holding a copy.
//
// FreeXL trusts the file more than a person's upload deserves: it allocates
// every sheet's declared rows x columns at open, turns date serials into
// text one day at a time (a serial of two billion is two billion steps),
// keeps only the time of day of a time-formatted number (a duration of 1.5
// days reads 12:00:00), and reads booleans, error cells and formula results
// as the integer 1 or not at all. So the copy is walked first, record by
// record, and amended before FreeXL sees it:
// - every sheet but the first is emptied (its records become an unknown
//   kind FreeXL skips), and the first sheet's declared size must fit the
//   cell bound;
// - every cell format is set to General and the format records hidden, so
//   FreeXL turns no number into a date; the formats are read here instead,
//   and a date or duration cell is converted here from its exact serial;
// - booleans, error cells and formula results are read here;
// - the string table is read here, and hidden with the cells that name its
//   strings: FreeXL refuses a string that runs on over more than one
//   continuation (any of more than some 8,000 characters), and then answers
//   its open as a success without a workbook;
// - the text cells' lengths must fit their records.
// FreeXL still reads the compound file, the numbers and the other texts.

#include <fmt/format.h>
#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "velmo_core/sheets/formats.hpp"
#include "velmo_core/sheets/grid.hpp"
#include "velmo_core/sheets/workbook.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::sheets::detail {

namespace {

constexpr std::uint32_t end_of_chain = 0xFFFFFFFE;
constexpr std::uint16_t kFormula = 0x0006, kEof = 0x000A, kFilepass = 0x002F, kContinue = 0x003C,
                        kBoundSheet = 0x0085, kMulRk = 0x00BD, kRString = 0x00D6, kXf = 0x00E0,
                        kSst = 0x00FC, kLabelSst = 0x00FD, kDimension = 0x0200, kNumber = 0x0203,
                        kLabel = 0x0204, kBoolErr = 0x0205, kString = 0x0207, kRk = 0x027E,
                        kFormat = 0x041E, kBof = 0x0809, kBlank = 0x0201, kMulBlank = 0x00BE,
                        kRow = 0x0208, kShrFmla = 0x04BC, kArray = 0x0221, kTable = 0x0236;
// A record kind no BIFF version defines, which FreeXL passes over.
constexpr std::uint16_t kHidden = 0x0FFF;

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

// The Workbook stream of a compound file, as the file offsets of its bytes
// taken in runs (a sector or a mini sector each).
class Compound {
 public:
  explicit Compound(std::string_view file) : file_(file) {}

  void open() {
    if (file_.size() < 512) throw Refusal{"the compound file is cut short"};
    const auto* h = bytes(0, 512);
    if (le16(h + 0x1C) != 0xFFFE) throw Refusal{"the compound file's byte order is unknown"};
    const std::uint16_t shift = le16(h + 0x1E);
    if (shift != 9 && shift != 12) throw Refusal{"the compound file's sector size is unknown"};
    sector_ = std::size_t{1} << shift;
    if (le16(h + 0x20) != 6) throw Refusal{"the compound file's mini sector size is unknown"};
    cutoff_ = le32(h + 0x38);
    sectors_ = (file_.size() + sector_ - 1) / sector_;  // an upper bound

    // The sectors of the allocation table: 109 in the header, then a chain.
    std::vector<std::uint32_t> fat_sectors;
    for (int i = 0; i < 109; ++i) {
      const std::uint32_t s = le32(h + 0x4C + 4 * i);
      if (s < end_of_chain - 1) fat_sectors.push_back(s);
    }
    std::uint32_t difat = le32(h + 0x44);
    for (std::size_t guard = 0; difat < end_of_chain - 1; ++guard) {
      if (guard > sectors_) throw Refusal{"the compound file's sector lists loop"};
      const auto* d = sector(difat);
      const std::size_t n = sector_ / 4 - 1;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t s = le32(d + 4 * i);
        if (s < end_of_chain - 1) fat_sectors.push_back(s);
      }
      difat = le32(d + 4 * n);
    }
    if (fat_sectors.size() > sectors_) throw Refusal{"the compound file's table is too long"};
    for (std::uint32_t s : fat_sectors) {
      const auto* f = sector(s);
      for (std::size_t i = 0; i < sector_ / 4; ++i) fat_.push_back(le32(f + 4 * i));
    }

    // The directory: the root entry first, then the streams.
    const std::vector<std::uint32_t> dir = chain(le32(h + 0x30));
    struct Entry {
      std::string name;
      std::uint8_t type;
      std::uint32_t start;
      std::uint64_t size;
    };
    std::vector<Entry> entries;
    for (std::uint32_t s : dir) {
      const auto* d = sector(s);
      for (std::size_t off = 0; off + 128 <= sector_; off += 128) {
        const auto* e = d + off;
        const std::uint16_t name_bytes = std::min<std::uint16_t>(le16(e + 0x40), 64);
        std::string name;
        for (std::size_t i = 0; i + 1 < name_bytes; i += 2) {
          const std::uint16_t c = le16(e + i);
          if (c == 0) break;
          name.push_back(c < 0x80 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c)
                                  : '?');
        }
        std::uint64_t size = le32(e + 0x78);
        if (shift == 12) size |= static_cast<std::uint64_t>(le32(e + 0x7C)) << 32;
        entries.push_back({std::move(name), e[0x42], le32(e + 0x74), size});
      }
    }
    if (entries.empty() || entries[0].type != 5) {
      throw Refusal{"the compound file has no root entry"};
    }
    const Entry* book = nullptr;
    int found = 0;
    for (const Entry& e : entries) {
      if (e.type == 2 && (e.name == "workbook" || e.name == "book")) {
        book = &e;
        ++found;
      }
    }
    if (!book) throw Refusal{"it holds no Excel workbook"};
    if (found > 1) throw Refusal{"it holds more than one workbook stream"};
    if (book->size > file_.size()) throw Refusal{"the workbook stream is longer than the file"};
    size_ = static_cast<std::size_t>(book->size);

    if (book->size < cutoff_) {
      // A small stream lives in 64-byte mini sectors inside the root's stream.
      const std::vector<std::uint32_t> root = chain(entries[0].start);
      std::vector<std::uint32_t> minifat;
      for (std::uint32_t s : chain(le32(h + 0x3C))) {
        const auto* m = sector(s);
        for (std::size_t i = 0; i < sector_ / 4; ++i) minifat.push_back(le32(m + 4 * i));
      }
      run_ = 64;
      std::uint32_t m = book->start;
      for (std::size_t got = 0; got < size_; got += run_) {
        if (m >= minifat.size() || runs_.size() > size_ / run_ + 1) {
          throw Refusal{"the workbook stream's mini sectors are broken"};
        }
        const std::size_t at = static_cast<std::size_t>(m) * run_;
        if (at / sector_ >= root.size())
          throw Refusal{"the workbook stream's mini sectors are broken"};
        runs_.push_back(offset_of(root[at / sector_]) + at % sector_);
        m = minifat[m];
      }
    } else {
      run_ = sector_;
      for (std::uint32_t s : chain(book->start)) runs_.push_back(offset_of(s));
      if (runs_.size() * run_ < size_) throw Refusal{"the workbook stream is cut short"};
    }
    stream_.resize(size_);
    for (std::size_t i = 0, at = 0; at < size_; ++i, at += run_) {
      const std::size_t n = std::min(run_, size_ - at);
      if (runs_[i] + n > file_.size())
        throw Refusal{"the workbook stream lies past the end of the file"};
      std::memcpy(stream_.data() + at, file_.data() + runs_[i], n);
    }
  }

  const std::vector<unsigned char>& stream() const { return stream_; }
  // The file offset of a byte of the stream.
  std::size_t where(std::size_t at) const { return runs_[at / run_] + at % run_; }

 private:
  const unsigned char* bytes(std::size_t at, std::size_t n) const {
    if (at > file_.size() || n > file_.size() - at) throw Refusal{"the compound file is cut short"};
    return reinterpret_cast<const unsigned char*>(file_.data()) + at;
  }
  std::size_t offset_of(std::uint32_t s) const {
    return (static_cast<std::size_t>(s) + 1) * sector_;
  }
  const unsigned char* sector(std::uint32_t s) const {
    if (s >= sectors_) throw Refusal{"the compound file names a sector past its end"};
    return bytes(offset_of(s), sector_);
  }
  std::vector<std::uint32_t> chain(std::uint32_t s) const {
    std::vector<std::uint32_t> out;
    while (s != end_of_chain) {
      if (s >= fat_.size() || s >= sectors_ || out.size() > sectors_) {
        throw Refusal{"the compound file's sector chain is broken"};
      }
      out.push_back(s);
      s = fat_[s];
    }
    return out;
  }

  std::string_view file_;
  std::size_t sector_ = 512, sectors_ = 0, run_ = 512, size_ = 0;
  std::uint32_t cutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::vector<std::size_t> runs_;
  std::vector<unsigned char> stream_;
};

// What the walk learns and what it changes.
struct Walk {
  std::vector<std::uint16_t> xf_formats;             // each cell format's number format
  std::unordered_map<std::uint16_t, Shown> formats;  // number formats by id
  // Where two records give one cell, the later (the higher `order`) holds.
  struct Own {
    std::uint32_t row;
    std::uint16_t col;
    std::uint32_t order;
    Cell cell;
  };
  std::vector<Own> own;  // cells read here rather than from FreeXL
  struct Shared {
    std::uint32_t row;
    std::uint16_t col;
    std::uint32_t order;
    std::uint32_t index;  // in the string table
  };
  std::vector<Shared> shared;  // cells that name a string of the table
  std::uint32_t records = 0;   // own and shared cells so far
  // The string table: its records' bodies in the stream (offset, size),
  // its strings after the first one's counts.
  std::vector<std::pair<std::size_t, std::size_t>> sst;
  // The strings the shared cells name, ascending, and their texts.
  std::vector<std::uint32_t> wanted;
  std::vector<std::string> strings;
  std::uint32_t first_row = UINT32_MAX;
  bool biff8 = true;
  // The rows of the first sheet that hold a value (any cell but a blank).
  std::uint32_t used_first = UINT32_MAX, used_last = 0;
  // The first sheet's records, and the body of its size record.
  std::size_t sheet_begin = 0, sheet_end = 0, dimension = SIZE_MAX;
  std::uint64_t rows = 0, cols = 0;  // as the size record declares them
  // Rows past the window hold values.
  bool longer = false;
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

// A cached formula string (the STRING record after a FORMULA).
std::string string_record(const unsigned char* p, std::size_t n, bool biff8) {
  std::string out;
  if (!biff8) {
    if (n < 2) return out;
    const std::size_t cch = std::min<std::size_t>(le16(p), n - 2);
    for (std::size_t i = 0; i < cch; ++i) text::append_utf8(out, p[2 + i]);
    return out;
  }
  if (n < 3) return out;
  const std::size_t cch = le16(p);
  const bool wide = p[2] & 1;
  std::size_t at = 3;
  for (std::size_t i = 0; i < cch; ++i) {
    if (wide) {
      if (at + 2 > n) break;
      char32_t c = le16(p + at);
      at += 2;
      if (c >= 0xD800 && c <= 0xDBFF && at + 2 <= n) {
        const char32_t low = le16(p + at);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          at += 2;
          ++i;
        }
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      text::append_utf8(out, c);
    } else {
      if (at + 1 > n) break;
      text::append_utf8(out, p[at]);
      at += 1;
    }
  }
  return out;
}

// The string table's bytes across its records. A string's characters go on
// in the next record after one byte of flags (8-bit or UTF-16 from there
// on); the counts before them and the formatting runs and phonetic data
// after them simply go on.
class Strings {
 public:
  Strings(const std::vector<unsigned char>& stream,
          const std::vector<std::pair<std::size_t, std::size_t>>& records)
      : stream_(stream), records_(records) {}

  // The texts of the strings `wanted` names (ascending, each once).
  std::vector<std::string> read(const std::vector<std::uint32_t>& wanted) {
    std::vector<std::string> out;
    out.reserve(wanted.size());
    std::u16string units;
    for (std::uint32_t i = 0; out.size() < wanted.size(); ++i) {
      const bool keep = wanted[out.size()] == i;
      const std::size_t count = u16();
      const std::uint8_t flags = byte();
      const std::size_t runs = (flags & 8) ? u16() : 0;
      const std::size_t phonetic = (flags & 4) ? u32() : 0;
      units.clear();
      characters(count, flags & 1, keep ? &units : nullptr);
      skip(4 * runs + phonetic);
      if (keep) out.push_back(utf8(units));
    }
    return out;
  }

 private:
  std::size_t left() const {
    return record_ < records_.size() ? records_[record_].second - at_ : 0;
  }
  // The next record, when this one is used up.
  void next_record() {
    if (record_ >= records_.size()) throw Refusal{"its string table is cut short"};
    ++record_;
    at_ = 0;
    if (record_ >= records_.size()) throw Refusal{"its string table is cut short"};
  }
  std::uint8_t byte() {
    while (left() == 0) next_record();
    return stream_[records_[record_].first + at_++];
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
      while (left() == 0) next_record();
      const std::size_t step = std::min(n, left());
      at_ += step;
      n -= step;
    }
  }
  void characters(std::size_t count, bool wide, std::u16string* out) {
    while (count > 0) {
      if (left() == 0) {
        next_record();
        wide = byte() & 1;
        continue;
      }
      const std::size_t width = wide ? 2 : 1;
      const std::size_t n = std::min(count, left() / width);
      if (n == 0) throw Refusal{"its string table is broken"};
      const unsigned char* p = stream_.data() + records_[record_].first + at_;
      if (out) {
        for (std::size_t i = 0; i < n; ++i) {
          out->push_back(wide ? static_cast<char16_t>(le16(p + 2 * i)) : char16_t{p[i]});
        }
      }
      at_ += n * width;
      count -= n;
    }
  }
  static std::string utf8(const std::u16string& units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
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

  const std::vector<unsigned char>& stream_;
  const std::vector<std::pair<std::size_t, std::size_t>>& records_;
  std::size_t record_ = 0, at_ = 0;
};

// Walks the records, filling `walk` and amending `copy` (the file's bytes).
void walk_records(const Compound& cf, std::string& copy, Walk& walk) {
  const std::vector<unsigned char>& s = cf.stream();
  auto set16 = [&](std::size_t at, std::uint16_t v) {
    copy[cf.where(at)] = static_cast<char>(v & 0xFF);
    copy[cf.where(at + 1)] = static_cast<char>(v >> 8);
  };
  enum class Part { globals, first, other } part = Part::globals;
  bool started = false;
  std::uint32_t first_sheet = UINT32_MAX;
  std::uint32_t sst_unique = 0;
  std::size_t sst_bytes = 0;
  bool in_sst = false, dimension_seen = false;
  // A FORMULA whose string result follows in a STRING record.
  bool string_pending = false;
  std::uint32_t pending_row = 0;
  std::uint16_t pending_col = 0;

  auto own = [&](std::uint32_t row, std::uint16_t col, Cell cell) {
    walk.first_row = std::min(walk.first_row, row);
    // Rows past the window can't matter, whatever comes later.
    if (row - walk.first_row > max_rows) return;
    walk.own.push_back({row, col, walk.records++, std::move(cell)});
  };
  auto kind_of = [&](std::uint16_t xf) {
    if (xf >= walk.xf_formats.size()) return Shown::number;
    const std::uint16_t id = walk.xf_formats[xf];
    Shown kind = Shown::number;
    if (builtin_kind(id, kind)) return kind;
    if (auto it = walk.formats.find(id); it != walk.formats.end()) return it->second;
    return Shown::number;
  };

  for (std::size_t at = 0; at + 4 <= s.size();) {
    const std::uint16_t type = le16(&s[at]);
    const std::uint16_t size = le16(&s[at + 2]);
    const std::size_t body = at + 4;
    if (body + size > s.size()) throw Refusal{"a record runs past the workbook stream"};
    const unsigned char* p = s.data() + body;
    const std::size_t next = body + size;

    if (type == 0 && size == 0) {
      at = next;
      continue;
    }
    if (!started) {
      if (type != kBof || size < 4) throw Refusal{"the workbook stream doesn't begin a workbook"};
      const std::uint16_t version = le16(p);
      if (version != 0x0600 && version != 0x0500) {
        throw Refusal{"it is written by an Excel older than Excel 5"};
      }
      walk.biff8 = version == 0x0600;
      started = true;
      at = next;
      continue;
    }
    if (in_sst && type != kContinue) {
      in_sst = false;
      if (sst_unique > sst_bytes / 3)
        throw Refusal{"its string table counts more strings than it holds"};
    }

    if (part == Part::globals) {
      switch (type) {
        case kEof:
          part = Part::other;
          break;
        case kFilepass:
          throw Refusal{"it is protected by a password"};
        case kBoundSheet:
          if (size < 6) throw Refusal{"a sheet record is cut short"};
          if (first_sheet == UINT32_MAX) first_sheet = le32(p);
          break;
        case kXf:
          if (size < 4) throw Refusal{"a cell format record is cut short"};
          walk.xf_formats.push_back(le16(p + 2));
          set16(body + 2, 0);
          break;
        case kFormat:
          if (size < 2) throw Refusal{"a number format record is cut short"};
          walk.formats[le16(p)] = code_kind(format_code(p + 2, size - 2, walk.biff8));
          set16(at, kHidden);
          break;
        case kSst:
          if (size < 8) throw Refusal{"its string table is cut short"};
          if (!walk.sst.empty()) throw Refusal{"it holds two string tables"};
          sst_unique = le32(p + 4);
          sst_bytes = size - 8;
          in_sst = true;
          walk.sst.emplace_back(body + 8, size - 8);
          set16(at, kHidden);
          break;
        case kContinue:
          if (in_sst) {
            sst_bytes += size;
            walk.sst.emplace_back(body, size);
            set16(at, kHidden);
          }
          break;
        default:
          break;
      }
      at = next;
      continue;
    }

    if (type == kBof) {
      part = at == first_sheet ? Part::first : Part::other;
      if (part == Part::first) walk.sheet_begin = walk.sheet_end = next;
      at = next;
      continue;
    }
    if (type == kEof) {
      if (part == Part::first) walk.sheet_end = at;
      part = Part::other;
      at = next;
      continue;
    }
    if (part == Part::other) {
      set16(at, kHidden);
      at = next;
      continue;
    }

    // The first sheet.
    walk.sheet_end = std::max(walk.sheet_end, next);
    if (string_pending && type != kString) string_pending = false;
    switch (type) {
      case kNumber:
      case kRk:
      case kMulRk:
      case kLabel:
      case kLabelSst:
      case kRString:
      case kBoolErr:
      case kFormula:
        if (size >= 2) {
          walk.used_first = std::min<std::uint32_t>(walk.used_first, le16(p));
          walk.used_last = std::max<std::uint32_t>(walk.used_last, le16(p));
        }
        break;
      default:
        break;
    }
    switch (type) {
      case kDimension: {
        if (dimension_seen) {
          set16(at, kHidden);
          break;
        }
        dimension_seen = true;
        std::uint64_t rows = 0, cols = 0;
        if (walk.biff8) {
          if (size < 12) throw Refusal{"the sheet's size record is cut short", true};
          rows = le32(p + 4);
          cols = le16(p + 10);
        } else {
          if (size < 8) throw Refusal{"the sheet's size record is cut short", true};
          rows = le16(p + 2);
          cols = le16(p + 6);
        }
        // More than a sheet can hold: FreeXL would allocate it all.
        if (rows > 65536 || cols > 256) throw Refusal{too_many_cells(), true};
        walk.dimension = body;
        walk.rows = rows;
        walk.cols = cols;
        break;
      }
      case kNumber:
        if (size < 14) throw Refusal{"a number cell is cut short", true};
        if (const Shown k = kind_of(le16(p + 4)); k != Shown::number) {
          own(le16(p), le16(p + 2), shown_cell(le_double(p + 6), k));
        }
        break;
      case kRk:
        if (size < 10) throw Refusal{"a number cell is cut short", true};
        if (const Shown k = kind_of(le16(p + 4)); k != Shown::number) {
          own(le16(p), le16(p + 2), shown_cell(rk(le32(p + 6)), k));
        }
        break;
      case kMulRk: {
        if (size < 6 || (size - 6) % 6 != 0)
          throw Refusal{"a number cells record is malformed", true};
        const std::uint16_t row = le16(p);
        const std::uint16_t col = le16(p + 2);
        for (std::size_t i = 0; 4 + 6 * i + 6 <= std::size_t{size} - 2; ++i) {
          const unsigned char* q = p + 4 + 6 * i;
          if (const Shown k = kind_of(le16(q)); k != Shown::number) {
            own(row, static_cast<std::uint16_t>(col + i), shown_cell(rk(le32(q + 2)), k));
          }
        }
        break;
      }
      case kBoolErr:
        if (size < 8) throw Refusal{"a boolean cell is cut short", true};
        own(le16(p), le16(p + 2), p[7] ? Cell() : Cell::Bool(p[6] != 0));
        break;
      case kFormula: {
        if (size < 20) throw Refusal{"a formula cell is cut short", true};
        const std::uint16_t row = le16(p), col = le16(p + 2);
        const unsigned char* r = p + 6;
        if (r[6] == 0xFF && r[7] == 0xFF) {
          switch (r[0]) {
            case 0:
              string_pending = true;
              pending_row = row;
              pending_col = col;
              break;
            case 1:
              own(row, col, Cell::Bool(r[2] != 0));
              break;
            case 3:
              own(row, col, Cell::Text(""));
              break;
            default:
              own(row, col, Cell());
              break;
          }
        } else {
          own(row, col, shown_cell(le_double(r), kind_of(le16(p + 4))));
        }
        break;
      }
      case kString:
        if (string_pending) {
          own(pending_row, pending_col, Cell::Text(string_record(p, size, walk.biff8)));
          string_pending = false;
        }
        break;
      case kLabel:
      case kRString: {
        // FreeXL copies as many characters as the cell says it holds.
        if (size < 8) throw Refusal{"a text cell is cut short", true};
        const std::size_t cch = le16(p + 6);
        const std::size_t need =
            walk.biff8 ? 9 + cch * ((size > 8 && (p[8] & 1)) ? 2 : 1) : 8 + cch;
        if (need > size) throw Refusal{"a text cell is longer than its record", true};
        break;
      }
      case kLabelSst: {
        if (size < 10) throw Refusal{"a text cell is cut short", true};
        const std::uint32_t index = le32(p + 6);
        if (index >= sst_unique) throw Refusal{"a text cell names a string the table lacks", true};
        const std::uint32_t row = le16(p);
        walk.first_row = std::min(walk.first_row, row);
        if (row - walk.first_row <= max_rows) {
          walk.shared.push_back({row, le16(p + 2), walk.records++, index});
        }
        set16(at, kHidden);
        break;
      }
      default:
        break;
    }
    at = next;
  }
  if (in_sst && sst_unique > sst_bytes / 3) {
    throw Refusal{"its string table counts more strings than it holds"};
  }
  if (!started) throw Refusal{"the workbook stream doesn't begin a workbook"};
  if (first_sheet == UINT32_MAX) throw Refusal{"no sheet"};
}

// FreeXL allocates the declared rows x columns of the sheet: rows past the
// window (the first row that holds a value and max_rows after it) are cut
// from the size record and their records hidden, so only the window is
// allocated and read; whether values lay past it is kept in `longer`.
void clamp_rows(const Compound& cf, std::string& copy, Walk& walk) {
  auto set16 = [&](std::size_t at, std::uint16_t v) {
    copy[cf.where(at)] = static_cast<char>(v & 0xFF);
    copy[cf.where(at + 1)] = static_cast<char>(v >> 8);
  };
  if (walk.used_first != UINT32_MAX && walk.dimension != SIZE_MAX) {
    const std::uint64_t keep = std::uint64_t{walk.used_first} + max_rows + 1;
    walk.longer = walk.used_last >= keep;
    if (walk.rows > keep) {
      walk.rows = keep;
      if (walk.biff8) {
        set16(walk.dimension + 4, static_cast<std::uint16_t>(keep & 0xFFFF));
        set16(walk.dimension + 6, static_cast<std::uint16_t>(keep >> 16));
      } else {
        set16(walk.dimension + 2, static_cast<std::uint16_t>(keep));
      }
      const std::vector<unsigned char>& s = cf.stream();
      bool hid_formula = false;
      for (std::size_t at = walk.sheet_begin; at + 4 <= walk.sheet_end;) {
        const std::uint16_t type = le16(&s[at]);
        const std::uint16_t size = le16(&s[at + 2]);
        bool hide = false;
        switch (type) {
          case kNumber:
          case kRk:
          case kMulRk:
          case kLabel:
          case kLabelSst:
          case kRString:
          case kBoolErr:
          case kFormula:
          case kBlank:
          case kMulBlank:
          case kRow:
            hide = size >= 2 && le16(&s[at + 4]) >= keep;
            break;
          case kString:
            // The cached text of a formula that is hidden.
            hide = hid_formula;
            break;
          default:
            break;
        }
        if (type == kFormula) {
          hid_formula = hide;
        } else if (type != kContinue && type != kShrFmla && type != kArray && type != kTable) {
          hid_formula = false;
        }
        if (hide) set16(at, kHidden);
        at += 4 + std::size_t{size};
      }
    }
  }
  if (walk.rows * walk.cols > max_cells) throw Refusal{too_many_cells(), true};
}

std::string freexl_message(int code) {
  switch (code) {
    case FREEXL_INSUFFICIENT_MEMORY:
      return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
    case FREEXL_CFBF_INVALID_SECTOR_SIZE:
      return "its compound file header is broken";
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
    case FREEXL_CFBF_EMPTY_FAT_CHAIN:
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY:
      return "its compound file is broken";
    case FREEXL_BIFF_INVALID_BOF:
      return "a sheet's records are broken";
    case FREEXL_BIFF_INVALID_SST:
    case FREEXL_BIFF_ILLEGAL_SST_INDEX:
      return "its string table is broken";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "it holds no Excel workbook";
    case FREEXL_INVALID_CHARACTER:
      return "a text isn't in its declared character set";
    case FREEXL_UNSUPPORTED_CHARSET:
      return "its character set isn't supported";
    default:
      return fmt::format("FreeXL fails with code {}", code);
  }
}

// The last entry of `list` (sorted by row and column) at row r, column c,
// with `next` moved past the entries before it; null when there is none.
// Of several records for one cell the last holds.
template <class Entry>
const Entry* at_cell(const std::vector<Entry>& list, std::size_t& next, std::uint32_t r,
                     std::uint16_t c) {
  while (next < list.size() &&
         (list[next].row < r || (list[next].row == r && list[next].col < c))) {
    ++next;
  }
  const Entry* found = nullptr;
  while (next < list.size() && list[next].row == r && list[next].col == c) found = &list[next++];
  return found;
}

// An anonymous memory file, closed with its handle.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("velmo-sheet", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool write_all(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string path() const { return fmt::format("/proc/self/fd/{}", fd_); }

 private:
  int fd_;
};

class Handle {
 public:
  ~Handle() {
    if (h) freexl_close(h);
  }
  const void* h = nullptr;
};

}  // namespace

Result<Sheet, std::string> read_xls(std::string_view bytes) {
  std::string copy(bytes);
  Walk walk;
  try {
    Compound cf(bytes);
    cf.open();
    walk_records(cf, copy, walk);
    clamp_rows(cf, copy, walk);
    for (const Walk::Shared& s : walk.shared) walk.wanted.push_back(s.index);
    std::sort(walk.wanted.begin(), walk.wanted.end());
    walk.wanted.erase(std::unique(walk.wanted.begin(), walk.wanted.end()), walk.wanted.end());
    if (!walk.wanted.empty()) walk.strings = Strings(cf.stream(), walk.sst).read(walk.wanted);
  } catch (const Refusal& r) {
    if (r.why == "no sheet") return err(std::string(no_sheet));
    return err(r.sheet ? unreadable_sheet(r.why) : not_a_spreadsheet(r.why));
  }

  MemoryFile file;
  if (!file.write_all(copy)) {
    return err(
        unreadable_sheet(fmt::format("a memory file can't be made: {}", std::strerror(errno))));
  }
  copy.clear();
  copy.shrink_to_fit();
  Handle handle;
  if (int rc = freexl_open(file.path().c_str(), &handle.h); rc != FREEXL_OK) {
    handle.h = nullptr;
    return err(not_a_spreadsheet(freexl_message(rc)));
  }
  // A record FreeXL can't take ends its open with the code of the last one
  // it took, a success, and no workbook.
  if (!handle.h) return err(not_a_spreadsheet("FreeXL refuses one of its records, without a word"));
  unsigned int count = 0;
  if (int rc = freexl_get_info(handle.h, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
    return err(not_a_spreadsheet(freexl_message(rc)));
  }
  if (count == 0) return err(std::string(no_sheet));
  if (int rc = freexl_select_active_worksheet(handle.h, 0); rc != FREEXL_OK) {
    return err(unreadable_sheet(freexl_message(rc)));
  }
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (int rc = freexl_worksheet_dimensions(handle.h, &rows, &cols); rc != FREEXL_OK) {
    return err(unreadable_sheet(freexl_message(rc)));
  }

  const auto by_cell = [](const auto& a, const auto& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  };
  std::stable_sort(walk.own.begin(), walk.own.end(), by_cell);
  std::stable_sort(walk.shared.begin(), walk.shared.end(), by_cell);
  Grid grid;
  std::size_t next_own = 0, next_shared = 0;
  for (unsigned int r = 0; r < rows; ++r) {
    for (unsigned short c = 0; c < cols; ++c) {
      const Walk::Own* mine = at_cell(walk.own, next_own, r, c);
      const Walk::Shared* text = at_cell(walk.shared, next_shared, r, c);
      if (mine && text && mine->order > text->order) text = nullptr;
      bool more = true;
      if (text) {
        const auto k = std::lower_bound(walk.wanted.begin(), walk.wanted.end(), text->index) -
                       walk.wanted.begin();
        more = grid.put(r, c, Cell::Text(walk.strings[static_cast<std::size_t>(k)]));
      } else if (mine) {
        more = grid.put(r, c, mine->cell);
      } else {
        FreeXL_CellValue v;
        if (freexl_get_cell_value(handle.h, r, c, &v) != FREEXL_OK) continue;
        switch (v.type) {
          case FREEXL_CELL_INT:
            more = grid.put(r, c, Cell::Number(v.value.int_value));
            break;
          case FREEXL_CELL_DOUBLE:
            more = grid.put(r, c, shown_cell(v.value.double_value, Shown::number));
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
            more = grid.put(r, c, Cell::Text(v.value.text_value ? v.value.text_value : ""));
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME: {
            // Not expected once the formats are General; kept in the forms
            // the other readers give.
            std::string t = v.value.text_value ? v.value.text_value : "";
            if (v.type == FREEXL_CELL_DATETIME && t.size() == 19) {
              t = t.ends_with(" 00:00:00") ? t.substr(0, 10)
                                           : t.substr(0, 10) + "T" + t.substr(11) + "Z";
            }
            more = grid.put(r, c, Cell::Text(std::move(t)));
            break;
          }
          default:
            break;
        }
      }
      if (!more) break;
    }
    if (grid.error() || grid.past_window()) break;
  }
  if (grid.error()) return err(unreadable_sheet(*grid.error()));
  if (walk.longer) grid.mark_longer();
  return grid.finish();
}

}  // namespace velmo_core::sheets::detail
