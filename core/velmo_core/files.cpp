/*
 * Replaces files by way of a temporary file and a rename, reads regular files up to a byte cap,
 * and keeps temporary folders that remove themselves. Reads by path go through `read_bounded`,
 * which opens and vets the file, then `read_descriptor`, which collects its bytes; `read_all` and
 * `read_plain` differ in how they word a failure. The reason for a failed step travels in errno
 * between these functions, so a message has to be built before another system call can change it.
 */
#include "velmo_core/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace velmo_core::files {
namespace {

std::string failure(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       Write how) {
  const std::filesystem::path temporary = path.string() + std::string(how.suffix);
  // Shadows the function of the same name, hence the qualified call inside.
  auto failure = [&how](std::string_view what, const std::filesystem::path& file) {
    return how.plain ? std::string(std::strerror(errno)) : files::failure(what, file);
  };
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  mode_t mode = 0644;
  if (how.secret) {
    // A leftover temporary (or a planted link) is removed, never written
    // through: the file is created fresh with owner-only rights.
    ::unlink(temporary.c_str());
    // With O_EXCL the open fails if something takes the name again after the unlink.
    flags |= O_EXCL;
    mode = 0600;
  }
  int fd = ::open(temporary.c_str(), flags, mode);
  if (fd < 0) return err(failure("could not create", temporary));
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so `done` marks where the next one starts.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is made first, as close and unlink may overwrite errno.
      std::string why = failure("could not write", temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      return err(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename: otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    std::string why = failure("could not flush", temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return err(why);
  }
  ::close(fd);
  // Both names lie in the same folder. Until this succeeds the target is untouched, so the
  // failures above leave the old file as it was.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string why = failure("could not replace", path);
    ::unlink(temporary.c_str());
    return err(why);
  }
  // The rename itself reaches the disk with the folder's entry.
  std::filesystem::path folder = path.parent_path();
  // A bare name such as "notes.json" has an empty parent path, which open would refuse.
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target is already replaced by now, so a folder that can't be opened or flushed doesn't
  // turn the result into a failure.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string, ReadFailure> read_bounded(const std::filesystem::path& path, Bounds bounds) {
  auto failed = [](const char* step, int error) {
    return err(ReadFailure{.step = step, .error = error});
  };
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!bounds.follow_links) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return failed("could not open", errno);
  // Closes the descriptor on each return below, after `read_descriptor` has finished with it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the open descriptor, not the path, so the kind checked belongs to the very file that
  // is read.
  if (::fstat(fd, &st) != 0) return failed("could not open", errno);
  if (S_ISDIR(st.st_mode)) return failed("could not read", EISDIR);
  if (!S_ISREG(st.st_mode)) return err(ReadFailure{.step = "could not read", .not_regular = true});
  return read_descriptor(fd, st, bounds.cap);
}

Result<std::string, ReadFailure> read_descriptor(int fd, const struct stat& st, std::size_t cap) {
  std::string out;
  // The size is a hint only: the file may grow while it is read.
  if (st.st_size > 0)
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), cap) + 1);
  char buffer[65536];
  for (;;) {
    // Never more than one byte past the cap: that byte is the proof.
    const std::size_t room = cap - std::min(out.size(), cap) + 1;
    // With a cap of 10, an empty `out` allows 11 bytes and a full one allows 1. If that last read
    // gives 0 the file fits exactly; if it gives a byte, `out` holds 11 and the file is too large.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(ReadFailure{.step = "could not read", .error = errno});
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > cap) return err(ReadFailure{.step = "could not read", .too_large = true});
  }
  return out;
}

namespace {

// read_all's and read_plain's reader: links followed, as their callers name
// files the person chose; errno set for the callers' messages.
Result<std::string, const char*> read_whole(const std::filesystem::path& path) {
  auto r = read_bounded(path, {.follow_links = true});
  if (r) return std::move(r).value();
  const ReadFailure& f = r.error();
  // Failures without an errno of their own get one here, so callers can word each case with
  // strerror.
  errno = f.too_large ? EFBIG : f.not_regular ? EINVAL : f.error;
  return err(f.step);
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

Result<TempFolder, std::string> TempFolder::make(std::string_view prefix,
                                                 const std::filesystem::path& parent) {
  // mkdtemp reads its pattern up to the first NUL, so one in the prefix would cut off the X's.
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos) {
    return err(std::string(std::strerror(EINVAL)));
  }
  std::filesystem::path base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) return err(ec.message());
  }
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen letters over the X's in place, so `pattern` then holds the real
  // folder name.
  if (::mkdtemp(pattern.data()) == nullptr) return err(std::string(std::strerror(errno)));
  return TempFolder(std::filesystem::path(std::move(pattern)));
}

// The source is left with an empty path, so its destructor removes nothing.
TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    // `old` takes over the folder held so far and removes it at the end of this block.
    TempFolder old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  // remove_all takes links inside as they are: what they point at stays.
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velmo_core::files
