#pragma once
// One desktop program per data folder. Two would each keep the registry
// (`apps.json`) and the control settings (`control.json`) in memory and
// rewrite them whole, so the apps one of them added would be lost to the
// other's next save. The first takes an exclusive `flock` on
// `<data>/desktop.lock` before it loads either file and holds it until it
// ends; a later one finds the lock taken and hands its work over instead.

#include <filesystem>
#include <optional>
#include <string>

#include "velmo_core/descriptor.hpp"
#include "velmo_core/result.hpp"

namespace desktop::lock {

// The lock held by this process: closing the descriptor lets it go. The
// descriptor is close-on-exec, so a restart by exec takes the lock anew.
class Held {
 public:
  explicit Held(int fd) : fd_(fd) {}

 private:
  velmo_core::Descriptor fd_;
};

// The lock file of a data folder.
std::filesystem::path path(const std::filesystem::path& data);

// Takes the lock of the data folder, making the folder when missing, and
// writes this process's id into the file: the lock, or none when another
// process holds it. Failures: "{path}: {system error}", "{path}: not a
// regular file" (a link, a folder or a FIFO at the path is refused).
velmo_core::Result<std::optional<Held>, std::string> take(const std::filesystem::path& data);

}  // namespace desktop::lock
