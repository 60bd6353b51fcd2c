#pragma once
// What the fuzz targets share: the input as text, and the check of a promise
// a parser makes about its own answers. A broken promise aborts, so that
// libFuzzer keeps the input as a crash and the replay test fails on it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velmo_fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* promise) {
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

inline void check(bool kept, const char* promise) {
  if (!kept) broken(promise);
}

}  // namespace velmo_fuzz
