// The menu bars on real windows under Xvfb: shortcuts pressed through XTest,
// labels shown as they are written, checks that keep their state, the About
// box, and the desktop's own bars: Ctrl+W closing the focused app window,
// the Window menu raising another app, a failing command's dialog, and
// Ctrl+O's dialog listing a served app's file without loosening its lock.

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "desktop/dialogs.hpp"
#include "desktop/menu/menu.hpp"
#include "desktop/menu/refresh.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/windows.hpp"
#include "gui/harness.hpp"
#include "testing/programs.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/runtime/runtime.hpp"
// Xlib's macros would rename names of the headers above: after them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace menu_gui {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using desktop::App;
using desktop::menu::Command;
using K = Command::Kind;

App menu_handle() {
  static const App app(&gui::shell(), [](desktop::shell::Shell*) {});
  return app;
}

// The menu bar a window's slot holds, or null.
GtkWidget* bar_of(const std::string& label) {
  GtkWidget* slot = gui::shell().menu_slot(label);
  if (!slot) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(slot));
  GtkWidget* bar = children ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return bar && GTK_IS_MENU_BAR(bar) ? bar : nullptr;
}

// The items of a bar or menu, in order.
std::vector<GtkWidget*> items_of(GtkWidget* shell_menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell_menu));
  for (GList* c = children; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

std::string label_of(GtkWidget* item) {
  const char* l =
      GTK_IS_SEPARATOR_MENU_ITEM(item) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return l ? l : "";
}

// The item reached by labels, through submenus, from a bar; null when
// there is none.
GtkWidget* item_at(GtkWidget* bar, const std::vector<std::string>& path) {
  GtkWidget* at = bar;
  GtkWidget* found = nullptr;
  for (const auto& step : path) {
    if (!at) return nullptr;
    found = nullptr;
    for (GtkWidget* item : items_of(at)) {
      if (label_of(item) == step) found = item;
    }
    if (!found) return nullptr;
    at = gtk_menu_item_get_submenu(GTK_MENU_ITEM(found));
  }
  return found;
}

std::pair<int, int> middle_of(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {ox + x + a.width / 2, oy + y + a.height / 2};
}

// Clicks the bar's menu, then the item inside it, as a person would.
bool click_path(GtkWidget* bar, const std::string& menu, const std::string& item) {
  GtkWidget* top = item_at(bar, {menu});
  if (!top) return false;
  auto [x, y] = middle_of(top);
  gui::click(x, y);
  GtkWidget* entry = item_at(bar, {menu, item});
  if (!entry) return false;
  if (!gui::until([&] { return gtk_widget_get_mapped(entry) != FALSE; })) return false;
  // The menu settles where it opens before it takes a click.
  gui::until([] { return false; }, std::chrono::milliseconds(150));
  auto [ix, iy] = middle_of(entry);
  gui::click(ix, iy);
  return true;
}

// A key with Control held, through XTest, where the pointer gives the
// keyboard to the window under it.
void control_key(unsigned keysym, int x, int y) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(d, -1, x, y, 0);
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(d, keysym);
  XTestFakeKeyEvent(d, control, True, 0);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  XTestFakeKeyEvent(d, control, False, 0);
  XFlush(d);
}

class MenuGui : public testing::Test {
 protected:
  void SetUp() override {
    gui::shell().on_command(nullptr);
    gui::shell().on_window(nullptr);
    gui::shell().on_menu(nullptr);
  }
  void TearDown() override {
    gui::shell().on_menu(nullptr);
    gui::close_all();
  }
  // A studio window with the bar of `context`.
  void window_with_bar(const std::string& label, const desktop::menu::Context& context) {
    auto spec = desktop::shell::WindowSpec::studio(label, "test/paint.html", label, {640, 420});
    ASSERT_TRUE(gui::shell().open(spec).ok());
    auto built = desktop::menu::build(gui::shell(), desktop::menu::menus(context, "Velmo Studio"),
                                      desktop::about(gui::shell()));
    ASSERT_TRUE(built.ok()) << built.error();
    ASSERT_TRUE(gui::shell().set_menu_bar(label, std::move(built).value()).ok());
    ASSERT_TRUE(gui::loaded(label, "velmo://studio/test/paint.html"));
  }
  std::vector<std::string> chosen() {
    std::lock_guard lock(mutex_);
    return chosen_;
  }
  void record_choices() {
    gui::shell().on_menu([this](const std::string& id) {
      std::lock_guard lock(mutex_);
      chosen_.push_back(id);
    });
  }
  std::mutex mutex_;
  std::vector<std::string> chosen_;
};

TEST_F(MenuGui, ShortcutsOfTheBarReachTheHandler) {
  desktop::menu::Context start;
  start.start = true;
  window_with_bar("menus", start);
  record_choices();
  GtkWidget* bar = bar_of("menus");
  ASSERT_TRUE(bar);
  auto [x, y] = middle_of(gui::shell().webview("menus"));
  control_key(XK_n, x, y);
  ASSERT_TRUE(gui::until([&] { return chosen().size() == 1; }));
  control_key(XK_comma, x, y);
  ASSERT_TRUE(gui::until([&] { return chosen().size() == 2; }));
  EXPECT_EQ(chosen(), (std::vector<std::string>{"file.new", "studio.settings"}));
  // A disabled item's shortcut does nothing: Close all apps has none, but
  // its item can't be chosen by a click either.
  GtkWidget* close_all = item_at(bar, {"File", "Close all apps"});
  ASSERT_TRUE(close_all);
  EXPECT_FALSE(gtk_widget_get_sensitive(close_all));
}

TEST_F(MenuGui, LabelsShowAsWrittenAndChecksKeepTheirState) {
  desktop::menu::Context c;
  desktop::menu::Target t;
  t.id = "a_1";
  t.name = "My_Shop";
  t.window = true;
  t.found = true;
  c.app = t;
  c.open = {{"a_1", "My_Shop"}, {"b", "B__C"}};
  window_with_bar("app-a_1", c);
  record_choices();
  GtkWidget* bar = bar_of("app-a_1");
  ASSERT_TRUE(bar);
  GtkWidget* mine = item_at(bar, {"Window", "My_Shop"});
  GtkWidget* other = item_at(bar, {"Window", "B__C"});
  ASSERT_TRUE(mine && other);
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(mine));
  EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(mine)));
  EXPECT_TRUE(item_at(bar, {"File", "Close My_Shop"}));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mine)));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(other)));
  ASSERT_TRUE(click_path(bar, "Window", "B__C"));
  ASSERT_TRUE(gui::until([&] { return chosen().size() == 1; }));
  EXPECT_EQ(chosen()[0], "window:b");
  // Until the bar is rebuilt, the checks show what it was built with.
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mine)));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(other)));
  // The text line can't be chosen; Preview as holds the three widths.
  EXPECT_EQ(
      items_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item_at(bar, {"Layout", "Preview as"}))))
          .size(),
      3u);
}

TEST_F(MenuGui, AboutShowsTheProgramsNameAndVersion) {
  window_with_bar("menus", desktop::menu::Context{});
  record_choices();
  GtkWidget* bar = bar_of("menus");
  ASSERT_TRUE(bar);
  ASSERT_TRUE(item_at(bar, {"Help", "About Velmo Studio"}));
  ASSERT_TRUE(click_path(bar, "Help", "About Velmo Studio"));
  GtkWidget* about = nullptr;
  ASSERT_TRUE(gui::until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        about = GTK_WIDGET(l->data);
      }
    }
    g_list_free(all);
    return about != nullptr;
  }));
  EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)), "Velmo Studio");
  EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about)), "0.8.0");
  // The shell's own entries are no commands.
  EXPECT_TRUE(chosen().empty());
  gtk_widget_destroy(about);
}

// ---- The desktop's own bars.

class MenuDesktopGui : public MenuGui {
 protected:
  void SetUp() override {
    MenuGui::SetUp();
    auto made = vc::files::TempFolder::make("velmo-menu-gui-");
    ASSERT_TRUE(made.ok()) << made.error();
    temp_.emplace(std::move(made).value());
    ::setenv("VELMO_DATA_DIR", (temp_->path() / "data").c_str(), 1);
  }
  void TearDown() override {
    if (auto desktop = desktop::state_of(gui::shell())) {
      std::atomic<bool> closed{false};
      vc::runtime::spawn(
          vc::runtime::shared(),
          [](std::shared_ptr<api::local::LocalApps> apps,
             std::atomic<bool>* done) -> vc::runtime::Task<void> {
            co_await apps->close_all();
            *done = true;
          }(desktop->apps, &closed),
          "closing");
      gui::until([&] { return closed.load(); });
    }
    MenuGui::TearDown();
    gui::shell().on_window(nullptr);
    static auto* kept = new std::vector<std::shared_ptr<desktop::Desktop>>();
    if (auto desktop = desktop::state_of(gui::shell())) kept->push_back(std::move(desktop));
    gui::shell().manage(nullptr);
  }
  fs::path app_file(const std::string& file, const std::string& name) {
    const fs::path path = temp_->path() / file;
    auto made = vc::appfile::create(path, name);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    return fs::canonical(path);
  }
  // The desktop started on the files, once each has its window and bar.
  std::vector<std::string> start_on(const std::vector<fs::path>& files) {
    desktop::wire(menu_handle());
    auto done = desktop::setup(menu_handle(), files);
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error());
    std::vector<std::string> labels;
    EXPECT_TRUE(gui::until([&] {
      labels.clear();
      for (const auto& v : desktop::state(gui::shell())->apps->views()) {
        labels.push_back(desktop::app_label(v.id));
      }
      if (labels.size() != files.size()) return false;
      for (const auto& l : labels) {
        GtkWidget* bar = bar_of(l);
        if (!bar || items_of(bar).size() != 9) return false;
        // The bar that lists every open app.
        if (!item_at(bar, {"File", "Close all apps"}) ||
            !gtk_widget_get_sensitive(item_at(bar, {"File", "Close all apps"}))) {
          return false;
        }
      }
      return true;
    }));
    for (const auto& l : labels) EXPECT_TRUE(gui::loaded(l, "http://127.0.0.1:")) << l;
    return labels;
  }
  std::optional<vc::files::TempFolder> temp_;
};

TEST_F(MenuDesktopGui, ControlWClosesTheFocusedAppWindow) {
  const auto labels = start_on({app_file("corner.velmodb", "Corner Shop")});
  ASSERT_EQ(labels.size(), 1u);
  const std::string label = labels[0];
  auto [x, y] = middle_of(gui::shell().webview(label));
  // The window has the focus once the pointer is over it.
  gui::click(x, y);
  ASSERT_TRUE(gui::until([&] {
    auto focused = *desktop::state(gui::shell())->focused.lock();
    return focused && *focused == label;
  }));
  control_key(XK_w, x, y);
  EXPECT_TRUE(gui::until([&] { return !gui::shell().exists(label); }));
}

TEST_F(MenuDesktopGui, ControlNOpensNewApp) {
  const auto labels = start_on({app_file("corner.velmodb", "Corner Shop")});
  ASSERT_EQ(labels.size(), 1u);
  auto [x, y] = middle_of(gui::shell().webview(labels[0]));
  gui::click(x, y);
  ASSERT_TRUE(gui::until([&] {
    auto focused = *desktop::state(gui::shell())->focused.lock();
    return focused && *focused == labels[0];
  }));
  control_key(XK_n, x, y);
  ASSERT_TRUE(gui::until([&] { return gui::shell().exists("new-app"); }));
  EXPECT_TRUE(gui::loaded("new-app", "velmo://studio/new.html"));
  EXPECT_TRUE(gui::toplevel("New app"));
}

TEST_F(MenuDesktopGui, TheWindowMenuRaisesTheOtherAppAndItsChecksFollow) {
  auto labels = start_on({app_file("a.velmodb", "Alpha"), app_file("b.velmodb", "Beta")});
  ASSERT_EQ(labels.size(), 2u);
  // The two files are added side by side: the list's order is either.
  if (desktop::state(gui::shell())->apps->views()[0].name != "Alpha") {
    std::swap(labels[0], labels[1]);
  }
  GtkWidget* bar_a = bar_of(labels[0]);
  ASSERT_TRUE(bar_a);
  GtkWidget* alpha = item_at(bar_a, {"Window", "Alpha"});
  GtkWidget* beta = item_at(bar_a, {"Window", "Beta"});
  ASSERT_TRUE(alpha && beta);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(alpha)));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(beta)));
  GtkWidget* bar_b = bar_of(labels[1]);
  ASSERT_TRUE(bar_b);
  EXPECT_FALSE(
      gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_at(bar_b, {"Window", "Alpha"}))));
  EXPECT_TRUE(
      gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_at(bar_b, {"Window", "Beta"}))));
  // Beta's window put away; the menu brings it forward again.
  ASSERT_TRUE(gui::shell().hide(labels[1]).ok());
  ASSERT_TRUE(gui::until([&] { return !gtk_widget_get_mapped(gui::shell().widget(labels[1])); }));
  ASSERT_TRUE(click_path(bar_a, "Window", "Beta"));
  EXPECT_TRUE(
      gui::until([&] { return gtk_widget_get_mapped(gui::shell().widget(labels[1])) != FALSE; }));
}

TEST_F(MenuDesktopGui, AFailingCommandIsWrittenAndShown) {
  const auto labels = start_on({app_file("a.velmodb", "Alpha")});
  ASSERT_EQ(labels.size(), 1u);
  const char* path = std::getenv("PATH");
  const std::string old_path = path ? path : "";
  const fs::path empty = temp_->path() / "empty-bin";
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  testing::internal::CaptureStderr();
  const bool clicked = click_path(bar_of(labels[0]), "Help", "Documentation");
  GtkWidget* said = nullptr;
  gui::until([&] {
    said = gui::toplevel("Velmo Studio");
    return said && gtk_widget_get_mapped(said);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(said);
  gchar* text = nullptr;
  g_object_get(said, "text", &text, nullptr);
  EXPECT_STREQ(text, "the browser: No such file or directory");
  g_free(text);
  EXPECT_NE(err.find("menus: the browser: No such file or directory\n"), std::string::npos) << err;
  gtk_widget_destroy(said);
}

}  // namespace
}  // namespace menu_gui

// ---- The Open dialog beside a served app whose file GTK lists among the
// recently used files: the dialog, in this process, looks into each file it
// lists. Once it has listed the app's file and closed, the studio still
// holds its lock on the file (as another process sees it), and another
// program that opens and closes the file deletes none of its companions.

namespace menu_gui {
namespace {

// The most rows that a list inside `widget` shows.
int listed_rows(GtkWidget* widget) {
  int most = 0;
  if (GTK_IS_TREE_VIEW(widget)) {
    if (GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget))) {
      most = gtk_tree_model_iter_n_children(model, nullptr);
    }
  }
  if (!GTK_IS_CONTAINER(widget)) return most;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) most = std::max(most, listed_rows(GTK_WIDGET(c->data)));
  g_list_free(children);
  return most;
}

// From another process: whether anyone holds a lock on the range of the
// file where SQLite's readers keep theirs (0x40000002, 510 bytes) that a
// writer would have to wait for. Only system calls run in the child of this
// threaded process.
bool locked_by_another(const fs::path& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000002;
    lock.l_len = 510;
    if (::fcntl(fd, F_GETLK, &lock) != 0) ::_exit(2);
    ::_exit(lock.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not look at " << file;
  return WEXITSTATUS(status) == 0;
}

TEST_F(MenuDesktopGui, TheOpenDialogListingTheServedFileLeavesItsLockInPlace) {
  const fs::path file = app_file("corner.velmodb", "Corner Shop");
  // Listed as a recently used file, as another program may have put it.
  GtkRecentManager* recent = gtk_recent_manager_get_default();
  std::unique_ptr<gchar, decltype(&g_free)> held(g_filename_to_uri(file.c_str(), nullptr, nullptr),
                                                 &g_free);
  const gchar* uri = held.get();
  ASSERT_TRUE(uri);
  ASSERT_TRUE(gtk_recent_manager_add_item(recent, uri));
  ASSERT_TRUE(gui::until([&] {
    GList* items = gtk_recent_manager_get_items(recent);
    const bool listed = items != nullptr;
    g_list_free_full(items, reinterpret_cast<GDestroyNotify>(gtk_recent_info_unref));
    return listed;
  }));

  const auto labels = start_on({file});
  ASSERT_EQ(labels.size(), 1u);
  const std::string label = labels[0];
  const fs::path wal = file.string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  ASSERT_TRUE(locked_by_another(file)) << "the served store holds the file";

  auto [x, y] = middle_of(gui::shell().webview(label));
  gui::click(x, y);
  ASSERT_TRUE(gui::until([&] {
    auto focused = *desktop::state(gui::shell())->focused.lock();
    return focused && *focused == label;
  }));
  control_key(XK_o, x, y);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(gui::until([&] {
    dialog = gui::toplevel("Open an app");
    return dialog && gtk_widget_get_mapped(dialog);
  }));
  // Its list of recent files, each file looked at first.
  EXPECT_TRUE(gui::until([&] { return listed_rows(dialog) >= 1; }));
  auto [dx, dy] = middle_of(dialog);
  gui::key(XK_Escape, dx, dy);
  ASSERT_TRUE(gui::until([] { return !gui::toplevel("Open an app"); }));

  EXPECT_TRUE(locked_by_another(file)) << "the dialog let the studio's lock go";
  // Another program's open and close of the file.
  ASSERT_TRUE(
      velmo_testing::run_program({"sqlite3", file.string(), "SELECT count(*) FROM tasks;"}).ok);
  EXPECT_TRUE(fs::exists(wal)) << "another program's close deleted the studio's -wal";
}

}  // namespace
}  // namespace menu_gui
