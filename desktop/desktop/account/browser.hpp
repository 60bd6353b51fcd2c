#pragma once
// The system browser: a URL, or a folder's path, handed to "xdg-open".

#include <string>

#include "velmo_core/result.hpp"

namespace desktop::account {

// Starts "xdg-open" (found on the PATH) with `url` as its one argument and
// this program's standard streams; no shell reads the URL. It is not waited
// for, but it is reaped once it ends. "the browser: {}" with the system's
// words when it can't be started.
velmo_core::Result<void, std::string> open_browser(const std::string& url);

}  // namespace desktop::account
