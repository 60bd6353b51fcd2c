#pragma once
// The record that an app is on Velmo Cloud: `cloud.json` in the app's data
// folder, {app, url}. Its presence makes the next publication a later one;
// its absence, a first one.

#include <filesystem>
#include <optional>
#include <string>

#include "velmo_core/result.hpp"

namespace desktop::cloud {

struct Link {
  std::string app;  // the console's id of the published app
  std::string url;  // where the published app is served

  bool operator==(const Link&) const = default;
};

// The link kept in `folder`, or none: a missing file, one that can't be read
// (a folder, a FIFO, a link) or that lacks either text counts as no link.
std::optional<Link> link(const std::filesystem::path& folder);

// Keeps `link` in `folder` (made with its parents when missing), replacing
// the file whole so that a torn write never reads as "not published"; with
// none, removes the file (a missing file is no error). The failure is the
// folder's creation error, or "{path}: {system error}".
velmo_core::Result<void, std::string> save(const std::filesystem::path& folder,
                                           const std::optional<Link>& link);

}  // namespace desktop::cloud
