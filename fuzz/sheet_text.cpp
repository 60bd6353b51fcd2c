// CSV-like text (csv, tsv, txt or no extension), as a person uploads it: the
// first byte picks the file's name, the rest is the file.

#include "sheet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view names[] = {"upload.csv", "upload.tsv", "upload.TXT", "upload"};
  if (size == 0) return 0;
  return velmo_fuzz::read_sheet(data + 1, size - 1, names[data[0] % 4]);
}
