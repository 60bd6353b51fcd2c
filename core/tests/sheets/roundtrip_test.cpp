// The workbooks of both XLSX writers (the data export's `write_xlsx` and
// the excel.write job) opened by LibreOffice, headless, and saved back as
// CSV: what a person's spreadsheet shows must be what was written. The CSV
// is saved with every text cell quoted and cells as shown, so a text, a
// number, a boolean and a date each read back distinctly, and a formula
// would show its result. One LibreOffice run converts every file (it takes
// tens of seconds to start), with a profile of its own in the test's folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sheets/fixtures.hpp"
#include "testing/programs.hpp"
#include "velmo_core/builtins/excel.hpp"
#include "velmo_core/sheets/write_xlsx.hpp"

namespace velmo_core::sheets {
namespace {

namespace fs = std::filesystem;

// An executable of that name on the PATH, or none.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    const fs::path candidate = fs::path(rest.substr(start, end - start)) / name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// soffice converting every file to CSV in `out`, one file per sheet
// ("{stem}-{sheet}.csv"): UTF-8, "," and '"', text cells quoted, cells as
// shown. At most 5 minutes.
bool to_csv(const std::string& soffice, const testing::TempDir& dir,
            const std::vector<std::string>& files, std::string& said) {
  std::vector<std::string> argv = {
      "timeout",      "300",
      soffice,        "-env:UserInstallation=file://" + dir.file("profile"),
      "--headless",   "--norestore",
      "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true,true,false,false,-1",
      "--outdir",     dir.file("out")};
  argv.insert(argv.end(), files.begin(), files.end());
  velmo_testing::Ran ran = velmo_testing::run_program(argv, true);
  said += ran.out;
  return ran.ok;
}

TEST(LibreOfficeRoundTrip, BothXlsxWritersReadBackAsWritten) {
  const auto soffice = on_path("soffice");
  if (!soffice) {
    // scripts/setup installs it, so a CI machine without it is a fault.
    if (std::getenv("CI")) FAIL() << "soffice is missing (scripts/setup installs it)";
    GTEST_SKIP() << "soffice is missing (scripts/setup installs libreoffice-calc-nogui)";
  }
  testing::TempDir dir;

  // The export's workbook: text that looks like a formula or a date stays
  // text, a shorter row ends earlier, an empty cell leaves a gap.
  auto exported = write_xlsx("Deals: Q1/2024", {"deal", "amount", "won", "when", "note"},
                             {
                                 {Cell::Text("=1+1"), Cell::Number(1234.5), Cell::Bool(true),
                                  Cell::Text("2024-03-05"), Cell()},
                                 {Cell::Text("x, \"y\"\ntwo lines"), Cell::Number(-3),
                                  Cell::Bool(false), Cell::Text("Zürich"), Cell::Number(0.25)},
                                 {Cell::Text("only")},
                                 // Read back as written, not as A and a line feed.
                                 {Cell::Text("_x0041_ a\rb")},
                             });
  ASSERT_TRUE(exported.ok()) << exported.error();
  testing::spit(dir.file("export.xlsx"), *exported);

  // excel.write's workbook: dates and date-times become dates, an impossible
  // date stays text, a column's number format applies, a list is its JSON.
  builtins::excel::Request request;
  request.path = "/files/script.xlsx";
  request.sheets.emplace_back("Sales", json::Value::parse(R"([
    {"deal": "=1+1", "amount": 1234.5, "when": "2024-03-05", "won": true},
    {"deal": "b", "when": "2024-03-05T14:30", "amount": null, "owner": "Ann"},
    {"deal": "c", "when": "2024-02-30", "amount": -3, "won": false, "owner": [1, {"a": "b"}]},
    {"deal": "_x0041_"}
  ])"));
  request.sheets.emplace_back("Empty", json::Value::array());
  request.formats.emplace_back("amount", "0.000");
  auto written = builtins::excel::write(request, dir.file("script.xlsx"));
  ASSERT_TRUE(written.ok()) << written.error().message;

  std::string said;
  ASSERT_TRUE(to_csv(*soffice, dir, {dir.file("export.xlsx"), dir.file("script.xlsx")}, said))
      << said;

  const struct {
    std::string file, csv;
  } cases[] = {
      {"export-Deals Q12024.csv",
       "\"deal\",\"amount\",\"won\",\"when\",\"note\"\n"
       "\"=1+1\",1234.5,TRUE,\"2024-03-05\",\n"
       "\"x, \"\"y\"\"\ntwo lines\",-3,FALSE,\"Zürich\",0.25\n"
       "\"only\",,,,\n"
       "\"_x0041_ a\rb\",,,,\n"},
      {"script-Sales.csv",
       "\"deal\",\"amount\",\"when\",\"won\",\"owner\"\n"
       "\"=1+1\",1234.500,2024-03-05,TRUE,\n"
       "\"b\",,2024-03-05 14:30,,\"Ann\"\n"
       "\"c\",-3.000,\"2024-02-30\",FALSE,\"[1,{\"\"a\"\":\"\"b\"\"}]\"\n"
       "\"_x0041_\",,,,\n"},
      // A sheet without cells: LibreOffice writes one empty record.
      {"script-Empty.csv", "\n"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("out/" + c.file);
    EXPECT_TRUE(fs::exists(path)) << c.file << " not written; LibreOffice said:\n" << said;
    EXPECT_EQ(testing::slurp(path), c.csv) << c.file;
  }
}

}  // namespace
}  // namespace velmo_core::sheets
