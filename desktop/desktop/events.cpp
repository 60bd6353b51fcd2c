/*
 * Keeps the desktop's shared state in step with the windows and decides when the program quits or
 * goes back to its start screen. An exit request sets `quitting`, which the `destroyed` case
 * reads, so that app windows going away during a quit don't bring the start screen back. Events
 * that change nothing return before the menu refresh.
 */
#include "desktop/events.hpp"

#include "desktop/apps/session.hpp"
#include "desktop/windows.hpp"

namespace desktop {

void on_window_event(const App& app, const std::string& label, shell::WindowEvent event) {
  // Before the set-up (or in a program that only hands its files over)
  // there is no state to keep in step.
  auto desktop = state_of(*app);
  if (!desktop) return;
  switch (event) {
    case shell::WindowEvent::focus_gained:
      *desktop->focused.lock() = label;
      break;
    case shell::WindowEvent::focus_lost:
      return;
    case shell::WindowEvent::close_requested:
      if (label != "main") return;
      if (!apps_open(*app, std::nullopt)) app->quit(0);
      break;
    case shell::WindowEvent::destroyed: {
      {
        auto focused = desktop->focused.lock();
        // Another window may have taken the focus already; its label must stay.
        if (*focused == label) focused->reset();
      }
      if (is_app_label(label)) {
        keep_session(*app, label);
        if (!apps_open(*app, label) && !desktop->quitting.load() && !desktop->reopening.load()) {
          start_screen_task(app);
        }
      }
      break;
    }
  }
  refresh_menus(app);
}

void on_run_event(const App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::exit_requested) return;
  if (auto desktop = state_of(*app)) desktop->quitting.store(true);
}

}  // namespace desktop
