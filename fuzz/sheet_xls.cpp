// A .xls file, as a person uploads it.

#include "sheet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmo_fuzz::read_sheet(data, size, "upload.xls");
}
