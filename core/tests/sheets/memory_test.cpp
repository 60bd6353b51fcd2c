// The memory a workbook read takes: short texts must not be held twice (as
// cells and as the sheet's rows) at any moment, nor the sheet's XML whole.
// The aim is under 600 MiB for the ten million cells of the bound in a
// release build, 60 bytes a cell; this program's sanitizer makes every cell
// dearer (shadow memory, redzones) and a read of ten million some minutes
// long, so a million cells are read here and held to 80 MiB, where holding
// them twice took over 110.
//
// The peak is measured in a child process that does nothing but the one
// read: the test program started again with VELMO_TEST_SHEET_PEAK naming
// the file, which reads it before main and reports its high-water mark of
// resident memory over the read. It never reaches the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures.hpp"
#include "testing/programs.hpp"
#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets {
namespace {

// A field of this process's status, in KiB.
long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The child: the file read once; "{peak growth in KiB} {rows} {columns}".
[[noreturn]] void read_and_report(const char* path) {
  const std::string bytes = testing::slurp(path);
  // The high-water mark starts again from here: what the read adds is
  // measured, not what the program holds before it.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kb("VmRSS");
  auto sheet = read(bytes, "big.xlsx");
  const long peak = status_kb("VmHWM");
  if (!sheet) {
    std::printf("refused %s\n", sheet.error().c_str());
  } else {
    std::printf("%ld %zu %zu\n", peak - before, sheet->rows.size(), sheet->headers.size());
  }
  std::fflush(stdout);
  _exit(0);
}

const bool reading_child = [] {
  if (const char* path = std::getenv("VELMO_TEST_SHEET_PEAK")) read_and_report(path);
  return false;
}();

TEST(SheetMemory, AMillionShortTextsAreHeldOnce) {
  ASSERT_FALSE(reading_child);
  constexpr int columns = 50, rows = 20'000;  // with the header: 1,000,000 cells
  testing::Xlsx x;
  x.strings = {"a", "bb", "ccc"};
  x.sheet.reserve(static_cast<std::size_t>(columns) * rows * 21);
  for (int r = 0; r < rows; ++r) {
    x.sheet += "<row>";
    for (int c = 0; c < columns; ++c) {
      x.sheet += "<c t=\"s\"><v>";
      x.sheet += static_cast<char>('0' + (r + c) % 3);
      x.sheet += "</v></c>";
    }
    x.sheet += "</row>";
  }
  testing::TempDir dir;
  testing::spit(dir.file("big.xlsx"), x.bytes());
  x.sheet = std::string();

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A sanitizer's allocator keeps freed memory aside for a while: here it is
  // given back at once, as the C library's allocator does.
  std::string sanitizer = "ASAN_OPTIONS=";
  if (const char* given = std::getenv("ASAN_OPTIONS")) sanitizer += std::string(given) + ":";
  sanitizer += "quarantine_size_mb=0:detect_leaks=0";
  const velmo_testing::Ran ran = velmo_testing::run_program(
      {"env", "VELMO_TEST_SHEET_PEAK=" + dir.file("big.xlsx"), sanitizer, self});
  ASSERT_TRUE(ran.ok) << ran.out;
  std::istringstream said(ran.out);
  long peak_kb = 0;
  std::size_t held_rows = 0, held_columns = 0;
  said >> peak_kb >> held_rows >> held_columns;
  ASSERT_TRUE(said) << ran.out;
  EXPECT_EQ(held_rows, static_cast<std::size_t>(rows - 1));
  EXPECT_EQ(held_columns, static_cast<std::size_t>(columns));
  EXPECT_LT(peak_kb, 80L << 10) << "the read's peak, in KiB";
}

}  // namespace
}  // namespace velmo_core::sheets
