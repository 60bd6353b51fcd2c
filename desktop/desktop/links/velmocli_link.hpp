#pragma once
// Two small services of the studio's own pages: making `velmocli`, which
// ships beside this program, callable from a terminal by a symbolic link in
// a folder that terminals search; and opening a page of Velmo Console in
// the system browser, refusing every other address, so that a page cannot
// use the studio to open whatever it likes.

#include <filesystem>
#include <string>
#include <string_view>

#include "velmo_core/result.hpp"

namespace desktop {

// Where the command's link may go, and what it links to.
struct CommandPlaces {
  // The running program; `velmocli` is looked for beside it.
  std::filesystem::path program;
  // Tried first; a link here is found by every terminal.
  std::filesystem::path system_folder = "/usr/local/bin";
};

// The places of this process: its own executable, /usr/local/bin.
velmo_core::Result<CommandPlaces, std::string> command_places();

// Links `velmocli` into the system folder, else into ~/.local/bin, and says
// what to do next: a message for the user, or a failure sentence.
velmo_core::Result<std::string, std::string> install_command();
velmo_core::Result<std::string, std::string> install_command(const CommandPlaces& places);

// Opens the URL in the system browser when it is a page of Velmo Console.
velmo_core::Result<void, std::string> open_control_page(std::string_view url);

namespace command {

// Makes `{folder}/velmocli` a symbolic link to `target`, replacing a link
// of that name wherever it pointed, but nothing else: its path, or a
// failure sentence.
velmo_core::Result<std::filesystem::path, std::string> link_into(
    const std::filesystem::path& folder, const std::filesystem::path& target);

}  // namespace command

}  // namespace desktop
