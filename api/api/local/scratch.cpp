/*
 * Makes folders for passing work and clears those left behind, with an flock on the folder itself
 * as the sign of use. make creates the folder, locks it through an open descriptor and hands both
 * to the Scratch, whose destructor removes the folder before it closes the descriptor.
 * remove_left_scratch tries the same lock without waiting: getting it means that nobody holds the
 * folder.
 */
#include "api/local/scratch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "velmo_core/files.hpp"
#include "velmo_core/private_folders.hpp"

namespace api::local {

namespace vc = velmo_core;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view prefix = "scratch-";

fs::path folder_of(const fs::path& data) {
  return data / "trials";
}

int open_folder(const fs::path& path) {
  // A link or a plain file under the name fails to open. Close-on-exec keeps a program started
  // from here from inheriting the descriptor and holding the lock on.
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

vc::Result<Scratch, std::string> Scratch::make(const fs::path& data) {
  const fs::path folder = folder_of(data);
  if (auto ec = vc::files::make_private_folders(folder)) {
    return vc::err(folder.string() + ": " + ec.message());
  }
  auto made = vc::files::TempFolder::make(prefix, folder);
  if (!made) return vc::err(folder.string() + ": " + std::move(made).error());
  const int fd = open_folder(made->path());
  if (fd < 0) return vc::err(made->path().string() + ": " + std::strerror(errno));
  // Held until the folder is gone; a lock the kernel drops with the process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close, which may change errno.
    const int error = errno;
    ::close(fd);
    return vc::err(made->path().string() + ": " + std::strerror(error));
  }
  fs::path path = made->path();
  made->dismiss();
  return Scratch(std::move(path), fd);
}

// The source is left with an empty path and -1, so its destructor neither removes the folder nor
// closes the descriptor.
Scratch::Scratch(Scratch&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

Scratch::~Scratch() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (fd_ >= 0) ::close(fd_);
}

void remove_left_scratch(const fs::path& data) {
  std::error_code ec;
  fs::directory_iterator it(folder_of(data), ec);
  // No `trials` folder yet means nothing to clear.
  if (ec) return;
  for (const auto& entry : it) {
    const fs::path path = entry.path();
    if (!path.filename().native().starts_with(prefix)) continue;
    const int fd = open_folder(path);
    if (fd < 0) continue;
    // Locked: a running program's trial.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Still the folder that was locked, not one put under its name since.
      struct stat held {
      }, named{};
      if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        std::error_code gone;
        fs::remove_all(path, gone);
      }
    }
    ::close(fd);
  }
}

}  // namespace api::local
