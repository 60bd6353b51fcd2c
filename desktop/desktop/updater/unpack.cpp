/*
 * Unpacks a release archive with libarchive into a staging folder, hashing the file's bytes on the
 * way, and swaps that folder with the program's. install_release drives it: staging folder,
 * unpack_release, signature check against the digest, checks on the contents, then exchange_paths.
 * The program folder is left alone until the exchange, so an earlier failure has just the staging
 * folder to remove. The signature is checked after the files are written, which is why
 * unpack_release judges every path, link and type for itself.
 */
#include "desktop/updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "desktop/shell/screen.hpp"

namespace desktop::updater {

namespace fs = std::filesystem;
namespace vc = velmo_core;

namespace {

constexpr std::size_t release_read_block = 1 << 20;
constexpr std::size_t release_path_cap = 4096;

// The archive's bytes, read from the file and hashed as they pass.
struct HashedSource {
  // Borrowed from the caller and not closed here.
  int fd = -1;
  std::vector<char> buffer = std::vector<char>(release_read_block);
  minisign::Prehash hash;
  // The errno of a failed read, kept for the last reading loop of unpack_release, which has no
  // archive object to ask.
  int error = 0;
};

// libarchive's read callback: a count of bytes, 0 at the end, -1 on failure. The hash sits here,
// below the gzip filter, so it covers the compressed bytes as they stand in the file. `*out`
// points into the one buffer, which the next call overwrites.
la_ssize_t hashed_read(struct archive*, void* data, const void** out) {
  auto* source = static_cast<HashedSource*>(data);
  while (true) {
    const ssize_t n = ::read(source->fd, source->buffer.data(), source->buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      source->error = errno;
      return -1;
    }
    source->hash.update(std::string_view(source->buffer.data(), static_cast<std::size_t>(n)));
    *out = source->buffer.data();
    return n;
  }
}

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// The path's components without "." and empty ones; none when it is
// absolute, climbs with "..", or is too long.
std::optional<std::vector<std::string>> entry_components(std::string_view path) {
  // "./a//b" gives {a, b} and "./" gives an empty list, which is not a refusal. "a/../b" is
  // refused although it would stay inside.
  if (path.size() > release_path_cap || path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Gives one spelling per path, so that the sets of links and files in unpack_release match
// "./a//b" with "a/b".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Whether a link at `at` (its components) to `target` stays in the folder.
bool link_stays_inside(const std::vector<std::string>& at, std::string_view target) {
  if (target.empty() || target.starts_with('/') || target.size() > release_path_cap) return false;
  // The walk starts in the folder that holds the link, so `at` must not be empty. For a link at
  // bin/x, "../lib/y" goes from {bin} to {} and on to {lib, y}, and passes; "../../y" meets its
  // second ".." with nothing left to climb and fails.
  std::vector<std::string> where(at.begin(), at.end() - 1);
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else if (!part.empty() && part != ".") {
      where.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

std::string system_words(int e) { return std::strerror(e); }

}  // namespace

vc::Result<minisign::Digest, std::string> unpack_release(int fd, const fs::path& into) {
  // The digest must cover the file from its first byte, wherever earlier use left the offset.
  if (::lseek(fd, 0, SEEK_SET) != 0) return vc::err("the release: " + system_words(errno));
  // Declared ahead of the reader, which holds a pointer to it, so that it is destroyed after the
  // reader.
  HashedSource source;
  source.fd = fd;
  std::unique_ptr<struct archive, ReadFree> in(archive_read_new());
  std::unique_ptr<struct archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return vc::err(std::string("the release: out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // ARCHIVE_EXTRACT_PERM applies an entry's mode in full, without the umask; the mode is masked
  // below before it gets here.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open(in.get(), &source, nullptr, hashed_read, nullptr) != ARCHIVE_OK) {
    return vc::err("The release is not a gzip-compressed tar archive: " + archive_error(in.get()));
  }
  // Normalised names of the symbolic links and regular files accepted so far; later entries are
  // judged against them.
  std::set<std::string> links, files;
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  std::vector<char> block(release_read_block);
  while (true) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still comes with a usable entry.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return vc::err("The release archive can't be read: " + archive_error(in.get()));
    }
    if (++entries > release_entries_cap) {
      return vc::err("The release holds more than " + std::to_string(release_entries_cap) +
                     " entries.");
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string shown = raw ? raw : "";
    auto parts = entry_components(shown);
    if (!raw || !parts) return vc::err("The release holds an unsafe path: " + shown);
    // The root folder itself ("./") is the folder made for it.
    if (parts->empty()) continue;
    const std::string rel = joined(*parts);
    // Tests each folder above the entry: for a/b/c that is "a", then "a/b". Once "lib" has come as
    // a link, "lib/x" is refused, since writing it would follow the link.
    for (std::size_t i = 1; i < parts->size(); ++i) {
      std::vector<std::string> prefix(parts->begin(), parts->begin() + static_cast<long>(i));
      if (links.contains(joined(prefix))) {
        return vc::err("The release writes through a link: " + shown);
      }
    }
    const auto type = archive_entry_filetype(entry);
    // A hard link's target is a path from the archive's root, not from the link's folder, so it
    // gets the check for entry paths. It must also name a regular file already unpacked.
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = entry_components(hard);
      if (!target || target->empty() || !files.contains(joined(*target))) {
        return vc::err("The release holds a link leaving the folder: " + shown);
      }
      // Without the staging folder in front, the target would be looked up from the process's
      // working directory.
      archive_entry_set_hardlink(entry, (into / joined(*target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to || !link_stays_inside(*parts, to)) {
        return vc::err("The release holds a link leaving the folder: " + shown);
      }
      links.insert(rel);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return vc::err("The release holds a device or another special file: " + shown);
    }
    if (type == AE_IFREG) files.insert(rel);
    if (archive_entry_size_is_set(entry)) {
      const auto size = archive_entry_size(entry);
      // A negative size is refused before the cast could turn it into a huge number. The sum runs
      // over all entries: two of 5 GiB each pass the cap at the second.
      if (size < 0 || (bytes += static_cast<std::uint64_t>(size)) > release_bytes_cap) {
        return vc::err(std::string("The release unpacks to more than 8 GiB."));
      }
    }
    // No set-user or set-group id, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (into / rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return vc::err(rel + ": " + archive_error(out.get()));
    }
    while (true) {
      // An entry without contents, such as a folder, gives 0 at once.
      const la_ssize_t n = archive_read_data(in.get(), block.data(), block.size());
      if (n == 0) break;
      if (n < 0) return vc::err("The release archive can't be read: " + archive_error(in.get()));
      // A short write counts as a failure too.
      if (archive_write_data(out.get(), block.data(), static_cast<std::size_t>(n)) != n) {
        return vc::err(rel + ": " + archive_error(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return vc::err(rel + ": " + archive_error(out.get()));
    }
  }
  // libarchive holds back some folder modes and times until the close, so the tree is finished
  // only after it.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return vc::err("the release: " + archive_error(out.get()));
  }
  // What the archive's reader left unread (padding after the end) is part
  // of the signed file too.
  const void* rest = nullptr;
  // Carries on from where the reader left the descriptor. Bytes that libarchive had fetched but
  // not used were hashed when they were read, so none is missed or counted twice.
  while (true) {
    const la_ssize_t n = hashed_read(nullptr, &source, &rest);
    if (n < 0) return vc::err("the release: " + system_words(source.error));
    if (n == 0) break;
  }
  return source.hash.finish();
}

vc::Result<void, std::string> exchange_paths(const fs::path& a, const fs::path& b) {
  // A plain rename can't replace a folder that has contents. Where the kernel or file system lacks
  // the exchange, the call fails and neither path moves.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return vc::err(b.string() + ": " + system_words(errno));
  }
  return {};
}

vc::Result<void, std::string> install_release(int fd, const minisign::PublicKey& key,
                                              const minisign::Signature& signature,
                                              const fs::path& program) {
  const fs::path folder = program.parent_path();
  struct stat st {};
  // lstat, so that a program folder reached by a link is refused: the exchange would move the link
  // and not the folder behind it. The mode read here is put on the new folder later.
  if (::lstat(folder.c_str(), &st) != 0) return vc::err(folder.string() + ": " + system_words(errno));
  if (!S_ISDIR(st.st_mode)) {
    return vc::err(folder.string() + ": the program folder is not a folder of its own");
  }
  // Staging sits beside the program folder because the exchange works within one file system. For
  // /opt/studio the pattern is /opt/.studio.update-XXXXXX, and mkdtemp writes the chosen name over
  // the X's in the string itself.
  std::string pattern = (folder.parent_path() / ("." + folder.filename().string() + ".update-XXXXXX"))
                            .string();
  if (!::mkdtemp(pattern.data())) {
    return vc::err(folder.parent_path().string() + ": " + system_words(errno));
  }
  const fs::path staging = pattern;
  // Errors of the removal are dropped, so the caller still gets the failure that led to it.
  auto remove_staging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  auto digest = unpack_release(fd, staging);
  if (!digest) {
    remove_staging();
    return vc::err(std::move(digest).error());
  }
  // The digest comes from the very bytes that were unpacked, so a file changed since its download
  // is caught here.
  if (auto checked = minisign::verify(key, signature, *digest); !checked) {
    remove_staging();
    return checked;
  }
  const fs::path fresh = staging / program.filename();
  struct stat fst {};
  // lstat again: the program must be a regular file its owner may run, not a link to one.
  if (::lstat(fresh.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) || !(fst.st_mode & S_IXUSR)) {
    remove_staging();
    return vc::err("The release holds no program " + program.filename().string() + ".");
  }
  // The window module beside the program: a release without it would
  // start again with no windows at all.
  const fs::path module = folder / shell::kScreenModule;
  struct stat mst {};
  // The module is asked for only when the present folder has one. stat follows links here, so a
  // link to a regular file will do.
  if (::lstat(module.c_str(), &mst) == 0 &&
      (::stat((staging / shell::kScreenModule).c_str(), &mst) != 0 || !S_ISREG(mst.st_mode))) {
    remove_staging();
    return vc::err(std::string("The release holds no ") + shell::kScreenModule + ".");
  }
  // mkdtemp makes the folder for its owner alone (0700); without this, other users could lose
  // access to the program after the swap. errno is saved first because the removal may change it.
  if (::chmod(staging.c_str(), st.st_mode & 07777) != 0) {
    const int e = errno;
    remove_staging();
    return vc::err(staging.string() + ": " + system_words(e));
  }
  // Until this succeeds `staging` names the new release; afterwards the same path names the old
  // one, so remove_staging is right in both cases.
  if (auto swapped = exchange_paths(staging, folder); !swapped) {
    remove_staging();
    return swapped;
  }
  // The former release now sits in the staging folder; this process runs
  // on from its open files until the restart.
  remove_staging();
  return {};
}

}  // namespace desktop::updater
