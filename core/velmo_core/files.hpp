#pragma once
// Files that other parts read back are replaced whole: written to a
// temporary name beside the target, flushed to disk, then renamed over the
// target in one step, so a reader sees the old file or the new one, never a
// part of either.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

struct stat;

#include "velmo_core/result.hpp"

namespace velmo_core::files {

struct Write {
  // Created 0600 with O_EXCL on the temporary name: for files that hold
  // secrets (control.json, secrets.json).
  bool secret = false;
  // The temporary name is the target's name with this suffix.
  std::string_view suffix = ".partial";
  // The failure is the system's own words alone, for callers that name the
  // file themselves ("{target}: {words}").
  bool plain = false;
};

// Replaces `path` with `bytes`; the failure is a sentence naming the file.
Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       Write how = {});

// Why a bounded read failed: the call that failed and errno, or that the
// file holds more than the cap.
struct ReadFailure {
  const char* step = "could not open";  // "could not open", "could not read"
  int error = 0;                        // errno; EISDIR for a folder
  bool not_regular = false;             // a FIFO, a device or a socket
  bool too_large = false;               // more than `cap` bytes
  std::string refused;                  // the file is not one to read: why
};

struct Bounds {
  std::size_t cap = std::size_t{1} << 30;
  // A link at the path itself is refused (ELOOP) unless this is set.
  bool follow_links = false;
};

// The whole content of a regular file of at most `cap` bytes, reading at
// most cap + 1 of them. A folder, a FIFO or a device is refused without
// waiting on it (O_NONBLOCK, then fstat); a link too, unless followed.
Result<std::string, ReadFailure> read_bounded(const std::filesystem::path& path, Bounds bounds);

// The rest of the regular file open at `fd` (`st` its fstat), at most `cap`
// bytes and one past to know it holds more (then too_large).
Result<std::string, ReadFailure> read_descriptor(int fd, const struct stat& st, std::size_t cap);

// The whole content of a file (links followed, up to 1 GiB); the failure is
// a sentence naming the file.
Result<std::string, std::string> read_all(const std::filesystem::path& path);

// The same, where the caller names the file itself: the failure is the
// system's own words alone (strerror).
Result<std::string, std::string> read_plain(const std::filesystem::path& path);

// A folder of its own for one piece of work: made new and empty by mkdtemp
// (mode 0700) as `{parent}/{prefix}XXXXXX`, under the system's temporary
// folder when no parent is given, and removed with everything in it when
// dropped, whatever way the work ended.
class TempFolder {
 public:
  // Failures are the system's own words alone. A prefix with a slash, which
  // would put the folder somewhere else, or a NUL is refused (EINVAL).
  static Result<TempFolder, std::string> make(std::string_view prefix,
                                              const std::filesystem::path& parent = {});
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  // The folder was removed by other means: the destructor leaves it.
  void dismiss() { path_.clear(); }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace velmo_core::files
