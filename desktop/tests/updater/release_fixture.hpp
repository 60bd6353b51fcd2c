#pragma once
// Releases made for the updater's tests: a minisign key pair made at test
// start by the real `minisign` tool, files signed by it, and gzip-compressed
// tar archives written entry by entry with libarchive (so that an archive
// may hold what no honest release would: absolute paths, "..", links out,
// devices).

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_server.hpp"
#include "testing/programs.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/files.hpp"

namespace desktop::testing {

namespace fs = std::filesystem;

inline std::string release_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void release_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A key pair of the real tool, in a folder of its own.
class Signer {
 public:
  explicit Signer(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    auto made = velmo_testing::run_program(
        {"minisign", "-G", "-W", "-f", "-p", (dir_ / "pk").string(), "-s", (dir_ / "sk").string()},
        true);
    EXPECT_TRUE(made.ok) << made.out;
  }
  // The public key as the build setting carries it: the key file in base64.
  std::string public_key() const { return velmo_core::base64::encode(release_file_text(dir_ / "pk")); }
  // The signature file of `file`, as minisign writes it.
  std::string signature_file(const fs::path& file, const std::string& comment = "velmo release",
                             bool legacy = false) const {
    const fs::path sig = dir_ / "last.minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "sk").string(), "-m",
                                     file.string(), "-x", sig.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    auto signed_ = velmo_testing::run_program(argv, true);
    EXPECT_TRUE(signed_.ok) << signed_.out;
    return release_file_text(sig);
  }
  // The signature as the manifest carries it: the file in base64.
  std::string signature(const fs::path& file) const {
    return velmo_core::base64::encode(signature_file(file));
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink, fifo, device };
  std::string path;
  Kind kind = Kind::file;
  std::string data;    // a file's bytes
  std::string target;  // a link's target
  int mode = 0644;
};

// The entries as a gzip-compressed tar (pax) archive.
inline std::string release_archive(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto write_cb = [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  EXPECT_EQ(archive_write_open(a, &out, nullptr, write_cb, nullptr), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      using K = ArchiveEntry::Kind;
      case K::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case K::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case K::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case K::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
      case K::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case K::device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Text that compresses little, to make an archive of some size.
inline std::string release_filler(std::size_t size) {
  std::string text(size, '0');
  std::uint32_t x = 2463534242u;
  for (auto& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = "0123456789abcdef"[x & 15];
  }
  return text;
}

// A release of the program folder: the program `velmo-desktop` (a script
// that prints the version), a `version` file, a page and a script of some
// size.
inline std::vector<ArchiveEntry> release_entries(const std::string& version) {
  using K = ArchiveEntry::Kind;
  std::vector<ArchiveEntry> entries = {
      {"./", K::folder, "", "", 0755},
      {"./velmo-desktop", K::file, "#!/bin/sh\necho " + version + "\n", "", 0755},
      {"./version", K::file, version, "", 0644},
      {"./ui/", K::folder, "", "", 0755},
      {"./ui/index.html", K::file, "<p>" + version + "</p>", "", 0644},
      {"./ui/app.js", K::file, "// " + release_filler(8000), "", 0644},
  };
  return entries;
}

// An answer of `bytes` that comes in about a thousand pieces, a
// millisecond apart, so that the download sees every whole percent.
inline velmo_testing::Reply release_in_pieces(const std::string& bytes) {
  std::vector<velmo_testing::Reply::Piece> pieces;
  const std::size_t step = std::max<std::size_t>(1, bytes.size() / 1000);
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    pieces.push_back({std::chrono::milliseconds(1), bytes.substr(at, step)});
  }
  return velmo_testing::Reply::in_pieces(std::move(pieces));
}

// The names in a folder, sorted.
inline std::vector<std::string> release_listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace desktop::testing
