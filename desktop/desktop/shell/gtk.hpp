#pragma once
// The real window shell: GTK 3 windows, each a box holding a menu-bar slot
// and a WebKitGTK webview. Studio windows show the program's own pages from
// velmo://studio/ (a GResource, served to studio webviews only, with the
// studio's content security policy) and carry the page-command channel;
// app windows show an app server's address with a cookie store of their
// app's own and only the script that hands the app's origin its key.
//
// Made and run on the main thread:
//   auto shell = desktop::shell::GtkShell::make(argc, argv);   // gtk_init_check
//   if (!shell.ok()) ... "the desktop app starts: {}"
//   (*shell)->on_run(...); ...; return (*shell)->run();

#include <memory>

#include "desktop/shell/shell.hpp"

typedef struct _GtkWidget GtkWidget;

namespace desktop::shell {

class GtkShell : public Shell {
 public:
  // Starts GTK (setting WEBKIT_DISABLE_DMABUF_RENDERER=1 when unset first).
  // Fails with "cannot open the display {DISPLAY}" when there is none. `argv` is kept for a
  // restart.
  static velmo_core::Result<std::shared_ptr<GtkShell>, std::string> make(
      int argc, char** argv, Config config = configured());
  ~GtkShell() override;

  // main: makes the configured windows, reports ready, and runs the loop
  // until `quit` (or SIGTERM); gives the status asked for.
  int run();

  // main: the menu-bar slot of a window (a GtkBox above its webview,
  // empty until the menus fill it), or null.
  GtkWidget* menu_slot(const std::string& label) const;
  // main: the window's GtkWindow and its webview, or null (for tests).
  GtkWidget* widget(const std::string& label) const;
  GtkWidget* webview(const std::string& label) const;

  // --- Shell
  bool post(std::function<void()> job) override;
  bool on_main_thread() const override;
  void on_command(CommandHandler handler) override;
  void on_window(WindowHandler handler) override;
  void on_run(RunHandler handler) override;
  void on_new_window(NewWindowHandler handler) override;
  const Config& config() const override;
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

  struct Inner;

 private:
  GtkShell();
  std::unique_ptr<Inner> inner_;
};

}  // namespace desktop::shell
