#include "desktop/desktop.hpp"

namespace desktop {

std::shared_ptr<Desktop> state_of(const shell::Shell& shell) { return shell.state<Desktop>(); }

Desktop& state(const shell::Shell& shell) {
  auto desktop = state_of(shell);
  if (!desktop) velmo_core::broken("state() called before manage() for desktop::Desktop");
  // The shell keeps the state for its own life, which outlasts every caller.
  return *desktop;
}

bool is_app_label(std::string_view label) { return label.starts_with("app-"); }

std::string app_label(std::string_view id) { return "app-" + std::string(id); }

}  // namespace desktop
