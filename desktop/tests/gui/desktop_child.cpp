// The GUI tests' desktop child: a desktop program as `velmo-desktop` runs
// it (the configured start screen, the handlers wired, the set-up on the
// data folder of VELMO_DATA_DIR), which also opens what a mode asks for once
// it is set up, to stand where no outside request reaches.
//   desktop:settings   the Settings window beside the start screen

#include <cstdio>
#include <string>

#include "desktop/events.hpp"
#include "desktop/shell/gtk.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/windows.hpp"

int velmo_desktop_child(const std::string& mode) {
  char program[] = "velmo-desktop";
  char* argv[] = {program, nullptr};
  auto made = desktop::shell::GtkShell::make(1, argv);
  if (!made.ok()) {
    std::fprintf(stderr, "the desktop app starts: %s\n", made.error().c_str());
    return 1;
  }
  std::shared_ptr<desktop::shell::GtkShell> gtk = std::move(made).value();
  desktop::wire(gtk);
  const std::weak_ptr<desktop::shell::Shell> weak = gtk;
  gtk->on_run([weak, mode](desktop::shell::RunEvent event) {
    desktop::App app = weak.lock();
    if (!app) return;
    if (event != desktop::shell::RunEvent::ready) {
      desktop::on_run_event(app, event);
      return;
    }
    auto done = desktop::setup(app, {});
    if (!done.ok()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      app->quit(1);
      return;
    }
    if (mode == "desktop:settings") (void)desktop::settings(*app, std::nullopt);
  });
  desktop::finish(gtk, gtk->run());
}
