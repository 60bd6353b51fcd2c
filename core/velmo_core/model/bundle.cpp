#include "velmo_core/model/bundle.hpp"

namespace velmo_core::model {

namespace {

constexpr std::string_view model_path = "app.json";
constexpr std::string_view folders[] = {"migrations/", "scripts/", "templates/"};

// Plain as a path splitter sees it: repeated and trailing slashes are
// nothing, a "." after the first component is dropped, and what is left must
// be ordinary names. A leading "/" (root), a leading "." or any ".." is not
// plain.
bool plain(std::string_view path) {
  if (path.starts_with('/')) return false;
  bool first = true;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
    at = end + 1;
  }
  return true;
}

}  // namespace

bool valid_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  if (path == model_path) return true;
  for (std::string_view folder : folders) {
    if (path.starts_with(folder)) return plain(path);
  }
  return false;
}

std::optional<std::string> Bundle::check() const {
  if (!files.contains(std::string(model_path))) {
    return "a version without its " + std::string(model_path);
  }
  for (const auto& [path, text] : files) {
    if (!valid_path(path)) return path + ": not a file of an app";
  }
  return std::nullopt;
}

json::Value to_json(const Bundle& bundle) {
  json::Value files = json::Value::object();
  for (const auto& [path, text] : bundle.files) files[path] = text;
  json::Value out = json::Value::object();
  out["files"] = std::move(files);
  return out;
}

}  // namespace velmo_core::model

namespace velmo_core::json {

void Read<model::Bundle>::read(Reader& r, model::Bundle& out) {
  r.record("Bundle", Unknown::skip, required("files", out.files));
}

}  // namespace velmo_core::json
