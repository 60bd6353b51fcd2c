#pragma once
// Files that other parts read back are replaced whole: written to a
// temporary name beside the target, flushed to disk, then renamed over the
// target in one step, so a reader sees the old file or the new one, never a
// part of either.

#include <filesystem>
#include <string>
#include <string_view>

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

// The whole content of a file; the failure is a sentence naming the file.
Result<std::string, std::string> read_all(const std::filesystem::path& path);

// The same, where the caller names the file itself: the failure is the
// system's own words alone (strerror).
Result<std::string, std::string> read_plain(const std::filesystem::path& path);

// A file a script writes, replaced whole: a new file is made beside the
// target (beside a link's final target), with a random name, O_EXCL and the
// old file's mode; `commit` flushes it, renames it over the target and
// flushes the folder. Until then the old file is untouched, and a
// replacement dropped uncommitted removes its new file. Failures are the
// system's own words alone (the caller names the file). A target that is
// not a regular file (a folder, a FIFO) is refused.
class Replacement {
 public:
  static Result<Replacement, std::string> open(const std::filesystem::path& target);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  // The new file's descriptor, for writers that take one.
  int fd() const { return fd_; }
  Result<void, std::string> write(std::string_view bytes);
  Result<void, std::string> commit();

 private:
  Replacement() = default;
  std::filesystem::path target_, temp_;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace velmo_core::files
