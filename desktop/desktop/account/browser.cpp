#include "desktop/account/browser.hpp"

#include "desktop/shell/shell.hpp"

namespace desktop::account {

velmo_core::Result<void, std::string> open_browser(const std::string& url) {
  // The URL is the opener's one argument whatever it holds: no shell reads it.
  auto started = shell::launch({"xdg-open", url});
  if (!started) return velmo_core::err("the browser: " + started.error());
  return {};
}

}  // namespace desktop::account
