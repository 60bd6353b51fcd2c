// SQLite's descriptors and the description locks kept for them.

#include "velmo_core/store/sqlite/descriptors.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "velmo_core/text.hpp"

namespace velmo_core::store::sqlite {

namespace {

using Key = std::pair<dev_t, ino_t>;

// One file SQLite has open, however many of its descriptors name it.
struct File {
  int users = 0;       // SQLite's descriptors of the file now open
  int lock_fd = -1;    // the description its locks are kept on, made at the first lock
  bool plain = false;  // no description could be made: locks go to SQLite's descriptors
  std::string path;    // the name SQLite first opened it by
};

struct Table {
  std::mutex mutex;
  std::unordered_map<int, Key> by_fd;
  std::map<Key, File> files;
};

// Never destroyed: SQLite closes connections from other objects' destructors
// at exit, and each close comes through here.
Table& table() {
  static Table* t = new Table;
  return *t;
}

std::atomic<bool> installed{false};
// Whether the kernel takes description locks (Linux 3.15 and later); without
// them the hooks still know SQLite's files, and SQLite keeps POSIX locks.
bool description_locks = false;

int hooked_open(const char* path, int flags, int mode) {
  int fd = ::open(path, flags, mode);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  const Key key{st.st_dev, st.st_ino};
  Table& t = table();
  std::lock_guard lock(t.mutex);
  try {
    t.by_fd.insert_or_assign(fd, key);
    File& f = t.files[key];
    if (f.users == 0 && f.path.empty()) f.path = path;
    ++f.users;
  } catch (const std::bad_alloc&) {
    // An untracked descriptor would take its locks apart from the others of
    // its file: fail the open instead, as SQLite expects an open may.
    t.by_fd.erase(fd);
    if (auto f = t.files.find(key); f != t.files.end() && f->second.users == 0) t.files.erase(f);
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

int hooked_close(int fd) {
  int lock_fd = -1;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.by_fd.find(fd);
    if (it != t.by_fd.end()) {
      auto f = t.files.find(it->second);
      t.by_fd.erase(it);
      // SQLite closes its last descriptor of a file only once it holds no
      // lock on it (it keeps the descriptor open until then), so the
      // description goes with it.
      if (f != t.files.end() && --f->second.users == 0) {
        lock_fd = f->second.lock_fd;
        t.files.erase(f);
      }
    }
  }
  if (lock_fd >= 0) ::close(lock_fd);
  return ::close(fd);
}

// A new description of the file `fd` names, through its /proc link (which
// reaches the file even once renamed or removed): writable when the file
// lets this process write it, since write locks need that.
int describe(int fd, const Key& key) {
  char name[40];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  int d = ::open(name, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (d < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    d = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  }
  if (d < 0) return -1;
  struct stat st {};
  if (::fstat(d, &st) != 0 || Key{st.st_dev, st.st_ino} != key) {
    ::close(d);
    return -1;
  }
  return d;
}

// The descriptor a lock on `fd` is taken through; -1 to take it on `fd`
// itself as a POSIX lock (a descriptor opened before the hooks, or a file no
// description could be made for).
int lock_descriptor(int fd) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.by_fd.find(fd);
  if (it == t.by_fd.end()) return -1;
  auto f = t.files.find(it->second);
  if (f == t.files.end() || f->second.plain) return -1;
  if (f->second.lock_fd < 0) {
    f->second.lock_fd = describe(fd, f->first);
    if (f->second.lock_fd < 0) f->second.plain = true;
  }
  return f->second.lock_fd;
}

int hooked_fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (cmd != F_SETLK && cmd != F_SETLKW && cmd != F_GETLK) return ::fcntl(fd, cmd, arg);
  auto* asked = static_cast<struct flock*>(arg);
  int d = description_locks ? lock_descriptor(fd) : -1;
  if (d < 0) return ::fcntl(fd, cmd, asked);
  struct flock l = *asked;
  l.l_pid = 0;  // the kernel refuses a description lock with a pid set
  int ofd = cmd == F_SETLK ? F_OFD_SETLK : cmd == F_SETLKW ? F_OFD_SETLKW : F_OFD_GETLK;
  int rc = ::fcntl(d, ofd, &l);
  if (rc == 0 && cmd == F_GETLK) *asked = l;
  return rc;
}

// Whether the kernel takes description locks (Linux 3.15 and later).
bool kernel_has_description_locks() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  bool ok = ::fcntl(fd, F_OFD_GETLK, &l) == 0;
  ::close(fd);
  return ok;
}

void install() {
  description_locks = kernel_has_description_locks();
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall) return;
  // The unix VFS keeps one table of system calls for all its variants, so
  // these hooks serve every SQLite file of the process.
  const std::pair<const char*, sqlite3_syscall_ptr> hooks[] = {
      {"open", reinterpret_cast<sqlite3_syscall_ptr>(&hooked_open)},
      {"close", reinterpret_cast<sqlite3_syscall_ptr>(&hooked_close)},
      {"fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&hooked_fcntl)},
  };
  for (const auto& [name, hook] : hooks) {
    if (vfs->xSetSystemCall(vfs, name, hook) != SQLITE_OK) {
      // A partial set would track descriptors it never sees closed: back out.
      for (const auto& [undo, unused] : hooks) vfs->xSetSystemCall(vfs, undo, nullptr);
      return;
    }
  }
  installed = true;
}

// The programs that link the store install the hooks before main, so no
// SQLite descriptor of theirs is ever opened without them.
[[gnu::constructor]] void install_at_start() {
  keep_locks();
}

constexpr std::string_view suffixes[] = {"-wal", "-shm", "-journal"};

// The database a file SQLite opened by `name` belongs to: the name without
// its journal suffix.
std::string database_of(const std::string& name) {
  for (std::string_view s : suffixes) {
    if (name.size() > s.size() && std::string_view(name).ends_with(s)) {
      return name.substr(0, name.size() - s.size());
    }
  }
  return name;
}

std::optional<std::string> tracked(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto f = t.files.find(Key{st.st_dev, st.st_ino});
  if (f == t.files.end()) return std::nullopt;
  return database_of(f->second.path);
}

}  // namespace

void keep_locks() {
  static std::once_flag once;
  std::call_once(once, install);
}

bool locks_kept() {
  return installed;
}

std::optional<std::string> open_database(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  if (auto db = tracked(path)) return db;
  // A journal name beside an open database is its file even before SQLite
  // makes it: a `-journal` put there would be rolled back into the database.
  const std::string name = path.filename().string();
  for (std::string_view s : suffixes) {
    if (name.size() > s.size() && std::string_view(name).ends_with(s)) {
      auto base = path.parent_path() / name.substr(0, name.size() - s.size());
      if (auto db = tracked(base)) return db;
    }
  }
  return std::nullopt;
}

namespace {

struct Listings {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::vector<ListedFile>> lists;
};

Listings& listings() {
  static Listings* l = new Listings;
  return *l;
}

std::vector<ListedFile> all_listed() {
  Listings& l = listings();
  std::lock_guard lock(l.mutex);
  std::vector<ListedFile> out;
  for (const auto& [id, files] : l.lists) out.insert(out.end(), files.begin(), files.end());
  return out;
}

enum class Kind { app, run_log, database, listed };

// What an open database is, by the name it was opened by: app files end in
// .velmodb (trial copies too), a run log is `logs.db`.
Kind kind_of(const std::string& database) {
  if (std::string_view(database).ends_with(".velmodb")) return Kind::app;
  if (std::filesystem::path(database).filename() == "logs.db") return Kind::run_log;
  return Kind::database;
}

std::string sentence(std::string_view shown, Kind kind, bool journal) {
  std::string_view what;
  switch (kind) {
    case Kind::app:
      what = journal ? " is a journal of an open app's file" : " is the file of an open app";
      break;
    case Kind::run_log:
      what = journal ? " is a journal of the run log of an open app"
                     : " is the run log of an open app";
      break;
    case Kind::database:
      what = journal ? " is a journal of a database the studio has open"
                     : " is a database the studio has open";
      break;
    case Kind::listed:
      what = journal ? " is a journal of the file of an app in the list"
                     : " is the file of an app in the list";
      break;
  }
  return text::valid_or_replaced(shown) + std::string(what) +
         ": scripts and tools can't read or change it";
}

// The open database `id` is, and whether it is one of its journals.
std::optional<std::pair<std::string, bool>> open_as(const velmo_core::files::FileId& id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto f = t.files.find(Key{id.device, id.inode});
  if (f == t.files.end()) return std::nullopt;
  std::string db = database_of(f->second.path);
  const bool journal = db != f->second.path;
  return std::make_pair(std::move(db), journal);
}

// Whether `id` is a listed app file (`journals`: or one of its journals).
bool listed(const std::vector<ListedFile>& list, const velmo_core::files::FileId& id,
            bool journals) {
  for (const ListedFile& file : list) {
    if (file.known && *file.known == id) return true;
    for (std::string_view suffix : {std::string_view(""), std::string_view("-wal"),
                                    std::string_view("-shm"), std::string_view("-journal")}) {
      if (!suffix.empty() && !journals) break;
      auto there = velmo_core::files::file_id(file.path.native() + std::string(suffix));
      if (there && *there == id) return true;
    }
  }
  return false;
}

}  // namespace

Listing::Listing() {
  Listings& l = listings();
  std::lock_guard lock(l.mutex);
  id_ = l.next++;
}

Listing::~Listing() {
  Listings& l = listings();
  std::lock_guard lock(l.mutex);
  l.lists.erase(id_);
}

void Listing::set(std::vector<ListedFile> files) {
  Listings& l = listings();
  std::lock_guard lock(l.mutex);
  l.lists[id_] = std::move(files);
}

std::optional<std::string> refuse_file(int folder, const std::string& name,
                                       const std::optional<velmo_core::files::FileId>& id,
                                       std::string_view shown) {
  std::vector<ListedFile> known;
  bool looked = false;
  auto listed_files = [&]() -> const std::vector<ListedFile>& {
    if (!looked) known = all_listed();
    looked = true;
    return known;
  };
  if (id) {
    if (auto open = open_as(*id)) return sentence(shown, kind_of(open->first), open->second);
    if (listed(listed_files(), *id, false)) return sentence(shown, Kind::listed, false);
    if (listed(listed_files(), *id, true)) return sentence(shown, Kind::listed, true);
  }
  // A journal name beside a database is its file even before SQLite makes
  // it: a `-journal` put there would be rolled back into the database.
  for (std::string_view s : suffixes) {
    if (name.size() <= s.size() || !std::string_view(name).ends_with(s)) continue;
    const std::string base = name.substr(0, name.size() - s.size());
    auto of = velmo_core::files::file_id_at(folder, base.c_str(), true);
    if (!of) continue;
    if (auto open = open_as(*of); open && !open->second) {
      return sentence(shown, kind_of(open->first), true);
    }
    if (listed(listed_files(), *of, false)) return sentence(shown, Kind::listed, true);
  }
  return std::nullopt;
}

velmo_core::files::Judge judge(std::string shown) {
  return [shown = std::move(shown)](int folder, const std::string& name,
                                    const std::optional<velmo_core::files::FileId>& id) {
    return refuse_file(folder, name, id, shown);
  };
}

std::optional<std::string> refuse_open_database(const std::filesystem::path& path,
                                                std::string_view shown_as) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  auto id = velmo_core::files::file_id(path);
  auto no = refuse_file(dir, path.filename().string(), id,
                        shown_as.empty() ? std::string_view(path.native()) : shown_as);
  ::close(dir);
  return no;
}

}  // namespace velmo_core::store::sqlite
