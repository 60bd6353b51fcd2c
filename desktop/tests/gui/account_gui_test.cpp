// The account on real windows under Xvfb: the assistants' session set at
// the start from a kept refresh token (Firebase faked on 127.0.0.1, the
// token in memory) and cleared by signing out; a real app window's page
// gets {"agent": "status"}, the start screen the event "account", and the
// Settings window nothing.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "desktop/account/agent_token.hpp"
#include "desktop/account/signed_in.hpp"
#include "desktop/console/console.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/windows.hpp"
#include "gui/harness.hpp"
#include "testing/fake_server.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop_account_gui {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
namespace da = desktop::account;
using desktop::shell::Json;

desktop::App account_handle() {
  static const desktop::App app(&gui::shell(), [](desktop::shell::Shell*) {});
  return app;
}

class MemoryRefreshToken : public desktop::keychain::Secrets {
 public:
  vc::Result<std::optional<std::string>, std::string> get() override {
    std::lock_guard g(m);
    return value;
  }
  vc::Result<void, std::string> set(std::string_view v) override {
    std::lock_guard g(m);
    value = std::string(v);
    return {};
  }
  vc::Result<void, std::string> remove() override {
    std::lock_guard g(m);
    value.reset();
    return {};
  }
  std::mutex m;
  std::optional<std::string> value;
};

// Records the events a page gets: the DOM event's details, and the shell's
// named events.
const char* const record_events =
    "window.__details = []; window.__named = [];"
    "window.addEventListener('velmo:studio', e => window.__details.push(e.detail));"
    "if (window.velmo && typeof window.velmo.listen === 'function')"
    "  window.velmo.listen('account', () => window.__named.push('account'));"
    "else window.__velmoEmit = (event) => window.__named.push(event);"
    "return true;";

class AccountGui : public testing::Test {
 protected:
  // As the desktop's own GUI cases end: the servers closed, the windows
  // gone, the state kept unmanaged to the program's end.
  void TearDown() override {
    if (auto state = desktop::state_of(gui::shell())) {
      std::atomic<bool> closed{false};
      vc::runtime::spawn(vc::runtime::shared(),
                         [](std::shared_ptr<api::local::LocalApps> apps,
                            std::atomic<bool>* c) -> vc::runtime::Task<void> {
                           co_await apps->close_all();
                           c->store(true);
                         }(state->apps, &closed),
                         "closing");
      gui::until([&] { return closed.load(); });
      static auto* kept = new std::vector<std::shared_ptr<desktop::Desktop>>();
      kept->push_back(std::move(state));
    }
    // Unhandled first: the start screen closing last would end the program,
    // and the harness's shell with it.
    gui::shell().on_window(nullptr);
    gui::close_all();
    gui::shell().manage(nullptr);
    desktop::use_account_place(nullptr);
  }
  // Outlives the windows, which write the session as they close.
  std::optional<vc::files::TempFolder> temp_;
};

TEST_F(AccountGui, TheSessionComesFromTheKeptTokenAndSignOutTellsTheRightWindows) {
  gui::shell().on_command(nullptr);
  gui::shell().on_new_window(nullptr);
  gui::shell().on_window(nullptr);
  auto made = vc::files::TempFolder::make("velmo-account-gui-");
  ASSERT_TRUE(made.ok()) << made.error();
  temp_.emplace(std::move(made).value());
  auto& temp = temp_;
  ::setenv("VELMO_DATA_DIR", (temp->path() / "data").c_str(), 1);
  {
    std::lock_guard g(da::ID_TOKEN().lock);
    da::ID_TOKEN().kept.reset();
  }

  velmo_testing::FakeServer firebase{{"127.0.0.1"}};
  const std::string token =
      "eyJhbGciOiJSUzI1NiJ9." + vc::base64::encode_url(R"({"user_id":"u1"})") + ".c2ln";
  firebase.on([token](const velmo_testing::Recorded&) {
    auto r = velmo_testing::Reply::ok(R"({"id_token":")" + token +
                                      R"(","refresh_token":"refresh-2","expires_in":"3600"})");
    r.headers = {{"content-type", "application/json"}};
    return r;
  });
  da::Places places;
  const std::string base = firebase.url("", false);
  places.console = base + "/console";
  places.functions = base + "/fns";
  places.identity = base + "/id";
  places.secure_token = base + "/st";
  places.documents = base + "/docs";
  places.api_key = "KEY";
  auto entry = std::make_shared<MemoryRefreshToken>();
  entry->value = "refresh-1";
  auto place = std::make_shared<desktop::AccountPlace>();
  place->velmo = std::make_shared<da::Velmo>(places, vc::runtime::shared());
  place->refresh_token = entry;
  place->open = [](const std::string&) -> vc::Result<void, std::string> {
    return vc::err(std::string("the browser: not in this test"));
  };
  desktop::use_account_place(place);

  const fs::path file = temp->path() / "shop.velmodb";
  ASSERT_TRUE(vc::appfile::create(file, "Corner Shop").ok());
  desktop::wire(account_handle());
  auto done = desktop::setup(account_handle(), {fs::canonical(file)});
  ASSERT_TRUE(done.ok()) << done.error();
  const auto desktop_state = desktop::state(gui::shell());

  // The session, from the kept token, once the start's task has run.
  EXPECT_TRUE(gui::until([&] {
    auto s = desktop_state->apps->agent_session();
    return s && s->token == token && s->url == desktop::console::gateway_url();
  }));
  std::string label;
  ASSERT_TRUE(gui::until([&] {
    auto views = desktop_state->apps->views();
    if (views.empty()) return false;
    label = "app-" + views[0].id;
    return gui::shell().exists(label);
  }));
  ASSERT_TRUE(gui::loaded(label, "http://127.0.0.1:"));
  ASSERT_TRUE(desktop::settings(gui::shell(), std::nullopt).ok());
  ASSERT_TRUE(gui::loaded("settings", "velmo://"));
  // The harness's shell has no configured windows: the start screen's page
  // in a window labelled as the start screen's.
  if (!gui::shell().exists("main")) {
    auto made = desktop::own_window(gui::shell(), "main", "index.html", 840, 560, "Velmo Studio");
    ASSERT_TRUE(made.ok()) << made.error();
  }
  ASSERT_TRUE(gui::loaded("main", "velmo://"));
  for (const std::string& l : {label, std::string("main"), std::string("settings")})
    ASSERT_EQ(gui::eval(l, record_events), Json(true)) << l;

  struct Outcome {
    std::mutex m;
    std::optional<vc::Result<void, std::string>> out;
  };
  auto outcome = std::make_shared<Outcome>();
  vc::runtime::spawn(vc::runtime::shared(),
                     [](desktop::App app, std::shared_ptr<Outcome> o) -> vc::runtime::Task<void> {
                       auto r = co_await desktop::sign_out(app);
                       std::lock_guard g(o->m);
                       o->out = std::move(r);
                     }(account_handle(), outcome),
                     "signing out");
  ASSERT_TRUE(gui::until([&] {
    std::lock_guard g(outcome->m);
    return outcome->out.has_value();
  }));
  ASSERT_TRUE(outcome->out->ok()) << outcome->out->error();
  EXPECT_FALSE(desktop_state->apps->agent_session());
  EXPECT_FALSE(entry->value);

  const Json status = Json::parse(R"({"agent":"status"})");
  EXPECT_TRUE(gui::until([&] {
    Json seen = gui::eval(label, "return window.__details;");
    return seen.is_array() && std::find(seen.begin(), seen.end(), status) != seen.end();
  }));
  EXPECT_TRUE(gui::until([&] {
    Json named = gui::eval("main", "return window.__named;");
    return named.is_array() && std::find(named.begin(), named.end(), Json("account")) != named.end();
  }));
  // What each window got, once the start screen has been told.
  Json app_details = gui::eval(label, "return window.__details;");
  for (const auto& d : app_details) EXPECT_EQ(d, status) << app_details.dump();
  EXPECT_EQ(gui::eval(label, "return window.__named;"), Json::array());
  EXPECT_EQ(gui::eval("settings", "return window.__details;"), Json::array());
  EXPECT_EQ(gui::eval("settings", "return window.__named;"), Json::array());
  EXPECT_EQ(gui::eval("main", "return window.__details;"), Json::array());
}

}  // namespace
}  // namespace desktop_account_gui
