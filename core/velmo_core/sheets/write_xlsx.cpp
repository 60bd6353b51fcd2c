#include "velmo_core/sheets/write_xlsx.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <zip.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "velmo_core/json/value.hpp"
#include "velmo_core/sheets/csv.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::sheets {

namespace {

constexpr std::string_view declaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view rel_ns =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view package_rel_ns =
    "http://schemas.openxmlformats.org/package/2006/relationships";

std::string content_types() {
  return std::string(declaration) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/"
         "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
         "ContentType=\"application/"
         "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
         "<Override PartName=\"/xl/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
         "</Types>";
}

std::string package_rels() {
  return std::string(declaration) + "<Relationships xmlns=\"" + std::string(package_rel_ns) +
         "\"><Relationship Id=\"rId1\" Type=\"" + std::string(rel_ns) +
         "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
}

std::string workbook(std::string_view sheet_name) {
  return std::string(declaration) + "<workbook xmlns=\"" + std::string(main_ns) + "\" xmlns:r=\"" +
         std::string(rel_ns) + "\"><sheets><sheet name=\"" + escape(sheet_name) +
         "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
}

std::string workbook_rels() {
  return std::string(declaration) + "<Relationships xmlns=\"" + std::string(package_rel_ns) +
         "\"><Relationship Id=\"rId1\" Type=\"" + std::string(rel_ns) +
         "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
         std::string(rel_ns) + "/styles\" Target=\"styles.xml\"/></Relationships>";
}

std::string styles() {
  return std::string(declaration) + "<styleSheet xmlns=\"" + std::string(main_ns) +
         "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
         "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
         "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
         "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border>"
         "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
         "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" "
         "fillId=\"0\" borderId=\"0\" xfId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" "
         "borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs></styleSheet>";
}

void letters(std::string& out, std::size_t n) {
  std::array<char, 16> reversed{};
  std::size_t count = 0;
  while (true) {
    reversed[count++] = static_cast<char>('A' + n % 26);
    if (n < 26) break;
    n = n / 26 - 1;
  }
  while (count > 0) out += reversed[--count];
}

// Where a refused cell is, as a person finds it in the workbook.
std::string place(std::string_view sheet, std::size_t row_number, std::size_t column) {
  std::string letter;
  letters(letter, column);
  return fmt::format("the sheet {}, row {}, column {}", sheet, row_number, letter);
}

// A text as a spreadsheet's string: a run that reads as an escaped
// character (_x0041_ is A) keeps its underscore as _x005F_, and a carriage
// return, which XML would read back as a line feed, is written _x000D_.
std::string spreadsheet_text(std::string_view text) {
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "_x000D_";
      continue;
    }
    if (c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) &&
        hex(text[i + 3]) && hex(text[i + 4]) && hex(text[i + 5]) && text[i + 6] == '_') {
      out += "_x005F";
    }
    out += c;
  }
  return out;
}

void cell(std::string& out, const Cell& c, std::size_t column, std::size_t row_number,
          std::string_view style) {
  if (c.empty()) return;
  const auto reference = [&] {
    out += "<c r=\"";
    letters(out, column);
    out += std::to_string(row_number);
    out += '"';
  };
  if (const bool* b = c.boolean()) {
    reference();
    out += " t=\"b\"";
    out += style;
    out += *b ? "><v>1</v></c>" : "><v>0</v></c>";
  } else if (const double* x = c.number()) {
    // A spreadsheet has no spelling for these: the cell reads as empty.
    if (!std::isfinite(*x)) return;
    reference();
    out += style;
    out += "><v>";
    out += json::plain_decimal(*x);
    out += "</v></c>";
  } else if (const std::string* s = c.string()) {
    reference();
    out += " t=\"inlineStr\"";
    out += style;
    out += "><is><t xml:space=\"preserve\">";
    out += escape(spreadsheet_text(*s));
    out += "</t></is></c>";
  }
}

Result<void, std::string> row(std::string& out, std::string_view sheet,
                              const std::vector<Cell>& cells, std::size_t row_number,
                              std::string_view style) {
  if (cells.size() > xlsx_columns) {
    return err(fmt::format("a sheet has {} columns at most", xlsx_columns));
  }
  out += "<row r=\"";
  out += std::to_string(row_number);
  out += "\">";
  std::size_t column = 0;
  for (const Cell& c : cells) {
    if (const std::string* s = c.string()) {
      if (auto why = unwritable(*s)) {
        return err(fmt::format("{}: {}", place(sheet, row_number, column), *why));
      }
    }
    cell(out, c, column++, row_number, style);
  }
  out += "</row>";
  return {};
}

constexpr std::string_view sheet_start =
    "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" "
    "topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
    "</sheetView></sheetViews><sheetData>";
constexpr std::string_view sheet_end = "</sheetData></worksheet>";

// The worksheet's XML made a row at a time while the archive deflates it,
// so it is never held whole: check() writes every row once to learn the
// part's size (the archive needs it first) and refuses what can't be
// written; the archive's reads then write the rows again into a buffer of a
// few rows.
class WorksheetXml {
 public:
  WorksheetXml(std::string_view sheet, const std::vector<std::string>& headers,
               const std::vector<std::vector<Cell>>& rows)
      : sheet_(sheet), rows_(rows) {
    header_.reserve(headers.size());
    for (const std::string& h : headers) header_.push_back(Cell::Text(h));
    zip_error_init(&error_);
  }
  WorksheetXml(const WorksheetXml&) = delete;
  WorksheetXml& operator=(const WorksheetXml&) = delete;
  ~WorksheetXml() { zip_error_fini(&error_); }

  Result<void, std::string> check() {
    if (rows_.size() > xlsx_rows) {
      return err(fmt::format(
          "a sheet has {} rows at most, as Excel takes them: split them, or write a CSV",
          xlsx_rows));
    }
    size_ = 0;
    for (std::size_t i = 0; i <= rows_.size() + 1; ++i) {
      buffer_.clear();
      VELMO_CHECK(piece(i));
      size_ += buffer_.size();
    }
    buffer_.clear();
    buffer_.shrink_to_fit();
    return {};
  }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    return static_cast<WorksheetXml*>(state)->command(data, length, cmd);
  }

 private:
  // Piece 0 opens the part and holds the header row, piece k the data row
  // k-1, and the last one closes the part.
  Result<void, std::string> piece(std::size_t i) {
    if (i == 0) {
      buffer_ += declaration;
      buffer_ += "<worksheet xmlns=\"";
      buffer_ += main_ns;
      buffer_ += "\">";
      buffer_ += sheet_start;
      return row(buffer_, sheet_, header_, 1, " s=\"1\"");
    }
    if (i <= rows_.size()) return row(buffer_, sheet_, rows_[i - 1], i + 1, "");
    buffer_ += sheet_end;
    return {};
  }

  zip_int64_t command(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        next_ = 0;
        at_ = 0;
        buffer_.clear();
        return 0;
      case ZIP_SOURCE_READ: {
        auto* out = static_cast<char*>(data);
        zip_uint64_t n = 0;
        while (n < length) {
          if (at_ == buffer_.size()) {
            if (next_ > rows_.size() + 1) break;
            buffer_.clear();
            at_ = 0;
            // Every row was checked before, so this holds unless the rows
            // changed under the writer.
            if (!piece(next_++)) {
              zip_error_set(&error_, ZIP_ER_INTERNAL, 0);
              return -1;
            }
            continue;
          }
          const std::size_t take =
              std::min<std::size_t>(buffer_.size() - at_, static_cast<std::size_t>(length - n));
          std::memcpy(out + n, buffer_.data() + at_, take);
          at_ += take;
          n += take;
        }
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        buffer_.clear();
        buffer_.shrink_to_fit();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (!st) return -1;
        // What a buffer of these bytes says of itself.
        zip_stat_init(st);
        st->valid =
            ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = size_;
        st->comp_size = size_;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  std::string_view sheet_;
  const std::vector<std::vector<Cell>>& rows_;
  std::vector<Cell> header_;
  std::uint64_t size_ = 0;
  std::size_t next_ = 0, at_ = 0;
  std::string buffer_;
  zip_error_t error_;
};

// Characters are counted as code points of the well-formed text. Control
// characters and the noncharacters U+FFFE and U+FFFF go too: spreadsheet
// programs refuse a workbook whose sheet name holds them.
std::string sheet_name(std::string_view wanted) {
  const std::string text = csv::lossy(wanted);
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool continuation = (c & 0xC0) == 0x80;
    if (!continuation) {
      if (c < 0x20 || c == 0x7F ||
          std::string_view("[]:*?/\\").find(static_cast<char>(c)) != std::string_view::npos) {
        continue;
      }
      if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
        i += 2;
        continue;
      }
      if (characters == 31) break;
      ++characters;
    }
    out += static_cast<char>(c);
  }
  return out.empty() ? "Sheet1" : out;
}

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

constexpr zip_uint32_t kDeflateLevel = 6;
// MS-DOS date of 1980-01-01: year 0 from 1980, month 1, day 1.
constexpr zip_uint16_t dos_date = (0 << 9) | (1 << 5) | 1;

// The archive's bytes as libzip writes them, in chunks: it seeks back over
// each local header, so they are written anywhere, and they become one
// string a chunk at a time, never held twice. The chunks are mapped pages of
// their own, so each one copied goes back to the system at once (freed heap
// memory would stay resident beside the string).
class ArchiveOut {
 public:
  ArchiveOut() { zip_error_init(&error_); }
  ArchiveOut(const ArchiveOut&) = delete;
  ArchiveOut& operator=(const ArchiveOut&) = delete;
  ~ArchiveOut() { zip_error_fini(&error_); }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    return static_cast<ArchiveOut*>(state)->command(data, length, cmd);
  }

  std::string take() {
    // Reserved, not filled: a page of the string is touched only as its
    // chunk is copied in and given up.
    std::string out;
    out.reserve(static_cast<std::size_t>(size_));
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
      const std::uint64_t from = k * kChunk;
      if (from < size_) {
        out.append(chunks_[k].get(),
                   static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - from)));
      }
      chunks_[k] = {};
    }
    chunks_.clear();
    size_ = 0;
    return out;
  }

 private:
  static constexpr std::uint64_t kChunk = 1 << 20;

  struct Pages {
    void operator()(char* p) const { munmap(p, kChunk); }
  };
  using Chunk = std::unique_ptr<char, Pages>;

  void clear() {
    chunks_.clear();
    size_ = 0;
    at_ = 0;
  }

  zip_int64_t write(const char* data, zip_uint64_t length) {
    for (zip_uint64_t done = 0; done < length;) {
      const std::size_t k = static_cast<std::size_t>(at_ / kChunk);
      while (chunks_.size() <= k) {
        void* p = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
          zip_error_set(&error_, ZIP_ER_MEMORY, 0);
          return -1;
        }
        chunks_.emplace_back(static_cast<char*>(p));
      }
      const std::uint64_t within = at_ % kChunk;
      const std::uint64_t take = std::min(kChunk - within, length - done);
      std::memcpy(chunks_[k].get() + within, data + done, static_cast<std::size_t>(take));
      done += take;
      at_ += take;
    }
    size_ = std::max(size_, at_);
    return static_cast<zip_int64_t>(length);
  }

  zip_int64_t command(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        clear();
        return 0;
      case ZIP_SOURCE_WRITE:
        return write(static_cast<const char*>(data), length);
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t to = zip_source_seek_compute_offset(at_, size_, data, length, &error_);
        if (to < 0) return -1;
        at_ = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(at_);
      case ZIP_SOURCE_COMMIT_WRITE:
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      // An archive begun empty is never read back.
      case ZIP_SOURCE_READ:
        return 0;
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (!st) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = size_;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  std::vector<Chunk> chunks_;
  std::uint64_t size_ = 0, at_ = 0;
  zip_error_t error_;
};

Result<std::string, std::string> pack(
    const std::array<std::pair<const char*, std::string>, 5>& parts, const char* sheet_part,
    WorksheetXml& sheet) {
  zip_error_t error;
  zip_error_init(&error);
  ArchiveOut out;
  std::unique_ptr<zip_source_t, SourceFree> buffer(
      zip_source_function_create(&ArchiveOut::callback, &out, &error));
  if (!buffer) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(std::move(why));
  }
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(std::move(why));
  }
  zip_error_fini(&error);
  // The archive frees the source it was opened on when it closes; `out`
  // holds the bytes past that.
  zip_source_keep(buffer.get());
  const auto refuse = [&] {
    std::string why = zip_strerror(archive);
    zip_discard(archive);
    return err(std::move(why));
  };
  for (std::size_t k = 0; k <= parts.size(); ++k) {
    const bool last = k == parts.size();
    const char* name = last ? sheet_part : parts[k].first;
    zip_source_t* source =
        last ? zip_source_function(archive, &WorksheetXml::callback, &sheet)
             : zip_source_buffer(archive, parts[k].second.data(), parts[k].second.size(), 0);
    if (!source) return refuse();
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return refuse();
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // zlib's own default level: libzip's default for a level of 0 is the
    // best compression, which took three quarters of a large sheet's time
    // for a file 7% smaller.
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(archive, i, 0, dos_date, 0) != 0) {
      return refuse();
    }
  }
  if (zip_close(archive) != 0) return refuse();
  return out.take();
}

}  // namespace

// A text longer than Excel keeps would be cut on opening, silently; the
// words are those of the workbook writer of excel.write.
std::optional<std::string> unwritable(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) ++characters;
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      return fmt::format("a text holds U+{:04X}, which a workbook can't hold",
                         0xFFFE + (static_cast<unsigned char>(text[i + 2]) - 0xBE));
    }
  }
  if (characters > max_text_characters) {
    return fmt::format(
        "a text exceeds Excel's limit of {} characters: a CSV holds texts of any length",
        text::thousands(max_text_characters));
  }
  return std::nullopt;
}

std::string escape(std::string_view text) {
  const std::string well_formed = csv::lossy(text);
  std::string out;
  out.reserve(well_formed.size());
  for (const char c : well_formed) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // XML 1.0 has no way to write these, not even as references.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

Result<std::string, std::string> write_xlsx(std::string_view name,
                                            const std::vector<std::string>& headers,
                                            const std::vector<std::vector<Cell>>& rows) {
  const std::string sheet = sheet_name(name);
  WorksheetXml data(sheet, headers, rows);
  VELMO_CHECK(data.check());
  return pack({{
                  {"[Content_Types].xml", content_types()},
                  {"_rels/.rels", package_rels()},
                  {"xl/workbook.xml", workbook(sheet)},
                  {"xl/_rels/workbook.xml.rels", workbook_rels()},
                  {"xl/styles.xml", styles()},
              }},
              "xl/worksheets/sheet1.xml", data);
}

}  // namespace velmo_core::sheets
