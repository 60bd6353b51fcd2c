#pragma once
// A run's file areas and the resolution of a script's path to a file on
// disk. Scripts name files as "/files/<rest>" (the app's own files),
// "/tmp/<rest>" (the run's temporary folder) or "/granted/<name>/<rest>" (a
// folder the user granted); the rest holds plain names only, and after links
// are resolved the file (or, for a file still to be made, its folder) must
// lie inside the area. Made by the app server for each run; read-only after.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/area.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/folders/grants.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::builtins {

// A run's temporary folder, made (as a TempFolder with `prefix`, under
// `parent` or the system's temporary folder) only when
// a step first reaches "/tmp/": most runs never do, and making and removing
// a folder costs more than a short run. Shared by the attempts of one run
// and safe to use from several threads; removed with what is in it when the
// last owner drops it, unless dismissed.
class TempOnDemand {
 public:
  explicit TempOnDemand(std::string prefix, std::filesystem::path parent = {})
      : prefix_(std::move(prefix)), parent_(std::move(parent)) {}
  // The folder, made by the first call; a failure is the system's own words
  // and the next call tries again.
  Result<std::filesystem::path, std::string> path();
  // The folder when it has been made.
  std::optional<std::filesystem::path> made() const;
  // The folder was removed by other means: it is left alone when dropped.
  void dismiss();

 private:
  std::string prefix_;
  std::filesystem::path parent_;
  mutable std::mutex mutex_;
  std::optional<files::TempFolder> folder_;
};

struct Paths {
  // The app's granted folders, in the grants' order.
  std::vector<folders::Area> granted;
  // What "/files/" reaches; none when the app has no files folder.
  std::optional<std::filesystem::path> files;
  // What "/tmp/" reaches; none when the run has no temporary folder.
  std::optional<std::filesystem::path> tmp;
  // Without `tmp`: the folder "/tmp/" reaches, made on first use.
  std::shared_ptr<TempOnDemand> tmp_on_demand;

  // The file inside its area, resolved to the folder that holds it (open)
  // and its name there, so that what is checked is what gets used: its
  // `path()` is the area's folder joined with the rest (not the canonical
  // path). `write`: the builtin will create or replace the file.
  // permission-denied "{path}: not a file this script may {read|write}:
  // /files, /tmp, or a folder the user gave it{| to write}" for a path
  // outside the areas, a missing area, a name that is not plain (a first
  // "." or any ".." component, a NUL), a read-only grant when writing, or a
  // link that leads outside; permission-denied with the store's words for
  // an app's file or a file the studio has open (a journal beside one too);
  // not-found "{path}: no such file" when the file's folder can't be
  // reached, a dangling link included; internal, in the system's words,
  // when the temporary folder can't be made. Blocks on the file system.
  // The target keeps judging: a read, a replacement and a removal through
  // it refuse such a file again on what they open.
  store::Outcome<files::Target> resolve(std::string_view path, bool write) const;
};

}  // namespace velmo_core::builtins
