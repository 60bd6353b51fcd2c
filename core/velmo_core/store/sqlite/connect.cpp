// Opening connections: the one routine, its hardening, the size cap and the
// guard authorizer.

#include "velmo_core/store/sqlite/connect.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "velmo_core/text.hpp"

namespace velmo_core::store::sqlite {

namespace {

// Opens SQLite connections and brings them to a known state before a caller sees them. connect
// runs open, harden and settle in that order; inspect stops after harden. When a step fails, the
// error is returned and the local Connection is destroyed, which closes the handle. The path
// checks, regular_file and app_file, are separate: connect doesn't call them, so a caller that
// wants them runs them first. cap and guard work on a connection that is already open.
constexpr std::string_view system_prefix = "_velmo_";

// Whether a table name, ASCII letters lower-cased, begins with "_velmo_".
bool system_table(const char* name) {
  // The authorizer's texts may be null, and a string_view can't be built from null.
  if (!name) return false;
  std::string_view n(name);
  if (n.size() < system_prefix.size()) return false;
  for (std::size_t i = 0; i < system_prefix.size(); ++i) {
    char c = n[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != system_prefix[i]) return false;
  }
  return true;
}

// For these four codes `first` is the table's name, and `inner` is null unless a trigger or view
// makes the access. So an UPDATE of "_velmo_x" from a trigger is denied, while the same UPDATE as
// a top-level statement passes. SQLite asks while it compiles a statement, so a refusal normally
// shows as a failed prepare.
int guard_decision(const Action& a) {
  switch (a.code) {
    case SQLITE_DELETE:
    case SQLITE_INSERT:
    case SQLITE_READ:
    case SQLITE_UPDATE:
      if (a.inner && system_table(a.first)) return SQLITE_DENY;
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

const char* synchronous_pragma(Synchronous s) {
  switch (s) {
    case Synchronous::off:
      return "PRAGMA synchronous = OFF";
    case Synchronous::full:
      return "PRAGMA synchronous = FULL";
    default:
      return "PRAGMA synchronous = NORMAL";
  }
}

Outcome<void> settle(Connection& c, const Options& o) {
  if (auto r = c.busy_timeout(o.busy_ms); !r.ok()) return err(Error::from(r.error()));
  if (!o.read_only) {
    if (o.wal) {
      auto s = c.prepare("PRAGMA journal_mode = WAL");
      if (!s.ok()) return err(Error::from(s.error()));
      if (auto r = s->run(); !r.ok()) return err(Error::from(r.error()));
    }
    if (o.guard) VELMO_CHECK(guard(c));
  }
  if (auto r = c.exec("PRAGMA foreign_keys = ON"); !r.ok()) return err(Error::from(r.error()));
  if (auto r = c.exec(synchronous_pragma(o.synchronous)); !r.ok())
    return err(Error::from(r.error()));
  if (o.cap && !o.read_only) VELMO_CHECK(cap(c, *o.cap));
  return {};
}

// What a non-regular file is, in a message's words.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

std::string shown(const std::string& path) {
  return text::valid_or_replaced(path);
}

// Reads the link's own text, so it also works when the target is missing. A link that can't be
// read gives "?", and the caller's message can still be built.
std::string link_target(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string("?") : shown(target.native());
}

// lstat of one name: none when nothing is there (a missing folder on the
// way included), else its status.
Outcome<std::optional<struct stat>> status_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // ENOTDIR means a part of the path is a file, as in "a.txt/b", so nothing can lie there. Other
  // failures, such as a folder that may not be searched, are errors and not "nothing there".
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return err(Error::invalid(shown(path) + ": " + std::strerror(errno)));
}

// stat follows the link at which the lstat in status_of stopped, so a failure here concerns the
// target and not the link itself.
bool dangling(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0;
}

}  // namespace

Outcome<std::optional<std::uint64_t>> regular_file(const std::string& path, std::string_view what) {
  VELMO_TRY(std::optional<struct stat> st, status_of(path));
  std::optional<std::uint64_t> size;
  if (st) {
    if (S_ISLNK(st->st_mode)) {
      if (dangling(path)) {
        return err(Error::invalid(shown(path) + " is a link to " + link_target(path) +
                                  ", which isn't there"));
      }
      return err(Error::invalid(shown(path) + " is a link to " + link_target(path) + ", not " +
                                std::string(what) + ": open the file it leads to"));
    }
    if (!S_ISREG(st->st_mode)) {
      return err(Error::invalid(shown(path) + " is " + kind_of(st->st_mode) + ", not " +
                                std::string(what)));
    }
    size = static_cast<std::uint64_t>(st->st_size);
  }
  // For "app.db" this looks at "app.db-wal", "app.db-shm" and "app.db-journal". They are checked
  // even when the main file is absent, because SQLite would use the same names beside a new one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    VELMO_TRY(std::optional<struct stat> beside, status_of(side));
    if (!beside || S_ISREG(beside->st_mode)) continue;
    const std::string is = S_ISLNK(beside->st_mode) ? "a link to " + link_target(side)
                                                    : std::string(kind_of(beside->st_mode));
    return err(Error::invalid(shown(side) + " is " + is + ": SQLite keeps the journal of " +
                              shown(path) + " there, so it is a plain file or nothing"));
  }
  return size;
}

Outcome<bool> app_file(const std::string& path) {
  VELMO_TRY(std::optional<std::uint64_t> size, regular_file(path, "an app file"));
  // Absent and empty differ: no size gives false without an error, size 0 is refused.
  if (size && *size == 0) return err(Error::invalid(shown(path) + " is empty, not an app file"));
  return size.has_value();
}

Outcome<void> harden(Connection& c) {
  struct Setting {
    int op;
    bool on;
  };
  static constexpr Setting settings[] = {
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, false},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, false},
      {SQLITE_DBCONFIG_DEFENSIVE, true},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, false},
  };
  for (const auto& s : settings) {
    auto now = c.config(s.op, s.on);
    if (!now.ok()) return err(Error::from(now.error()));
    // config answers with the state in force, not the one asked for, so a call that succeeds
    // without changing the setting is caught here.
    if (*now != s.on) return err(Error::internal("SQLite kept a setting this program turns off"));
  }
  // The C-level switch too, so no later call can load code into the process.
  sqlite3_enable_load_extension(c.handle(), 0);
  return {};
}

Outcome<Connection> connect(const std::string& path, bool read_only) {
  Options o;
  o.read_only = read_only;
  return connect(path, o);
}

namespace {

// SQLite as Debian builds it reads a name that begins "file:" as a URI, so a
// relative "file:x.velmodb?mode=ro" would open something else. Such a name
// is meant as a file in the current folder: say so.
std::string plain_name(const std::string& path) {
  // Turns "file:x" into "./file:x". Only a name that starts this way is changed; "/d/file:x" stays
  // as it is.
  return path.starts_with("file:") ? "./" + path : path;
}

}  // namespace

Outcome<Connection> connect(const std::string& path, const Options& o) {
  int flags = SQLITE_OPEN_NOMUTEX;
  if (o.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    // Without this flag a missing file makes the open fail instead of starting a new database.
    if (o.create) flags |= SQLITE_OPEN_CREATE;
  }
  auto c = Connection::open(plain_name(path), flags);
  if (!c.ok()) return err(Error::from(c.error()));
  VELMO_CHECK(harden(*c));
  VELMO_CHECK(settle(*c, o));
  return std::move(c).value();
}

Outcome<Connection> inspect(const std::string& path) {
  auto c = Connection::open(plain_name(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!c.ok()) return err(Error::from(c.error()));
  VELMO_CHECK(harden(*c));
  return std::move(c).value();
}

// The division rounds down: 10,000,000 bytes with 4096-byte pages give 2441 pages, or 9,998,336
// bytes. SQLite doesn't lower the limit below the pages the file already has.
Outcome<void> cap(Connection& c, std::uint64_t bytes) {
  auto s = c.prepare("PRAGMA page_size");
  if (!s.ok()) return err(Error::from(s.error()));
  auto row = s->step();
  if (!row.ok()) return err(Error::from(row.error()));
  if (!*row) return err(Error::from(Failure::of_layer("PRAGMA page_size gave no row")));
  auto size = s->integer(0);
  if (!size.ok()) return err(Error::from(size.error()));
  std::uint64_t p = *size < 2 ? 1 : static_cast<std::uint64_t>(*size);
  std::uint64_t pages = bytes / p;
  // A limit smaller than one page, say 1000 bytes with 4096-byte pages, divides to 0, which SQLite
  // doesn't take as a new limit.
  if (pages == 0) pages = 1;
  // SQLite reads the count as a signed 64-bit number.
  if (pages > static_cast<std::uint64_t>(INT64_MAX)) pages = static_cast<std::uint64_t>(INT64_MAX);
  auto set = c.prepare("PRAGMA max_page_count = " + std::to_string(pages));
  if (!set.ok()) return err(Error::from(set.error()));
  if (auto r = set->step(); !r.ok()) return err(Error::from(r.error()));
  return {};
}

Outcome<void> guard(Connection& c) {
  if (auto r = c.authorize(guard_decision); !r.ok()) return err(Error::from(r.error()));
  return {};
}

}  // namespace velmo_core::store::sqlite
