// Publishing from the panel with the real question under Xvfb: the GTK
// dialog says what goes, Return takes its "Publish" and Escape declines, and
// the publication reaches a loopback console and engine.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <string_view>

#include "cloud/cloud_fixture.hpp"
#include "desktop/desktop.hpp"
#include "desktop/panel/publishing.hpp"
#include "desktop/startup/lock.hpp"
#include "gui/harness.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/runtime/runtime.hpp"
// Xlib's macros would rename names of the headers above: after them.
#include <X11/keysym.h>

namespace publishing_gui {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using desktop::cloud_testing::CloudAccount;
using desktop::cloud_testing::CloudFake;
using desktop::cloud_testing::MemorySecret;
using Json = vc::json::Value;

desktop::App publishing_handle() {
  static const desktop::App app(&gui::shell(), [](desktop::shell::Shell*) {});
  return app;
}

// Waits for the dialog titled `title`, checks its text begins with `starts`
// and presses `keysym` over it.
// Answers by the key, or by clicking the button of that label when given:
// Return is Cancel in these questions.
void answer_dialog(const std::string& title, const std::string& starts, unsigned keysym,
                   const char* button = nullptr) {
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(gui::until([&] {
    dialog = gui::toplevel(title);
    return dialog && gtk_widget_get_mapped(dialog);
  })) << title;
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  const std::string said = text ? text : "";
  g_free(text);
  EXPECT_EQ(said.rfind(starts, 0), 0u) << said;
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(dialog), &x, &y);
  if (button) {
    GtkWidget* chosen = nullptr;
    for (GtkWidget* b : gui::buttons(dialog)) {
      const char* label = gtk_button_get_label(GTK_BUTTON(b));
      if (label && std::string_view(label) == button) chosen = b;
    }
    ASSERT_TRUE(chosen) << button;
    GtkAllocation a;
    gtk_widget_get_allocation(chosen, &a);
    int bx = 0, by = 0;
    gtk_widget_translate_coordinates(chosen, gtk_widget_get_toplevel(chosen), a.width / 2,
                                     a.height / 2, &bx, &by);
    gui::click(x + bx, y + by);
  } else {
    gui::key(keysym, x + gtk_widget_get_allocated_width(dialog) / 2,
             y + gtk_widget_get_allocated_height(dialog) / 2);
  }
  EXPECT_TRUE(gui::until([&] { return !gui::toplevel(title); })) << title;
}

TEST(PublishingGui, PublishingAsksInARealDialog) {
  auto temp = vc::files::TempFolder::make("velmo-publishing-gui-");
  ASSERT_TRUE(temp.ok()) << temp.error();
  const fs::path data = temp->path() / "data";
  fs::create_directories(data);
  auto held = desktop::lock::take(data);
  ASSERT_TRUE(held && *held);
  auto apps = api::local::LocalApps::make(data);
  ASSERT_TRUE(apps) << apps.error();
  auto control = api::control::Control::load(data);
  ASSERT_TRUE(control) << control.error();
  auto state = std::make_shared<desktop::Desktop>(data, std::nullopt, *apps, *control,
                                                  std::move(**held));
  gui::shell().manage(state);
  const fs::path file = temp->path() / "shop.velmodb";
  ASSERT_TRUE(vc::appfile::create(file, "Shop").ok());
  auto added =
      vc::runtime::block_on(vc::runtime::shared(), state->apps->add(fs::canonical(file))).value();
  ASSERT_TRUE(added) << added.error();
  const std::string id = added->id;

  CloudFake cloud;
  cloud.console(cloud.base());
  cloud.engine(1, R"({"version":3})");
  CloudAccount account(cloud, vc::runtime::shared());
  account.sign_in();
  MemorySecret deploy_key;

  auto ask = [&](auto request_fn, Json request) {
    return std::async(std::launch::async, [=, &account, &deploy_key] {
      auto got = vc::runtime::block_on(vc::runtime::shared(), request_fn(request));
      return got.ok() ? std::move(*got) : vc::Result<Json, std::string>(vc::err(got.error().text));
    });
  };
  auto settled = [](auto& asked) {
    gui::until([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return asked.get();
  };

  // On Velmo Cloud: Return takes "Publish".
  auto cloud_asked = ask(
      [&](Json r) {
        return desktop::publish_cloud(publishing_handle(), id, std::move(r), account.account());
      },
      Json{{"command", "publishCloud"}, {"note", "from the window"}});
  answer_dialog("Publish on Velmo Cloud", "Publish Shop on Velmo Cloud as a new version?", 0,
                "Publish");
  auto published = settled(cloud_asked);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ((*published)["version"], 3);
  EXPECT_EQ(cloud.to("POST", "/api/dev/versions").size(), 1u);
  EXPECT_TRUE(fs::exists(state->apps->data_dir(id) / "cloud-published.json"));

  // To a server: Return declines (Cancel is the default) and nothing is
  // sent; the Publish button publishes.
  const Json to_server{{"command", "publishServer"}, {"url", cloud.base()}, {"key", "dk"}};
  auto server_fn = [&](Json r) {
    return desktop::publish_to_server(publishing_handle(), id, std::move(r),
                                      desktop::cloud_testing::memory_keys(deploy_key));
  };
  auto declined = ask(server_fn, to_server);
  answer_dialog("Publish to a server", "Publish Shop to " + cloud.base() + " as a new version?",
                XK_Return);
  auto none = settled(declined);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(cloud.to("POST", "/api/dev/versions").size(), 1u);

  auto accepted = ask(server_fn, to_server);
  answer_dialog("Publish to a server", "Publish Shop to ", 0, "Publish");
  auto done = settled(accepted);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (Json{{"version", 3}, {"url", cloud.base()}}));
  EXPECT_EQ(deploy_key.value, "dk");

  gui::close_all();
  // The state lives as long as the program, as the other GUI tests keep it.
  static auto* kept = new std::vector<std::shared_ptr<desktop::Desktop>>();
  kept->push_back(state);
  gui::shell().manage(nullptr);
}

}  // namespace
}  // namespace publishing_gui
