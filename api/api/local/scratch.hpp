#pragma once
// Folders for work on a passing copy of an app file (a migration tried
// before it reaches the app, the tables a check previews), kept under the data folder's `trials/`
// beside the trial copies: copies of app files stay where the person's data is, private to them,
// and not in the system's temporary folder, where a studio killed in the middle would leave its
// copy for good. Each folder is locked while it is used, so that a studio that starts removes those
// that no running program uses any more.

#include <filesystem>
#include <string>

#include "velmo_core/result.hpp"

namespace api::local {

class Scratch {
 public:
  // A new folder `trials/scratch-XXXXXX` of the data folder, locked.
  static velmo_core::Result<Scratch, std::string> make(const std::filesystem::path& data);
  Scratch(Scratch&& other) noexcept;
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  // The folder and what it holds removed, then the lock let go.
  ~Scratch();

  const std::filesystem::path& path() const { return path_; }

 private:
  Scratch(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes the scratch folders of the data folder that nothing holds locked:
// those of a studio that ended before it could.
void remove_left_scratch(const std::filesystem::path& data);

}  // namespace api::local
