#include "velmo_core/private_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmo_core::files {

namespace fs = std::filesystem;

std::error_code make_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  // The missing folders, deepest first, found by going up until one exists.
  std::vector<fs::path> missing;
  for (fs::path at = folder;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::error_code(ENOTDIR, std::generic_category());
      break;
    }
    if (errno != ENOENT) return std::error_code(errno, std::generic_category());
    missing.push_back(at);
    if (!at.has_relative_path() || at.parent_path() == at || at.parent_path().empty()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      // A umask that takes the owner's own bits away would leave a folder
      // the studio can't use; no other bit is ever given. On the folder
      // itself, never through a link put in its place.
      const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        ::fchmod(fd, 0700);
        ::close(fd);
      }
      continue;
    }
    // Made meanwhile by another: it is used as it is.
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::error_code(ENOTDIR, std::generic_category());
    }
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

}  // namespace velmo_core::files
