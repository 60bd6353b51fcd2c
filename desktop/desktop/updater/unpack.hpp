#pragma once
// Putting a release in place: its archive (a gzip-compressed tar of the
// program folder's contents, at the archive's root) is unpacked into a new
// folder beside the program folder, and the two folders trade places in one
// step, so that the program folder is at every moment either wholly the old
// release or wholly the new one.
//
// An archive is refused, and nothing of it kept, when an entry's path is
// absolute or climbs with "..", goes through a link the archive made, when a
// link's target leaves the folder, when it holds devices, FIFOs or sockets,
// or when it passes the caps on entries and bytes.

#include <filesystem>
#include <string>

#include "desktop/updater/minisign.hpp"
#include "velmo_core/result.hpp"

namespace desktop::updater {

// Caps on what one release may unpack to.
inline constexpr std::size_t release_entries_cap = 100'000;
inline constexpr std::uint64_t release_bytes_cap = std::uint64_t{8} << 30;

// Unpacks the archive read from `fd` (from its start) into the existing
// empty folder `into`, giving the BLAKE2b-512 digest of every byte of the
// file. A failure leaves what was unpacked for the caller to remove.
velmo_core::Result<minisign::Digest, std::string> unpack_release(int fd,
                                                                 const std::filesystem::path& into);

// Unpacks the archive beside the program's folder, checks that the digest
// of what was read still carries the signature and that the release holds
// the program under its own name (and the window module, when the folder
// has one), then swaps the new folder in and removes the old one. On failure the program folder is as it was and nothing is
// left beside it.
velmo_core::Result<void, std::string> install_release(int fd, const minisign::PublicKey& key,
                                                      const minisign::Signature& signature,
                                                      const std::filesystem::path& program);

// The two paths trade places atomically (both must exist, on one file
// system).
velmo_core::Result<void, std::string> exchange_paths(const std::filesystem::path& a,
                                                     const std::filesystem::path& b);

}  // namespace desktop::updater
