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
};

// Replaces `path` with `bytes`; the failure is a sentence naming the file.
Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       Write how = {});

// The whole content of a file; the failure is a sentence naming the file.
Result<std::string, std::string> read_all(const std::filesystem::path& path);

// The same, where the caller names the file itself: the failure is the
// system's own words alone (strerror).
Result<std::string, std::string> read_plain(const std::filesystem::path& path);

}  // namespace velmo_core::files
