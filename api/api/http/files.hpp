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

#include <filesystem>

#include "api/http/request.hpp"
#include "api/http/response.hpp"

namespace api::http {

class Files {
 public:
  explicit Files(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // The answer for the request's path (its query is ignored); the file is
  // found and opened on the blocking pool.
  Task<Response> serve(const Request& request) const;

 private:
  std::filesystem::path root_;
};

// The media type for a file name's extension; "application/octet-stream"
// for one not known.
std::string_view media_type(std::string_view name);

}  // namespace api::http
