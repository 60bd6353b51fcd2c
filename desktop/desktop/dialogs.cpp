/*
 * Puts questions to the person through the shell's message and folder dialogs and turns the
 * answers into plain values. Each coroutine suspends while a dialog is open and treats a dialog
 * without an answer as a refusal. A folder request passes two dialogs in order, the question and
 * then the picker, and the picked address must get through `local_folder` before it becomes a
 * path. A thrown failure becomes error text in `confirm` and an empty result in `choose`.
 */
#include "desktop/dialogs.hpp"

#include <exception>
#include <utility>

#include "api/http/router.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;

vc::runtime::Task<vc::Result<bool, std::string>> confirm(App app, std::string title,
                                                         std::string message, std::string button,
                                                         Enter enter) {
  shell::MessageDialog dialog;
  dialog.title = std::move(title);
  dialog.text = std::move(message);
  dialog.buttons = {std::move(button), "Cancel"};
  // An index into the buttons above: 0 is the action, 1 is "Cancel". The answer is read by the
  // same numbering.
  dialog.default_button = enter == Enter::cancels ? 1 : 0;
  try {
    shell::DialogAnswer answer = co_await shell::ask(*app, std::move(dialog));
    co_return answer && *answer == 0;
  } catch (...) {
    co_return vc::err(vc::runtime::detail::describe(std::current_exception()));
  }
}

About about(const shell::Shell& shell) {
  return About{shell.config().name, shell.config().version};
}

std::string folder_question(const std::string& app, const vc::folders::FolderRequest& request) {
  return app + " asks for a folder:\n\n\u201c" + request.message +
         "\u201d\n\nIt will be able to " + (request.write ? "read and change" : "read") +
         " the files of the folder you choose, until you revoke it.";
}

std::optional<fs::path> local_folder(const shell::Picked& picked) {
  std::string_view uri = picked.uri;
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size() || !vc::text::ascii_iequal(uri.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  uri.remove_prefix(scheme.size());
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  // Another machine's folder would only be reached through some mount of it:
  // not a folder of this computer.
  if (!host.empty() && !vc::text::ascii_iequal(host, "localhost")) return std::nullopt;
  if (picked.path) return picked.path;
  std::string_view encoded = uri.substr(slash);
  // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the folder's name.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  // Folders are granted as UTF-8 text; a NUL would end the path early at
  // every system call.
  auto path = api::http::decode(encoded);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return fs::path(*path);
}

vc::runtime::Task<std::optional<fs::path>> Dialogs::choose(api::local::registry::LocalApp app,
                                                           vc::folders::FolderRequest request) {
  // The strong reference stays in the coroutine's frame, so the shell lives through both awaits.
  App held = shell_.lock();
  if (!held) co_return std::nullopt;
  try {
    shell::MessageDialog question;
    question.title = app.name;
    question.text = folder_question(app.name, request);
    question.buttons = {"Choose a folder\u2026", "Refuse"};
    shell::DialogAnswer answer = co_await shell::ask(*held, std::move(question));
    if (!answer || *answer != 0) co_return std::nullopt;
    shell::FileDialog picker;
    picker.mode = shell::FileDialog::Mode::folder;
    picker.title = request.message;
    shell::FileAnswer picked = co_await shell::pick(*held, std::move(picker));
    if (!picked) co_return std::nullopt;
    co_return local_folder(*picked);
  } catch (...) {
    // The dialogs could not be had (the shell stopped): no folder given.
    co_return std::nullopt;
  }
}

}  // namespace desktop
