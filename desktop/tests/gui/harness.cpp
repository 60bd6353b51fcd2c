#include "gui/harness.hpp"

#include <gtest/gtest.h>
// Xlib's macros (None, Bool) would rename GoogleTest's names: after it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace gui {

namespace {

std::shared_ptr<desktop::shell::GtkShell> the_shell;
std::filesystem::path the_scratch;

// Saves the whole screen when a test fails, named after the test.
class Shots : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    if (!info.result()->Failed()) return;
    std::filesystem::create_directories(VELMO_GUI_SHOTS);
    GdkWindow* root = gdk_get_default_root_window();
    int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (!shot) return;
    std::string name = std::string(info.test_suite_name()) + "." + info.name() + ".png";
    // Parametrised names carry "/".
    std::replace(name.begin(), name.end(), '/', '_');
    auto file = std::filesystem::path(VELMO_GUI_SHOTS) / name;
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    std::cerr << "screenshot: " << file << "\n";
  }
};

void scratch_folders() {
  char pattern[] = "/tmp/velmo-gui-XXXXXX";
  char* made = mkdtemp(pattern);
  if (!made) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  the_scratch = made;
  // Nothing of the person's own desktop is read or written.
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "home"},
      {"XDG_CONFIG_HOME", "config"},
      {"XDG_DATA_HOME", "data"},
      {"XDG_CACHE_HOME", "cache"},
      {"XDG_STATE_HOME", "state"},
      {"XDG_RUNTIME_DIR", "runtime"},
  };
  for (auto [name, sub] : folders) {
    auto dir = the_scratch / sub;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv(name, dir.c_str(), 1);
  }
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GTK_THEME", "Adwaita", 1);
}

}  // namespace

desktop::shell::GtkShell& shell() {
  return *the_shell;
}
const std::filesystem::path& scratch() {
  return the_scratch;
}

bool until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  // A tick keeps the loop turning while nothing else happens.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = false;
  while (!(held = done()) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
}

Json eval(const std::string& label, const std::string& body, const Json& value) {
  std::optional<Json> got;
  shell().call(label, body, value, [&](desktop::shell::ScriptResult r) {
    got = r.ok() ? r.value() : Json{{"failed", r.error()}};
  });
  if (!until([&] { return got.has_value(); }, std::chrono::seconds(30))) {
    return Json{{"failed", "no answer in time"}};
  }
  return *got;
}

bool loaded(const std::string& label, const std::string& prefix) {
  // The view names the address it was asked for before the page is there:
  // the page itself tells when it is the one loaded.
  return until([&] {
    GtkWidget* v = shell().webview(label);
    if (!v || webkit_web_view_is_loading(WEBKIT_WEB_VIEW(v))) return false;
    Json got = eval(label, "return [location.href, document.readyState];");
    if (getenv("VELMO_GUI_DEBUG")) std::cerr << label << " " << got.dump() << "\n";
    return got.is_array() && got.size() == 2 && got[0].is_string() &&
           got[0].get<std::string>().rfind(prefix, 0) == 0 && got[1] == "complete";
  });
}

std::optional<Colour> pixel(const std::string& label, int x, int y) {
  GtkWidget* w = shell().widget(label);
  if (!w || !gtk_widget_get_window(w)) return std::nullopt;
  GdkPixbuf* p = gdk_pixbuf_get_from_window(gtk_widget_get_window(w), x, y, 1, 1);
  if (!p) return std::nullopt;
  const guchar* px = gdk_pixbuf_get_pixels(p);
  Colour c{px[0], px[1], px[2], 255};
  g_object_unref(p);
  return c;
}

std::pair<int, int> on_screen(const std::string& label, double x, double y) {
  GtkWidget* v = shell().webview(label);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(v), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(v, &a);
  // A webview without a window of its own draws into its toplevel's.
  if (!gtk_widget_get_has_window(v)) {
    ox += a.x;
    oy += a.y;
  }
  return {ox + static_cast<int>(x), oy + static_cast<int>(y)};
}

void click(int x, int y) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
}

void key(unsigned keysym, int x, int y) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // Without a window manager the keyboard follows the pointer.
  XTestFakeMotionEvent(d, -1, x, y, 0);
  KeyCode code = XKeysymToKeycode(d, keysym);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  XFlush(d);
}

GtkWidget* toplevel(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

std::vector<GtkWidget*> buttons(GtkWidget* widget) {
  std::vector<GtkWidget*> out;
  if (GTK_IS_BUTTON(widget)) out.push_back(widget);
  // Internal children too: a dialog's buttons stand in its action area, a
  // box of its content.
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer found) {
          auto* list = static_cast<std::vector<GtkWidget*>*>(found);
          for (GtkWidget* b : buttons(child)) list->push_back(b);
        },
        &out);
  }
  return out;
}

int windows() {
  GList* all = gtk_window_list_toplevels();
  int n = 0;
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_visible(GTK_WIDGET(w)))
      ++n;
  }
  g_list_free(all);
  return n;
}

void close_all() {
  for (const auto& label : shell().labels()) (void)shell().close(label);
  until([] { return shell().labels().empty(); }, std::chrono::seconds(30));
}

}  // namespace gui

int velmo_gui_child(const std::string& mode);
// The desktop's own child modes ("desktop:..."), where its GUI cases define
// them (weak: a program without them has none).
int velmo_desktop_child(const std::string& mode) __attribute__((weak));

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--velmo-child=", 0) == 0) {
      std::string mode = a.substr(14);
      if (mode.rfind("desktop:", 0) == 0) {
        return velmo_desktop_child ? velmo_desktop_child(mode) : 2;
      }
      return velmo_gui_child(mode);
    }
  }
  gui::scratch_folders();
  testing::InitGoogleTest(&argc, argv);
  desktop::shell::Config config = desktop::shell::configured();
  config.windows.clear();
  auto made = desktop::shell::GtkShell::make(argc, argv, config);
  if (!made.ok()) {
    std::cerr << "GTK does not start: " << made.error() << "\n";
    return 1;
  }
  gui::the_shell = std::move(made).value();
  testing::UnitTest::GetInstance()->listeners().Append(new gui::Shots);
  int rc = RUN_ALL_TESTS();
  gui::close_all();
  std::error_code ec;
  std::filesystem::remove_all(gui::the_scratch, ec);
  return rc;
}

// GTK, fontconfig and WebKit keep their caches to the process's end by
// design: in this program a leak report would be theirs, not ours.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
