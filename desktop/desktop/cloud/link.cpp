/*
 * Reads and writes one small JSON record that links an app's folder to its published copy. Both
 * functions derive the same path from the folder and share no other state, so link reads back from
 * disk what save put there. Reading turns a failure into no link, while writing reports its
 * failures as text.
 */
#include "desktop/cloud/link.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include "velmo_core/files.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/private_folders.hpp"

namespace desktop::cloud {

namespace {

constexpr const char* cloud_file_name = "cloud.json";
// A link is two short texts; anything larger is not one.
constexpr std::size_t cloud_link_cap = 64 * 1024;

}  // namespace

std::optional<Link> link(const std::filesystem::path& folder) {
  auto text = velmo_core::files::read_bounded(folder / cloud_file_name, {.cap = cloud_link_cap});
  if (!text) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which the object test below
  // turns away.
  auto v = velmo_core::json::Value::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto app = v.find("app");
  auto url = v.find("url");
  if (app == v.end() || url == v.end() || !app->is_string() || !url->is_string()) {
    return std::nullopt;
  }
  return Link{app->get<std::string>(), url->get<std::string>()};
}

velmo_core::Result<void, std::string> save(const std::filesystem::path& folder,
                                           const std::optional<Link>& link) {
  auto path = folder / cloud_file_name;
  if (!link) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return velmo_core::err(path.string() + ": " + std::strerror(errno));
    }
    return {};
  }
  std::error_code ec;
  ec = velmo_core::files::make_private_folders(folder);
  if (ec) return velmo_core::err(ec.message());
  velmo_core::json::Value v = velmo_core::json::Value::object();
  v["app"] = link->app;
  v["url"] = link->url;
  // The replace handler puts U+FFFD in place of bytes that aren't UTF-8; the default handler would
  // throw here.
  auto text = v.dump(2, ' ', false, velmo_core::json::Value::error_handler_t::replace);
  auto written = velmo_core::files::write_atomic(path, text, {.plain = true});
  if (!written) return velmo_core::err(path.string() + ": " + written.error());
  return {};
}

}  // namespace desktop::cloud
