#pragma once
// The desktop's questions to the person: a yes-or-no before an action that
// changes or loses something (`confirm`), the folder a script asks for
// (`Dialogs`, the local apps' folder dialog), and the About box's content.
// Each dialog is shown on the shell's main thread and awaited; no thread
// waits while the person decides, and several may be open at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/local/grants.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell/shell.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

// Which button Enter chooses: `button`, or "Cancel" where the action
// destroys or sends something, so that a key pressed by habit does neither.
enum class Enter { confirms, cancels };

// A message dialog with the title, the question and two buttons, `button`
// and "Cancel": true only when `button` was chosen ("Cancel", the close
// button and Escape are false); the failure's text when the dialog could
// not be had.
velmo_core::runtime::Task<velmo_core::Result<bool, std::string>> confirm(
    App app, std::string title, std::string message, std::string button,
    Enter enter = Enter::confirms);

struct About {
  std::string name;
  std::string version;
};
// The About box: the program's name and version, nothing else.
About about(const shell::Shell& shell);

// The text of the question before the folder picker.
std::string folder_question(const std::string& app, const velmo_core::folders::FolderRequest& request);
// The local path of a chosen folder: a `file` URL of this machine (no host,
// or "localhost"), none for any other.
std::optional<std::filesystem::path> local_folder(const shell::Picked& picked);

// Asks whether the app may have a folder, then lets the person pick one.
// It holds the shell weakly: the shell keeps the state that keeps the local
// apps that keep this.
class Dialogs final : public api::local::grants::FolderDialog {
 public:
  explicit Dialogs(std::weak_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  // None when refused, cancelled, not a local folder, or the dialogs can't
  // be had.
  velmo_core::runtime::Task<std::optional<std::filesystem::path>> choose(
      api::local::registry::LocalApp app, velmo_core::folders::FolderRequest request) override;

 private:
  std::weak_ptr<shell::Shell> shell_;
};

}  // namespace desktop
