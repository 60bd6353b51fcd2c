#include "desktop/startup/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "velmo_core/private_folders.hpp"

namespace desktop::lock {

namespace fs = std::filesystem;

fs::path path(const fs::path& data) {
  return data / "desktop.lock";
}

velmo_core::Result<std::optional<Held>, std::string> take(const fs::path& data) {
  const fs::path file = path(data);
  auto failure = [&](int error) {
    return velmo_core::err(file.string() + ": " + std::generic_category().message(error));
  };
  std::error_code made;
  if (!data.empty()) made = velmo_core::files::make_private_folders(data);
  // No link followed and no wait on a FIFO: what is at the path must be a
  // plain file of ours.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return failure(errno);
  Held held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return velmo_core::err(file.string() + ": not a regular file");
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<Held>();
    return failure(errno);
  }
  // Only the holder writes, so the id in the file is always the holder's.
  // Writing it is a courtesy to whoever looks: a failure leaves the lock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::optional<Held>(std::move(held));
}

}  // namespace desktop::lock
