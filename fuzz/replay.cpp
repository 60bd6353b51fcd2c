// Runs one fuzz target over files, as libFuzzer's standalone driver does,
// without libFuzzer: `velmo_fuzz_replay <target> <file or folder>...`. A
// folder gives every regular file in it, in name order; a folder that does not
// exist gives none (a target may have no kept reproducers yet). Options
// starting with "-" are libFuzzer's and are passed over. Fails when the
// target is unknown, a file can't be read, or nothing at all was run: a
// replay of nothing would pass whatever the target does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "replay.hpp"

namespace {

namespace fs = std::filesystem;

// The whole file, judged on its descriptor: anything but a regular file is
// refused.
bool slurp(const std::string& path, std::vector<std::uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) std::fprintf(stderr, "%s: not a regular file\n", path.c_str());
  out.clear();
  if (ok) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
      ok = false;
    }
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\ntargets:", argv[0]);
    for (std::size_t i = 0; i < velmo_fuzz::target_count; ++i) {
      std::fprintf(stderr, " %s", velmo_fuzz::targets[i].name);
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  const velmo_fuzz::Target* target = nullptr;
  for (std::size_t i = 0; i < velmo_fuzz::target_count; ++i) {
    if (std::string_view(argv[1]) == velmo_fuzz::targets[i].name) target = &velmo_fuzz::targets[i];
  }
  if (!target) {
    std::fprintf(stderr, "no fuzz target `%s`\n", argv[1]);
    return 2;
  }
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-")) continue;
    std::error_code ec;
    const auto status = fs::symlink_status(arg, ec);
    if (ec || status.type() == fs::file_type::not_found) continue;
    if (status.type() != fs::file_type::directory) {
      files.push_back(arg);
      continue;
    }
    std::vector<std::string> inside;
    for (const auto& entry : fs::directory_iterator(arg, ec)) {
      if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) inside.push_back(entry.path());
    }
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", arg.c_str(), ec.message().c_str());
      return 1;
    }
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  std::vector<std::uint8_t> bytes;
  for (const std::string& file : files) {
    if (!slurp(file, bytes)) return 1;
    std::fprintf(stderr, "%s: %zu bytes\n", file.c_str(), bytes.size());
    // A copy of exactly the input's size, as libFuzzer hands it, so that the
    // sanitizer sees any read past its end.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    target->run(exact.get(), bytes.size());
  }
  if (files.empty()) {
    std::fprintf(stderr, "no input for `%s`\n", target->name);
    return 1;
  }
  std::fprintf(stderr, "%s: %zu inputs replayed\n", target->name, files.size());
  return 0;
}
