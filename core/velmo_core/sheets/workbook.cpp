/*
 * Picks the reader for a workbook from its content, never from its name, and holds helpers for
 * cell references, relationships and refusal sentences. read_workbook first tests the leading
 * bytes: a compound file goes straight to read_xls, and a ZIP package is opened. Inside a package
 * the mimetype entry is consulted first, then the root relationships, then well-known part names.
 * The part found decides between the xlsb and xlsx readers.
 */
#include "velmo_core/sheets/workbook.hpp"

#include <fmt/format.h>

#include "velmo_core/sheets/xml.hpp"

namespace velmo_core::sheets::detail {

std::string not_a_spreadsheet(std::string_view why) {
  return fmt::format("the file isn't a spreadsheet: {}", why);
}

std::string unreadable_sheet(std::string_view why) {
  return fmt::format("its first sheet can't be read: {}", why);
}

std::string package_failure(const Package::Failure& f, bool sheet_part) {
  return f.sheet || sheet_part ? unreadable_sheet(f.why) : not_a_spreadsheet(f.why);
}

// Reads letters as base-26 digits with A as 1, then shifts both results to start at 0: "AB12"
// gives 1 * 26 + 2 - 1 = 27 for the column and 11 for the row. With letters alone has_row is false
// and row is left untouched. No sheet bound is checked here.
bool cell_reference(std::string_view ref, std::uint64_t& row, std::uint64_t& col, bool& has_row) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  const std::size_t letters = i;
  for (; i < ref.size(); ++i) {
    char l = ref[i];
    if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 'a' + 'A');
    if (l < 'A' || l > 'Z') break;
    // The caps of seven letters and twelve digits keep both sums far below 64-bit overflow.
    if (i - letters >= 7) return false;
    c = c * 26 + static_cast<std::uint64_t>(l - 'A' + 1);
  }
  if (i == letters) return false;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::uint64_t r = 0;
  const std::size_t digits = i;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9' || i - digits >= 12) return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
  }
  has_row = i > digits;
  // Row numbers start at 1; a 0 would wrap around in the subtraction below.
  if (has_row && r == 0) return false;
  col = c - 1;
  if (has_row) row = r - 1;
  return true;
}

namespace {

// Keeps a view of the part name and a reference to the caller's vector, so both must outlive the
// parse.
class RelsReader : public xml::Handler {
 public:
  RelsReader(std::string_view part, std::vector<Relationship>& out) : part_(part), out_(out) {}
  void open(std::string_view name, const xml::Attributes& a) override {
    if (name != "Relationship") return;
    Relationship r;
    r.id = a.get("Id");
    r.type = a.get("Type");
    r.external = a.get("TargetMode") == "External";
    // An external target names nothing in the package, so it is kept as written; others are
    // resolved against the part that owns the relationships.
    r.target = r.external ? std::string(a.get("Target")) : resolve_target(part_, a.get("Target"));
    out_.push_back(std::move(r));
  }
  void close(std::string_view) override {}

 private:
  std::string_view part_;
  std::vector<Relationship>& out_;
};

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.starts_with(magic);
}

}  // namespace

Result<std::vector<Relationship>, Package::Failure> relationships(Package& package,
                                                                  std::string_view part) {
  std::vector<Relationship> out;
  const std::string name = rels_of(part);
  if (!package.has(name)) return out;
  VELMO_TRY(std::string xml, package.read(name));
  RelsReader reader(part, out);
  if (auto parsed = xml::parse(xml, reader); !parsed) {
    return err(
        Package::Failure{fmt::format("{}: {}", name, parsed.error().why), parsed.error().refused});
  }
  return out;
}

std::string target_of(const std::vector<Relationship>& rels, std::string_view kind) {
  for (const Relationship& r : rels) {
    if (r.external) continue;
    const std::string_view type = r.type;
    // The slash must stand right before the kind, so "sheet" doesn't match a type ending in
    // "/worksheet". The strict size test keeps the index in range.
    if (type.size() > kind.size() && type.ends_with(kind) &&
        type[type.size() - kind.size() - 1] == '/') {
      return r.target;
    }
  }
  return {};
}

Result<Sheet, std::string> read_workbook(std::string_view bytes) {
  if (starts_with(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return read_xls(bytes);
  // A ZIP file starts with a local file header or, when it has no entries, with the
  // end-of-directory record.
  if (!starts_with(bytes, "PK\x03\x04") && !starts_with(bytes, "PK\x05\x06")) {
    return err(not_a_spreadsheet(
        "it is neither a workbook package (xlsx, xlsb, ods) nor an Excel 97-2003 workbook"));
  }
  auto opened = Package::open(bytes);
  if (!opened) return err(package_failure(opened.error(), false));
  Package package = std::move(opened).value();

  if (package.has("mimetype")) {
    auto mime = package.read_prefix("mimetype", 256);
    if (!mime) return err(package_failure(mime.error(), false));
    if (mime->starts_with("application/vnd.oasis.opendocument.spreadsheet")) {
      return read_ods(package);
    }
    // Must come after the spreadsheet test, whose type begins with this same prefix. A mimetype of
    // neither sort falls through to the relationships.
    if (mime->starts_with("application/vnd.oasis.opendocument.")) {
      return err(not_a_spreadsheet("it is an OpenDocument file of another kind"));
    }
  }
  // The empty part name asks for the relationships of the package itself.
  auto rels = relationships(package, "");
  if (!rels) return err(package_failure(rels.error(), false));
  std::string workbook = target_of(*rels, "officeDocument");
  // Without a usable relationship, the usual part names are tried in turn; content.xml marks an
  // OpenDocument package that has no mimetype entry or an unfamiliar one.
  if (workbook.empty()) {
    if (package.has("xl/workbook.xml")) {
      workbook = "xl/workbook.xml";
    } else if (package.has("xl/workbook.bin")) {
      workbook = "xl/workbook.bin";
    } else if (package.has("content.xml")) {
      return read_ods(package);
    } else {
      return err(not_a_spreadsheet("the package holds no workbook"));
    }
  }
  // A relationship can name a part that the package doesn't hold.
  if (!package.has(workbook)) {
    return err(not_a_spreadsheet(fmt::format("the package has no part {}", workbook)));
  }
  if (workbook.size() >= 4 && workbook.ends_with(".bin")) return read_xlsb(package, workbook);
  return read_xlsx(package, workbook);
}

}  // namespace velmo_core::sheets::detail
