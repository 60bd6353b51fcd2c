#pragma once
// The window events and the run events, on the shell's main thread: they
// keep the focused label and the session in step with the windows and give
// the program its rules for closing. Closing an app window never quits; the
// start screen comes back when the last app window goes; closing the start
// screen with no app window open quits; a quit keeps the session.

#include <string>

#include "desktop/desktop.hpp"
#include "desktop/shell/shell.hpp"

namespace desktop {

// main: one event of one window.
void on_window_event(const App& app, const std::string& label, shell::WindowEvent event);
// main: the loop's exit request sets `quitting`; nothing else is done here
// and no exit is ever held back.
void on_run_event(const App& app, shell::RunEvent event);

}  // namespace desktop
