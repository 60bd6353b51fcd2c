#include "velmo_core/builtins/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "velmo_core/store/sqlite/descriptors.hpp"

namespace velmo_core::builtins {
namespace {

store::Error refused(std::string_view path, bool write) {
  return store::Error::denied(
      fmt::format("{}: not a file this script may {}: /files, /tmp, or a folder the user gave it{}",
                  path, write ? "write" : "read", write ? " to write" : ""));
}

}  // namespace

Result<std::filesystem::path, std::string> TempOnDemand::path() {
  std::lock_guard lock(mutex_);
  if (!folder_) {
    auto made = files::TempFolder::make(prefix_, parent_);
    if (!made) return err(std::move(made).error());
    folder_.emplace(std::move(made).value());
  }
  return folder_->path();
}

std::optional<std::filesystem::path> TempOnDemand::made() const {
  std::lock_guard lock(mutex_);
  if (!folder_ || folder_->path().empty()) return std::nullopt;
  return folder_->path();
}

void TempOnDemand::dismiss() {
  std::lock_guard lock(mutex_);
  if (folder_) folder_->dismiss();
}

store::Outcome<files::Target> Paths::resolve(std::string_view path, bool write) const {
  // The area, by the path's first bytes.
  std::optional<std::string> area;
  std::string_view rest;
  if (path.starts_with("/files/")) {
    if (files) area = files->string();
    rest = path.substr(7);
  } else if (path.starts_with("/tmp/")) {
    if (tmp) {
      area = tmp->string();
    } else if (tmp_on_demand) {
      auto made = tmp_on_demand->path();
      if (!made) return err(store::Error::internal(std::move(made).error()));
      area = made->string();
    }
    rest = path.substr(5);
  } else if (path.starts_with("/granted/")) {
    std::string_view after = path.substr(9);
    auto slash = after.find('/');
    if (slash == std::string_view::npos) return err(refused(path, write));
    std::string_view name = after.substr(0, slash);
    for (const folders::Area& a : granted) {
      if (a.name != name) continue;
      if (write && !a.writable) return err(refused(path, write));
      area = a.path;
      break;
    }
    rest = after.substr(slash + 1);
  }
  if (!area) return err(refused(path, write));

  // Plain names only. Empty components ("a//b") and a "." after the
  // first component ("a/./b") name nothing and pass; a first "." (also
  // "./x"), any "..", a rest that begins with "/" and a NUL refuse. A name
  // that only begins with a dot (".env") is plain.
  if (rest.empty() || rest.front() == '/' || rest.find('\0') != std::string_view::npos) {
    return err(refused(path, write));
  }
  for (std::size_t start = 0, index = 0; start <= rest.size(); ++index) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part == ".." || (part == "." && index == 0)) return err(refused(path, write));
  }

  // Walked from the area's folder, link by link; an app's file, or a
  // journal beside it, is the store's alone: a read's close would drop the
  // store's locks in a process without them, a write or a delete would lose
  // what the app has committed.
  auto found = files::Target::locate(*area, rest, store::sqlite::judge(std::string(path)));
  if (found) return std::move(found).value();
  files::Failed failed = std::move(found).error();
  switch (failed.why) {
    case files::Failed::Why::outside:
      return err(refused(path, write));
    case files::Failed::Why::refused:
      return err(store::Error::denied(std::move(failed.words)));
    case files::Failed::Why::missing:
    case files::Failed::Why::system:
      break;
  }
  return err(store::Error::not_found(fmt::format("{}: no such file", path)));
}

}  // namespace velmo_core::builtins
