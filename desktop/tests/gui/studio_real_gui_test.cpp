// The studio's own pages against the program's own commands, in real
// windows under Xvfb: a desktop set up on a data folder of the test's, real
// app files, an example in an examples folder of the test's, a
// recording `claude` on PATH, and the updater with nothing configured. What
// a page draws from a reply is compared with the reply the program gives.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/control/control.hpp"
#include "api/local/apps.hpp"
#include "desktop/apps/app_files.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/studio/start_list.hpp"
#include "desktop/updater/update.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/windows.hpp"
#include "gui/harness.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace studio_real {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using namespace std::chrono_literals;
using desktop::shell::Json;

desktop::App real_handle() {
  static const desktop::App app(&gui::shell(), [](desktop::shell::Shell*) {});
  return app;
}

// An environment variable set for one test and put back after it.
class KeptVariable {
 public:
  KeptVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) former_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~KeptVariable() {
    if (former_) {
      ::setenv(name_, former_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  KeptVariable(const KeptVariable&) = delete;
  KeptVariable& operator=(const KeptVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> former_;
};

void write_real_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> real_lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A task's outcome kept for the test, which turns the GTK loop meanwhile.
template <class T>
std::optional<T> real_wait(vc::runtime::Task<T> task) {
  struct Kept {
    std::mutex m;
    std::optional<T> value;
  };
  auto kept = std::make_shared<Kept>();
  vc::runtime::spawn(vc::runtime::shared(),
                     [](vc::runtime::Task<T> t, std::shared_ptr<Kept> k) -> vc::runtime::Task<void> {
                       T v = co_await std::move(t);
                       std::lock_guard g(k->m);
                       k->value.emplace(std::move(v));
                     }(std::move(task), kept),
                     "a studio test's task");
  gui::until([&] {
    std::lock_guard g(kept->m);
    return kept->value.has_value();
  });
  std::lock_guard g(kept->m);
  return kept->value;
}

// What the start screen's rows show, in their order.
const char* const real_rows_js = R"JS(
  return [...document.querySelectorAll('.vs-row')].map((r) => ({
    id: r.dataset.id,
    name: r.querySelector('.vs-name').textContent,
    title: r.querySelector('.vs-open').title,
    state: r.querySelector('.vs-state') ? r.querySelector('.vs-state').textContent : null,
    when: r.querySelector('.vs-when').textContent,
  }));)JS";

const char* const real_message_js = R"JS(
  const m = document.querySelector('.vs-message');
  return m ? [m.firstChild.textContent, m.classList.contains('vs-error'), !!m.querySelector('.vs-undo')] : null;)JS";

// Clicks the page's own button: the first of `value.within` whose text is
// `value.text`; false when there is none.
const char* const real_press_js = R"JS(
  const b = [...document.querySelectorAll(value.within + ' button')].find((x) => x.textContent === value.text);
  if (!b || b.disabled) return false;
  b.click();
  return true;)JS";

Json press_arg(const std::string& within, const std::string& text) {
  Json v = Json::object();
  v["within"] = within;
  v["text"] = text;
  return v;
}

class StudioReal : public testing::Test {
 protected:
  void SetUp() override {
    gui::shell().on_command(nullptr);
    gui::shell().on_new_window(nullptr);
    gui::shell().on_window(nullptr);
    auto made = vc::files::TempFolder::make("velmo-studio-real-");
    ASSERT_TRUE(made.ok()) << made.error();
    temp_.emplace(std::move(made).value());
    root_ = fs::canonical(temp_->path());
    data_.emplace("VELMO_DATA_DIR", (root_ / "data").string());
    // An example as the program finds it: an app file of its examples folder.
    fs::create_directories(root_ / "examples");
    ASSERT_TRUE(vc::appfile::create(root_ / "examples" / "gift-list.velmodb", "Gift list").ok());
    examples_.emplace("VELMO_EXAMPLES_DIR", (root_ / "examples").string());
    // The updater as a build without its settings has it.
    former_updater_ = desktop::updater::configured();
    desktop::updater::configure(desktop::updater::Settings{});
  }

  // As the desktop's own GUI cases end: the servers closed, the windows
  // gone, the state kept unmanaged to the program's end.
  void TearDown() override {
    if (auto state = desktop::state_of(gui::shell())) {
      real_wait([](std::shared_ptr<api::local::LocalApps> apps) -> vc::runtime::Task<bool> {
        co_await apps->close_all();
        co_return true;
      }(state->apps));
      static auto* kept = new std::vector<std::shared_ptr<desktop::Desktop>>();
      kept->push_back(std::move(state));
    }
    // Unhandled first: the start screen closing last would end the program.
    gui::shell().on_window(nullptr);
    gui::close_all();
    gui::shell().on_command(nullptr);
    gui::shell().manage(nullptr);
    if (former_updater_) desktop::updater::configure(*former_updater_);
  }

  std::shared_ptr<desktop::Desktop> start() {
    desktop::wire(real_handle());
    auto done = desktop::setup(real_handle(), {});
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error());
    if (!done.ok()) return nullptr;
    // The harness's shell has no configured windows: the start screen's
    // page in a window labelled as the start screen's.
    if (!gui::shell().exists("main")) {
      auto made = desktop::own_window(gui::shell(), "main", "index.html", 840, 560, "Velmo Studio");
      EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    }
    EXPECT_TRUE(gui::loaded("main", "velmo://"));
    return desktop::state(gui::shell());
  }

  // Turns the loop until the page's `body` gives `want`; the last value.
  Json wait_for(const std::string& label, const std::string& body, const Json& want,
                const Json& value = nullptr) {
    Json got;
    gui::until([&] { return (got = gui::eval(label, body, value)) == want; }, 30s);
    return got;
  }

  bool press(const std::string& label, const std::string& within, const std::string& text) {
    bool pressed = false;
    gui::until([&] {
      return pressed = gui::eval(label, real_press_js, press_arg(within, text)) == Json(true);
    }, 30s);
    return pressed;
  }

  fs::path app_file(const std::string& file, const std::string& name) {
    const fs::path path = root_ / "files" / file;
    fs::create_directories(path.parent_path());
    auto made = vc::appfile::create(path, name);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    return path;
  }

  std::optional<vc::files::TempFolder> temp_;
  fs::path root_;
  std::optional<KeptVariable> data_;
  std::optional<KeptVariable> examples_;
  std::optional<desktop::updater::Settings> former_updater_;
};

// The rows as the program's "list_apps" gives them, keyed by id.
std::map<std::string, Json> real_rows(const std::shared_ptr<desktop::Desktop>& state) {
  std::map<std::string, Json> rows;
  for (const auto& row : desktop::list_apps(real_handle(), *state)) {
    Json j = row.to_json();
    rows[j["id"].get<std::string>()] = j;
  }
  return rows;
}

TEST_F(StudioReal, TheStartScreenListsTheRealAppsAndRemovesAndPutsThemBack) {
  auto state = start();
  ASSERT_TRUE(state);

  // No app yet: the examples are offered, and one is copied through the
  // save dialog to a file of the test's.
  EXPECT_EQ(wait_for("main", "return document.querySelector('.vs-title').textContent;",
                     "Make an app of your own"),
            Json("Make an app of your own"));
  ASSERT_TRUE(press("main", ".vs-examples", "A gift list"));
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(gui::until([&] {
    chooser = gui::toplevel("Save your copy of the example");
    return chooser && gtk_widget_get_mapped(chooser);
  }));
  GtkWidget* entry = nullptr;
  ASSERT_TRUE(gui::until([&] {
    GtkWidget* f = gtk_window_get_focus(GTK_WINDOW(chooser));
    if (f && GTK_IS_ENTRY(f)) entry = f;
    return entry != nullptr;
  }));
  EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(entry))), "Gift list.velmodb");
  // The folder chosen as the person would in the dialog; the suggested
  // name kept.
  const fs::path copy = root_ / "mine" / "Gift list.velmodb";
  fs::create_directories(copy.parent_path());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), copy.parent_path().c_str());
  ASSERT_TRUE(gui::until([&] {
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    const bool there = folder && copy.parent_path() == folder;
    g_free(folder);
    return there;
  }));
  // Its Save button, clicked.
  {
    GtkWidget* save = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(save);
    int ox = 0, oy = 0, x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(chooser), &ox, &oy);
    gtk_widget_translate_coordinates(save, chooser, 0, 0, &x, &y);
    gui::click(ox + x + gtk_widget_get_allocated_width(save) / 2,
               oy + y + gtk_widget_get_allocated_height(save) / 2);
  }
  ASSERT_TRUE(gui::until([&] { return fs::exists(copy) && state->apps->views().size() == 1; }));
  const std::string gift_id = state->apps->views()[0].id;
  EXPECT_EQ(fs::path(state->apps->views()[0].path), copy);
  EXPECT_EQ(vc::appfile::name(copy), "Gift list");
  // The copy's window opens on its served page.
  EXPECT_TRUE(gui::until([&] { return gui::shell().exists("app-" + gift_id); }));
  EXPECT_EQ(wait_for("main", "return document.querySelectorAll('.vs-row').length;", 1), Json(1));

  // Two apps added as the program adds them, one with a version the panel
  // showed; the page reads the list again when its window gets the focus.
  const fs::path shop = app_file("shop.velmodb", "Corner Shop");
  const fs::path notes = app_file("notes.velmodb", "Notes");
  auto shop_added =
      velmo_core::runtime::block_on(velmo_core::runtime::shared(), state->apps->add(shop)).value();
  ASSERT_TRUE(shop_added) << shop_added.error();
  auto notes_added =
      velmo_core::runtime::block_on(velmo_core::runtime::shared(), state->apps->add(notes)).value();
  ASSERT_TRUE(notes_added) << notes_added.error();
  write_real_text(state->apps->data_dir(shop_added->id) / "seen.json", R"({"version": 3})");
  ASSERT_EQ(gui::eval("main", "window.dispatchEvent(new Event('focus')); return true;"), Json(true));
  ASSERT_EQ(wait_for("main", "return document.querySelectorAll('.vs-row').length;", 3), Json(3));

  // Each row is the program's row: its name, its path, its state line.
  const auto rows = real_rows(state);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at(shop_added->id)["state"], Json("Version 3"));
  EXPECT_EQ(rows.at(notes_added->id)["state"], Json(nullptr));
  Json shown = gui::eval("main", real_rows_js);
  ASSERT_TRUE(shown.is_array()) << shown.dump();
  ASSERT_EQ(shown.size(), 3u) << shown.dump();
  // The copy was opened, the other two never: it comes first.
  EXPECT_EQ(shown[0]["id"], Json(gift_id));
  EXPECT_EQ(shown[0]["when"].get<std::string>().rfind("Opened just now · ", 0), 0u)
      << shown[0].dump();
  for (const auto& row : shown) {
    const std::string id = row["id"].get<std::string>();
    ASSERT_TRUE(rows.count(id)) << id;
    const Json& real = rows.at(id);
    EXPECT_EQ(row["name"], real["name"]) << id;
    EXPECT_EQ(row["title"], real["path"]) << id;
    EXPECT_EQ(row["state"], real["state"]) << id;
    if (real["opened"].is_null()) {
      EXPECT_EQ(row["when"], Json("Not opened yet · " + real["path"].get<std::string>())) << id;
    }
  }

  // The first start screen of this run plays its opening.
  EXPECT_EQ(gui::eval("main", "return !!document.querySelector('.vs-mark.vs-splash');"), Json(true));

  // A row's own button opens its app in its window; the program's row says
  // it was opened just now.
  Json notes_row = Json::object();
  notes_row["id"] = notes_added->id;
  ASSERT_EQ(gui::eval("main",
                      "document.querySelector(`.vs-row[data-id=\"${value.id}\"] .vs-open`).click();"
                      "return true;",
                      notes_row),
            Json(true));
  EXPECT_TRUE(gui::until([&] { return gui::shell().exists("app-" + notes_added->id); }));
  // Opening reads nothing again: the start screen does when it is back in
  // front.
  ASSERT_EQ(gui::eval("main", "window.dispatchEvent(new Event('focus')); return true;"), Json(true));
  const std::string when_js =
      "return document.querySelector(`.vs-row[data-id=\"${value.id}\"] .vs-when`).textContent;";
  const Json notes_when = Json("Opened just now · " + notes.string());
  EXPECT_EQ(wait_for("main", when_js, notes_when, notes_row), notes_when);

  // Remove through the row's own button: the row goes, the message offers
  // the undo, and the undo brings it back where it was.
  const std::string files = (root_ / "files").string();
  Json which = Json::object();
  which["id"] = shop_added->id;
  ASSERT_EQ(gui::eval("main",
                      "document.querySelector(`.vs-row[data-id=\"${value.id}\"] .vs-remove`).click();"
                      "return true;",
                      which),
            Json(true));
  EXPECT_EQ(wait_for("main", "return document.querySelectorAll('.vs-row').length;", 2), Json(2));
  const Json shop_gone = Json::array(
      {"Removed Corner Shop from the list. Its file is still in " + files + ".", false, true});
  EXPECT_EQ(wait_for("main", real_message_js, shop_gone), shop_gone);
  EXPECT_EQ(state->apps->views().size(), 2u);
  EXPECT_TRUE(fs::exists(shop));
  ASSERT_TRUE(press("main", ".vs-message", "Undo"));
  const Json shop_back = Json::array({"Corner Shop is back in the list.", false, false});
  EXPECT_EQ(wait_for("main", real_message_js, shop_back), shop_back);
  EXPECT_EQ(wait_for("main", "return document.querySelectorAll('.vs-row').length;", 3), Json(3));
  EXPECT_EQ(real_rows(state).count(shop_added->id), 1u);

  // A removal made elsewhere (the menu's) is told by the "removed" event:
  // the page offers the same undo. A second undo has nothing left.
  auto removed = real_wait(desktop::remove_app(real_handle(), notes_added->id));
  ASSERT_TRUE(removed && removed->ok()) << (removed ? removed->error() : "no end");
  desktop::tell_removed(gui::shell(), *notes_added);
  const Json notes_gone =
      Json::array({"Removed Notes from the list. Its file is still in " + files + ".", false, true});
  EXPECT_EQ(wait_for("main", real_message_js, notes_gone), notes_gone);
  EXPECT_EQ(wait_for("main", "return document.querySelectorAll('.vs-row').length;", 2), Json(2));
  ASSERT_TRUE(press("main", ".vs-message", "Undo"));
  const Json notes_back = Json::array({"Notes is back in the list.", false, false});
  EXPECT_EQ(wait_for("main", real_message_js, notes_back), notes_back);
  EXPECT_EQ(wait_for("main", "return document.querySelectorAll('.vs-row').length;", 3), Json(3));
  // A file gone from its place: the program's row says so, and the page
  // offers to find it instead of opening it.
  fs::remove(shop);
  ASSERT_EQ(gui::eval("main", "window.dispatchEvent(new Event('focus')); return true;"), Json(true));
  EXPECT_EQ(real_rows(state).at(shop_added->id)["found"], Json(false));
  which["id"] = shop_added->id;
  const std::string missing_js = R"JS(
    const r = document.querySelector(`.vs-row[data-id="${value.id}"]`);
    return [r.querySelector('.vs-badge') ? r.querySelector('.vs-badge').textContent : null,
            r.querySelector('.vs-open').disabled,
            [...r.querySelectorAll('.vs-link')].map((b) => b.textContent)];)JS";
  const Json missing = Json::array({"File not found", true, Json::array({"Find it again…"})});
  EXPECT_EQ(wait_for("main", missing_js, missing, which), missing);
  // Both undone: the program has nothing more to put back.
  auto again = desktop::undo_remove(real_handle());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
}

TEST_F(StudioReal, SettingsConnectsClaudeCodeAndTellsTheCommandAndUpdatesAsTheProgramDoes) {
  // A recording `claude`: each run's arguments, one a line.
  const fs::path bin = root_ / "bin";
  const fs::path runs = root_ / "runs";
  write_real_text(bin / "claude",
                  "#!/bin/sh\nPATH=/usr/bin:/bin\nlog=" + runs.string() +
                      "\nn=$(ls \"$log\" 2>/dev/null | wc -l)\nmkdir -p \"$log/$n\"\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log/$n/args\"; done\n"
                      "[ \"$2\" = add ] || exit 0\necho 'Added HTTP MCP server velmo'\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  KeptVariable path("PATH", bin.string() + ":/usr/bin:/bin");
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  KeptVariable home_variable("HOME", home.string());

  auto state = start();
  ASSERT_TRUE(state);
  ASSERT_TRUE(desktop::settings(gui::shell(), std::nullopt).ok());
  ASSERT_TRUE(gui::loaded("settings", "velmo://"));
  const std::string status_js =
      "const s = document.querySelector('#vs-claude .vs-status'); return s ? s.textContent : null;";

  // Claude Code: off at first; connecting shows the program's own command.
  EXPECT_EQ(wait_for("settings", status_js, "Not connected."), Json("Not connected."));
  ASSERT_TRUE(press("settings", "#vs-claude", "Connect Claude Code"));
  const std::string connected = "Connected: Claude Code can reach your apps on this computer.";
  EXPECT_EQ(wait_for("settings", status_js, connected), Json(connected));
  EXPECT_TRUE(state->control->settings().mcp);
  const std::string line_js = "return document.querySelector('#vs-claude .vs-command-line').value;";
  const std::string first = state->control->claude_command();
  EXPECT_EQ(wait_for("settings", line_js, first), Json(first));
  EXPECT_NE(first.find(state->control->settings().token), std::string::npos);

  // The `claude` found on PATH is run for the person: remove, then add
  // with this studio's port and token; what it said is shown.
  ASSERT_TRUE(press("settings", "#vs-claude", "Run it for me"));
  const std::string output_js =
      "const o = document.querySelector('#vs-claude .vs-output');"
      "return o ? [o.textContent, o.classList.contains('vs-error')] : null;";
  EXPECT_EQ(wait_for("settings", output_js, Json::array({"Added HTTP MCP server velmo\n", false})),
            Json::array({"Added HTTP MCP server velmo\n", false}));
  const auto settings = state->control->settings();
  EXPECT_EQ(real_lines_of(runs / "0" / "args"),
            (std::vector<std::string>{"mcp", "remove", "--scope", "user", "velmo"}));
  EXPECT_EQ(real_lines_of(runs / "1" / "args"),
            (std::vector<std::string>{"mcp", "add", "--transport", "http", "--scope", "user", "velmo",
                                      "http://127.0.0.1:" + std::to_string(settings.port) + "/mcp",
                                      "--header", "Authorization: Bearer " + settings.token}));

  // A registration that fails: what `claude` wrote, as the failure.
  write_real_text(bin / "claude",
                  "#!/bin/sh\n[ \"$2\" = add ] || exit 0\necho 'no config to write' >&2\nexit 1\n");
  ASSERT_TRUE(press("settings", "#vs-claude", "Run it for me"));
  EXPECT_EQ(wait_for("settings", output_js, Json::array({"no config to write\n", true})),
            Json::array({"no config to write\n", true}));
  EXPECT_TRUE(state->control->settings().mcp);

  // A new key: the command shown is the program's new one, the old token
  // gone from it.
  const std::string old_token = settings.token;
  ASSERT_TRUE(press("settings", "#vs-claude", "New key"));
  ASSERT_TRUE(gui::until([&] { return state->control->settings().token != old_token; }));
  const std::string second = state->control->claude_command();
  EXPECT_EQ(wait_for("settings", line_js, second), Json(second));
  EXPECT_EQ(second.find(old_token), std::string::npos);

  // Turned off: the program's setting and the page agree.
  ASSERT_TRUE(press("settings", "#vs-claude", "Turn off"));
  EXPECT_EQ(wait_for("settings", status_js, "Not connected."), Json("Not connected."));
  EXPECT_FALSE(state->control->settings().mcp);
  EXPECT_EQ(gui::eval("settings", "return document.querySelector('#vs-claude .vs-section-error');"),
            Json(nullptr));

  // The command: this test program carries no `velmocli` beside it, and
  // the page says what the program says of that; nothing is linked.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "velmocli";
  ASSERT_FALSE(fs::exists(beside)) << "a velmocli beside the test program would be linked";
  ASSERT_TRUE(press("settings", "#vs-command", "Install the command"));
  const std::string command_js =
      "const s = document.querySelector('#vs-command .vs-status');"
      "return s ? [s.textContent, s.classList.contains('vs-danger')] : null;";
  const std::string missing = "The velmocli command is missing from Velmo Studio (" +
                              beside.string() + " not found): install Velmo Studio again.";
  EXPECT_EQ(wait_for("settings", command_js, Json::array({missing, true})),
            Json::array({missing, true}));
  EXPECT_FALSE(fs::exists(home / ".local" / "bin" / "velmocli"));

  // Updates: the program's version, and its check's own sentence.
  const std::string version = desktop::app_version(gui::shell());
  const std::string updates_js =
      "const s = document.querySelector('#vs-updates .vs-status');"
      "return s ? [s.textContent, s.classList.contains('vs-danger')] : null;";
  const std::string before = "Velmo Studio " + version + ". It looks for a new version when it starts.";
  EXPECT_EQ(wait_for("settings", updates_js, Json::array({before, false})), Json::array({before, false}));
  ASSERT_TRUE(press("settings", "#vs-updates", "Check for updates…"));
  const std::string failed = "Velmo Studio " + version +
                             ". The update check failed: Updater does not have any endpoints set.";
  EXPECT_EQ(wait_for("settings", updates_js, Json::array({failed, true})), Json::array({failed, true}));
}

}  // namespace
}  // namespace studio_real
