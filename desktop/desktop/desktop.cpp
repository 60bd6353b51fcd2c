/*
 * Fetches the shared desktop state from the shell, as a pointer that may be empty or as one that
 * must be there, and makes and recognises app window labels.
 */
#include "desktop/desktop.hpp"

namespace desktop {

std::shared_ptr<Desktop> state_of(const shell::Shell& shell) { return shell.state<Desktop>(); }

std::shared_ptr<Desktop> state(const shell::Shell& shell) {
  auto desktop = state_of(shell);
  if (!desktop) velmo_core::broken("state() called before manage() for desktop::Desktop");
  return desktop;
}

bool is_app_label(std::string_view label) { return label.starts_with("app-"); }

std::string app_label(std::string_view id) { return "app-" + std::string(id); }

}  // namespace desktop
