#include "desktop/startup/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "api/http/server.hpp"
#include "desktop/account/agent_token.hpp"
#include "desktop/account/signed_in.hpp"
#include "desktop/apps/opening.hpp"
#include "desktop/apps/session.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/events.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/menu/commands.hpp"
#include "desktop/panel/ask.hpp"
#include "desktop/shell/screen.hpp"
#include "desktop/startup/handover.hpp"
#include "desktop/startup/lock.hpp"
#include "desktop/studio/page_commands.hpp"
#include "desktop/updater/update.hpp"
#include "desktop/windows.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/pdf/worker.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;

vc::Result<fs::path, std::string> data_directory(const shell::Shell& shell) {
  if (const char* set = std::getenv("VELMO_DATA_DIR")) return fs::path(set);
  auto folder = shell.app_data_dir();
  if (!folder) return vc::err(std::string("no app data folder: neither XDG_DATA_HOME nor HOME is set"));
  return std::move(*folder);
}

std::optional<fs::path> located(const char* variable, const std::optional<fs::path>& folder) {
  if (const char* set = std::getenv(variable)) return fs::path(set);
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

namespace {

// The files go to the desktop that holds the data folder; this program
// ends with the hand-over's status once it is done.
vc::runtime::Task<void> hand_files_over(App app, vc::http::Client client, fs::path data,
                                        std::vector<fs::path> files) {
  auto outcome = co_await handover::hand_over(std::move(client), data, std::move(files));
  for (const auto& line : outcome.lines) std::fprintf(stderr, "%s\n", line.c_str());
  auto quit = [&] { app->quit(outcome.status); };
  co_await shell::on_main(*app, quit);
}

// A coroutine of its own, not the hook's lambda: what it captured would go
// with the lambda while the request still runs.
vc::runtime::Task<vc::Result<vc::json::Value, std::string>> studio_request(
    std::weak_ptr<shell::Shell> weak, std::string id, vc::json::Value request) {
  auto held = weak.lock();
  if (!held) co_return vc::err(std::string("Velmo Studio is closing"));
  co_return co_await panel::ask(std::move(held), std::move(id), std::move(request));
}

// The account hook: the signed-in user for the app servers.
vc::runtime::Task<vc::Result<vc::json::Value, std::string>> answer_account(
    std::weak_ptr<shell::Shell> weak) {
  App app = weak.lock();
  if (!app) co_return vc::err(std::string("the window shell has stopped"));
  co_return co_await account_provider(std::move(app));
}

}  // namespace

vc::Result<void, std::string> setup(const App& app, std::vector<fs::path> files) {
  shell::Shell& shell = *app;
  VELMO_TRY(fs::path data, data_directory(shell));
  const std::optional<fs::path> resources = shell.resource_dir();
  // Before the registry and the control settings are read: a second desktop
  // would rewrite both whole.
  VELMO_TRY(std::optional<lock::Held> held, lock::take(data));
  if (!held) {
    // Made here, on the main thread: the TLS library's global set-up then
    // belongs to a thread that lives as long as the program.
    auto client = vc::http::Client::make(vc::runtime::shared());
    if (!client) return vc::err("Velmo Studio already runs on " + data.string());
    vc::runtime::spawn(vc::runtime::shared(),
                       hand_files_over(app, std::move(*client), data, std::move(files)),
                       "handing over");
    return {};
  }
  VELMO_TRY(auto apps, api::local::LocalApps::make(data));
  // Each app's secrets: the keychain, else the app's own fallback file.
  apps->set_vaults([data](const std::string& id) {
    return std::make_shared<keychain::AppSecrets>(
        id, data / "apps" / api::local::component(id) / "secrets.json");
  });
  keychain::forget_former_key(data);
  const std::weak_ptr<shell::Shell> weak = app;
  apps->set_folder_dialog(std::make_shared<Dialogs>(weak));
  if (auto ui = located("VELMO_UI_DIR", resources ? std::optional(*resources / "ui")
                                                  : std::nullopt)) {
    apps->set_ui_dir(*ui);
  }
  VELMO_TRY(auto control, api::control::Control::load(data));
  // Held weakly: the shell keeps the state that keeps the local apps that
  // keep the hooks.
  apps->set_studio_requests([weak](const std::string& id, vc::json::Value request) {
    return studio_request(weak, id, std::move(request));
  });
  apps->set_account([weak] { return answer_account(weak); });
  auto examples =
      located("VELMO_EXAMPLES_DIR", resources ? std::optional(*resources / "examples")
                                              : std::nullopt);
  auto desktop = std::make_shared<Desktop>(data, std::move(examples), apps, control,
                                           std::move(*held));
  shell.manage(desktop);
  if (shell.exists("main")) paper(shell, "main");
  refresh_menus(app);
  app->on_menu([weak](const std::string& id) {
    if (App held = weak.lock()) on_menu_event(held, id);
  });
  auto& runtime = vc::runtime::shared();
  vc::runtime::spawn(runtime, control_server(app, control, apps), "control server");
  vc::runtime::spawn(runtime, agent_token(app), "the agent token");
  const bool files_named = !files.empty();
  for (auto& file : files) open_file(app, std::move(file));
  vc::runtime::spawn(runtime, start_up(app, files_named), "start-up");
  return {};
}

vc::runtime::Task<void> control_server(App app, std::shared_ptr<api::control::Control> control,
                                       std::shared_ptr<api::local::LocalApps> apps) {
  const auto desktop = state(*app);
  auto bridge = std::make_shared<Windows>(std::weak_ptr<shell::Shell>(app));
  auto served = co_await api::control::Control::serve(std::move(control), std::move(apps),
                                                      std::move(bridge));
  if (!served) std::fprintf(stderr, "control server: %s\n", served.error().c_str());
  desktop->control_port.set(std::make_shared<const ControlPort>(std::move(served)));
}

vc::runtime::Task<void> start_up(App app, bool files_named) {
  const bool opened = co_await restore_session(app);
  if (!opened && !files_named) co_await show_start_screen(app);
  // Once per start; a failure (no updater, the manifest out of reach) is
  // dropped without a word.
  const auto desktop = state(*app);
  auto found = co_await check_update(app, desktop);
  if (found && *found) account_changed(app);
}

void wire(const App& app) {
  // The handlers hold the shell weakly: the shell holds them.
  const std::weak_ptr<shell::Shell> weak = app;
  app->on_run([weak](shell::RunEvent event) {
    if (App held = weak.lock()) on_run_event(held, event);
  });
  app->on_window([weak](const std::string& label, shell::WindowEvent event) {
    if (App held = weak.lock()) on_window_event(held, label, event);
  });
  app->on_command([weak](const shell::Command& command, shell::Reply reply) {
    App held = weak.lock();
    return held && commands::handle(held, command, std::move(reply));
  });
  app->on_new_window(on_new_window);
}

void wire_setup(const App& app, std::vector<fs::path> files) {
  const std::weak_ptr<shell::Shell> weak = app;
  auto named = std::make_shared<std::vector<fs::path>>(std::move(files));
  app->on_run([weak, named](shell::RunEvent event) {
    App held = weak.lock();
    if (!held) return;
    if (event != shell::RunEvent::ready) {
      on_run_event(held, event);
      return;
    }
    auto done = setup(held, std::move(*named));
    if (!done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      held->quit(1);
    }
  });
}

void finish(const App& app, int status) {
  // The loop has ended. The app servers stop first and every store closes,
  // its file checkpointed and its -wal and -shm gone; then the process ends
  // here, without the destructors of what tasks still hold (the shell, the
  // state, the servers' sockets): GTK may only be let go on this thread and
  // the servers only while the runtime runs, and no order of tearing down
  // satisfies both for every task.
  if (auto desktop = state_of(*app)) {
    (void)vc::runtime::block_on(vc::runtime::shared(), end_stores(desktop->apps));
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

int main(int argc, char** argv) {
  // A typesetting worker serves its one job and ends inside this call.
  vc::builtins::pdf::typeset_apart();
  // Every connection to the servers holds a descriptor: what the system
  // allows is taken before any server reads its caps from it.
  api::http::raise_descriptor_limit();
  auto screen = shell::open_screen(argc, argv);
  if (!screen) {
    std::fprintf(stderr, "the desktop app starts: %s\n", screen.error().c_str());
    return 1;
  }
  App app = screen->shell;
  wire(app);
  wire_setup(app, app_files(argc, argv));
  finish(app, screen->run());
}

}  // namespace desktop
