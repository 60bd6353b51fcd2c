#include "desktop/account/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace desktop::account {

velmo_core::Result<void, std::string> open_browser(const std::string& url) {
  // An argument vector: the URL is one argument whatever it holds. A NUL
  // would cut it short, handing the opener something else than was asked.
  if (url.find('\0') != std::string::npos) {
    return velmo_core::err(std::string("the browser: the address holds a NUL byte"));
  }
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int failed = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (failed != 0) {
    return velmo_core::err("the browser: " + std::generic_category().message(failed));
  }
  // The opener usually ends at once, having handed the URL on; its status is
  // not wanted, but an unreaped child would stay a zombie for the program's
  // life.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child is left to be reaped with the program.
  }
  return {};
}

}  // namespace desktop::account
