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

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The refusal for a script or tool that names such a file, none for any
// other: "{path} is the file of an open app: scripts and tools can't read or
// change it", or for a journal beside one, "{path} is a journal of an open
// app's file: scripts and tools can't read or change it". `shown_as` names
// the file in the text in place of `path` (a script's own name for it).
std::optional<std::string> refuse_open_database(const std::filesystem::path& path,
                                                std::string_view shown_as = {});

}  // namespace velmo_core::store::sqlite
