/*
 * Turns a chosen menu id into action. The event handler parses the id and spawns a task, which
 * reads the focused window's context, passes it to one large dispatcher and reports a failure. The
 * dispatcher first serves commands that need no focused app, then those that do; many of the
 * latter only send the app's page a small message, while others await a longer operation. Window
 * work goes to the main thread and slow reads to the blocking pool. A dialog the person cancels
 * counts as success, so nothing is reported.
 */
#include "desktop/menu/commands.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "desktop/account/browser.hpp"
#include "desktop/account/signed_in.hpp"
#include "desktop/account/tokens.hpp"
#include "desktop/apps/app_files.hpp"
#include "desktop/apps/opening.hpp"
#include "desktop/apps/trials.hpp"
#include "desktop/cloud/link.hpp"
#include "desktop/menu/refresh.hpp"
#include "desktop/panel/history.hpp"
#include "desktop/panel/publishing.hpp"
#include "desktop/windows.hpp"
#include "velmo_core/private_folders.hpp"
#include "velmo_core/text.hpp"

#if !defined(VELMO_BUILTIN_DOCS_URL) || !defined(VELMO_BUILTIN_NEW_ISSUE_URL)
#error "the Help menu's addresses come from the build's settings"
#endif

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::json::Value;
using MenuKind = menu::Command::Kind;

namespace {

using MenuOutcome = vc::Result<void, std::string>;

// A detail for the app's page, {key: value}.
Value menu_detail(const char* key, Value value) {
  Value v = Value::object();
  v[key] = std::move(value);
  return v;
}

// The page messages go out without waiting for an answer; a window that is
// gone by then gets nothing.
vc::runtime::Task<void> menu_tell(const App& app, const std::string& id, Value detail) {
  // send holds references into this frame, and id may refer to the caller's. That works as long as
  // callers await the task at once; one spawned on its own would need copies.
  auto send = [&] { tell(*app, id, detail); };
  co_await shell::on_main(*app, send);
}

vc::runtime::Task<MenuOutcome> menu_console_page(App app, std::string id) {
  const auto desktop = state(*app);
  auto read = [folder = desktop->apps->data_dir(id)] { return cloud::link(folder); };
  auto linked = co_await vc::runtime::blocking(read);
  if (!linked) co_return vc::err(std::move(linked.error().text));
  // An app with no link has no console page: nothing opens and nothing is reported.
  if (!*linked) co_return MenuOutcome{};
  co_return account::open_browser(console_page(velmo::VELMO(), **linked));
}

vc::runtime::Task<MenuOutcome> menu_logs_folder(App app, std::string id) {
  const auto desktop = state(*app);
  auto make = [folder = desktop->apps->data_dir(id)]() -> vc::Result<fs::path, std::string> {
    std::error_code ec;
    // Made first, so that there is a folder to show even when the app has none yet.
    ec = vc::files::make_private_folders(folder);
    if (ec) return vc::err(folder.string() + ": " + ec.message());
    return folder;
  };
  auto made = co_await vc::runtime::blocking(make);
  // Two layers of result: the outer one fails when the pooled call itself does, the inner one
  // carries make's own sentence. Both must be checked before the path is read.
  if (!made) co_return vc::err(std::move(made.error().text));
  if (!*made) co_return vc::err(std::move(made->error()));
  co_return account::open_browser(vc::text::valid_or_replaced(made->value().native()));
}

vc::runtime::Task<MenuOutcome> menu_version(App app, std::string id) {
  auto made = co_await create_version(app, id);
  if (!made) co_return vc::err(std::move(made).error());
  // An empty answer is no failure but leaves nothing to announce. With version 3 made, the page is
  // told {"say": "Version 3 created."}.
  if (*made) {
    co_await menu_tell(app, id,
                       menu_detail("say", "Version " + std::to_string((*made)->number) + " created."));
  }
  co_return MenuOutcome{};
}

vc::runtime::Task<MenuOutcome> menu_migrations(App app, std::string id) {
  auto applied = co_await apply_migrations(app, id);
  if (!applied) co_return vc::err(std::move(applied).error());
  if (applied->empty()) co_return MenuOutcome{};
  std::string names;
  for (const auto& n : *applied) names += (names.empty() ? "" : ", ") + n;
  co_await menu_tell(app, id, menu_detail("say", "Applied: " + names + "."));
  co_return MenuOutcome{};
}

// The window goes first, then the app. The record is copied before remove_app because tell_removed
// needs it after the app has left the list; a failed removal returns early, so nobody is told of a
// removal that didn't happen.
vc::runtime::Task<MenuOutcome> menu_remove(App app, std::string id) {
  const auto desktop = state(*app);
  auto close = [&] { close_window(*app, id); };
  co_await shell::on_main(*app, close);
  const std::optional<api::local::registry::LocalApp> record = desktop->apps->get(id);
  auto removed = co_await remove_app(app, id);
  if (!removed) co_return removed;
  if (record) {
    auto told = [&] { tell_removed(*app, *record); };
    co_await shell::on_main(*app, told);
  }
  co_return MenuOutcome{};
}

// What one command does, given the focus read at its start.
vc::runtime::Task<MenuOutcome> carry_out(App app, const menu::Command& command,
                                         const menu::Context& focus) {
  const std::optional<menu::Target>& target = focus.app;
  // Empty without a focused app, so it may be used only where target is known to be set.
  const std::string id = target ? target->id : std::string();
  switch (command.kind) {
    case MenuKind::update:
      co_return co_await shell::on_main(*app,
                                        [&] { return settings(*app, std::string("updates")); });
    case MenuKind::settings:
    case MenuKind::agent_claude:
    case MenuKind::window_settings:
      co_return co_await shell::on_main(*app, [&] { return settings(*app, std::nullopt); });
    case MenuKind::recent:
      co_await open_listed(app, command.text, std::nullopt);
      co_return MenuOutcome{};
    case MenuKind::close:
      co_return co_await shell::on_main(*app, [&]() -> MenuOutcome {
        // With an app focused, its window is closed through close_window; otherwise whichever
        // window has the focus now is closed by its label, and with no focus nothing happens.
        if (target) {
          close_window(*app, id);
          return {};
        }
        auto label = focused_window(*app);
        if (!label) return {};
        return app->close(*label);
      });
    case MenuKind::close_all:
      co_return co_await shell::on_main(*app, [&]() -> MenuOutcome {
        // Goes through the apps in the context read at the start: one opened since then stays.
        for (const auto& open : focus.open) close_window(*app, open.id);
        return {};
      });
    case MenuKind::sign_in: {
      auto user = co_await sign_in(app);
      if (!user) co_return vc::err(std::move(user).error());
      co_return MenuOutcome{};
    }
    case MenuKind::sign_out:
      co_return co_await sign_out(app);
    case MenuKind::new_app:
      co_return co_await shell::on_main(*app, [&] { return new_app(*app); });
    case MenuKind::open: {
      auto path = co_await pick_app_file(app, "Open an app");
      if (path) co_await open_file_now(app, std::move(*path));
      co_return MenuOutcome{};
    }
    case MenuKind::example: {
      auto copied = co_await copy_example(app, command.text);
      if (!copied) co_return vc::err(std::move(copied).error());
      co_return MenuOutcome{};
    }
    case MenuKind::clear_recent:
      co_return co_await clear_recent(app);
    case MenuKind::window:
      co_return co_await shell::on_main(*app, [&]() -> MenuOutcome {
        const std::string label = app_label(command.text);
        // The menu may be older than the windows: one closed since it was drawn is passed over
        // instead of giving a failure.
        if (!app->exists(label)) return {};
        return app->focus(label);
      });
    case MenuKind::window_start:
      co_return co_await shell::on_main(*app, [&] { return start_screen(*app); });
    case MenuKind::help_docs:
      co_return account::open_browser(documentation_url());
    case MenuKind::help_issue:
      co_return account::open_browser(new_issue_url());
    // Kinds not handled above go on to the second switch, so a new kind that needs no focused app
    // belongs in the first one.
    default:
      break;
  }
  // The rest act on the focused app's window: nothing without one.
  if (!target) co_return MenuOutcome{};
  switch (command.kind) {
    case MenuKind::export_app:
      co_return co_await export_app(app, id);
    case MenuKind::remove:
      co_return co_await menu_remove(app, id);
    case MenuKind::migrations:
      // Sent before the work starts, so the page is asked to show its versions editor even when
      // the migrations then fail or there are none to apply.
      co_await menu_tell(app, id, menu_detail("editor", "versions"));
      co_return co_await menu_migrations(app, id);
    case MenuKind::version:
      co_await menu_tell(app, id, menu_detail("editor", "versions"));
      co_return co_await menu_version(app, id);
    case MenuKind::trial:
      co_return co_await try_on_copy(app, id);
    case MenuKind::trial_keep:
      co_return co_await keep_trial(app, id);
    case MenuKind::trial_discard:
      co_return co_await discard_trial(app, id);
    case MenuKind::reload:
      co_return co_await shell::on_main(*app, [&]() -> MenuOutcome {
        const std::string label = app_label(id);
        if (!app->exists(label)) return {};
        app->call(label, "location.reload()", nullptr);
        return {};
      });
    case MenuKind::folders:
      co_await menu_tell(app, id, menu_detail("editor", "connections"));
      break;
    case MenuKind::roles:
      co_await menu_tell(app, id, menu_detail("editor", "roles"));
      break;
    case MenuKind::share:
      co_await menu_tell(app, id, menu_detail("share", true));
      break;
    case MenuKind::layout_edit:
      co_await menu_tell(app, id, menu_detail("editor", "design"));
      break;
    case MenuKind::layout_width: {
      // The Width picked by the menu id becomes the page's word: layout.width.tablet arrives as
      // Width::tablet and leaves as {"width": "tablet"}. A Width added later would be sent as
      // "full" until it gets a branch.
      const char* width = command.width == menu::Width::phone    ? "phone"
                          : command.width == menu::Width::tablet ? "tablet"
                                                                 : "full";
      co_await menu_tell(app, id, menu_detail("width", width));
      break;
    }
    case MenuKind::versions:
      co_await menu_tell(app, id, menu_detail("editor", "versions"));
      break;
    case MenuKind::deploy_cloud:
    case MenuKind::deploy_server:
      co_await menu_tell(app, id, menu_detail("editor", "publish"));
      break;
    case MenuKind::deploy_control:
      co_return co_await menu_console_page(app, id);
    case MenuKind::deploy_network:
      // A message reaches only an open window. Without one the app is opened straight at its
      // settings path instead.
      if (target->window) {
        co_await menu_tell(app, id, menu_detail("editor", "network"));
      } else {
        co_await open_listed(app, id, std::string("/__velmo/settings"));
      }
      break;
    case MenuKind::agent_open:
      co_await menu_tell(app, id, menu_detail("editor", "agent"));
      break;
    case MenuKind::window_panel:
      // Sends the opposite of the state read at the start: a panel that was showing gets "off".
      co_await menu_tell(app, id, menu_detail("editor", target->panel ? "off" : "on"));
      break;
    case MenuKind::help_logs:
      co_return co_await menu_logs_folder(app, id);
    default:
      break;
  }
  co_return MenuOutcome{};
}

}  // namespace

std::string documentation_url() {
  return VELMO_BUILTIN_DOCS_URL;
}

std::string new_issue_url() {
  return VELMO_BUILTIN_NEW_ISSUE_URL;
}

void on_menu_event(const App& app, const std::string& id) {
  auto command = menu::Command::parse(id);
  if (!command) return;
  vc::runtime::spawn(vc::runtime::shared(), on_menu(app, std::move(*command)), "menus");
}

vc::runtime::Task<void> on_menu(App app, menu::Command command) {
  const menu::Context focus = co_await menu_context(app);
  // command and focus live in this frame and carry_out only borrows them, so it must be awaited
  // here and not spawned.
  MenuOutcome outcome = co_await carry_out(app, command, focus);
  if (!outcome) co_await report_menu_failure(app, std::move(outcome).error());
}

vc::runtime::Task<void> report_menu_failure(App app, std::string text) {
  std::fprintf(stderr, "menus: %s\n", text.c_str());
  co_await say(std::move(app), std::move(text));
}

// clear_recent never passes an empty list. For Gifts and CRM the text says "The 2 apps that aren't
// open leave it: Gifts, CRM."; a single name gets wording in the singular.
std::string clear_question(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  if (names.size() == 1) {
    return "Clear the list of your apps?\n\n" + joined +
           ", which isn't open, leaves it. Its file stays where it is, and Open… adds it back.";
  }
  return "Clear the list of your apps?\n\nThe " + std::to_string(names.size()) +
         " apps that aren't open leave it: " + joined +
         ". Their files stay where they are, and Open… adds one back.";
}

vc::runtime::Task<vc::Result<void, std::string>> clear_recent(App app) {
  const auto desktop = state(*app);
  auto labels_now = [&] { return app->labels(); };
  // Labels come from the main thread and the list of apps from the pool, so the two can differ by
  // a moment; the second look inside the loop below settles it.
  const std::vector<std::string> labels = co_await shell::on_main(*app, labels_now);
  auto views_now = [&] { return desktop->apps->views(); };
  auto views = co_await vc::runtime::blocking(views_now);
  if (!views) co_return vc::err(std::move(views.error().text));
  std::vector<std::string> ids, names;
  for (const auto& v : *views) {
    if (std::find(labels.begin(), labels.end(), app_label(v.id)) != labels.end()) continue;
    ids.push_back(v.id);
    names.push_back(v.name);
  }
  if (ids.empty()) co_return vc::Result<void, std::string>{};
  // Enter cancels this dialog, so a stray key press clears nothing. An error and a "no" are
  // separate results: the first is reported, the second ends quietly.
  auto yes = co_await confirm(app, "Clear the list", clear_question(names), "Clear the list",
                              Enter::cancels);
  if (!yes) co_return vc::err(std::move(yes).error());
  if (!*yes) co_return vc::Result<void, std::string>{};
  for (const auto& id : ids) {
    // Looked at again after the answer, each just before it goes: an app
    // opened while the question was shown keeps its place and its server.
    auto open_now = [&] { return app->exists(app_label(id)); };
    if (co_await shell::on_main(*app, open_now)) continue;
    // Another task may have removed the app while the question was shown; that is no error.
    if (!desktop->apps->get(id)) continue;
    auto removed = co_await desktop->apps->remove(id);
    // The first failure ends the loop, and apps already taken off stay off.
    if (!removed) co_return vc::err(std::move(removed).error());
  }
  auto cleared = [&] {
    if (app->exists("main")) shell::emit(*app, "main", "cleared");
  };
  co_await shell::on_main(*app, cleared);
  refresh_menus(app);
  co_return vc::Result<void, std::string>{};
}

vc::runtime::Task<vc::Result<void, std::string>> export_app(App app, std::string id) {
  const auto desktop = state(*app);
  const auto record = desktop->apps->get(id);
  if (!record) co_return vc::err(std::string("no such app"));
  auto chosen = co_await save_app_file(app, "Save a copy of the app, with its data", record->name,
                                       std::nullopt);
  if (!chosen) co_return vc::err(std::move(chosen).error());
  // The outer result is a failed dialog, the empty inner one a person who chose no file.
  if (!*chosen) co_return vc::Result<void, std::string>{};
  // The app's own file gets its own sentence; files of other listed apps are refused by not_listed
  // below. Both tests come before export_, so a refused path is not written to.
  if (**chosen == record->path) {
    co_return vc::err(std::string("a copy goes to another file than the app's own"));
  }
  // Renamed over another listed app's file, the copy would be written to by
  // that app's server still, and its -wal replayed into it later.
  if (auto free = desktop->apps->not_listed(**chosen); !free) co_return vc::err(std::move(free).error());
  co_return co_await desktop->apps->export_(id, std::move(**chosen));
}

}  // namespace desktop
