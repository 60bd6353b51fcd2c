#pragma once
// The replay program's table of fuzz targets (made by CMake from the list of
// targets in fuzz/CMakeLists.txt).

#include <cstddef>
#include <cstdint>

namespace velmo_fuzz {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

extern const Target targets[];
extern const std::size_t target_count;

}  // namespace velmo_fuzz
