#pragma once
// Folders only their owner may enter (mode 0700, as the XDG base-directory
// rule asks of a program's data), made where missing: the data folder and
// every folder the studio makes in it hold app files' paths, run logs and
// secrets, which other users of the machine must not read whatever the
// process's umask is. A folder that exists already, one the person made
// included, keeps its mode.

#include <filesystem>
#include <system_error>

namespace velmo_core::files {

// Makes `folder` and each missing folder above it with mode 0700. Nothing
// when it is a folder already; a non-folder in the way is ENOTDIR.
std::error_code make_private_folders(const std::filesystem::path& folder);

}  // namespace velmo_core::files
