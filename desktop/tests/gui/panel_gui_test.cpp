// The studio panel in a real app window under Xvfb: the window's own page
// asks the studio through its app server with the key it was handed, and the
// progress of a long action reaches the page as a "velmo:studio" event.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "desktop/desktop.hpp"
#include "desktop/panel/files.hpp"
#include "desktop/startup/setup.hpp"
#include "gui/harness.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace panel_gui {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;

desktop::App panel_handle() {
  static const desktop::App app(&gui::shell(), [](desktop::shell::Shell*) {});
  return app;
}

TEST(PanelGui, TheAppsPageAsksTheStudioAndSeesProgress) {
  auto temp = vc::files::TempFolder::make("velmo-panel-gui-");
  ASSERT_TRUE(temp.ok()) << temp.error();
  const fs::path data = temp->path() / "data";
  ::setenv("VELMO_DATA_DIR", data.c_str(), 1);
  // A renderer's page of the app's own origin: the fallback page without
  // one is sandboxed, and a sandboxed page reaches no route.
  const fs::path ui = temp->path() / "ui";
  fs::create_directories(ui);
  std::ofstream(ui / "index.html") << "<!doctype html><title>Shop</title><p>Shop</p>";
  ::setenv("VELMO_UI_DIR", ui.c_str(), 1);
  const fs::path file = temp->path() / "shop.velmodb";
  ASSERT_TRUE(vc::appfile::create(file, "Shop").ok());
  desktop::wire(panel_handle());
  auto done = desktop::setup(panel_handle(), {fs::canonical(file)});
  ASSERT_TRUE(done.ok()) << done.error();
  const auto desktop = desktop::state(gui::shell());
  std::string label;
  ASSERT_TRUE(gui::until([&] {
    auto views = desktop->apps->views();
    if (views.empty()) return false;
    label = desktop::app_label(views[0].id);
    return gui::shell().exists(label);
  }));
  ASSERT_TRUE(gui::loaded(label, "http://127.0.0.1:"));

  // The page's own request, with the key the window froze into it.
  gui::eval(label,
            "window.__events = [];"
            "window.addEventListener('velmo:studio', e => window.__events.push(e.detail));"
            "return true;");
  const gui::Json asked = gui::eval(
      label,
      "const r = await fetch('/api/dev/studio', {method: 'POST', headers: {'content-type': "
      "'application/json', 'x-velmo-studio': window.__VELMO_STUDIO__.key}, body: "
      "JSON.stringify({command: 'app'})});"
      "return r.status === 200 ? await r.json() : [r.status, await r.text()];");
  ASSERT_TRUE(asked.is_object() && asked.contains("name")) << asked.dump();
  EXPECT_EQ(asked["name"], "Shop");
  EXPECT_EQ(asked["trying"], false);

  desktop::panel::tell_progress(panel_handle(), label, "Sending the app’s files…");
  gui::Json events;
  EXPECT_TRUE(gui::until([&] {
    events = gui::eval(label, "return window.__events;");
    return events.is_array() && !events.empty();
  }));
  EXPECT_EQ(events, gui::Json::parse(R"([{"progress":"Sending the app’s files…"}])"));
  // A window that isn't open gets nothing, and nothing fails.
  desktop::panel::tell_progress(panel_handle(), "app-none", "lost");
  desktop::panel::tell_progress(panel_handle(), std::nullopt, "lost");

  ::unsetenv("VELMO_UI_DIR");
  auto closed = std::async(std::launch::async, [apps = desktop->apps] {
    return vc::runtime::block_on(vc::runtime::shared(), apps->close_all());
  });
  gui::until([&] { return closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  gui::close_all();
  gui::shell().on_window(nullptr);
  gui::shell().on_command(nullptr);
  // The state lives as long as the program, as the other GUI tests keep it.
  static auto* kept = new std::vector<std::shared_ptr<desktop::Desktop>>();
  kept->push_back(desktop);
  gui::shell().manage(nullptr);
}

}  // namespace
}  // namespace panel_gui
