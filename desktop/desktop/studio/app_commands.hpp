#pragma once
// The start screen's and the New app window's commands on apps and their
// files: listing, opening, adding, creating, the examples, converting,
// relocating, removing and undoing, and the New app window.

#include <span>

#include "desktop/studio/page_commands.hpp"

namespace desktop::commands {

std::span<const Entry> app_entries();

}  // namespace desktop::commands
