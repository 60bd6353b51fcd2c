/*
 * Keeps each window's menu bar in step with what it depends on. A refresh takes its turn, reads
 * the window facts on the main thread, computes a context per window on the blocking pool, and
 * goes back to the main thread once for each bar whose context changed. `desktop->menus` holds, by
 * window label, the context of the last bar that was set; it is what new contexts are compared
 * with, so it is read and changed only during a turn. The same computation also answers callers
 * who want one window's context without building a bar.
 */
#include "desktop/menu/refresh.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "desktop/cloud/link.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/panel/files.hpp"
#include "desktop/windows.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using api::local::registry::AppView;

namespace {

constexpr std::string_view menu_app_prefix = "app-";

// What a hop to the main thread meets once the shell's loop has ended.
constexpr std::string_view shell_stopped = "the window shell has stopped";

}  // namespace

// `substr` stops at the end of a shorter label, so "app" simply compares unequal. The bare prefix
// "app-" passes here, though `menu_context_from` counts no app as open for it.
bool has_menu_bar(std::string_view label) {
  return label == "main" || label.substr(0, menu_app_prefix.size()) == menu_app_prefix;
}

WindowFacts window_facts(shell::Shell& shell) {
  WindowFacts facts;
  facts.labels = shell.labels();
  facts.start_visible = shell.visible("main");
  return facts;
}

// The walk goes backwards and the sort is stable, so ties keep reverse registry order: A and B
// never opened and C opened, registered in that order, come out as C, B, A.
std::vector<menu::Listed> recent_apps(const std::vector<AppView>& views) {
  std::vector<const AppView*> kept;
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    if (it->found && !it->folder) kept.push_back(&*it);
  }
  // The times are one fixed form of UTC text: byte order is time order.
  std::stable_sort(kept.begin(), kept.end(), [](const AppView* a, const AppView* b) {
    // With a time missing, `a` goes first only if it alone has one. Two missing times are equal,
    // which keeps the ordering valid for the sort.
    if (!a->opened || !b->opened) return a->opened.has_value() && !b->opened.has_value();
    return *a->opened > *b->opened;
  });
  std::vector<menu::Listed> out;
  out.reserve(kept.size());
  for (const AppView* v : kept) out.push_back({v->id, v->name});
  return out;
}

menu::Context menu_context_from(const Desktop& desktop, const WindowFacts& facts,
                                const std::vector<AppView>& views,
                                const std::optional<std::string>& label) {
  // Both sets hold views into `facts.labels`, so they must not outlive `facts`.
  std::set<std::string_view> open;
  std::set<std::string_view> open_ids;  // the apps whose windows are open
  for (const auto& l : facts.labels) {
    open.insert(l);
    if (l.size() > menu_app_prefix.size() &&
        l.compare(0, menu_app_prefix.size(), menu_app_prefix) == 0) {
      open_ids.insert(std::string_view(l).substr(menu_app_prefix.size()));
    }
  }
  auto has = [&](std::string_view l) { return open.count(l) != 0; };
  menu::Context c;
  if (label && label->size() >= menu_app_prefix.size() &&
      label->compare(0, menu_app_prefix.size(), menu_app_prefix) == 0) {
    const std::string_view id = std::string_view(*label).substr(menu_app_prefix.size());
    for (const auto& v : views) {
      if (v.id != id) continue;
      menu::Target t;
      t.id = v.id;
      t.name = v.name;
      t.window = open_ids.count(v.id) != 0;
      t.found = v.found;
      t.folder = v.folder;
      t.trying = v.trying;
      // The cloud record and the panel file are both looked up in this folder, on the disk, so
      // callers run this function on the blocking pool.
      const fs::path folder = desktop.apps->data_dir(v.id);
      t.published = cloud::link(folder).has_value();
      t.panel = panel::panel_open(folder);
      c.app = std::move(t);
      break;
    }
  }
  // Three states: none while the start screen is hidden, true for the start screen's own bar,
  // false for another window's bar.
  if (has("main") && facts.start_visible.value_or(false)) c.start = label && *label == "main";
  if (has("settings")) c.settings = label && *label == "settings";
  // Going through the views gives registry order and leaves out a window whose app is no longer
  // listed.
  for (const auto& v : views) {
    if (open_ids.count(v.id)) c.open.push_back({v.id, v.name});
  }
  c.recent = recent_apps(views);
  c.signed_in = desktop.signed_in.load();
  return c;
}

vc::runtime::Task<menu::Context> menu_context_for(App app, std::optional<std::string> label) {
  const auto desktop = state(*app);
  auto facts_now = [&] { return window_facts(*app); };
  WindowFacts facts = co_await shell::on_main(*app, facts_now);
  auto compute = [&] { return menu_context_from(*desktop, facts, desktop->apps->views(), label); };
  auto got = co_await vc::runtime::blocking(compute);
  if (!got) vc::broken("the menu context: " + got.error().text);
  co_return std::move(*got);
}

vc::runtime::Task<menu::Context> menu_context(App app) {
  // The label is copied out within this one statement, so the lock is released before the task
  // suspends.
  std::optional<std::string> label = *state(*app)->focused.lock();
  co_return co_await menu_context_for(std::move(app), std::move(label));
}

namespace {

vc::runtime::Task<void> refresh_bars(App app, std::shared_ptr<Desktop> desktop) {
  const std::string program = app->config().name;
  // Held until the refresh ends, so two refreshes can't interleave on `desktop->menus`. The facts
  // are read after it, so that a refresh that had to wait sees the windows as they are then.
  auto turn = co_await desktop->menus_turn.take();
  auto facts_now = [&] { return window_facts(*app); };
  WindowFacts facts = co_await shell::on_main(*app, facts_now);
  auto& built = desktop->menus;
  // Forgets closed windows. Otherwise a window opened again under the same label could match its
  // old context and be left without a bar.
  for (auto it = built.begin(); it != built.end();) {
    if (std::find(facts.labels.begin(), facts.labels.end(), it->first) == facts.labels.end()) {
      it = built.erase(it);
    } else {
      ++it;
    }
  }
  // The contexts read the disk (the registry's files, the apps' records):
  // the blocking pool, all in one go.
  using Wanted = std::vector<std::pair<std::string, menu::Context>>;
  auto compute = [&] {
    Wanted wanted;
    const auto views = desktop->apps->views();
    for (const auto& label : facts.labels) {
      if (!has_menu_bar(label)) continue;
      menu::Context c = menu_context_from(*desktop, facts, views, label);
      auto it = built.find(label);
      if (it != built.end() && *it->second == c) continue;
      wanted.emplace_back(label, std::move(c));
    }
    return wanted;
  };
  auto got = co_await vc::runtime::blocking(compute);
  if (!got) vc::broken("the menu contexts: " + got.error().text);
  for (auto& [label, context] : *got) {
    const std::vector<menu::Menu> tree = menu::menus(context, program);
    auto set = [&]() -> Done {
      shell::Shell& shell = *app;
      VELMO_TRY(auto bar, menu::build(shell, tree, about(shell)));
      return shell.set_menu_bar(label, std::move(bar));
    };
    Done done = co_await shell::on_main(*app, set);
    if (!done) {
      std::fprintf(stderr, "menus: %s\n", done.error().c_str());
      // The stored context stays as it was, so the next refresh still sees a difference and tries
      // this bar again.
      continue;
    }
    built[label] = std::make_shared<const menu::Context>(std::move(context));
  }
}

}  // namespace

// Without a desktop state there is nothing to refresh. The stop is swallowed only when the program
// is quitting and the text equals `shell_stopped` byte for byte; any other `Broken` goes on.
vc::runtime::Task<void> refresh_task(App app) {
  auto desktop = state_of(*app);
  if (!desktop) co_return;
  try {
    co_await refresh_bars(app, desktop);
  } catch (const vc::Broken& e) {
    // At a normal exit the windows are destroyed after the loop has ended,
    // and each one's end asks for a refresh: there is no bar left to build,
    // and nothing has gone wrong.
    if (!desktop->quitting.load() || e.what() != shell_stopped) throw;
  }
}

void refresh_menus(const App& app) {
  vc::runtime::spawn(vc::runtime::shared(), refresh_task(app), "menus");
}

}  // namespace desktop
