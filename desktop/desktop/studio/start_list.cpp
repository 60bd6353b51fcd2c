#include "desktop/studio/start_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "desktop/cloud/link.hpp"
#include "desktop/windows.hpp"
#include "velmo_core/text.hpp"

namespace desktop {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

// `{"version": n}` is a few bytes; a larger file is no record of the panel's.
constexpr std::size_t seen_file_cap = 64 * 1024;

// The bytes of a small file, none past `seen_file_cap`. The start screen
// reads this for every app each few seconds, so no more is asked of the
// system than open, read and close: a link is not followed, a FIFO is not
// waited on (it reads as empty or fails), a folder fails its read, and a
// device is read no further than the cap.
std::optional<std::string> seen_file_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > seen_file_cap) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The version the studio panel last showed, none for anything but a
// non-negative integer.
std::optional<std::uint64_t> seen_version(const std::filesystem::path& folder) {
  auto text = seen_file_text(folder.native() + "/seen.json");
  if (!text) return std::nullopt;
  auto v = Value::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("version");
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

Value StartApp::to_json() const {
  Value out = view.to_json();
  out["state"] = state ? Value(*state) : Value(nullptr);
  return out;
}

std::optional<std::string> state_line(const std::filesystem::path& data_folder, bool trying) {
  std::string line;
  auto part = [&](std::string_view text) {
    if (!line.empty()) line += " \u00b7 ";
    line += text;
  };
  if (auto version = seen_version(data_folder)) part("Version " + std::to_string(*version));
  if (cloud::link(data_folder)) part("on Velmo Cloud");
  if (trying) part("trying on a copy");
  if (line.empty()) return std::nullopt;
  return vc::text::upper_first(line);
}

std::vector<StartApp> list_apps(const App& app, Desktop& desktop) {
  refresh_menus(app);
  auto views = desktop.apps->views();
  std::vector<StartApp> rows;
  rows.reserve(views.size());
  for (auto& view : views) {
    auto state = state_line(desktop.apps->data_dir(view.id), view.trying);
    rows.push_back({std::move(view), std::move(state)});
  }
  return rows;
}

}  // namespace desktop
