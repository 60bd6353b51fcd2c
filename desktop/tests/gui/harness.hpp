#pragma once
// The GUI tests' harness: one real shell for the whole program (GTK starts
// once), on an Xvfb screen and a session bus of the test's own. Tests run on
// the main thread and turn the GTK loop themselves while they wait for what
// they expect (a pixel, a load, a file), so nothing sleeps. Input is real X
// input (XTest); a failed test leaves a screenshot in the build folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/gtk.hpp"

namespace gui {

using desktop::shell::Colour;
using desktop::shell::Json;

desktop::shell::GtkShell& shell();
// The program's own scratch folder (its HOME lives inside).
const std::filesystem::path& scratch();

// Turns the loop until `done` holds; false when `within` passed first.
bool until(const std::function<bool()>& done,
           std::chrono::milliseconds within = std::chrono::seconds(60));
// Runs a function body in the window's page (see Shell::call) and waits for
// its result; a failure's text comes back as {"failed": text}.
Json eval(const std::string& label, const std::string& body, const Json& value = nullptr);
// Waits until the window's webview has loaded an address that begins with
// `prefix`.
bool loaded(const std::string& label, const std::string& prefix);
// The colour of the window's pixel at (x, y) inside it, read back from the
// X server.
std::optional<Colour> pixel(const std::string& label, int x, int y);
// Where a point of the window's page (CSS pixels) is on the screen.
std::pair<int, int> on_screen(const std::string& label, double x, double y);
// Real input through XTest.
void click(int x, int y);
void key(unsigned keysym, int x, int y);
// A toplevel GTK window titled `title` (dialogs included), or null.
GtkWidget* toplevel(const std::string& title);
// The buttons inside a widget, a dialog's own among them, at any depth and
// in their order.
std::vector<GtkWidget*> buttons(GtkWidget* widget);
// How many windows (not popups: menus, tooltips) are shown.
int windows();
// Closes every window of the shell and waits until they are gone.
void close_all();

}  // namespace gui
