#pragma once
// The stored conversations of an app's assistant: one JSON file each,
// `<folder>/<id>.json`, in the app's `agent` folder. Only listing is here;
// reading, saving and renaming one come with the assistant itself.

#include <filesystem>
#include <vector>

#include "velmo_core/json/value.hpp"

namespace api::agent {

// A conversation file larger than this is passed over by the list.
inline constexpr std::size_t conversation_cap = 64u << 20;
// The list reads at most this many files; the rest are passed over.
inline constexpr std::size_t listed_cap = 10'000;

class Conversations {
 public:
  explicit Conversations(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // A summary {"id", "title", "updatedAt"} of every readable conversation,
  // newest "updatedAt" first (byte order, stable in the folder's order).
  // Only files named `*.json` count; one that is not a regular file, is too
  // large, isn't JSON or lacks one of the three texts is passed over. A
  // folder that can't be read gives none. Never fails; blocks on the disk.
  std::vector<velmo_core::json::Value> list() const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace api::agent
