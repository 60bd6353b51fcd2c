#pragma once
// Files inside an area (a folder a script or a tool may reach), resolved to
// descriptors once and worked on through them.
//
// A path that is checked by name and then opened again by name can be
// turned, between the two, into a link to any file another program chooses:
// the app's own database among them. So the walk starts at the area's
// folder descriptor and opens every component with O_NOFOLLOW; a link is
// read and followed by hand, each hop kept inside the area; the file is
// judged on what is opened (its identity by fstat), and a replacement is
// made inside the very folder descriptor and renamed over the final name
// only after that name's identity is judged once more.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/descriptor.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::files {

// What tells one file from another whatever it is called: its device and
// inode, and its birth time where the file system keeps one, so that an
// inode used again by a new file is not taken for the one deleted before.
// A hard link, another spelling of the path and a file moved on its device
// keep it. Birth times count only when both sides have one.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t born_s = 0;
  std::uint32_t born_ns = 0;
  bool born = false;  // the file system gave a birth time

  bool operator==(const FileId& other) const {
    if (device != other.device || inode != other.inode) return false;
    return !born || !other.born || (born_s == other.born_s && born_ns == other.born_ns);
  }
};

// The identity of what `path` names; `follow` false: of a link itself. None
// when nothing is there (or it can't be looked at).
std::optional<FileId> file_id(const std::filesystem::path& path, bool follow = true);
// Of `name` inside the folder `folder` (a descriptor), links not followed
// unless asked.
std::optional<FileId> file_id_at(int folder, const char* name, bool follow = false);
// Of an open descriptor.
std::optional<FileId> file_id_of(int fd);

// Judges a file by what it is, not by its name: given the folder it is (or
// would be) in, its name there, and its identity when something is there.
// A refusal is the sentence to give.
using Judge = std::function<std::optional<std::string>(int folder, const std::string& name,
                                                       const std::optional<FileId>& id)>;

// Why a file in an area could not be had.
struct Failed {
  enum class Why {
    outside,  // the path leaves the area (a link out, the area unusable)
    missing,  // a folder on the way, or a dangling link's target, is not there
    refused,  // the judge said no: `words` is its sentence
    system,   // the system refused: `error` is errno, `words` its text
  };
  Why why = Why::system;
  int error = 0;
  std::string words;
};

// A file in an area: the folder it is in, held open, and its name there
// (after links). Copies share the folder's descriptor.
class Target {
 public:
  // `rest`: the path below the area, plain names separated by "/" (what
  // the caller allowed). Links on the way and at the end are followed by
  // hand, at most 40 hops, each kept inside `area`; the area's own folder
  // may be reached through links. A file there is judged as it is; none
  // there, the name is judged (a journal name beside a database).
  static Result<Target, Failed> locate(const std::filesystem::path& area, std::string_view rest,
                                       Judge judge);

  int folder() const { return folder_->get(); }
  const std::string& name() const { return name_; }
  // The area's folder joined with the rest, as given (links not resolved):
  // for names and extensions only, never opened.
  const std::filesystem::path& path() const { return path_; }

  // The whole file, at most `cap` bytes and one past to know it holds more:
  // opened without following a link and without blocking, judged on the
  // descriptor, refused unless a regular file.
  Result<std::string, ReadFailure> read(std::size_t cap) const;
  // Removes the file, judged just before.
  Result<void, Failed> remove() const;
  // The judge's word on the descriptor `fd` of this target.
  std::optional<std::string> judged(int fd) const;
  // The judge's word on what the name holds now.
  std::optional<std::string> judged_name() const;

 private:
  std::shared_ptr<Descriptor> folder_;
  std::string name_;
  std::filesystem::path path_;
  Judge judge_;
};

// A file a script writes, replaced whole: a new file is made inside the
// target's folder, with a random name, O_EXCL and the old file's mode;
// `commit` flushes it, judges what the final name holds right then, renames
// the new file over it and flushes the folder. Until then the old file is
// untouched, and a replacement dropped uncommitted removes its new file.
// Failures are the system's own words alone (the caller names the file),
// or the judge's sentence. A target that is not a regular file (a folder, a
// FIFO) is refused.
class Replacement {
 public:
  static Result<Replacement, Failed> open(const Target& target);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  // The new file's descriptor, for writers that take one.
  int fd() const { return fd_; }
  Result<void, std::string> write(std::string_view bytes);
  Result<void, Failed> commit();

 private:
  explicit Replacement(Target target) : target_(std::move(target)) {}
  Target target_;
  std::string temp_;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace velmo_core::files
