#pragma once
// A shell without a screen, for headless tests of the desktop's logic: its
// "main thread" is a thread of its own that runs posted jobs in order, as
// GTK's loop would. It keeps its windows as records, records every script
// run in a page and every dialog shown, answers dialogs from a script of
// answers (or leaves them open until a test answers), and lets a test play
// the person: focus a window, close it with its close button, send a page
// command, send SIGTERM.
//
// Test-side members (marked "test") may be called from the test's thread;
// they wait for the fake's main thread where they act there.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "desktop/shell/shell.hpp"

namespace desktop::shell {

class FakeShell : public Shell {
 public:
  // A menu entry as the fake keeps it: a submenu holds its entries, its
  // label and enabled flag in `item`.
  struct MenuEntry {
    bool submenu = false;
    MenuItem item;
    std::vector<MenuEntry> entries;
  };
  // A window as the fake keeps it.
  struct Window {
    WindowSpec spec;  // as built (its title and background follow changes)
    bool visible = false;
    bool minimised = false;
    bool focused = false;
    std::optional<Colour> background;
    // The menus of the bar last set, none before one; how many were set.
    std::optional<std::vector<MenuEntry>> menu_bar;
    int bars_set = 0;
  };
  // A script run in a page.
  struct Script {
    std::string label;
    std::string body;
    Json value;
  };
  // A dialog shown, with its answer once it has one.
  struct Shown {
    std::variant<MessageDialog, FileDialog> dialog;
    bool answered = false;
  };
  // What a scripted dialog answer is.
  using Answer = std::variant<DialogAnswer, FileAnswer>;

  explicit FakeShell(Config config = configured());
  ~FakeShell() override;

  // test: makes the configured windows and reports ready to the run
  // handler, as the real shell's loop does when it starts.
  void start();
  // test: runs `fn` on the fake's main thread and waits for it.
  void on_main_wait(std::function<void()> fn);
  // test: waits until every job posted so far has run.
  void settle();

  // --- Shell
  bool post(std::function<void()> job) override;
  bool on_main_thread() const override;
  void on_command(CommandHandler handler) override;
  void on_window(WindowHandler handler) override;
  void on_run(RunHandler handler) override;
  void on_new_window(NewWindowHandler handler) override;
  const Config& config() const override { return config_; }
  velmo_core::Result<void, std::string> open(const WindowSpec& spec) override;
  velmo_core::Result<void, std::string> show(const std::string& label) override;
  velmo_core::Result<void, std::string> hide(const std::string& label) override;
  velmo_core::Result<void, std::string> unminimise(const std::string& label) override;
  velmo_core::Result<void, std::string> focus(const std::string& label) override;
  velmo_core::Result<void, std::string> close(const std::string& label) override;
  velmo_core::Result<void, std::string> set_title(const std::string& label,
                                                  const std::string& title) override;
  velmo_core::Result<void, std::string> set_background(const std::string& label,
                                                       Colour colour) override;
  bool exists(const std::string& label) const override;
  std::vector<std::string> labels() const override;
  std::optional<bool> visible(const std::string& label) const override;
  velmo_core::Result<std::unique_ptr<MenuNode>, std::string> new_menu_bar() override;
  velmo_core::Result<std::unique_ptr<MenuNode>, std::string> new_submenu(const std::string& label,
                                                                         bool enabled) override;
  velmo_core::Result<void, std::string> add_menu_item(MenuNode& parent,
                                                      const MenuItem& item) override;
  velmo_core::Result<void, std::string> add_submenu(MenuNode& parent,
                                                    std::unique_ptr<MenuNode> submenu) override;
  velmo_core::Result<void, std::string> set_menu_bar(const std::string& label,
                                                     std::unique_ptr<MenuNode> bar) override;
  void on_menu(MenuHandler handler) override;
  void call(const std::string& label, std::string_view body, const Json& value,
            ScriptDone done = {}) override;
  void message(const MessageDialog& dialog, std::function<void(DialogAnswer)> done = {}) override;
  void choose_file(const FileDialog& dialog, std::function<void(FileAnswer)> done) override;
  Theme theme() override;
  void quit(int status) override;
  std::string restart() override;
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> documents_dir() const override;
  std::optional<std::filesystem::path> home_dir() const override;

  // --- test: how the fake answers
  void set_theme(Theme theme);
  void set_resource_dir(std::optional<std::filesystem::path> dir);
  void set_app_data_dir(std::optional<std::filesystem::path> dir);
  void set_documents_dir(std::optional<std::filesystem::path> dir);
  void set_home_dir(std::optional<std::filesystem::path> dir);
  // The failure the next `open` of that label gives instead of a window.
  void fail_open(const std::string& label, std::string sentence);
  // What the next dialogs answer, in order; a dialog with no scripted
  // answer stays open until `answer` is called.
  void script_answers(std::vector<Answer> answers);
  // Answers the oldest dialog still open; false when none is open.
  bool answer(Answer answer);
  // What the next scripts give their `done`, in order (by default null).
  void script_results(std::vector<ScriptResult> results);

  // The failure the next `new_menu_bar` gives.
  void fail_menu_bar(std::string sentence);

  // --- test: playing the person
  // The window gains the focus (the one focused before loses it).
  void user_focus(const std::string& label);
  // The window's close button: close requested, then destroyed.
  void user_close(const std::string& label);
  // The window is minimised.
  void user_minimise(const std::string& label);
  // A page command from the window's page, as the real shell checks it:
  // only a studio window's own velmo://studio/ page in its main frame
  // reaches the handler (`from_main_frame` false plays a foreign frame).
  // The future gets the call's outcome.
  std::future<Outcome> invoke(const std::string& label, const std::string& name,
                              Json args = nullptr, bool from_main_frame = true);
  // A page asks for a new window (window.open, a link with a target).
  void user_new_window(const std::string& label, const std::string& url);
  // A menu item chosen: the menu handler gets its id, on the loop.
  void user_menu(const std::string& id);
  // SIGTERM, as the real shell handles it: quit(0).
  void terminate();

  // --- test: what happened
  std::optional<Window> window(const std::string& label) const;
  std::vector<Script> scripts() const;
  std::vector<Script> scripts(const std::string& label) const;
  // The details of the "velmo:studio" events sent to the window.
  std::vector<Json> events(const std::string& label) const;
  // The named events {event, payload} emitted to the window.
  std::vector<Json> emitted(const std::string& label) const;
  std::vector<Shown> dialogs() const;
  std::size_t open_dialogs() const;
  // The window events handed to the window handler, as (label, event).
  std::vector<std::pair<std::string, WindowEvent>> window_events() const;
  std::vector<RunEvent> run_events() const;
  // The exit status once quit, else none; `wait_quit` waits for it.
  std::optional<int> quit_status() const;
  std::optional<int> wait_quit(std::chrono::milliseconds within) const;
  int restarts() const;
  // Called on the main thread at each restart, before it fails: what the
  // program left as it would have been replaced.
  void on_restart(std::function<void()> look);
  // Bars set on any window so far, and menu entries (items, checks,
  // separators, texts, natives, submenus) made so far.
  int bars_set() const;
  std::size_t menu_entries_made() const;
  // The text that the shell itself fails a declined command with.
  static std::string unknown_command(const std::string& name);
  static std::string refused_sender();

 private:
  void run_main();
  void deliver_window(const std::string& label, WindowEvent event);
  void destroy(const std::string& label);
  void next_answer_locked();
  Window* find(const std::string& label);
  const Window* find(const std::string& label) const;

  Config config_;
  std::thread::id main_id_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  mutable std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool ended_ = false;

  CommandHandler command_handler_;
  WindowHandler window_handler_;
  RunHandler run_handler_;
  NewWindowHandler new_window_handler_;
  MenuHandler menu_handler_;
  std::optional<std::string> menu_failure_;
  int bars_set_ = 0;
  std::size_t menu_entries_made_ = 0;

  std::vector<std::string> order_;
  std::map<std::string, Window> windows_;
  std::map<std::string, std::string> open_failures_;
  std::vector<Script> scripts_;
  std::deque<ScriptResult> script_results_;
  struct Pending {
    std::size_t shown;  // index into shown_
    std::function<void(DialogAnswer)> message_done;
    std::function<void(FileAnswer)> file_done;
  };
  std::vector<Shown> shown_;
  std::deque<Pending> pending_;
  std::deque<Answer> answers_;
  std::vector<std::pair<std::string, WindowEvent>> window_events_;
  std::vector<RunEvent> run_events_;
  std::optional<int> quit_status_;
  int restarts_ = 0;
  std::function<void()> on_restart_;
  Theme theme_ = Theme::light;
  std::optional<std::filesystem::path> resource_dir_, app_data_dir_, documents_dir_, home_dir_;

  std::thread main_;
};

}  // namespace desktop::shell
