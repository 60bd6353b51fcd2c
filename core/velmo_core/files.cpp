#include "velmo_core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmo_core::files {
namespace {

std::string failure(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       Write how) {
  const std::filesystem::path temporary = path.string() + std::string(how.suffix);
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  mode_t mode = 0644;
  if (how.secret) {
    // A leftover temporary (or a planted link) is removed, never written
    // through: the file is created fresh with owner-only rights.
    ::unlink(temporary.c_str());
    flags |= O_EXCL;
    mode = 0600;
  }
  int fd = ::open(temporary.c_str(), flags, mode);
  if (fd < 0) return err(failure("could not create", temporary));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = failure("could not write", temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      return err(why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string why = failure("could not flush", temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return err(why);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string why = failure("could not replace", path);
    ::unlink(temporary.c_str());
    return err(why);
  }
  // The rename itself reaches the disk with the folder's entry.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

namespace {

// Reads the whole file; on failure `step` says which call failed, errno why.
Result<std::string, const char*> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("could not open");
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return err("could not read");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string, std::string> read_all(const std::filesystem::path& path) {
  auto r = read_whole(path);
  if (!r.ok()) return err(failure(r.error(), path));
  return std::move(r).value();
}

Result<std::string, std::string> read_plain(const std::filesystem::path& path) {
  auto r = read_whole(path);
  if (!r.ok()) return err(std::string(std::strerror(errno)));
  return std::move(r).value();
}

}  // namespace velmo_core::files
