#pragma once
// Files of this computer that a tool copies in (a template's image or font)
// or reads (a spreadsheet), named by the agent with an absolute path. Each
// is read whole but bounded: a FIFO, a device or a folder is refused without
// waiting on it, and no more than the cap and one byte are ever read, so a
// file that grows or lies about its size can't fill memory.

#include <cstddef>
#include <string>
#include <string_view>

#include "velmo_core/result.hpp"

namespace api::tools {

struct LocalFileFailure {
  // More than the cap: each tool says so in its own words.
  bool too_large = false;
  // Otherwise the refusal: "{path}: {the system's words}" or "{path}: not a
  // file".
  std::string text;
};

// The bytes of the regular file at `path` (links followed), at most `cap`.
// Blocks: callers run it on the blocking pool.
velmo_core::Result<std::string, LocalFileFailure> read_local_file(const std::string& path,
                                                                  std::size_t cap);

// Whether `bytes` begin as a file of the extension (lower case) must: the
// PNG, JPEG, GIF and WebP signatures, and a TrueType, OpenType or collection
// font's tag for ttf, otf and ttc. Other extensions: true.
bool has_signature(std::string_view extension, std::string_view bytes);

}  // namespace api::tools
