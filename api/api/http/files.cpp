#include "api/http/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <optional>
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
  auto held = std::make_shared<File::Descriptor>(fd);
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

struct Files::Cache {
  struct Entry {
    std::string path;  // below the folder, decoded
    Identity identity;
    std::shared_ptr<const std::string> bytes;
  };
  struct State {
    std::list<Entry> order;  // the most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> at;
    std::size_t bytes = 0;
  };

  explicit Cache(Limits limits) : limits(limits) {}

  std::shared_ptr<const std::string> find(const std::string& path, const Identity& identity) {
    auto state = held.lock();
    auto it = state->at.find(path);
    if (it == state->at.end()) return nullptr;
    if (!(it->second->identity == identity)) return nullptr;
    state->order.splice(state->order.begin(), state->order, it->second);
    return it->second->bytes;
  }

  void put(const std::string& path, const Identity& identity,
           std::shared_ptr<const std::string> bytes) {
    if (bytes->size() > limits.total || limits.entries == 0) return;
    auto state = held.lock();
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
    state->order.push_front(Entry{path, identity, std::move(bytes)});
    state->at.emplace(path, state->order.begin());
  }

  const Limits limits;
  std::atomic<bool> unsupported{false};  // the kernel has no openat2
  velmo_core::sync::Mutex<State> held{"asset cache lock"};
};

Files::Files(std::filesystem::path root, Limits limits)
    : root_(std::move(root)), cache_(std::make_shared<Cache>(limits)) {
  plain_ = !root_.empty();
  for (const auto& part : root_) {
    if (part == "." || part == "..") plain_ = false;
  }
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
    // Without a link on the way, the file's real path is the folder's plus
    // `below`: inside. A link fails the open; when it may be in the folder's
    // own path, that path is resolved (a few lookups, as the full check
    // would) and the open tried below the result. A link below the folder
    // sends the request to the full check.
    int fd = plain_ ? open_without_links(root_.native() + below) : -ELOOP;
    if (fd == -ELOOP) {
      std::error_code ec;
      const fs::path real_root = fs::canonical(root_, ec);
      if (!ec) fd = open_without_links(real_root.native() + below);
    }
    if (fd == -ENOSYS) cache_->unsupported.store(true, std::memory_order_relaxed);
    if (fd >= 0) {
      auto held = std::make_shared<File::Descriptor>(fd);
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
            if (settled(identity, cache_->limits.settle)) cache_->put(below, identity, bytes);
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
