/*
 * Puts the command-line tool within reach of terminals by a symbolic link, and hands console pages
 * to the browser. An install goes from the program's own path to the tool beside it, then tries
 * the system folder and, if that fails, one in the home folder; the answer is worded by where the
 * link landed. Failures come back as sentences for the user, and so does the refusal of an address
 * that is not a console page.
 */
#include "desktop/links/velmocli_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/account/browser.hpp"
#include "desktop/account/tokens.hpp"
#include "velmo_core/text.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;

namespace {

std::string link_shown(const fs::path& path) {
  return vc::text::valid_or_replaced(path.native());
}

// The path's parts, so that "/a//b/" and "/a/b" compare equal.
std::vector<std::string> link_path_parts(std::string_view path) {
  // Empty parts and "." are dropped, but ".." is kept and links aren't resolved. The leading "/"
  // is a part of its own, so "a/b" doesn't equal "/a/b", and an empty PATH entry matches no
  // absolute folder.
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  return parts;
}

bool listed_on_path(const fs::path& folder) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const auto wanted = link_path_parts(folder.native());
  std::string_view entries(path);
  for (std::size_t at = 0; at <= entries.size();) {
    std::size_t end = entries.find(':', at);
    if (end == std::string_view::npos) end = entries.size();
    if (link_path_parts(entries.substr(at, end - at)) == wanted) return true;
    at = end + 1;
  }
  return false;
}

// A build made in the source tree: the program in `{build}/desktop/`, with
// CMake's cache in `{build}`.
std::optional<fs::path> source_build_folder(const fs::path& folder) {
  if (folder.filename() != "desktop") return std::nullopt;
  // With the program at /src/build/desktop/studio the answer is /src/build. The error code keeps a
  // failed lookup from throwing: it counts as no build.
  std::error_code error;
  if (!fs::is_regular_file(folder.parent_path() / "CMakeCache.txt", error)) return std::nullopt;
  return folder.parent_path();
}

}  // namespace

vc::Result<CommandPlaces, std::string> command_places() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return vc::err(error.message());
  return CommandPlaces{std::move(program)};
}

vc::Result<std::string, std::string> install_command() {
  VELMO_TRY(const auto places, command_places());
  return install_command(places);
}

vc::Result<std::string, std::string> install_command(const CommandPlaces& places) {
  const fs::path folder = places.program.parent_path();
  const fs::path tool = folder / "velmocli";
  struct stat status;
  // stat follows links, so a link to a regular file will do, and status is read only when the call
  // succeeded.
  if (::stat(tool.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    if (auto build = source_build_folder(folder)) {
      return vc::err("The velmocli command isn't built yet: run `cmake --build " +
                     link_shown(*build) + " --target velmocli` in the repository, then try again.");
    }
    return vc::err("The velmocli command is missing from Velmo Studio (" + link_shown(tool) +
                   " not found): install Velmo Studio again.");
  }
  // Checked before either folder is tried, so an unset HOME ends the install with nothing changed.
  const char* home = std::getenv("HOME");
  if (!home) return vc::err(std::string("HOME is not set"));
  auto link = command::link_into(places.system_folder, tool);
  // Any failure in the system folder leads here, a missing permission as much as a foreign file of
  // that name. Its sentence is dropped: the user reads the one about the home folder.
  if (!link) link = command::link_into(fs::path(home) / ".local/bin", tool);
  if (!link) return vc::err(std::move(link).error());
  const fs::path link_folder = link->parent_path();
  if (listed_on_path(link_folder) ||
      link_path_parts(link_folder.native()) == link_path_parts(places.system_folder.native())) {
    return "Installed: " + link_shown(*link) + ". Try `velmocli --help` in a terminal.";
  }
  return "Installed: " + link_shown(*link) + ". Add " + link_shown(link_folder) +
         " to your PATH, then try `velmocli --help` in a new terminal.";
}

vc::Result<void, std::string> open_control_page(std::string_view url) {
  if (!velmo::VELMO().is_page(url)) return vc::err(std::string("not a page of Velmo Console"));
  return account::open_browser(std::string(url));
}

namespace command {

vc::Result<fs::path, std::string> link_into(const fs::path& folder, const fs::path& target) {
  const fs::path link = folder / "velmocli";
  auto failed = [&](int error) { return vc::err(link_shown(link) + ": " + std::strerror(error)); };
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) return failed(made.value());
  struct stat status;
  // lstat looks at the link itself: one whose target is gone is still found and replaced, where
  // stat would miss it and symlink would then fail because the name is taken.
  if (::lstat(link.c_str(), &status) == 0) {
    if (!S_ISLNK(status.st_mode)) {
      return vc::err(link_shown(link) + " exists and is not Velmo's: remove it first");
    }
    if (::unlink(link.c_str()) != 0) return failed(errno);
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) return failed(errno);
  return link;
}

}  // namespace command

}  // namespace desktop
