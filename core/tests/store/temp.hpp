/*
 * Makes a randomly named folder under the system's temporary one and deletes the whole tree when
 * the object ends; a separate helper reads a file's exact bytes, so tests can compare it before
 * and after.
 */
#pragma once
// A temporary folder for a test's real files, removed with the fixture.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace velmo_test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("velmo-test-" + std::to_string(rd()));
      // False means the name is already taken, so another is drawn; a real failure throws instead
      // of looping.
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    // The `error_code` overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, not
// an error.
inline std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace velmo_test
