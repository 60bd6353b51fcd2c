#include "api/http/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "api/http/router.hpp"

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

Task<Response> Files::serve(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r(405);
    r.headers.set("allow", "GET, HEAD");
    co_return r;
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
