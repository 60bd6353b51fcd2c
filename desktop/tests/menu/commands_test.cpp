// The menu commands over the fake shell and real local apps: the page
// messages of each command, the commands that need an app window, closing,
// the window list, the browser pages, the report of a failure, and clearing
// the list of apps.

#include "desktop/menu/commands.hpp"

#include <future>
#include <map>
#include <sstream>

#include "core/desktop_fixture.hpp"
#include "desktop/account/tokens.hpp"
#include "desktop/menu/refresh.hpp"
#include "desktop/windows.hpp"

namespace desktop::testing {
namespace {

using menu::Command;
using K = Command::Kind;

// Runs menu commands against the fake shell, with the program that opens browser pages replaced by
// a script. What a command did is then read from the page events, the dialogs, the windows and the
// script's file.
class MenuCommandTest : public DesktopTest {
 protected:
  MenuCommandTest() {
    make_state();
    shell_->start();
    bin_ = temp_->path() / "bin";
    fs::create_directories(bin_);
    // The script adds its first argument as one line to the "opened" file. As it appends, a test
    // must delete the file between two pages it wants to compare whole.
    write_text(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                      (temp_->path() / "opened").string() + "\"\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    // The script's folder goes in front of the old PATH, so it is found before a real xdg-open
    // while the other programs stay reachable.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~MenuCommandTest() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Opens the window straight through the shell without serving the app, which is enough for
  // commands that just send events to the page. The shell is used on its main thread, and settling
  // lets the follow-up work finish.
  void open_app_window(const std::string& id) {
    shell_->on_main_wait([&] {
      auto spec =
          shell::WindowSpec::app(app_label(id), "http://127.0.0.1:9/", id, {100, 100}, id, "k");
      ASSERT_TRUE(shell_->open(spec));
    });
    shell_->settle();
  }
  // Sets the focus the commands read from the state; no window is raised. That is why a test can
  // name a window that isn't open.
  void focus_on(const std::string& label) { *desktop().focused.lock() = label; }
  // Settles after the command, so the events it sent can be compared at once without polling.
  void choose(Command command) {
    run(on_menu(shell_, std::move(command)));
    shell_->settle();
  }
  std::vector<std::string> events_of(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& e : shell_->events(label)) out.push_back(e.dump());
    return out;
  }
  std::string opened() {
    // The opener runs apart: wait for its line.
    return text_of(temp_->path() / "opened");
  }
  fs::path bin_;
  std::string old_path_;
};

TEST_F(MenuCommandTest, EachPageMessageGoesToTheFocusedApp) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  open_app_window(a);
  open_app_window(b);
  struct Case {
    Command command;
    const char* detail;
  };
  // Cloud and server lead to the same "publish" part of the editor, while network has its own.
  const Case cases[] = {
      {Command::of(K::folders), R"({"editor":"connections"})"},
      {Command::of(K::versions), R"({"editor":"versions"})"},
      {Command::of(K::roles), R"({"editor":"roles"})"},
      {Command::of(K::share), R"({"share":true})"},
      {Command::of(K::layout_edit), R"({"editor":"design"})"},
      {Command::of(menu::Width::phone), R"({"width":"phone"})"},
      {Command::of(menu::Width::tablet), R"({"width":"tablet"})"},
      {Command::of(menu::Width::full), R"({"width":"full"})"},
      {Command::of(K::deploy_cloud), R"({"editor":"publish"})"},
      {Command::of(K::deploy_server), R"({"editor":"publish"})"},
      {Command::of(K::deploy_network), R"({"editor":"network"})"},
      {Command::of(K::agent_open), R"({"editor":"agent"})"},
  };
  // Both apps have a window, so the focus alone decides which of them gets the events.
  focus_on(app_label(a));
  std::vector<std::string> wanted;
  // The wanted list grows by one with each command and is compared whole. An event sent twice, out
  // of order or not at all shows at the command that caused it.
  for (const auto& c : cases) {
    choose(c.command);
    wanted.push_back(c.detail);
    EXPECT_EQ(events_of(app_label(a)), wanted) << c.command.id();
  }
  EXPECT_TRUE(events_of(app_label(b)).empty());
  EXPECT_TRUE(shell_->dialogs().empty());
}

TEST_F(MenuCommandTest, ThePanelSwitchFollowsThePanelFile) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  focus_on(app_label(a));
  // With no panel.json the panel counts as open, so the first switch turns it off. The test then
  // writes the file itself, as the page's own request would, and the next switch reads it and
  // turns the panel on.
  choose(Command::of(K::window_panel));
  write_text(desktop().apps->data_dir(a) / "panel.json", R"({"open":false})");
  choose(Command::of(K::window_panel));
  EXPECT_EQ(events_of(app_label(a)),
            (std::vector<std::string>{R"({"editor":"off"})", R"({"editor":"on"})"}));
}

TEST_F(MenuCommandTest, AppCommandsDoNothingWithoutAFocusedApp) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  // Three kinds of focus without an app: the start window, the settings window and none, for which
  // the empty string stands. An app window is open all the while, so a command that fell back to
  // any open app would be caught.
  for (const std::string& label : {std::string("main"), std::string("settings"), std::string()}) {
    if (label.empty()) {
      desktop().focused.lock()->reset();
    } else {
      focus_on(label);
    }
    for (auto kind : {K::folders, K::roles, K::share, K::window_panel, K::agent_open, K::reload,
                      K::help_logs, K::deploy_control, K::deploy_network}) {
      choose(Command::of(kind));
    }
  }
  EXPECT_TRUE(events_of(app_label(a)).empty());
  EXPECT_TRUE(shell_->scripts(app_label(a)).empty());
  EXPECT_TRUE(shell_->dialogs().empty());
  EXPECT_EQ(opened(), "");
}

TEST_F(MenuCommandTest, ClosingTheFocusedWindowAndAllApps) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  open_app_window(a);
  open_app_window(b);
  focus_on(app_label(a));
  choose(Command::of(K::close));
  // The other app's window stays, so close acts on the focused window alone.
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", app_label(b)}));
  // A studio window closes as well.
  shell_->on_main_wait([&] { ASSERT_TRUE(settings(*shell_, std::nullopt)); });
  focus_on("settings");
  choose(Command::of(K::close));
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", app_label(b)}));
  open_app_window(a);
  focus_on("main");
  // Close all takes the app windows and leaves the start window, although that one has the focus.
  choose(Command::of(K::close_all));
  EXPECT_EQ(labels(), (std::vector<std::string>{"main"}));
}

TEST_F(MenuCommandTest, TheWindowList) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  open_app_window(a);
  open_app_window(b);
  focus_on(app_label(b));
  // The focus is on b, so a has to be raised by the id in the command and not by the current
  // focus.
  choose(Command::window_of(a));
  EXPECT_TRUE(shell_->window(app_label(a))->focused);
  // A window closed meanwhile: nothing, and nothing said.
  choose(Command::window_of("gone"));
  choose(Command::of(K::window_start));
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(shell_->window("main")->focused);
  // The update command opens Settings at its updates part, not at the top of the page.
  choose(Command::of(K::update));
  ASSERT_TRUE(shell_->window("settings"));
  EXPECT_EQ(shell_->window("settings")->spec.page, "settings.html#updates");
  EXPECT_TRUE(shell_->dialogs().empty());
}

TEST_F(MenuCommandTest, ReloadAndTheSettingsWindow) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  focus_on(app_label(a));
  choose(Command::of(K::reload));
  auto scripts = shell_->scripts(app_label(a));
  ASSERT_EQ(scripts.size(), 1u);
  // The page is reloaded by a script run in the app's window, and exactly one is expected.
  EXPECT_EQ(scripts[0].body, "location.reload()");
  for (auto kind : {K::settings, K::agent_claude, K::window_settings}) {
    shell_->on_main_wait([&] {
      // An open settings window is closed first, so the one checked below was opened by this
      // command and not by the one before.
      if (shell_->exists("settings")) {
        ASSERT_TRUE(shell_->close("settings"));
      }
    });
    shell_->settle();
    choose(Command::of(kind));
    auto w = shell_->window("settings");
    ASSERT_TRUE(w) << Command::of(kind).id();
    EXPECT_EQ(w->spec.page, "settings.html") << Command::of(kind).id();
  }
  EXPECT_TRUE(shell_->dialogs().empty());
}

TEST_F(MenuCommandTest, BrowserPagesAndTheLogsFolder) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  focus_on(app_label(a));
  choose(Command::of(K::help_docs));
  // The opener is a separate process and the command doesn't wait for it, so its file is polled.
  EXPECT_TRUE(eventually([&] { return opened() == documentation_url() + "\n"; })) << opened();
  // The script appends, so the old line would otherwise stand in front of the next address.
  fs::remove(temp_->path() / "opened");
  // Never published: nothing. Published: the console's page of that app,
  // its id one segment of the address.
  choose(Command::of(K::deploy_control));
  // Without cloud.json the command before this opened nothing. The id here holds a slash and a
  // question mark: "c/1?x" must become "c%2F1%3Fx", or the slash would split it into two segments
  // and the "?" would start a query.
  write_text(desktop().apps->data_dir(a) / "cloud.json", R"({"app":"c/1?x","url":"https://x"})");
  choose(Command::of(K::deploy_control));
  const std::string page = velmo::VELMO().console() + "/admin/apps/c%2F1%3Fx\n";
  EXPECT_TRUE(eventually([&] { return opened() == page; })) << opened();
  fs::remove(temp_->path() / "opened");
  // With the data folder gone, the command has to create it before opening it, as the opener can't
  // show a folder that isn't there.
  fs::remove_all(desktop().apps->data_dir(a));
  choose(Command::of(K::help_logs));
  EXPECT_TRUE(fs::is_directory(desktop().apps->data_dir(a)));
  EXPECT_TRUE(eventually([&] { return opened() == desktop().apps->data_dir(a).string() + "\n"; }))
      << opened();
  EXPECT_TRUE(shell_->dialogs().empty());
}

TEST_F(MenuCommandTest, AFailureIsWrittenAndShownWithoutWaiting) {
  ::setenv("PATH", bin_.c_str(), 1);
  // PATH now holds the test's folder alone, so removing the script leaves no opener to find and
  // starting one fails. The destructor puts PATH back.
  fs::remove(bin_ / "xdg-open");
  ::testing::internal::CaptureStderr();
  choose(Command::of(K::help_issue));
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The whole output is compared, so the failure is written once, with "menus: " in front. The
  // dialog carries the same sentence without that prefix.
  EXPECT_EQ(said, "menus: the browser: No such file or directory\n");
  auto shown = shell_->dialogs();
  ASSERT_EQ(shown.size(), 1u);
  const auto& dialog = std::get<shell::MessageDialog>(shown[0].dialog);
  EXPECT_EQ(dialog.title, "Velmo Studio");
  EXPECT_EQ(dialog.text, "the browser: No such file or directory");
  EXPECT_TRUE(dialog.buttons.empty());
  EXPECT_EQ(dialog.kind, shell::MessageDialog::Kind::info);
  // The task ended with the dialog still open.
  EXPECT_EQ(shell_->open_dialogs(), 1u);
}

TEST_F(MenuCommandTest, TheEventHandlerIgnoresIdsThatAreNoCommand) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  focus_on(app_label(a));
  shell_->on_main_wait([&] {
    // The ids must match exactly: neither another case nor a trailing blank is accepted. The valid
    // id is sent last, so by the time its event arrives the others have been handed over too.
    for (const char* id : {"about", "", "App.roles", "app.roles "}) on_menu_event(shell_, id);
    on_menu_event(shell_, "app.roles");
  });
  EXPECT_TRUE(eventually([&] { return !events_of(app_label(a)).empty(); }));
  // Polling stops at the first event; settling gives a wrong second one time to appear before the
  // exact comparison.
  shell_->settle();
  EXPECT_EQ(events_of(app_label(a)), (std::vector<std::string>{R"({"editor":"roles"})"}));
}

TEST_F(MenuCommandTest, CreatingAVersionShowsTheVersionsThenSaysItsNumber) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  focus_on(app_label(a));
  // Answers are scripted ahead because the command waits for its question. 0 is the first button,
  // which confirms.
  shell_->script_answers({shell::DialogAnswer(0)});
  choose(Command::of(K::version));
  // The versions are shown before the version is made, and the sentence with its number comes
  // after it.
  EXPECT_EQ(events_of(app_label(a)), (std::vector<std::string>{R"({"editor":"versions"})",
                                                               R"({"say":"Version 1 created."})"}));
  auto shown = shell_->dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(std::get<shell::MessageDialog>(shown[0].dialog).title, "Create version");
  // Nothing changed since: the versions shown, then the sentence in the
  // error dialog.
  ::testing::internal::CaptureStderr();
  // No answer is scripted this time, and none is needed: the unchanged app is noticed without a
  // question, and the one new dialog is the error.
  choose(Command::of(K::version));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "menus: Nothing changed since the latest version.\n");
  // Two events came from the first round. The third shows the versions again, and no sentence
  // about a new version follows.
  EXPECT_EQ(events_of(app_label(a)).size(), 3u);
  EXPECT_EQ(events_of(app_label(a))[2], R"({"editor":"versions"})");
  shown = shell_->dialogs();
  ASSERT_EQ(shown.size(), 2u);
  const auto& error = std::get<shell::MessageDialog>(shown[1].dialog);
  EXPECT_EQ(error.title, "Velmo Studio");
  EXPECT_EQ(error.text, "Nothing changed since the latest version.");
}

TEST_F(MenuCommandTest, DecliningAVersionOrACopyChangesNothing) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  focus_on(app_label(a));
  // The two ways of saying no: the second button for the version, and a dialog closed without a
  // choice for the trial copy.
  shell_->script_answers({shell::DialogAnswer(1), shell::DialogAnswer()});
  choose(Command::of(K::version));
  choose(Command::of(K::trial));
  // The versions are shown even though the person declines, since that happens before the
  // question. The trial sends the page nothing.
  EXPECT_EQ(events_of(app_label(a)), (std::vector<std::string>{R"({"editor":"versions"})"}));
  EXPECT_EQ(shell_->dialogs().size(), 2u);
  EXPECT_FALSE(desktop().apps->trying(a));
  auto versions = run(desktop().apps->versions(a));
  ASSERT_TRUE(versions) << versions.error();
}

TEST_F(MenuCommandTest, MigrationsWithNothingWaitingShowTheVersionsOnly) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  // The app is served first, so that it has really been opened and its migrations can be looked
  // at.
  ASSERT_TRUE(run(desktop().apps->serve(a)));
  open_app_window(a);
  focus_on(app_label(a));
  choose(Command::of(K::migrations));
  EXPECT_EQ(events_of(app_label(a)), (std::vector<std::string>{R"({"editor":"versions"})"}));
  EXPECT_TRUE(shell_->dialogs().empty());
}

// ---- Saving a copy.

class MenuExportTest : public MenuCommandTest {
 protected:
  // The person picks `path` in the save dialog.
  void pick(const fs::path& path) {
    // The answer carries the choice both as a file address and as a path, and both must name the
    // same file.
    shell_->script_answers({shell::FileAnswer(shell::Picked{"file://" + path.string(), path})});
  }
  // The message dialogs' texts, in order.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const auto& shown : shell_->dialogs()) {
      // File dialogs are passed over, so an empty result means the person was told nothing, even
      // if a save dialog was shown.
      if (const auto* m = std::get_if<shell::MessageDialog>(&shown.dialog)) out.push_back(m->text);
    }
    return out;
  }
  // Every file under the folder with its size and time, to show nothing
  // was written.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files_in(const fs::path& dir) {
    // Keyed by path and holding size and last write time, so two results are equal only if no file
    // was added, removed, resized or written later. Folders aren't counted.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
    }
    return out;
  }
};

TEST_F(MenuExportTest, ACopyIsSavedWhereThePersonChooses) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  focus_on(app_label(a));
  const fs::path copy = temp_->path() / "out" / "copy.velmodb";
  fs::create_directories(copy.parent_path());
  pick(copy);
  choose(Command::of(K::export_app));
  auto shown = shell_->dialogs();
  // One dialog in all: a copy that succeeds is not announced with a message.
  ASSERT_EQ(shown.size(), 1u);
  const auto& dialog = std::get<shell::FileDialog>(shown[0].dialog);
  EXPECT_EQ(dialog.mode, shell::FileDialog::Mode::save);
  EXPECT_EQ(dialog.title, "Save a copy of the app, with its data");
  // The suggested name is taken from the app's name, not from its file, which is a.velmodb.
  EXPECT_EQ(dialog.name, "Alpha.velmodb");
  ASSERT_TRUE(fs::exists(copy));
  // The name is read back from the copy itself, which shows that it is a usable app file and not
  // just a file that exists.
  EXPECT_EQ(api::local::registry::app_name(copy), "Alpha");
  // Cancelled: nothing, and nothing said.
  shell_->script_answers({shell::FileAnswer()});
  choose(Command::of(K::export_app));
  EXPECT_TRUE(said().empty());
  // From the start screen: no dialog at all.
  focus_on("main");
  choose(Command::of(K::export_app));
  // The two dialogs are the save and the cancelled one. The command from the start screen added
  // none.
  EXPECT_EQ(shell_->dialogs().size(), 2u);
}

TEST_F(MenuExportTest, ListedFilesAreRefusedInAnySpellingWithNothingWritten) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  open_app_window(a);
  focus_on(app_label(a));
  const fs::path files = temp_->path() / "files";
  fs::create_directories(files / "sub");
  // A link to the folder gives the same file a second path that differs in more than dots.
  fs::create_directory_symlink(files, temp_->path() / "linked");
  const std::string listed = " is already in the list";
  struct Case {
    fs::path chosen;
    std::string said;  // whole, or its end when it starts with a blank
  };
  // The app's own path gets a sentence of its own. The same file spelled with ".", "sub/.." or the
  // link is still recognised as a listed file, as is the other app's file. Comparing paths as
  // plain text would miss these and overwrite an app with its copy.
  const std::vector<Case> cases = {
      {files / "a.velmodb", "a copy goes to another file than the app's own"},
      {files / "." / "a.velmodb", listed},
      {files / "sub" / ".." / "a.velmodb", listed},
      {temp_->path() / "linked" / "a.velmodb", listed},
      {files / "b.velmodb", listed},
  };
  // Taken after the folders and apps are in place, so any later difference comes from an export.
  const auto before = files_in(files);
  for (const auto& c : cases) {
    // The dialogs pile up over the loop, so the count before the command shows that exactly one
    // message was added.
    const std::size_t shown_before = said().size();
    pick(c.chosen);
    choose(Command::of(K::export_app));
    const auto texts = said();
    ASSERT_EQ(texts.size(), shown_before + 1) << c.chosen;
    const std::string& text = texts.back();
    // A wanted text with a leading blank is compared with the end of the message, since the
    // message begins with a name. The size check demands that something does stand in front of it.
    if (c.said[0] == ' ') {
      EXPECT_TRUE(text.size() > c.said.size() &&
                  text.compare(text.size() - c.said.size(), c.said.size(), c.said) == 0)
          << c.chosen << ": " << text;
    } else {
      EXPECT_EQ(text, c.said) << c.chosen;
    }
    EXPECT_EQ(files_in(files), before) << c.chosen;
    // The error's dialog closed, so the next answer goes to the next dialog.
    ASSERT_TRUE(shell_->answer(shell::DialogAnswer()));
  }
  (void)b;
}

// ---- Clearing the list of apps.

TEST(MenuClearQuestion, OneAppAndMore) {
  // One app is named in the sentence itself, without a count, and its verbs are singular.
  EXPECT_EQ(clear_question({"Gifts"}),
            "Clear the list of your apps?\n\nGifts, which isn't open, leaves it. Its file stays "
            "where it is, and Open… adds it back.");
  // With more than one app the sentence gives the count first and then the names, joined by commas
  // in the order given.
  EXPECT_EQ(clear_question({"A", "B", "C"}),
            "Clear the list of your apps?\n\nThe 3 apps that aren't open leave it: A, B, C. "
            "Their files stay where they are, and Open… adds one back.");
}

class MenuClearTest : public MenuCommandTest {
 protected:
  // Keeps the order of the list, so the comparisons below also catch apps that changed places.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& v : desktop().apps->views()) out.push_back(v.id);
    return out;
  }
};

TEST_F(MenuClearTest, EveryAppOpenAsksNothing) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  open_app_window(a);
  // With its window open the app isn't up for clearing. Nothing is left to ask about, so there is
  // no question, and the start page gets no "cleared" event.
  choose(Command::of(K::clear_recent));
  EXPECT_TRUE(shell_->dialogs().empty());
  EXPECT_EQ(listed_ids(), std::vector<std::string>{a});
  EXPECT_TRUE(shell_->emitted("main").empty());
}

TEST_F(MenuClearTest, OneClosedAppLeavesTheListItsFileStays) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  open_app_window(a);
  // Button 0 is "Clear the list" and 1 is "Cancel", as the check of the buttons below shows.
  shell_->script_answers({shell::DialogAnswer(0)});
  choose(Command::of(K::clear_recent));
  auto shown = shell_->dialogs();
  ASSERT_EQ(shown.size(), 1u);
  const auto& question = std::get<shell::MessageDialog>(shown[0].dialog);
  EXPECT_EQ(question.title, "Clear the list");
  EXPECT_EQ(question.text, clear_question({"Beta"}));
  EXPECT_EQ(question.buttons, (std::vector<std::string>{"Clear the list", "Cancel"}));
  EXPECT_EQ(question.default_button, 1u) << "Enter keeps the list";
  // Alpha is open and stays; Beta alone leaves the list. The next check shows that its file on
  // disk isn't touched.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{a});
  EXPECT_TRUE(fs::exists(temp_->path() / "files" / "b.velmodb"));
  // The start page is told once, so it can redraw its list.
  ASSERT_EQ(shell_->emitted("main").size(), 1u);
  EXPECT_EQ(shell_->emitted("main")[0].dump(), R"({"event":"cleared","payload":null})");
  // The recent list follows.
  run(refresh_task(shell_));
  // The menus are built from the same list, so the recent apps must be down to the one that
  // stayed.
  auto c = run(menu_context_for(shell_, std::string("main")));
  ASSERT_EQ(c.recent.size(), 1u);
  EXPECT_EQ(c.recent[0].id, a);
}

TEST_F(MenuClearTest, ThreeClosedAppsAreNamedAndCounted) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  listed_app("b.velmodb", "Beta");
  listed_app("c.velmodb", "Gamma");
  listed_app("d.velmodb", "Delta");
  open_app_window(a);
  shell_->script_answers({shell::DialogAnswer(0)});
  choose(Command::of(K::clear_recent));
  auto shown = shell_->dialogs();
  ASSERT_EQ(shown.size(), 1u);
  // The names come in the order the apps were listed: Gamma stands before Delta, which sorting by
  // name would turn round.
  EXPECT_EQ(std::get<shell::MessageDialog>(shown[0].dialog).text,
            clear_question({"Beta", "Gamma", "Delta"}));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{a});
}

// The person opens an app while the question is on screen, then clears:
// the app now open keeps its place in the list and its server.
TEST_F(MenuClearTest, AnAppOpenedWhileTheQuestionIsShownStays) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  listed_app("b.velmodb", "Beta");
  // The command waits for the person's answer and none is scripted, so it runs on a thread of its
  // own while the test goes on.
  auto clearing =
      std::async(std::launch::async, [&] { run(on_menu(shell_, Command::of(K::clear_recent))); });
  ASSERT_TRUE(eventually([&] { return shell_->open_dialogs() == 1; }));
  // No app is open yet, so the question names both. What is cleared later is less than what was
  // asked about.
  EXPECT_EQ(std::get<shell::MessageDialog>(shell_->dialogs().at(0).dialog).text,
            clear_question({"Alpha", "Beta"}));
  // Served and given a window while the question is still unanswered. An app counts as open or
  // closed when the answer comes, not when the question was put.
  auto served = run(desktop().apps->serve(a));
  ASSERT_TRUE(served) << served.error();
  auto opened = run(open_window(shell_, a, "Alpha", served->url));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(shell_->answer(shell::DialogAnswer(0)));
  // Waits for the command to finish and rethrows what it threw, so the checks below see the final
  // list.
  clearing.get();
  shell_->settle();
  EXPECT_EQ(listed_ids(), std::vector<std::string>{a});
  EXPECT_TRUE(shell_->window(app_label(a)));
  // Clearing must not stop the server of an app that was opened meanwhile, or its window would be
  // left without one.
  const auto running = desktop().apps->served_ids();
  EXPECT_NE(std::find(running.begin(), running.end(), a), running.end());
  EXPECT_TRUE(fs::exists(temp_->path() / "files" / "b.velmodb"));
  ASSERT_EQ(shell_->emitted("main").size(), 1u);
  EXPECT_EQ(shell_->dialogs().size(), 1u) << "nothing went wrong to say";
}

TEST_F(MenuClearTest, DecliningChangesNothing) {
  const std::string a = listed_app("a.velmodb", "Alpha");
  const std::string b = listed_app("b.velmodb", "Beta");
  // Cancel and closing the dialog without a choice mean the same: both apps stay, in their order.
  for (auto answer : {shell::DialogAnswer(1), shell::DialogAnswer()}) {
    shell_->script_answers({answer});
    choose(Command::of(K::clear_recent));
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{a, b}));
  }
  // One question per round, and no second dialog reporting that nothing was cleared.
  EXPECT_EQ(shell_->dialogs().size(), 2u);
  EXPECT_TRUE(shell_->emitted("main").empty());
}

}  // namespace
}  // namespace desktop::testing
