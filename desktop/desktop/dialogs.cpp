#include "desktop/dialogs.hpp"

#include <exception>
#include <utility>

#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;

vc::runtime::Task<vc::Result<bool, std::string>> confirm(App app, std::string title,
                                                         std::string message, std::string button) {
  shell::MessageDialog dialog;
  dialog.title = std::move(title);
  dialog.text = std::move(message);
  dialog.buttons = {std::move(button), "Cancel"};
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

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<fs::path> local_folder(const shell::Picked& picked) {
  std::string_view uri = picked.uri;
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  uri.remove_prefix(scheme.size());
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(uri.substr(0, slash));
  for (auto& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Another machine's folder would only be reached through some mount of it:
  // not a folder of this computer.
  if (!host.empty() && host != "localhost") return std::nullopt;
  if (picked.path) return picked.path;
  std::string path;
  const std::string_view encoded = uri.substr(slash);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '?' || encoded[i] == '#') break;
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = hex_digit(encoded[i + 1]), lo = hex_digit(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = static_cast<char>(hi * 16 + lo);
    // A NUL would end the path early at every system call.
    if (byte == '\0') return std::nullopt;
    path.push_back(byte);
    i += 2;
  }
  return fs::path(path);
}

vc::runtime::Task<std::optional<fs::path>> Dialogs::choose(api::local::registry::LocalApp app,
                                                           vc::folders::FolderRequest request) {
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
