// The menu bars' costs. A refresh with nothing changed (20 app windows, 200
// listed apps, over the fake shell) beside computing the 20 contexts alone;
// and one full bar built and set on a real window beside bare GTK calls
// making the same items. Needs a display: run under
//   xvfb-run -a -s "-screen 0 1280x800x24" ./desktop_menus_bench
// The GTK loop runs on the main thread; the benchmarks on a thread of their
// own, handing the bar work to the loop in one job each.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/menu/menu.hpp"
#include "desktop/menu/refresh.hpp"
#include "desktop/shell/fake.hpp"
#include "desktop/shell/gtk.hpp"
#include "desktop/startup/lock.hpp"
#include "desktop/windows.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using Clock = std::chrono::steady_clock;

// The size that the fixture, full_context() and the reports share. The fixture opens a window for
// every tenth app, so 200 apps give 200 / 10 = 20 windows. Change this number and
// menus_bench_windows must change with it, or the two halves of the bench measure different menus.
constexpr int menus_bench_apps = 200;
constexpr int menus_bench_windows = 20;

// ---- The refresh over the fake shell.

struct Refreshing {
  // Declared first, so it is destroyed last, after the shell and the desktop that work on files
  // inside the folder.
  std::optional<vc::files::TempFolder> temp;
  std::shared_ptr<desktop::shell::FakeShell> shell;
  std::shared_ptr<desktop::Desktop> desktop;
  // Window labels, one for each opened app window. BM_TwentyContextsAlone walks them, so their
  // count is the number of contexts it computes.
  std::vector<std::string> labels;
};

// Builds the fixture on the first call and returns the same object afterwards. Both refresh
// benchmarks use it, and the library may call a benchmark function several times, so the costly
// set-up must stay out of their loops. The object is never deleted, so no part of it is torn down
// during static destruction.
Refreshing& refreshing() {
  static Refreshing* made = [] {
    auto* r = new Refreshing;
    auto temp = vc::files::TempFolder::make("velmo-menus-bench-");
    if (!temp) throw std::runtime_error(temp.error());
    r->temp.emplace(std::move(*temp));
    const fs::path data = r->temp->path() / "data";
    // The lock is taken before the apps and the control state are loaded from the same folder, and
    // it is then moved into the Desktop, which owns it from there on.
    auto held = desktop::lock::take(data);
    auto apps = api::local::LocalApps::make(data);
    auto control = api::control::Control::load(data);
    // The lock result has two layers, the call's outcome and the lock inside it. Both are checked
    // before the double dereference below.
    if (!held || !*held || !apps || !control) throw std::runtime_error("no state");
    r->desktop =
        std::make_shared<desktop::Desktop>(data, std::nullopt, *apps, *control, std::move(**held));
    r->shell = std::make_shared<desktop::shell::FakeShell>();
    r->shell->manage(r->desktop);
    r->shell->start();
    for (int i = 0; i < menus_bench_apps; ++i) {
      const fs::path file = r->temp->path() / ("app" + std::to_string(i) + ".velmodb");
      if (!vc::appfile::create(file, "App " + std::to_string(i))) throw std::runtime_error("file");
      auto added = (*apps)->add(file);
      if (!added) throw std::runtime_error(added.error());
      // Ten of the 200 apps (0, 20, ... 180) get a cloud link and a closed panel, so a refresh
      // meets apps with these files and apps without them.
      if (i % 20 == 0) {
        const fs::path folder = (*apps)->data_dir(added->id);
        fs::create_directories(folder);
        std::ofstream(folder / "cloud.json") << R"({"app":"c","url":"https://x"})";
        std::ofstream(folder / "panel.json") << R"({"open":false})";
      }
      // Apps 0, 10, ... 190 get a window, 20 in all. The label is stored first because the job
      // reads it back through labels.back().
      if (i % 10 == 0) {
        r->labels.push_back(desktop::app_label(added->id));
        // The job captures this iteration's locals by reference, so it has to finish before the
        // iteration ends.
        r->shell->on_main_wait([&] {
          auto spec = desktop::shell::WindowSpec::app(r->labels.back(), "http://127.0.0.1:9/", "t",
                                                      {100, 100}, added->id, "k");
          (void)r->shell->open(spec);
        });
      }
    }
    (void)vc::runtime::block_on(vc::runtime::shared(), desktop::refresh_task(r->shell));
    return r;
  }();
  return *made;
}

// The fixture has already run one refresh, so the timed ones start from menus that exist. Each
// iteration blocks until the whole refresh task is done.
void BM_RefreshNothingChanged(benchmark::State& state) {
  Refreshing& r = refreshing();
  const std::size_t made = r.shell->menu_entries_made();
  for (auto _ : state) {
    auto done = vc::runtime::block_on(vc::runtime::shared(), desktop::refresh_task(r.shell));
    benchmark::DoNotOptimize(done);
  }
  // The difference from the count before the loop, summed over all iterations. It stays 0 as long
  // as no refresh makes an entry again.
  state.counters["entries_made"] = static_cast<double>(r.shell->menu_entries_made() - made);
}
BENCHMARK(BM_RefreshNothingChanged)->Unit(benchmark::kMicrosecond);

// The lower bound for a refresh: the app views are read once per iteration and shared by all the
// contexts, as plain function calls with no task.
void BM_TwentyContextsAlone(benchmark::State& state) {
  Refreshing& r = refreshing();
  desktop::WindowFacts facts;
  // The window facts are gathered on the shell's main thread, once and outside the timing, so the
  // loop works on a fixed snapshot.
  r.shell->on_main_wait([&] { facts = desktop::window_facts(*r.shell); });
  for (auto _ : state) {
    const auto views = r.desktop->apps->views();
    for (const auto& label : r.labels) {
      auto c = desktop::menu_context_from(*r.desktop, facts, views, label);
      benchmark::DoNotOptimize(c);
    }
  }
}
BENCHMARK(BM_TwentyContextsAlone)->Unit(benchmark::kMicrosecond);

// ---- One bar on a real window.

std::shared_ptr<desktop::shell::GtkShell> menus_gtk;

// Posts the job and blocks until it has run. The promise and the job live on this stack frame,
// which the wait keeps alive. Call it from a thread other than the loop's, which would otherwise
// wait for work that it has to do itself.
template <class F>
void menus_on_loop(F fn) {
  std::promise<void> p;
  auto f = p.get_future();
  menus_gtk->post([&] {
    fn();
    p.set_value();
  });
  f.get();
}

// A context made by hand, without a shell or files. App a0 is the target and also the first entry
// of both the open and the recent list, so the lists hold 20 and 200 entries.
desktop::menu::Context full_context() {
  desktop::menu::Context c;
  desktop::menu::Target t;
  t.id = "a0";
  t.name = "App 0";
  t.window = t.found = true;
  c.app = t;
  for (int i = 0; i < menus_bench_windows; ++i) {
    c.open.push_back({"a" + std::to_string(i), "App " + std::to_string(i)});
  }
  for (int i = 0; i < menus_bench_apps; ++i) {
    c.recent.push_back({"a" + std::to_string(i), "App " + std::to_string(i)});
  }
  c.start = false;
  c.settings = false;
  return c;
}

// The tree is computed once, outside the timing. What counts is turning it into widgets and
// putting them on the window.
void BM_BarBuiltAndSet(benchmark::State& state) {
  const auto tree = desktop::menu::menus(full_context(), "Velmo Studio");
  for (auto _ : state) {
    double seconds = 0;
    menus_on_loop([&] {
      // The clock starts inside the job, so the time spent waiting for the loop to pick it up is
      // left out.
      const auto start = Clock::now();
      auto bar = desktop::menu::build(*menus_gtk, tree, desktop::about(*menus_gtk));
      if (!bar || !menus_gtk->set_menu_bar("bench", std::move(*bar))) std::abort();
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    state.SetIterationTime(seconds);
  }
}
// Manual time makes the library use the seconds measured on the loop, not the wall time of the
// waiting thread.
BENCHMARK(BM_BarBuiltAndSet)->UseManualTime()->Unit(benchmark::kMicrosecond);

void bare_activate(GtkMenuItem*, gpointer) {}

// Adds the entries to the menu, calling itself for submenus. Accelerators are only collected here,
// as widget and key, because their group is created after the whole tree stands.
void bare_entries(GtkWidget* menu, const std::vector<desktop::menu::Entry>& entries,
                  std::vector<std::pair<GtkWidget*, guint>>& accels) {
  using namespace desktop::menu;
  for (const auto& e : entries) {
    GtkWidget* w = nullptr;
    if (const auto* i = std::get_if<Item>(&e.value)) {
      w = gtk_menu_item_new_with_label(i->label.c_str());
      gtk_widget_set_sensitive(w, i->enabled);
      // The item gets its own copy of the id, which GLib frees together with the widget.
      g_object_set_data_full(G_OBJECT(w), "id", g_strdup(i->command.id().c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(bare_activate), nullptr);
      if (i->accelerator)
        accels.emplace_back(w, gdk_unicode_to_keyval(i->accelerator->back() | 0x20));
    } else if (const auto* s = std::get_if<Submenu>(&e.value)) {
      w = gtk_menu_item_new_with_label(s->label.c_str());
      gtk_widget_set_sensitive(w, s->enabled);
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      bare_entries(sub, s->entries, accels);
    } else if (const auto* c = std::get_if<Check>(&e.value)) {
      w = gtk_check_menu_item_new_with_label(c->label.c_str());
      // Set before the handler is connected, since changing the state emits "activate" itself.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), c->checked);
      g_object_set_data_full(G_OBJECT(w), "id", g_strdup(c->command.id().c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(bare_activate), nullptr);
    } else if (std::holds_alternative<Separator>(e.value)) {
      w = gtk_separator_menu_item_new();
    } else if (const auto* t = std::get_if<Text>(&e.value)) {
      w = gtk_menu_item_new_with_label(t->label.c_str());
      gtk_widget_set_sensitive(w, FALSE);
    } else {
      w = gtk_menu_item_new_with_label("Native");
      g_signal_connect(w, "activate", G_CALLBACK(bare_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
}

void BM_BareGtkSameItems(benchmark::State& state) {
  const auto tree = desktop::menu::menus(full_context(), "Velmo Studio");
  // Carries the accelerator group from one iteration to the next, so that each new bar can replace
  // the group of the one before.
  GtkAccelGroup* old = nullptr;
  for (auto _ : state) {
    double seconds = 0;
    menus_on_loop([&] {
      const auto start = Clock::now();
      GtkWidget* slot = menus_gtk->menu_slot("bench");
      GtkWidget* window = menus_gtk->widget("bench");
      GtkWidget* bar = gtk_menu_bar_new();
      std::vector<std::pair<GtkWidget*, guint>> accels;
      for (const auto& m : tree) {
        GtkWidget* top = gtk_menu_item_new_with_label(m.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
        bare_entries(sub, m.entries, accels);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
      }
      // The list is a copy of the slot's children, so destroying them while walking it is fine.
      // Only the list is freed afterwards, not its elements. Removing the previous bar is part of
      // the timed span.
      GList* kids = gtk_container_get_children(GTK_CONTAINER(slot));
      for (GList* l = kids; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
      g_list_free(kids);
      if (old) {
        // The window drops its reference first, then the one held since the group was created
        // goes.
        gtk_window_remove_accel_group(GTK_WINDOW(window), old);
        g_object_unref(old);
      }
      old = gtk_accel_group_new();
      gtk_window_add_accel_group(GTK_WINDOW(window), old);
      for (auto [w, key] : accels) {
        gtk_widget_add_accelerator(w, "activate", old, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      }
      gtk_box_pack_start(GTK_BOX(slot), bar, FALSE, FALSE, 0);
      gtk_widget_show_all(bar);
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_BareGtkSameItems)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  desktop::shell::Config config = desktop::shell::configured();
  // No configured window is opened. The only real one is "bench", opened below.
  config.windows.clear();
  auto made = desktop::shell::GtkShell::make(argc, argv, config);
  if (!made.ok()) {
    fprintf(stderr, "no display: %s\n", made.error().c_str());
    return 1;
  }
  menus_gtk = std::move(made).value();
  std::thread runner;
  menus_gtk->on_run([&](desktop::shell::RunEvent e) {
    if (e != desktop::shell::RunEvent::ready) return;
    // run() occupies the main thread and menus_on_loop() blocks its caller, so the benchmarks need
    // a thread of their own.
    runner = std::thread([] {
      // The window has to exist before a benchmark asks for its menu slot.
      menus_on_loop([] {
        auto spec = desktop::shell::WindowSpec::studio("bench", "index.html", "bench", {800, 600});
        if (!menus_gtk->open(spec)) std::abort();
      });
      (void)refreshing();
      benchmark::RunSpecifiedBenchmarks();
      // Quitting is posted as the last job, which lets run() return and the main thread go on to
      // join the runner.
      menus_gtk->post([] { menus_gtk->quit(0); });
    });
  });
  int status = menus_gtk->run();
  runner.join();
  benchmark::Shutdown();
  return status;
}
