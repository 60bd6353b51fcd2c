#include "api/local/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "velmo_core/files.hpp"

namespace api::local {

namespace vc = velmo_core;
namespace fs = std::filesystem;

namespace {

std::string failed(const fs::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

}  // namespace

vc::Result<std::optional<std::string>, std::string> read_json_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return vc::err(failed(path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return vc::err(failed(path, errno));
  if (S_ISDIR(st.st_mode)) return vc::err(failed(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return vc::err(path.string() + ": not a regular file");
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vc::err(failed(path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > json_file_cap) {
      return vc::err(path.string() + ": the file is larger than 16 MiB");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

std::string pretty(const vc::json::Value& value) {
  return value.dump(2, ' ', false, vc::json::Value::error_handler_t::replace);
}

vc::Result<void, std::string> write_json_file(const fs::path& path, const vc::json::Value& value,
                                              bool secret) {
  std::string bytes = pretty(value);
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return vc::err(folder.string() + ": " + ec.message());
  }
  auto wrote = vc::files::write_atomic(path, bytes, {.secret = secret, .plain = true});
  if (!wrote) return vc::err(path.string() + ": " + wrote.error());
  return {};
}

}  // namespace api::local
