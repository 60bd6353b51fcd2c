#pragma once
// The descriptors SQLite opens in this process, and the locks it keeps on
// them.
//
// SQLite keeps its locks on a database, and on the shared-memory file beside
// it, as POSIX advisory locks. POSIX drops every lock a process holds on a
// file when any descriptor of that file is closed in the process, whoever
// opened it: a file dialog sniffing the app file's type, a script reading it,
// a library indexing a folder. With the locks gone, the next outside program
// that opens and closes the file (the sqlite3 shell, a backup tool) believes
// it is the last user, checkpoints and deletes the `-wal`, and every commit
// this process makes afterwards goes into a deleted file.
//
// So SQLite's open, close and fcntl calls go through hooks (the unix VFS's
// system-call table): every lock SQLite asks for on a file is taken as an
// open-file-description lock on one descriptor this module opens for that
// file and closes only when SQLite has closed its last descriptor of it. A
// close of any other descriptor leaves those locks alone. One description per
// file keeps the per-process sharing SQLite expects (its connections of one
// file share their locks, as they do under POSIX), and description locks
// conflict with other processes' POSIX locks, so outside programs see them as
// before.
//
// The same table answers which files are an open store's own, for the
// places that refuse to let scripts and tools read or change them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/area.hpp"

namespace velmo_core::store::sqlite {

// Installs the hooks. Every connection the system opens goes through
// `Connection::open`, which calls this first, and a program that links it
// installs them at start, before any SQLite call; calling it again does
// nothing. Where the kernel has no description locks, SQLite keeps its POSIX
// locks and the hooks only know its files.
void keep_locks();

// Whether the hooks are in place.
bool locks_kept();

// The database SQLite has open in this process that `path` is, or would be
// beside it (its `-wal`, `-shm` or `-journal`, present or not): the path the
// database was opened by. None when `path` is no such file. Links at `path`
// are followed, and identity is the file's (device, inode), so another name
// of the same file is found too.
std::optional<std::string> open_database(const std::filesystem::path& path);

// One app file the program lists: its path, and its identity when it was
// last seen there (a file moved away is still known for what it is).
struct ListedFile {
  std::filesystem::path path;
  std::optional<velmo_core::files::FileId> known;
};

// The app files of one list (an app registry's files and their trial
// copies), refused to scripts and tools whether a store has them open or
// not, together with their `-wal`, `-shm` and `-journal`, while this lives.
// The list's owner sets it anew whenever the list changes.
class Listing {
 public:
  Listing();
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  void set(std::vector<ListedFile> files);

 private:
  std::uint64_t id_;
};

// The refusal for a script or tool that reaches `name` in the folder
// `folder` (a descriptor), `id` being what is there now (none: nothing),
// or none when it may: a file SQLite has open in this process or a journal
// name beside one, and any listed app file or journal of one. The sentence
// names the file as `shown` and says what it is: "{} is the file of an open
// app", "{} is a journal of an open app's file", "{} is the run log of an
// open app", "{} is a journal of the run log of an open app", "{} is a
// database the studio has open", "{} is a journal of a database the studio
// has open", "{} is the file of an app in the list", "{} is a journal of
// the file of an app in the list", each followed by ": scripts and tools
// can't read or change it".
std::optional<std::string> refuse_file(int folder, const std::string& name,
                                       const std::optional<velmo_core::files::FileId>& id,
                                       std::string_view shown);

// That refusal as a judge for files in an area, naming the file as `shown`.
velmo_core::files::Judge judge(std::string shown);

// The refusal for a file named by a whole path (links followed), none for
// any other. `shown_as` names the file in the text in place of `path` (a
// script's own name for it); either way invalid UTF-8 is replaced.
std::optional<std::string> refuse_open_database(const std::filesystem::path& path,
                                                std::string_view shown_as = {});

}  // namespace velmo_core::store::sqlite
