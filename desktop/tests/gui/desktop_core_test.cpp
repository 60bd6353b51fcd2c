// The desktop's logic on real windows under Xvfb: its questions answered by
// real clicks and keys, app files named at the start (one opened, one
// missing), a second desktop handing its file over, and real `velmo-desktop`
// processes whose windows come back after SIGTERM, whose start screen
// comes back when the last app window is closed, and whose clean exit leaves
// each app file alone, holding every record.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <set>

#include "api/http/test_client.hpp"
#include "desktop/apps/opening.hpp"
#include "desktop/apps/session.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/startup/lock.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/windows.hpp"
#include "gui/harness.hpp"
#include "testing/programs.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/store.hpp"
// Xlib's macros (None, Bool, Status) would rename names of the headers
// above: after them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace desktop_gui {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using desktop::App;

// The harness's shell as the desktop's handle; the harness owns it.
App handle() {
  static const App app(&gui::shell(), [](desktop::shell::Shell*) {});
  return app;
}

// A task on the runtime, its value kept for the test, which turns the GTK
// loop meanwhile (the task's hops to the main thread need it).
template <class T>
class Started {
 public:
  explicit Started(vc::runtime::Task<T> task) : state_(std::make_shared<State>()) {
    auto keep = [](vc::runtime::Task<T> t, std::shared_ptr<State> s) -> vc::runtime::Task<void> {
      T value = co_await std::move(t);
      std::lock_guard lock(s->mutex);
      s->value.emplace(std::move(value));
    };
    vc::runtime::spawn(vc::runtime::shared(), keep(std::move(task), state_), "a GUI test");
  }
  std::optional<T> wait() {
    gui::until([&] {
      std::lock_guard lock(state_->mutex);
      return state_->value.has_value();
    });
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

// The button labelled `label` inside `widget`, or null.
GtkWidget* button_in(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(widget));
    if (l && label == l) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) {
    found = button_in(GTK_WIDGET(c->data), label);
  }
  g_list_free(children);
  return found;
}

// The centre of a widget on the screen.
std::pair<int, int> centre(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {ox + x + a.width / 2, oy + y + a.height / 2};
}

// The message dialog titled `title` once it is on screen.
GtkWidget* dialog_titled(const std::string& title) {
  GtkWidget* found = nullptr;
  gui::until([&] {
    found = gui::toplevel(title);
    return found && gtk_widget_get_mapped(found);
  });
  return found;
}

std::string dialog_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

class DesktopGui : public testing::Test {
 protected:
  void SetUp() override {
    gui::shell().on_command(nullptr);
    gui::shell().on_new_window(nullptr);
    gui::shell().on_window(nullptr);
    auto made = vc::files::TempFolder::make("velmo-desktop-gui-");
    ASSERT_TRUE(made.ok()) << made.error();
    temp_.emplace(std::move(made).value());
    data_ = temp_->path() / "data";
    ::setenv("VELMO_DATA_DIR", data_.c_str(), 1);
  }
  void TearDown() override {
    if (auto desktop = desktop::state_of(gui::shell())) {
      Started<bool> closed([](std::shared_ptr<api::local::LocalApps> apps) -> vc::runtime::Task<bool> {
        co_await apps->close_all();
        co_return true;
      }(desktop->apps));
      closed.wait();
    }
    gui::close_all();
    gui::shell().on_window(nullptr);
    // A desktop's state lives as long as its program: its control server may
    // still be answering a connection. It is kept, unmanaged, to the end.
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
  std::optional<vc::files::TempFolder> temp_;
  fs::path data_;
};

TEST_F(DesktopGui, ConfirmIsTrueForItsButtonOnlyAndEscapeIsNo) {
  using desktop::Enter;
  struct Case {
    std::string press;  // a button's label, "Escape" or "Return"
    bool yes;
    Enter enter = Enter::confirms;
  };
  const Case cases[] = {{"Remove it", true},
                        {"Cancel", false},
                        {"Escape", false},
                        {"Return", true},
                        // A question before something destroyed or sent.
                        {"Return", false, Enter::cancels},
                        {"Remove it", true, Enter::cancels}};
  for (const auto& c : cases) {
    Started<vc::Result<bool, std::string>> asked(
        desktop::confirm(handle(), "Remove the app",
                         "Remove Shop from the list?\n\nIts file stays.", "Remove it", c.enter));
    GtkWidget* dialog = dialog_titled("Remove the app");
    ASSERT_TRUE(dialog) << c.press;
    EXPECT_EQ(dialog_text(dialog), "Remove Shop from the list?\n\nIts file stays.");
    if (c.press == "Escape" || c.press == "Return") {
      auto [x, y] = centre(dialog);
      gui::key(c.press == "Escape" ? XK_Escape : XK_Return, x, y);
    } else {
      GtkWidget* button = button_in(dialog, c.press);
      ASSERT_TRUE(button) << c.press;
      auto [x, y] = centre(button);
      gui::click(x, y);
    }
    auto answer = asked.wait();
    ASSERT_TRUE(answer) << c.press;
    ASSERT_TRUE(answer->ok()) << answer->error();
    EXPECT_EQ(answer->value(), c.yes)
        << c.press << (c.enter == Enter::cancels ? ", Cancel first" : "");
    EXPECT_TRUE(gui::until([&] { return !gui::toplevel("Remove the app"); }));
  }
}

TEST_F(DesktopGui, ANamedFileOpensAndAMissingOneIsSaid) {
  const fs::path good = app_file("good.velmodb", "Good Shop");
  const fs::path missing = temp_->path() / "missing.velmodb";
  desktop::wire(handle());
  auto done = desktop::setup(handle(), {good, missing});
  ASSERT_TRUE(done.ok()) << done.error();
  auto views = desktop::state(gui::shell())->apps->views();
  ASSERT_TRUE(gui::until([&] {
    views = desktop::state(gui::shell())->apps->views();
    return !views.empty() && gui::shell().exists("app-" + views[0].id);
  }));
  EXPECT_TRUE(gui::loaded("app-" + views[0].id, "http://127.0.0.1:"));
  EXPECT_TRUE(gui::toplevel("Good Shop"));
  GtkWidget* said = dialog_titled("Velmo Studio");
  ASSERT_TRUE(said);
  const std::string text = dialog_text(said);
  EXPECT_EQ(text.rfind(missing.string() + " can't be opened: " + missing.string() + ": ", 0), 0u)
      << text;
  gtk_widget_destroy(said);
}

// The trial-copy actions make an app's window again. The real shell closes
// a window on a later turn of its loop: a window made before the old one
// has gone would only focus it, and then go with it. Each round must end
// with the new window on screen and in the session.
TEST_F(DesktopGui, ReopenLeavesTheAppWindowOpenEveryTime) {
  const fs::path file = app_file("shop.velmodb", "Shop");
  desktop::wire(handle());
  auto done = desktop::setup(handle(), {file});
  ASSERT_TRUE(done.ok()) << done.error();
  const auto state = desktop::state(gui::shell());
  std::string id;
  ASSERT_TRUE(gui::until([&] {
    auto views = state->apps->views();
    if (views.empty()) return false;
    id = views[0].id;
    return gui::shell().exists("app-" + id);
  }));
  const std::string label = "app-" + id;
  ASSERT_TRUE(gui::loaded(label, "http://127.0.0.1:"));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Marks the page of the window before: the one after is a new page.
    ASSERT_EQ(gui::eval(label, "window.velmoBefore = true; return true;"), gui::Json(true));
    Started<bool> reopened([](App app, std::string id) -> vc::runtime::Task<bool> {
      co_await desktop::reopen(app, id);
      co_return true;
    }(handle(), id));
    ASSERT_TRUE(reopened.wait());
    // Until the old window has gone, or a new page is there.
    ASSERT_TRUE(gui::until([&] {
      if (!gui::shell().exists(label)) return true;
      return gui::eval(label, "return [document.readyState, window.velmoBefore === true];") ==
             gui::Json::array({"complete", false});
    }));
    ASSERT_TRUE(gui::shell().exists(label));
    EXPECT_EQ(desktop::read_session(state->data_dir), std::vector<std::string>{id});
    EXPECT_FALSE(state->reopening.load());
  }
}

// ---- Real `velmo-desktop` processes.

fs::path program() {
  // build/test/desktop/tests/velmo_desktop_gui_tests → build/test/desktop/velmo-desktop
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "velmo-desktop";
}

// Its standard error into `err` when given; with `descriptors`, the most it
// may open (soft and hard limit alike).
pid_t start_desktop(const fs::path& data, const std::vector<std::string>& args,
                    const std::optional<fs::path>& err = std::nullopt,
                    std::optional<unsigned> descriptors = std::nullopt) {
  std::vector<std::string> text;
  if (descriptors) {
    text = {"/bin/sh", "-c",
            "ulimit -n " + std::to_string(*descriptors) + " && exec \"$0\" \"$@\""};
  }
  text.push_back(program().string());
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // GTK, fontconfig and WebKit keep their caches to the process's end by
  // design: a sanitizer build's leak report at exit would be theirs, and it
  // would change the exit status under test.
  std::vector<std::string> env_text = {"VELMO_DATA_DIR=" + data.string(),
                                       "ASAN_OPTIONS=detect_leaks=0:handle_abort=1"};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("VELMO_DATA_DIR=", 0) != 0 && entry.rfind("ASAN_OPTIONS=", 0) != 0) {
      env.push_back(*e);
    }
  }
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (err) posix_spawn_file_actions_addopen(&actions, 2, err->c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// The exit status once the process ends (the GTK loop turning meanwhile),
// -1 when it didn't end by itself in time.
int ended(pid_t pid) {
  int status = 0;
  bool gone = gui::until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!gone) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (WIFSIGNALED(status)) std::cerr << "ended by the signal " << WTERMSIG(status) << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The titles of the viewable top-level windows of every program on the
// screen, with their X windows.
std::vector<std::pair<std::string, Window>> shown_windows() {
  Display* d = x_display();
  // Another program's window may go between the listing and the look at it:
  // its error is expected, not fatal.
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  std::vector<std::pair<std::string, Window>> out;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) {
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return out;
  }
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* name = nullptr;
    if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items,
                           &after, &name) == Success &&
        name) {
      out.emplace_back(reinterpret_cast<char*>(name), children[i]);
      XFree(name);
    }
  }
  if (children) XFree(children);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return out;
}

std::multiset<std::string> shown_titles() {
  std::multiset<std::string> titles;
  for (auto& [title, window] : shown_windows()) titles.insert(title);
  return titles;
}

// The window's close button, as a window manager hands it on.
void close_by_title(const std::string& title) {
  Display* d = x_display();
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  for (auto& [t, window] : shown_windows()) {
    if (t != title) continue;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(DesktopGui, TwoAppWindowsComeBackAfterSigterm) {
  const fs::path a = app_file("alpha.velmodb", "Alpha Books");
  const fs::path b = app_file("beta.velmodb", "Beta Garden");
  const fs::path err = temp_->path() / "first.err";
  pid_t first = start_desktop(data_, {a.string(), b.string()}, err);
  ASSERT_GT(first, 0);
  auto listed_both = [&] {
    const std::string s = text_of(data_ / "session.json");
    return std::count(s.begin(), s.end(), ',') == 1;
  };
  const bool both = gui::until([&] {
    auto t = shown_titles();
    return t.count("Alpha Books") && t.count("Beta Garden") && listed_both();
  });
  ::kill(first, SIGTERM);
  const int status = ended(first);
  ASSERT_TRUE(both) << text_of(err);
  EXPECT_EQ(status, 0) << text_of(err);
  // Its windows gone from the screen, before the next start is looked at.
  ASSERT_TRUE(gui::until([&] {
    auto t = shown_titles();
    return !t.count("Alpha Books") && !t.count("Beta Garden");
  }));
  const std::string kept = text_of(data_ / "session.json");
  EXPECT_EQ(std::count(kept.begin(), kept.end(), ','), 1) << kept;

  const fs::path err2 = temp_->path() / "again.err";
  pid_t again = start_desktop(data_, {}, err2);
  ASSERT_GT(again, 0);
  const bool back = gui::until([&] {
    auto t = shown_titles();
    return t.count("Alpha Books") && t.count("Beta Garden") && listed_both();
  });
  // The start screen stays away: the session opened windows.
  const bool no_start = !shown_titles().count("Velmo Studio");
  ::kill(again, SIGTERM);
  EXPECT_EQ(ended(again), 0) << text_of(err2);
  EXPECT_TRUE(back) << text_of(err2);
  EXPECT_TRUE(no_start);
  EXPECT_EQ(text_of(data_ / "session.json"), kept);
}

TEST_F(DesktopGui, TheLastAppWindowClosedBringsTheStartScreen) {
  const fs::path a = app_file("corner.velmodb", "Corner Shop");
  const fs::path err = temp_->path() / "desktop.err";
  pid_t pid = start_desktop(data_, {a.string()}, err);
  ASSERT_GT(pid, 0);
  const bool shown = gui::until([&] { return shown_titles().count("Corner Shop") == 1; });
  const bool no_start = !shown_titles().count("Velmo Studio");
  close_by_title("Corner Shop");
  const bool start = gui::until([&] {
    auto t = shown_titles();
    return t.count("Velmo Studio") == 1 && !t.count("Corner Shop");
  });
  std::string seen;
  for (const auto& t : shown_titles()) seen += "[" + t + "]";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(ended(pid), 0) << text_of(err);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(no_start);
  EXPECT_TRUE(start) << seen << "\n" << text_of(err);
  EXPECT_EQ(text_of(data_ / "session.json"), "[]");
}

TEST_F(DesktopGui, ClosingTheStartScreenBesideSettingsEnds) {
  // This program as a desktop child (desktop_child.cpp), with Settings open.
  std::vector<std::string> text = {fs::canonical("/proc/self/exe").string(),
                                   "--velmo-child=desktop:settings"};
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const bool both = gui::until([&] {
    auto t = shown_titles();
    return t.count("Velmo Studio") == 1 && t.count("Settings") == 1;
  });
  close_by_title("Velmo Studio");
  const int status = ended(pid);
  EXPECT_TRUE(both);
  // Only app windows keep the program when the start screen closes.
  EXPECT_EQ(status, 0);
}

TEST_F(DesktopGui, ASecondDesktopHandsItsFileToTheFirst) {
  // The first desktop is this process's, on the harness's shell.
  desktop::wire(handle());
  auto done = desktop::setup(handle(), {});
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(gui::until([&] { return desktop::state(gui::shell())->control_port.get() != nullptr; }));
  const fs::path file = app_file("a \"shared\" & co #1 caf\xc3\xa9.velmodb", "Shared Shop");
  const fs::path err = temp_->path() / "second.err";
  pid_t second = start_desktop(data_, {file.string()}, err);
  ASSERT_GT(second, 0);
  EXPECT_EQ(ended(second), 0) << text_of(err);
  auto views = desktop::state(gui::shell())->apps->views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].path, file.string());
  EXPECT_TRUE(gui::until([&] { return gui::shell().exists("app-" + views[0].id); }));
  EXPECT_TRUE(gui::toplevel("Shared Shop"));
}

TEST_F(DesktopGui, ASecondDesktopWithNobodyAnsweringSaysSo) {
  // A lock held by this process stands for a first desktop that hangs.
  auto held = desktop::lock::take(data_);
  ASSERT_TRUE(held.ok() && held.value());
  const fs::path file = app_file("a.velmodb", "A");
  const fs::path err = temp_->path() / "err";
  pid_t second = start_desktop(data_, {file.string()}, err);
  ASSERT_GT(second, 0);
  EXPECT_EQ(ended(second), 1);
  EXPECT_NE(text_of(err).find("Velmo Studio already runs on " + data_.string() + "\n"),
            std::string::npos)
      << text_of(err);
}

}  // namespace
}  // namespace desktop_gui

// ---- A clean exit of the real program (SIGTERM, as a logout sends it) after
// its scripts wrote records through the control server: every store closes
// first, so only the app file is left beside the app and it holds every
// record; when another program's read keeps the last changes out of the
// file, the program says so on standard error, naming the file.

namespace desktop_gui {
namespace {

using vc::json::Value;

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class ExitGui : public DesktopGui {
 protected:
  void SetUp() override {
    DesktopGui::SetUp();
    fs::create_directories(temp_->path() / "shop");
    file_ = app_file("shop/corner.velmodb", "Corner Shop");
    auto store = vc::store::Store::open_file(file_);
    ASSERT_TRUE(store.ok()) << store.error().message;
    auto text = (*store)->definition_file("app.json");
    ASSERT_TRUE(text.ok() && *text);
    Value model = *vc::json::parse(**text);
    model["scripts"]["add"] = *vc::json::parse(R"({"trigger": {"type": "button"}, "steps": [
      {"create": {"table": "tasks", "values": {"id": "=input.id", "title": "=input.id"}}}]})");
    ASSERT_TRUE((*store)->set_definition_file("app.json", model.dump(2)).ok());
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    DesktopGui::TearDown();
  }
  void start() {
    pid_ = start_desktop(data_, {file_.string()}, err());
    ASSERT_GT(pid_, 0);
  }
  fs::path err() const { return temp_->path() / "desktop.err"; }
  // The desktop's answer to a command-line tool's call on the app, once its
  // control server and the app's entry are there.
  Value command(const std::string& tool, Value arguments) {
    Value answer;
    const bool got = gui::until([&] {
      auto control = vc::json::parse(text_of(data_ / "control.json"));
      auto apps = vc::json::parse(text_of(data_ / "apps.json"));
      if (!control || !apps || !apps->is_array() || apps->empty()) return false;
      const int port = control->value("port", 0);
      if (port == 0) return false;
      arguments["app"] = (*apps)[0]["id"];
      const std::string body = Value{{"tool", tool}, {"arguments", arguments}}.dump();
      auto client = api::http::test::Client::connect(static_cast<std::uint16_t>(port));
      if (!client) return false;
      client->send("POST /command HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nauthorization: Bearer " + control->value("token", "") +
                   "\r\ncontent-type: application/json\r\ncontent-length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
      auto read = client->read();
      if (!read || read->status != 200) return false;
      auto parsed = vc::json::parse(read->body);
      if (!parsed) return false;
      answer = std::move(*parsed);
      return true;
    });
    EXPECT_TRUE(got) << text_of(err());
    return answer;
  }
  void write_task(const std::string& id) {
    Value ran = command(
        "run_script", Value{{"script", "add"}, {"input", Value{{"id", id}}}, {"developer", true}});
    EXPECT_EQ(ran.value("failed", true), false) << ran.dump();
  }
  int terminated() {
    ::kill(pid_, SIGTERM);
    return ended(std::exchange(pid_, -1));
  }
  std::int64_t tasks() {
    auto store = vc::store::Store::open_file(file_);
    if (!store.ok()) return -1;
    auto n = (*store)->count_rows("tasks");
    return n.ok() && *n ? **n : -1;
  }

  fs::path file_;
  pid_t pid_ = -1;
};

TEST_F(ExitGui, ACleanExitLeavesOnlyTheAppFileHoldingEveryRecord) {
  start();
  for (const char* id : {"t1", "t2", "t3"}) write_task(id);
  EXPECT_TRUE(fs::exists(file_.string() + "-wal"));
  ASSERT_EQ(terminated(), 0) << text_of(err());
  EXPECT_EQ(names_in(file_.parent_path()), std::vector<std::string>{"corner.velmodb"})
      << text_of(err());
  EXPECT_EQ(tasks(), 3);
  EXPECT_EQ(text_of(err()).find("corner.velmodb"), std::string::npos) << text_of(err());
}

TEST_F(ExitGui, AnExitThatAReaderBlocksSaysWhereTheLastChangesAre) {
  start();
  write_task("t1");
  velmo_testing::HeldRead reader(file_.string());
  ASSERT_EQ(reader.begin("SELECT count(*) FROM tasks;"), "1");
  // Past the reader's view of the file: it can't be copied in under it.
  write_task("t2");
  ASSERT_EQ(terminated(), 0) << text_of(err());
  EXPECT_NE(text_of(err()).find(file_.string() +
                                ": another program was reading it as Velmo Studio ended, so its "
                                "last changes are still in corner.velmodb-wal beside it; keep "
                                "the two together until the app is opened again.\n"),
            std::string::npos)
      << text_of(err());
  reader.end();
  EXPECT_EQ(tasks(), 2);
}

}  // namespace
}  // namespace desktop_gui

// ---- The real program held to 256 descriptors while hundreds of idle
// connections stand open to its app server and to its control server: it
// lives, answers the command-line tool's calls and the app's requests,
// opens another app's window, and still answers once they are gone.

namespace desktop_gui {
namespace {

class FloodGui : public DesktopGui {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    DesktopGui::TearDown();
  }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The control server's answer to one call, as the command-line tool makes
  // it; none when it didn't answer within the tool's patience here.
  std::optional<Value> call(const std::string& tool, Value arguments) {
    const std::string body = Value{{"tool", tool}, {"arguments", std::move(arguments)}}.dump();
    auto client = api::http::test::Client::connect(port_);
    if (!client) return std::nullopt;
    client->send("POST /command HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nauthorization: Bearer " + token_ +
                 "\r\ncontent-type: application/json\r\nconnection: close\r\ncontent-length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    // The program is another process: nothing here waits on this loop.
    auto read = client->read(std::chrono::seconds(20));
    if (!read || read->status != 200) return std::nullopt;
    auto parsed = vc::json::parse(read->body);
    if (!parsed) return std::nullopt;
    std::optional<Value> answer = std::move(*parsed);
    return answer;
  }
  bool healthy(std::uint16_t port) {
    auto client = api::http::test::Client::connect(port);
    if (!client) return false;
    client->send("GET /__velmo/health HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nconnection: close\r\n\r\n");
    auto read = client->read(std::chrono::seconds(20));
    return read && read->status == 200 && read->body == R"({"ok":true})";
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(FloodGui, IdleConnectionsToEveryServerLeaveTheStudioAnswering) {
  const fs::path alpha = app_file("alpha.velmodb", "Alpha Books");
  const fs::path beta = app_file("beta.velmodb", "Beta Garden");
  const fs::path err = temp_->path() / "desktop.err";
  pid_ = start_desktop(data_, {alpha.string()}, err, 256);
  ASSERT_GT(pid_, 0);
  std::string alpha_id;
  ASSERT_TRUE(gui::until([&] {
    auto control = vc::json::parse(text_of(data_ / "control.json"));
    auto apps = vc::json::parse(text_of(data_ / "apps.json"));
    if (!control || !apps || !apps->is_array() || apps->empty()) return false;
    port_ = static_cast<std::uint16_t>(control->value("port", 0));
    token_ = control->value("token", "");
    alpha_id = (*apps)[0].value("id", "");
    return port_ != 0 && shown_titles().count("Alpha Books") == 1;
  })) << text_of(err);
  auto url = call("app_url", Value{{"app", alpha_id}});
  ASSERT_TRUE(url) << text_of(err);
  const std::string address = url->at("result").value("url", "");
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << url->dump();
  const auto app_port = static_cast<std::uint16_t>(std::stoi(address.substr(17)));
  ASSERT_TRUE(healthy(app_port));

  std::vector<api::http::test::Client> flood;
  for (int i = 0; i < 300; ++i) {
    for (std::uint16_t port : {app_port, port_}) {
      auto c = api::http::test::Client::connect(port);
      ASSERT_TRUE(c) << c.error();
      flood.push_back(std::move(*c));
    }
  }
  EXPECT_TRUE(healthy(app_port)) << text_of(err);
  // `velmocli add` and `velmocli dev`: another app, in a window of its own.
  auto added = call("add_app", Value{{"file", beta.string()}});
  ASSERT_TRUE(added) << text_of(err);
  ASSERT_TRUE(added->at("result").contains("app")) << added->dump();
  const std::string beta_id = added->at("result").at("app").value("id", "");
  auto opened = call("app_url", Value{{"app", beta_id}, {"open", true}});
  ASSERT_TRUE(opened) << text_of(err);
  EXPECT_EQ(opened->value("failed", true), false) << opened->dump();
  EXPECT_TRUE(gui::until([&] { return shown_titles().count("Beta Garden") == 1; })) << text_of(err);
  EXPECT_TRUE(healthy(app_port)) << text_of(err);
  EXPECT_TRUE(alive()) << text_of(err);

  flood.clear();
  EXPECT_TRUE(call("list_apps", Value::object())) << text_of(err);
  EXPECT_TRUE(healthy(app_port)) << text_of(err);
  ASSERT_TRUE(alive()) << text_of(err);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(ended(std::exchange(pid_, -1)), 0) << text_of(err);
}

}  // namespace
}  // namespace desktop_gui
