#pragma once
// A run's file areas and the resolution of a script's path to a file on
// disk. Scripts name files as "/files/<rest>" (the app's own files),
// "/tmp/<rest>" (the run's temporary folder) or "/granted/<name>/<rest>" (a
// folder the user granted); the rest holds plain names only, and after links
// are resolved the file (or, for a file still to be made, its folder) must
// lie inside the area. Made by the app server for each run; read-only after.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "velmo_core/folders/grants.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::builtins {

struct Paths {
  // The app's granted folders, in the grants' order.
  std::vector<folders::Area> granted;
  // What "/files/" reaches; none when the app has no files folder.
  std::optional<std::filesystem::path> files;
  // What "/tmp/" reaches; none when the run has no temporary folder.
  std::optional<std::filesystem::path> tmp;

  // The file's path on disk: the area's folder joined with the rest (not the
  // canonical path). `write`: the builtin will create or replace the file.
  // permission-denied "{path}: not a file this script may {read|write}:
  // /files, /tmp, or a folder the user gave it{| to write}" for a path
  // outside the areas, a missing area, a name that is not plain (a first
  // "." or any ".." component, a NUL), a read-only grant when writing, or a
  // link that leads outside; not-found "{path}: no such file" when the file
  // (or, when it doesn't exist, its folder) can't be resolved, a dangling
  // link included. Blocks on the file system.
  store::Outcome<std::filesystem::path> resolve(std::string_view path, bool write) const;
};

}  // namespace velmo_core::builtins
