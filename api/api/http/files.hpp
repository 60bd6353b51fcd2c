#pragma once
// Files of one folder over HTTP (GET and HEAD). A request for a folder is
// answered with its `index.html`.
//
// What lies outside the folder is never served: a path with a "." or ".."
// segment (written or percent-encoded), an encoded "/" or NUL, or a bad
// escape is refused, and the real path of what is asked for (links
// followed) must lie inside the folder's real path, both resolved on every
// request (the folder may be rebuilt while the server runs). Only regular
// files are served. Every refusal and every missing file is the same bare
// 404, so nothing tells a refused path from an absent one.
//
// The common case is answered on the calling thread: a path without a link
// anywhere along it (the folder's own path included) is opened by the
// kernel with links refused, which proves it lies inside the folder without
// resolving anything. Small files found that way are answered from a small
// cache whose entries are checked on every request against the file just
// opened (device, inode, size, change and modification times); a file is
// cached only once its times are `settle` old, so a rewrite within one tick
// of the file system's clock can't go unseen. Under an absolute folder path
// a cached file is also watched (inotify), with every folder from "/" down
// to it: while no change to its way or to the file has been queued, it is
// answered without opening it. Everything else (links, folders, missing
// files) takes the full check on the blocking pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "velmo_core/result.hpp"

namespace api::http {

class Files {
 public:
  struct Limits {
    std::size_t file = 128 * 1024;        // the largest file cached
    std::size_t total = 8 * 1024 * 1024;  // bytes cached at most
    std::size_t entries = 512;            // files cached at most
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
  };

  explicit Files(std::filesystem::path root) : Files(std::move(root), Limits{}) {}
  Files(std::filesystem::path root, Limits limits);
  const std::filesystem::path& root() const { return root_; }

  // The answer for the request's path (its query is ignored).
  Task<Response> serve(const Request& request) const;

  // Files in the cache now.
  std::size_t cached() const;

  struct Cache;

 private:
  std::filesystem::path root_;
  // Whether the folder's path as given has no "." or ".." part, so that a
  // link-free open below it proves the file inside.
  bool plain_ = false;
  // Whether it is also absolute, so that the files found below it can be
  // watched from "/" down.
  bool watchable_ = false;
  std::shared_ptr<Cache> cache_;  // shared by copies
};

// The regular file `name` (one segment, no "/") in `root`, found as `serve`
// finds a file: its real path (links followed) must lie inside the root's
// real path, and that path is opened without following a link, so a link
// can't lead out of the folder. Blocking. The failure is the system's text,
// "not a regular file" or "a link out of the folder".
velmo_core::Result<File, std::string> open_in(const std::filesystem::path& root,
                                              std::string_view name);

// The media type for a file name's extension; "application/octet-stream"
// for one not known.
std::string_view media_type(std::string_view name);

}  // namespace api::http
