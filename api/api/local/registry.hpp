#pragma once
// The list of the apps this computer knows: an id, a display name, the path
// of the app file and when it was last opened, kept in `apps.json` of the
// data directory. The registry holds paths, not apps; entries whose path is
// not an app file by name are folder apps of an earlier version, listed but
// never opened as files. No lock of its own: the local apps hold it behind
// "registry lock" and every change is saved before the call returns.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/area.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace api::local::registry {

struct LocalApp {
  std::string id;
  std::string name;
  // Canonical and UTF-8 for app files; a folder app's path as it was stored.
  std::filesystem::path path;
  std::optional<std::string> opened;  // ISO 8601 UTC, whole seconds

  // Not an app file by name; the disk is not looked at.
  bool is_folder() const;
  bool operator==(const LocalApp&) const = default;
};

struct Removed {
  LocalApp app;
  std::size_t index = 0;
};

// What the studio shows of one app.
struct AppView {
  std::string id;
  std::string name;
  std::string path;
  bool found = false;
  bool folder = false;
  std::uint64_t granted_folders = 0;
  std::optional<std::string> opened;
  bool trying = false;

  // Keys "id", "name", "path", "found", "folder", "grantedFolders",
  // "opened" (null when never), "trying", in that order.
  velmo_core::json::Value to_json() const;
};

// What tells one file from another whatever it is called (device, inode,
// birth time): the same notion as the refusals of scripts and tools.
using FileId = velmo_core::files::FileId;

// The identity of what `path` names, links followed; none when nothing is
// there (or it can't be looked at).
// `follow` false: of the name itself, a link's own.
std::optional<FileId> file_id(const std::filesystem::path& path, bool follow = true);

// The canonical path of an app file: "{}: an app is a .velmodb file",
// "{}: {system error}", "{}: not a file", "{}: the path isn't UTF-8 text".
velmo_core::Result<std::filesystem::path, std::string> app_file(const std::filesystem::path& path);

// The name the app file gives itself, else its file name without the
// extension, else "App". Never fails.
std::string app_name(const std::filesystem::path& file);

class Registry {
 public:
  // An empty list when the file is not there (nothing is created).
  static velmo_core::Result<Registry, std::string> load(std::filesystem::path path);
  explicit Registry(std::filesystem::path path) : path_(std::move(path)) {}

  // Writes the list, then tells the change hook, saved or not.
  velmo_core::Result<void, std::string> save() const;
  // Called with the registry after every change (each one saves).
  void on_change(std::function<void(const Registry&)> hook) { changed_ = std::move(hook); }
  // The entry of that app file, the one already listed under any form of its
  // path or any other name of the same file, or a new one. An entry whose
  // own path no longer holds its file (moved) is pointed at this one.
  velmo_core::Result<LocalApp, std::string> add(const std::filesystem::path& path);
  // The id of the entry whose file `canonical` (an app file's canonical
  // path) is, listed under another name that no longer holds it: the file
  // was moved there. None otherwise.
  std::optional<std::string> moved_here(const std::filesystem::path& canonical) const;
  velmo_core::Result<LocalApp, std::string> add_as(const std::filesystem::path& path,
                                                   std::string id);
  // Stamps the open time: "no such app", or save's text.
  velmo_core::Result<void, std::string> opened(std::string_view id);
  // None when no entry has the id; after a failed save the entry is gone
  // all the same.
  velmo_core::Result<std::optional<Removed>, std::string> remove(std::string_view id);
  velmo_core::Result<LocalApp, std::string> restore(Removed removed);
  velmo_core::Result<void, std::string> relocate(std::string_view id,
                                                 const std::filesystem::path& path);
  // The entry of that file, under its listed path or another name of it.
  std::optional<LocalApp> find_path(const std::filesystem::path& path) const;
  // grantedFolders 0 and trying false: the local apps fill them.
  std::vector<AppView> views() const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<LocalApp>& apps() const { return apps_; }
  const LocalApp* get(std::string_view id) const;
  // What the entry's path holds now, else what it held when last seen.
  // Folder apps have none.
  std::optional<FileId> identity(const LocalApp& app) const;

 private:
  // The entry whose file is `canonical` (its path, else its identity), or
  // none; `except`: an id passed over.
  const LocalApp* same_file(const std::filesystem::path& canonical,
                            std::optional<std::string_view> except = std::nullopt) const;
  void seen(const LocalApp& app);
  // Writes what `known_` remembers of the listed files beside the list.
  void save_seen() const;

  std::filesystem::path path_;
  std::vector<LocalApp> apps_;
  // The identity of each listed file when it was last seen there, by path:
  // a file moved away is still known for what it is, in this run and (kept
  // beside `apps.json`, never in it) in the next.
  std::map<std::filesystem::path, FileId> known_;
  std::function<void(const Registry&)> changed_;
};

// The list as `apps.json` holds it.
velmo_core::json::Value to_json(const std::vector<LocalApp>& apps);

}  // namespace api::local::registry

namespace velmo_core::json {
template <>
struct Read<api::local::registry::LocalApp> {
  static void read(Reader& r, api::local::registry::LocalApp& out);
};
}  // namespace velmo_core::json
