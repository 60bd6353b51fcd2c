#pragma once
// The real screen, kept apart from the rest of the program: GTK and
// WebKitGTK bring some 130 shared libraries, whose loading alone costs a
// process about a tenth of a second of processor time. A process started
// only to typeset one document (this same program, "--typeset-worker")
// must not pay that before it can start the engine, so the GTK shell lives
// in a module beside the executable, loaded once windows are to open. A
// program with the GTK shell linked in (the window tests) uses its own.

#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/shell.hpp"
#include "velmo_core/result.hpp"

namespace desktop::shell {

// The module's file name, beside the program's executable.
inline constexpr const char* kScreenModule = "libvelmo-screen.so";

struct Screen {
  std::shared_ptr<Shell> shell;
  // main: runs the windows' loop until `quit`; gives the status asked for.
  std::function<int()> run;
};

// Starts GTK with the program's arguments (see `GtkShell::make`); fails with
// "cannot open the display {DISPLAY}" as it does, or with "{module}: {why}"
// when the module is missing or can't be loaded.
velmo_core::Result<Screen, std::string> open_screen(int argc, char** argv);

}  // namespace desktop::shell

// The module's one entry, looked up by name: fills `out` (never null).
extern "C" void velmo_open_screen(int argc, char** argv,
                                  velmo_core::Result<desktop::shell::Screen, std::string>* out);
