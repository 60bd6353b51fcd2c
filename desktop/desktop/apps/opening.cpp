/*
 * Takes an app file or a listed id through the list, the server and the window, in that order.
 * Each step runs only if the one before succeeded; the first failure leaves its reason in `why`,
 * and the task ends by showing it through say.
 */
#include "desktop/apps/opening.hpp"

#include <utility>

#include "desktop/windows.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/text.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;

std::vector<fs::path> app_files(int argc, char** argv) {
  std::vector<fs::path> kept;
  for (int i = 1; i < argc; ++i) {
    fs::path path(argv[i]);
    if (vc::appfile::is_app_file(path)) kept.push_back(std::move(path));
  }
  return kept;
}

vc::runtime::Task<void> say(App app, std::string text) {
  // Capturing by reference works because the coroutine, which owns `app` and `text`, stays
  // suspended until this has run on the main thread.
  auto show = [&] {
    shell::MessageDialog dialog;
    dialog.title = app->config().name;
    dialog.text = std::move(text);
    app->message(dialog);
  };
  co_await shell::on_main(*app, show);
}

vc::runtime::Task<void> open_file_now(App app, fs::path path) {
  const auto desktop = state(*app);
  // Only for the message; add gets the path with its bytes unchanged.
  const std::string shown = vc::text::valid_or_replaced(path.native());
  auto added = co_await desktop->apps->add(path);
  std::string why;
  if (!added) {
    why = added.error();
  } else {
    const auto& entry = *added;
    auto served = co_await desktop->apps->serve(entry.id);
    if (!served) {
      why = served.error();
    } else {
      auto opened = co_await open_window(app, entry.id, entry.name, served->url);
      // Success leaves here, so the lines after the branches are reached only with a reason in
      // `why`.
      if (opened) co_return;
      why = opened.error();
    }
  }
  std::string said = shown + " can't be opened: " + why;
  co_await say(app, std::move(said));
}

void open_file(const App& app, fs::path path) {
  vc::runtime::spawn(vc::runtime::shared(), open_file_now(app, std::move(path)), "opening a file");
}

// With a root ending in "/", the page "//items/3" adds "items/3", so no slash is doubled. An empty
// page gives the root, as no page does.
std::string page_address(const std::string& root, const std::optional<std::string>& page) {
  if (!page) return root;
  std::string_view rest = *page;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return root + std::string(rest);
}

vc::runtime::Task<void> open_listed(App app, std::string id, std::optional<std::string> page) {
  const auto desktop = state(*app);
  std::string why;
  auto entry = desktop->apps->get(id);
  if (!entry) {
    why = "no such app";
  } else {
    auto served = co_await desktop->apps->serve(entry->id);
    if (!served) {
      why = served.error();
    } else {
      std::string address = page_address(served->url, page);
      auto opened = co_await open_window(app, entry->id, entry->name, std::move(address));
      if (opened) co_return;
      why = opened.error();
    }
  }
  std::string said = "The app can't be opened: " + why;
  co_await say(app, std::move(said));
}

}  // namespace desktop
