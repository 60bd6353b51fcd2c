/*
 * Builds spreadsheet files for the tests as byte strings. Xlsx, Xlsb and ods each put their parts
 * together as text or records and hand them to zip, which writes the archive in a folder of its
 * own and returns its bytes; declare_size can then alter the archive. The other way is run_python,
 * which leaves its files in a TempDir that the caller must keep until they are read. Problems are
 * reported as test failures, so the helpers belong inside a running test. Functions are inline so
 * that several test sources can include them.
 */
#pragma once
// Workbooks made by the tests: ZIP packages written with libzip, OOXML parts
// as text, BIFF12 (xlsb) records by a small writer after MS-XLSB, and files
// of Python's spreadsheet libraries (openpyxl, xlwt, odfpy) run in a temp folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmo_core::sheets::testing {

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the six X in place.
    char pattern[] = "/tmp/velmo-sheets-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Returns the whole file, NUL bytes included. A file that can't be opened gives an empty string.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces a file that is there already. The stream is flushed and closed as the function returns,
// so the bytes can be read back right after.
inline void spit(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive of these entries in this order, deflated.
inline std::string zip(const Entries& entries) {
  TempDir dir;
  const std::string path = dir.file("package.zip");
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) {
    ADD_FAILURE() << "zip_open " << error;
    return {};
  }
  for (const auto& [name, data] : entries) {
    // The last argument, 0, leaves the buffer with the caller: libzip neither copies nor frees it,
    // and reads it when the archive is closed. The entries must live until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) ADD_FAILURE() << "zip_file_add " << name;
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
  }
  // The archive is written here and not while entries are added, so reading the file has to come
  // after.
  if (zip_close(z) != 0) ADD_FAILURE() << "zip_close";
  return slurp(path);
}

// Rewrites the uncompressed size the archive declares for an entry, in its
// local header and in the central directory.
inline void declare_size(std::string& archive, const std::string& name, std::uint32_t size) {
  // Writes the size lowest byte first, as ZIP stores numbers: 0x01020304 becomes 04 03 02 01.
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  int patched = 0;
  // Tries each offset as the start of a header. A central directory header has 46 fixed bytes with
  // the size at 24 and the name after them; a local one has 30, with the size at 22. The loop's
  // bound keeps both name offsets inside the archive, where compare would throw otherwise.
  for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
    if (archive.compare(at, 4, "PK\x01\x02") == 0 &&
        archive.compare(at + 46, name.size(), name) == 0) {
      put32(at + 24);
      ++patched;
    } else if (archive.compare(at, 4, "PK\x03\x04") == 0 &&
               archive.compare(at + 30, name.size(), name) == 0) {
      put32(at + 22);
      ++patched;
    }
  }
  // One local and one central header make 2. The name is matched as a prefix, so a second entry
  // whose name begins with it would also be patched, and shows here as a higher count.
  EXPECT_EQ(patched, 2) << name;
}

// An OOXML workbook package with one sheet (and optionally others).
struct Xlsx {
  std::string sheet;  // the <sheetData> content
  std::string styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs count="1"><xf numFmtId="0"/></cellXfs></styleSheet>)";
  // The shared strings, which cells refer to by position from 0. They go into the XML as they are,
  // so markup characters must come escaped.
  std::vector<std::string> strings;
  std::string main_type =
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
  std::string sheet_prefix = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  // Targets as some writers give them: absolute, from the package root.
  bool absolute_targets = false;
  // The whole sheet part, in place of the one made from `sheet`.
  std::string sheet_part;
  // Whole parts in place of the ones of these names.
  Entries parts;

  // The workbook names Data first, through rId1 to sheet1.xml, and Other second, through rId4 to
  // sheet2.xml. Other holds the text "not this one", so a reader that opens the wrong sheet gives
  // itself away. The sheet ids and relationship ids differ for Other, so one can't stand in for
  // the other.
  std::string bytes() const {
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    std::string sst = "<sst xmlns=\"" + ns + "\">";
    for (const std::string& s : strings) sst += "<si><t xml:space=\"preserve\">" + s + "</t></si>";
    sst += "</sst>";
    // Relative targets are resolved from the xl folder, where the workbook lies, so both forms
    // reach the same parts.
    const std::string at = absolute_targets ? "/xl/" : "";
    Entries entries = {
        {"[Content_Types].xml",
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType=")" +
             main_type + R"("/></Types>)"},
        {"_rels/.rels",
         "<Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Id=\"rId1\" Type=\"" +
             rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml",
         "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel +
             "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Other\" "
             "sheetId=\"2\" r:id=\"rId4\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Id=\"rId1\" Type=\"" +
             rel + "/worksheet\" Target=\"" + at +
             "worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel +
             "/styles\" Target=\"" + at + "styles.xml\"/><Relationship Id=\"rId3\" Type=\"" + rel +
             "/sharedStrings\" Target=\"" + at +
             "sharedStrings.xml\"/><Relationship Id=\"rId4\" Type=\"" + rel +
             "/worksheet\" Target=\"" + at + "worksheets/sheet2.xml\"/></Relationships>"},
        {"xl/styles.xml", styles},
        {"xl/sharedStrings.xml", sst},
        {"xl/worksheets/sheet1.xml", !sheet_part.empty() ? sheet_part
                                                         : sheet_prefix + "<worksheet xmlns=\"" +
                                                               ns + "\"><sheetData>" + sheet +
                                                               "</sheetData></worksheet>"},
        {"xl/worksheets/sheet2.xml",
         "<worksheet xmlns=\"" + ns +
             "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>not this "
             "one</t></is></c></row></sheetData></worksheet>"},
    };
    // Done last, so a part given here also wins over styles and sheet_part. A name that isn't
    // among the entries above is ignored: parts can replace but not add.
    for (const auto& [name, data] : parts) {
      for (auto& entry : entries) {
        if (entry.first == name) entry.second = data;
      }
    }
    return zip(entries);
  }
};

// An OpenDocument spreadsheet whose first table holds these rows (the XML
// of <table:table-row> elements), in the form LibreOffice writes.
inline std::string ods(const std::string& rows, const std::string& second_table = "") {
  const std::string content =
      R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.3"><office:body><office:spreadsheet><table:calculation-settings/><table:table table:name="Data"><table:table-column table:number-columns-repeated="1024"/>)" +
      rows + "</table:table>" +
      (second_table.empty()
           ? ""
           : "<table:table table:name=\"Other\">" + second_table + "</table:table>") +
      "</office:spreadsheet></office:body></office:document-content>";
  // The mimetype entry comes first, as OpenDocument asks, and zip keeps the order.
  return zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
              {"content.xml", content},
              {"META-INF/manifest.xml",
               "<manifest:manifest "
               "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"/>"}});
}

// BIFF12 records: a type and a size in 7-bit groups, then the bytes.
class Biff12 {
 public:
  // A type from 0x80 up takes two bytes, the low 7 bits first with the high bit set: 0x0099
  // becomes 99 01, and 0x0267 becomes E7 04. Types must stay below 0x4000 to fit. Returns the
  // writer itself, so calls can be chained.
  Biff12& record(std::uint32_t type, const std::string& body = {}) {
    if (type < 0x80) {
      out_.push_back(static_cast<char>(type));
    } else {
      out_.push_back(static_cast<char>((type & 0x7F) | 0x80));
      out_.push_back(static_cast<char>(type >> 7));
    }
    std::uint32_t size = static_cast<std::uint32_t>(body.size());
    // The high bit says that another group follows: a size of 300 is written AC 02. The body of
    // the loop runs at least once, so an empty record still gets its size byte, 0.
    do {
      unsigned char b = size & 0x7F;
      size >>= 7;
      if (size) b |= 0x80;
      out_.push_back(static_cast<char>(b));
    } while (size);
    out_ += body;
    return *this;
  }
  const std::string& bytes() const { return out_; }

  static std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
  static std::string u16(std::uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  }
  static std::string u32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  }
  // Takes the bits of the double through memcpy and writes them lowest byte first: 1.0 gives six
  // zero bytes, then F0 3F.
  static std::string f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof d);
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    return s;
  }
  // XLWideString from ASCII or UTF-16 units.
  static std::string wide(const std::u16string& s) {
    // The length counts UTF-16 units and not bytes: u"Data" is written as 4 followed by 8 bytes.
    std::string out = u32(static_cast<std::uint32_t>(s.size()));
    for (char16_t c : s) out += u16(static_cast<std::uint16_t>(c));
    return out;
  }
  // A cell's column and style.
  static std::string cell(std::uint32_t col, std::uint32_t style = 0) {
    return u32(col) + u32(style);
  }

 private:
  std::string out_;
};

// An xlsb package: a workbook naming two sheets, their relationships, the
// shared strings and the styles (number formats by cell format), and the
// first sheet's records (rows and cells, within BrtBeginSheetData and
// BrtEndSheetData).
struct Xlsb {
  std::vector<std::u16string> strings;
  std::vector<std::pair<std::uint16_t, std::u16string>> formats;  // id, code
  std::vector<std::uint16_t> cell_formats = {0};                  // number format of each style
  // Rows and cells alone, because bytes() adds the records that open and close the sheet. A cell
  // belongs to the row header written before it, so the order of calls matters.
  Biff12 sheet_data;
  bool date1904 = false;  // BrtWbProp's first flag

  // Writes each part with its own Biff12, then zips them. The ids have to agree across parts: the
  // workbook names rId1 and rId4, and the relationships lead these to sheet1.bin and sheet2.bin.
  std::string bytes() const {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    Biff12 book;
    book.record(0x0083);
    // BrtWbProp: flags, theme version, code name.
    book.record(0x0099, Biff12::u32(date1904 ? 1 : 0) + Biff12::u32(0) + Biff12::wide(u""));
    book.record(0x008F)
        .record(0x009C,
                Biff12::u32(0) + Biff12::u32(1) + Biff12::wide(u"rId1") + Biff12::wide(u"Data"))
        .record(0x009C,
                Biff12::u32(0) + Biff12::u32(2) + Biff12::wide(u"rId4") + Biff12::wide(u"Other"))
        .record(0x0090)
        .record(0x0084);
    Biff12 sst;
    sst.record(0x009F, Biff12::u32(static_cast<std::uint32_t>(strings.size())) +
                           Biff12::u32(static_cast<std::uint32_t>(strings.size())));
    // The zero byte in front holds the flags of the string: no formatting runs and no phonetic
    // text follow.
    for (const auto& s : strings) sst.record(0x0013, Biff12::u8(0) + Biff12::wide(s));
    sst.record(0x00A0);
    Biff12 styles;
    styles.record(0x0116);
    styles.record(0x0267, Biff12::u32(static_cast<std::uint32_t>(formats.size())));
    for (const auto& [id, code] : formats)
      styles.record(0x002C, Biff12::u16(id) + Biff12::wide(code));
    styles.record(0x0268);
    // Style formats come first and must not be taken for cell formats.
    styles.record(0x0272, Biff12::u32(1));
    // Number format 14 is a built-in date, so a reader that took this record for cell style 0
    // would turn plain numbers into dates.
    styles.record(0x002F, Biff12::u16(0xFFFF) + Biff12::u16(14) + std::string(12, '\0'));
    styles.record(0x0273);
    styles.record(0x0269, Biff12::u32(static_cast<std::uint32_t>(cell_formats.size())));
    for (std::uint16_t f : cell_formats) {
      // The position of a record in this block is the style number that Biff12::cell refers to.
      styles.record(0x002F, Biff12::u16(0) + Biff12::u16(f) + std::string(12, '\0'));
    }
    styles.record(0x026A);
    styles.record(0x0117);
    Biff12 sheet;
    sheet.record(0x0081).record(0x0091);
    std::string body = sheet.bytes() + sheet_data.bytes();
    Biff12 tail;
    tail.record(0x0092).record(0x0082);
    body += tail.bytes();
    Biff12 other;
    // The second sheet has one row and one cell, which points at shared string 0. A test that
    // expects other cells notices when the wrong sheet is read.
    other.record(0x0081).record(0x0091).record(0x0000, Biff12::u32(0) + std::string(13, '\0'));
    other.record(0x0007, Biff12::cell(0) + Biff12::u32(0)).record(0x0092).record(0x0082);
    return zip({
        {"[Content_Types].xml",
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/></Types>)"},
        {"_rels/.rels",
         "<Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Id=\"rId1\" Type=\"" +
             rel + "/officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>"},
        {"xl/workbook.bin", book.bytes()},
        {"xl/_rels/workbook.bin.rels",
         "<Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Id=\"rId1\" Type=\"" +
             rel +
             "/worksheet\" Target=\"worksheets/sheet1.bin\"/><Relationship Id=\"rId2\" Type=\"" +
             rel + "/styles\" Target=\"styles.bin\"/><Relationship Id=\"rId3\" Type=\"" + rel +
             "/sharedStrings\" Target=\"sharedStrings.bin\"/><Relationship Id=\"rId4\" Type=\"" +
             rel + "/worksheet\" Target=\"worksheets/sheet2.bin\"/></Relationships>"},
        {"xl/sharedStrings.bin", sst.bytes()},
        {"xl/styles.bin", styles.bytes()},
        {"xl/worksheets/sheet1.bin", body},
        {"xl/worksheets/sheet2.bin", other.bytes()},
    });
  }
};

// BrtRowHdr for a row.
inline std::string row_header(std::uint32_t row) {
  // The record's body, for use with type 0x0000. Rows count from 0, and the 13 zero bytes leave
  // the row's other settings at their defaults.
  return Biff12::u32(row) + std::string(13, '\0');
}

// Python with the Debian spreadsheet modules (scripts/setup installs them).
inline std::string python() {
  // The variable wins unchecked. The system's interpreter comes before the one on the path,
  // because the Debian modules are installed for it.
  if (const char* p = std::getenv("VELMO_PYTHON")) return p;
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs a Python script in `dir` (its files are named relative to it).
inline bool run_python(const TempDir& dir, const std::string& script) {
  const std::string path = dir.file("make.py");
  // The lines put in front move to the script's own folder, so relative file names land in dir
  // whatever the test's working folder is. They also import os and sys for the script.
  spit(path, "import os, sys\nos.chdir(os.path.dirname(os.path.abspath(__file__)))\n" + script);
  const std::string command = python() + " " + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  // No failure is recorded on this path, so the caller has to check the result.
  if (!p) return false;
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) output += buffer;
  // The output has been read to its end by now, so the script can't be stuck on a full pipe while
  // pclose waits for it. A non-zero status covers an error exit and a signal alike.
  const int status = pclose(p);
  if (status != 0) {
    ADD_FAILURE() << "the fixture script failed (scripts/setup installs python3-openpyxl, "
                     "python3-xlwt, python3-odf):\n"
                  << output;
    return false;
  }
  return true;
}

}  // namespace velmo_core::sheets::testing
