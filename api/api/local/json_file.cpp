/*
 * Reads and writes whole JSON files, with a size cap on reading and an atomic replacement on
 * writing. Reading returns raw bytes and leaves parsing to the caller; writing formats the value,
 * makes the folder, then replaces the file.
 */
#include "api/local/json_file.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "velmo_core/files.hpp"
#include "velmo_core/private_folders.hpp"

namespace api::local {

namespace vc = velmo_core;
namespace fs = std::filesystem;

namespace {

std::string failed(const fs::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

}  // namespace

vc::Result<std::optional<std::string>, std::string> read_json_file(const fs::path& path) {
  auto bytes = vc::files::read_bounded(path, {.cap = json_file_cap});
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  const vc::files::ReadFailure& f = bytes.error();
  if (f.too_large) return vc::err(path.string() + ": the file is larger than 16 MiB");
  if (f.not_regular) return vc::err(path.string() + ": not a regular file");
  // Only a missing file counts as none. Other errors, such as denied permission, stay failures, so
  // a caller doesn't mistake an existing file for an empty start.
  if (f.error == ENOENT) return std::optional<std::string>();
  return vc::err(failed(path, f.error));
}

std::string pretty(const vc::json::Value& value) {
  // The `false` leaves non-ASCII text unescaped. With the default error handler, dump would throw
  // on invalid UTF-8.
  return value.dump(2, ' ', false, vc::json::Value::error_handler_t::replace);
}

vc::Result<void, std::string> write_json_file(const fs::path& path, const vc::json::Value& value,
                                              bool secret) {
  std::string bytes = pretty(value);
  fs::path folder = path.parent_path();
  // A bare name such as "apps.json" has no parent path, so there is no folder to make.
  if (!folder.empty()) {
    std::error_code ec;
    ec = vc::files::make_private_folders(folder);
    if (ec) return vc::err(folder.string() + ": " + ec.message());
  }
  auto wrote = vc::files::write_atomic(path, bytes, {.secret = secret, .plain = true});
  if (!wrote) return vc::err(path.string() + ": " + wrote.error());
  return {};
}

}  // namespace api::local
