#include "desktop/shell/screen.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

// Defined where the GTK shell is linked in; then no module is loaded.
extern "C" __attribute__((weak)) void velmo_open_screen(
    int argc, char** argv, velmo_core::Result<desktop::shell::Screen, std::string>* out);

namespace desktop::shell {

namespace {

using OpenScreen = void (*)(int, char**, velmo_core::Result<Screen, std::string>*);

velmo_core::Result<OpenScreen, std::string> load_screen_module() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return velmo_core::err("the program's own path: " + ec.message());
  auto module = (exe.parent_path() / kScreenModule).string();
  // Bound now, so that a module built for another program fails here, with
  // the missing name, rather than at some later call.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return velmo_core::err(module + ": " + (why ? why : "it can't be loaded"));
  }
  auto entry = reinterpret_cast<OpenScreen>(::dlsym(handle, "velmo_open_screen"));
  if (!entry) return velmo_core::err(module + ": it has no velmo_open_screen");
  // The module stays loaded for the process's life: its windows outlive
  // every caller.
  return entry;
}

}  // namespace

velmo_core::Result<Screen, std::string> open_screen(int argc, char** argv) {
  OpenScreen entry = &::velmo_open_screen;
  if (!entry) {
    auto loaded = load_screen_module();
    if (!loaded) return velmo_core::err(std::move(loaded).error());
    entry = *loaded;
  }
  velmo_core::Result<Screen, std::string> out = velmo_core::err(std::string("no screen"));
  entry(argc, argv, &out);
  return out;
}

}  // namespace desktop::shell
