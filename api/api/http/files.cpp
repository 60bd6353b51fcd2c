#include "api/http/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "api/http/router.hpp"
#include "velmo_core/sync.hpp"

namespace api::http {

namespace fs = std::filesystem;

namespace {

// The file's real path when it lies inside the real root (or is it).
std::optional<fs::path> inside(const fs::path& real_root, const fs::path& candidate) {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  const std::string& r = real_root.native();
  const std::string& p = real.native();
  if (p == r) return real;
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 &&
      (r.back() == '/' || p[r.size()] == '/')) {
    return real;
  }
  return std::nullopt;
}

// The path's segments decoded, none when one of them is refused.
std::optional<std::vector<std::string>> pieces(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  while (!path.empty()) {
    auto at = path.find('/');
    auto raw = path.substr(0, at);
    path = at == std::string_view::npos ? std::string_view() : path.substr(at + 1);
    if (raw.empty()) continue;
    auto seg = decode(raw);
    if (!seg || seg->find('/') != std::string::npos || seg->find('\0') != std::string::npos ||
        *seg == "." || *seg == "..") {
      return std::nullopt;
    }
    out.push_back(std::move(*seg));
  }
  return out;
}

// Opens the regular file at a real path; none for anything else.
std::optional<File> open_regular(const fs::path& real) {
  // O_NONBLOCK: a named pipe must not hold the thread; O_NOFOLLOW: a link
  // put in place after the check is not followed.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto held = std::make_shared<velmo_core::Descriptor>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return File{held, static_cast<std::uint64_t>(st.st_size)};
}

struct Found {
  File file;
  std::string name;
};

std::optional<Found> find(const fs::path& root, std::string_view path) {
  auto segs = pieces(path);
  if (!segs) return std::nullopt;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = real_root;
  for (const auto& s : *segs) candidate /= s;
  auto real = inside(real_root, candidate);
  if (!real) return std::nullopt;
  if (fs::is_directory(*real, ec)) {
    real = inside(real_root, *real / "index.html");
    if (!real) return std::nullopt;
  }
  auto file = open_regular(*real);
  if (!file) return std::nullopt;
  return Found{std::move(*file), real->filename().string()};
}

// What tells one version of a file from another.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static Identity of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const Identity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

// Opens `path` for reading with no link followed anywhere along it (the
// kernel refuses the open instead); the descriptor, or the negated errno.
int open_without_links(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -errno;
  }
}

// The whole of a small regular file through its descriptor; none when it
// is not read whole.
std::optional<std::string> read_all(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

bool settled(const Identity& id, std::chrono::nanoseconds settle) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto latest = std::max(ns(id.modified), ns(id.changed));
  return ns(now) - latest >= settle;
}

}  // namespace

velmo_core::Result<File, std::string> open_in(const fs::path& root, std::string_view name) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return velmo_core::err(ec.message());
  const fs::path real = fs::canonical(real_root / name, ec);
  if (ec) return velmo_core::err(ec.message());
  if (!inside(real_root, real)) return velmo_core::err(std::string("a link out of the folder"));
  // As `open_regular`: a pipe must not hold the thread, and a link put in
  // place after the check is not followed.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return velmo_core::err(std::string(std::strerror(errno)));
  auto held = std::make_shared<velmo_core::Descriptor>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return velmo_core::err(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return velmo_core::err(std::string("not a regular file"));
  return File{std::move(held), static_cast<std::uint64_t>(st.st_size)};
}

std::string_view media_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
  }};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = lower(name.substr(dot));
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// Tells, without looking at the disk, whether anything that a cached file's
// answer rests on may have changed since it was cached: the file itself and
// each folder from "/" down to it, watched through inotify. The kernel
// queues an event before the call that made the change returns, so a
// request that reads the queue empty after a change has been made can't
// miss it. Any event that touches the way to a cached file (a name on it
// created, removed or moved, a folder's or the file's attributes, the
// file's bytes) forgets every watched entry; changes to other names in the
// same folders are passed over.
//
// Not seen: a file system mounted over a folder on the way, and bytes
// changed through a shared mapping; the kernel reports neither.
class Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (const int fd = fd_.load(); fd >= 0) ::close(fd);
  }

  // The inotify descriptor, -1 before `begin`; once set it stays until the
  // watch ends, so it may be read without the lock that guards the rest.
  int descriptor() const { return fd_.load(std::memory_order_acquire); }

  // Whether events may be queued on `fd` (a failure counts as yes).
  static bool pending(int fd) {
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) != 0 || bytes > 0;
  }

  // Reads every queued event; false when one of them may concern a watched
  // path (every watch is then dropped). Nothing watched is quiet.
  bool quiet() {
    const int fd = descriptor();
    if (fd < 0) return true;
    alignas(inotify_event) char buf[4096];
    bool calm = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        calm = false;
        break;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (calm) calm = !concerns(*e);
      }
    }
    if (!calm) reset();
    return calm;
  }

  // Opens the descriptor once; false when inotify can't be had (errno set).
  bool begin() {
    if (descriptor() >= 0) return true;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    fd_.store(fd, std::memory_order_release);
    return true;
  }

  // Watches the folders of the absolute `path` from "/" down and the file at
  // its end, in that order: a folder replaced after its parent is watched
  // shows in the parent's events. 0, or the errno of the watch that failed.
  int add(const std::string& path) {
    const int fd = descriptor();
    if (fd < 0 || path.empty() || path.front() != '/') return EINVAL;
    constexpr std::uint32_t folder = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                     IN_ONLYDIR;
    constexpr std::uint32_t file =
        IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
    std::string dir = "/";
    std::size_t at = 0;
    for (;;) {
      while (at < path.size() && path[at] == '/') ++at;
      const std::size_t end = std::min(path.find('/', at), path.size());
      if (end == path.size()) break;  // the file's own name
      const int wd = ::inotify_add_watch(fd, dir.c_str(), folder);
      if (wd < 0) return errno;
      folders_[wd].emplace(path.substr(at, end - at));
      if (dir.size() > 1) dir += '/';
      dir.append(path, at, end - at);
      at = end;
    }
    const int last = ::inotify_add_watch(fd, dir.c_str(), folder);
    if (last < 0) return errno;
    folders_[last].emplace(path.substr(at));
    const int wd = ::inotify_add_watch(fd, path.c_str(), file);
    if (wd < 0) return errno;
    files_.insert(wd);
    return 0;
  }

  // Whether the watches grew past their bound (watches of files no longer
  // cached stay until the next `reset`).
  bool full() const { return folders_.size() + files_.size() > most_watches; }

  // Drops every watch; the events their removal queues are passed over.
  void reset() {
    const int fd = descriptor();
    if (fd < 0) return;
    for (const auto& [wd, names] : folders_) (void)::inotify_rm_watch(fd, wd);
    for (const int wd : files_) (void)::inotify_rm_watch(fd, wd);
    folders_.clear();
    files_.clear();
  }

 private:
  static constexpr std::size_t most_watches = 4096;

  bool concerns(const inotify_event& e) const {
    if (e.wd < 0 || (e.mask & (IN_Q_OVERFLOW | IN_UNMOUNT))) return true;
    if (files_.contains(e.wd)) return true;
    const auto it = folders_.find(e.wd);
    if (it == folders_.end()) return false;
    // The folder's own change (its attributes, or itself moved or removed).
    if (e.len == 0) return true;
    return it->second.contains(std::string_view(e.name));
  }

  std::atomic<int> fd_{-1};
  // A watched folder's names that lead to a cached file.
  std::unordered_map<int, std::set<std::string, std::less<>>> folders_;
  std::set<int> files_;
};

struct Files::Cache {
  struct Entry {
    std::string path;  // below the folder, decoded
    Identity identity;
    std::shared_ptr<const std::string> bytes;
    // Kept under the watch: answered with no look at the disk while the
    // watch stays quiet.
    bool watched = false;
  };
  struct State {
    std::list<Entry> order;  // the most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> at;
    std::size_t bytes = 0;
    bool unwatchable = false;  // inotify failed: entries are checked on every request
  };

  explicit Cache(Limits limits) : limits(limits) {}

  // The bytes of a watched entry while nothing on its way changed.
  //
  // Whether events wait is asked before the lock: events are only ever read
  // under it, so once none wait, any event of a change made before the ask
  // was read, and dealt with, by a holder of the lock this call takes next.
  std::shared_ptr<const std::string> unchanged(const std::string& path) {
    const int fd = watch->descriptor();
    bool waiting = fd >= 0 && Watch::pending(fd);
    auto state = held.lock();
    if (state->at.empty()) return nullptr;
    // The watch began after the ask: whatever it holds is read now.
    if (fd < 0 && watch->descriptor() >= 0) waiting = true;
    if (waiting && !watch->quiet()) {
      forget(*state);
      return nullptr;
    }
    auto it = state->at.find(path);
    if (it == state->at.end() || !it->second->watched) return nullptr;
    state->order.splice(state->order.begin(), state->order, it->second);
    return it->second->bytes;
  }

  std::shared_ptr<const std::string> find(const std::string& path, const Identity& identity) {
    auto state = held.lock();
    auto it = state->at.find(path);
    if (it == state->at.end()) return nullptr;
    if (!(it->second->identity == identity)) return nullptr;
    state->order.splice(state->order.begin(), state->order, it->second);
    return it->second->bytes;
  }

  // Keeps the bytes read of the file at `path` below the folder. With
  // `real` (the file's whole path, reached with no link on the way) the
  // entry is watched, once the watches are set and the file found there
  // afterwards is still the one read.
  void put(const std::string& path, const Identity& identity,
           std::shared_ptr<const std::string> bytes, const std::string* real) {
    if (bytes->size() > limits.total || limits.entries == 0) return;
    auto state = held.lock();
    bool watched = false;
    if (real && !state->unwatchable) {
      // Events queued so far are of changes the identity check already
      // judged; only the ones after the watches below count.
      if (!watch->quiet() || watch->full()) {
        watch->reset();
        forget(*state);
      }
      const int failed = watch->begin() ? watch->add(*real) : errno;
      if (failed == 0) {
        watched = still(*real, identity);
      } else if (failed == ENOSPC || failed == ENOMEM || failed == EMFILE || failed == ENFILE) {
        // The system's bounds on watches: what failed would fail again.
        // Without every watch none of the entries is covered.
        watch->reset();
        forget(*state);
        state->unwatchable = true;
      }
      // Else the way changed while it was watched (a link or a missing
      // folder met): the entry stays unwatched; what is watched still holds.
    }
    if (auto it = state->at.find(path); it != state->at.end()) {
      state->bytes -= it->second->bytes->size();
      state->order.erase(it->second);
      state->at.erase(it);
    }
    while (!state->order.empty() && (state->order.size() + 1 > limits.entries ||
                                     state->bytes + bytes->size() > limits.total)) {
      const Entry& last = state->order.back();
      state->bytes -= last.bytes->size();
      state->at.erase(last.path);
      state->order.pop_back();
    }
    state->bytes += bytes->size();
    state->order.push_front(Entry{path, identity, std::move(bytes), watched});
    state->at.emplace(path, state->order.begin());
  }

  const Limits limits;
  std::atomic<bool> unsupported{false};  // the kernel has no openat2
  velmo_core::sync::Mutex<State> held{"asset cache lock"};
  // Apart from `held` so that its descriptor can be read without it; all
  // else of it is used under `held` only.
  const std::unique_ptr<Watch> watch = std::make_unique<Watch>();

 private:
  // Whether `real`, opened again with no link followed, is the file read.
  static bool still(const std::string& real, const Identity& identity);

  // Drops every entry: what changed is not told, and each file is read
  // again on its next request, then kept under new watches.
  static void forget(State& state) {
    state.order.clear();
    state.at.clear();
    state.bytes = 0;
  }
};

bool Files::Cache::still(const std::string& real, const Identity& identity) {
  const int fd = open_without_links(real);
  if (fd < 0) return false;
  const velmo_core::Descriptor held(fd);
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Identity::of(st) == identity;
}

Files::Files(std::filesystem::path root, Limits limits)
    : root_(std::move(root)), cache_(std::make_shared<Cache>(limits)) {
  plain_ = !root_.empty();
  for (const auto& part : root_) {
    if (part == "." || part == "..") plain_ = false;
  }
  watchable_ = plain_ && root_.is_absolute();
}

std::size_t Files::cached() const {
  return cache_->held.lock()->order.size();
}

Task<Response> Files::serve(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r(405);
    r.headers.set("allow", "GET, HEAD");
    co_return r;
  }
  auto segs = pieces(request.path());
  if (!segs) co_return Response(404);
  if (!segs->empty() && !cache_->unsupported.load(std::memory_order_relaxed)) {
    std::string below;
    for (const auto& s : *segs) {
      below += '/';
      below += s;
    }
    if (watchable_) {
      if (auto bytes = cache_->unchanged(below)) {
        Response r;
        r.headers.set("content-type", media_type(segs->back()));
        r.content = *bytes;
        co_return r;
      }
    }
    // Without a link on the way, the file's real path is the folder's plus
    // `below`: inside. A link fails the open; when it may be in the folder's
    // own path, that path is resolved (a few lookups, as the full check
    // would) and the open tried below the result. A link below the folder
    // sends the request to the full check.
    const std::string direct = plain_ ? root_.native() + below : std::string();
    int fd = plain_ ? open_without_links(direct) : -ELOOP;
    // Only a file reached from the folder's path as given can be watched.
    const bool as_given = fd >= 0 && watchable_;
    if (fd == -ELOOP) {
      std::error_code ec;
      const fs::path real_root = fs::canonical(root_, ec);
      if (!ec) fd = open_without_links(real_root.native() + below);
    }
    if (fd == -ENOSYS) cache_->unsupported.store(true, std::memory_order_relaxed);
    if (fd >= 0) {
      auto held = std::make_shared<velmo_core::Descriptor>(fd);
      struct stat st {};
      const bool known = ::fstat(fd, &st) == 0;
      if (known && S_ISREG(st.st_mode)) {
        Response r;
        r.headers.set("content-type", media_type(segs->back()));
        const auto identity = Identity::of(st);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > cache_->limits.file) {
          r.content = File{std::move(held), size};
          co_return r;
        }
        auto bytes = cache_->find(below, identity);
        if (!bytes) {
          // Small and just opened, so most likely in the page cache: read
          // here rather than through the pool.
          auto read = read_all(fd, static_cast<std::size_t>(size));
          struct stat after {};
          if (read && ::fstat(fd, &after) == 0 && Identity::of(after) == identity) {
            bytes = std::make_shared<const std::string>(std::move(*read));
            if (settled(identity, cache_->limits.settle)) {
              cache_->put(below, identity, bytes, as_given ? &direct : nullptr);
            }
          }
        }
        if (bytes) {
          r.content = *bytes;
          co_return r;
        }
        // Changed while read: the full check below.
      } else if (known && !S_ISDIR(st.st_mode)) {
        co_return Response(404);
      }
      // A folder gets its index through the full check.
    }
  }
  auto look = [root = root_, path = std::string(request.path())] { return find(root, path); };
  auto found = co_await velmo_core::runtime::blocking(look);
  if (!found || !*found) co_return Response(404);
  Response r;
  r.headers.set("content-type", media_type((*found)->name));
  r.content = std::move((*found)->file);
  co_return r;
}

}  // namespace api::http
