#pragma once
// The local apps' own JSON files (`apps.json`, `grants.json`,
// `control.json`): read once at start, written whole after every change.

#include <filesystem>
#include <optional>
#include <string>

#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace api::local {

// The most bytes such a file may hold.
inline constexpr std::size_t json_file_cap = 16 * 1024 * 1024;

// The file's bytes; none when nothing is there. A link, a folder or a FIFO
// in its place is refused rather than followed or waited on. Failures:
// "{path}: {system error}".
velmo_core::Result<std::optional<std::string>, std::string> read_json_file(
    const std::filesystem::path& path);

// Writes the value pretty (two spaces of indent, no line break at the end)
// through `{path}.partial` and a rename, after making the folder and its
// parents. `secret`: the temporary file is made anew with owner-only rights.
// Failures: "{folder}: {system error}" when the folder could not be made,
// else "{path}: {system error}".
velmo_core::Result<void, std::string> write_json_file(const std::filesystem::path& path,
                                                      const velmo_core::json::Value& value,
                                                      bool secret = false);

// The value pretty, as the files hold it; text that is not UTF-8 is
// written with replacement characters rather than stopping the write.
std::string pretty(const velmo_core::json::Value& value);

}  // namespace api::local
