#pragma once
// An app's saved versions, kept inside its app file (`_velmo_versions`), so
// they travel with the file; and the readable changes between two states of
// a definition (diff.hpp). A version row, once written, stays as written.
//
// No lock or thread of its own: reads borrow a reader of the store, writes
// run on the store's writer under its "writer lock".

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::store {
class Store;
}

namespace velmo_core::versions {

// One assistant conversation that led to a version.
struct Asked {
  std::string id;
  std::string title;
  bool operator==(const Asked&) const = default;
};

// One version's record. `changes` counts the changes since the version
// before; the changes themselves are not kept.
struct Version {
  std::uint32_t number = 0;
  std::string created_at;  // the maker's ISO 8601 UTC text
  std::optional<std::string> by;
  std::optional<std::string> note;
  std::vector<std::string> migrations;  // file names, NNNN_<name>.sql
  std::uint64_t changes = 0;
  std::vector<Asked> conversations;
  bool operator==(const Version&) const = default;
};

enum class Kind : std::uint8_t { added, removed, changed };
enum class What : std::uint8_t {
  app,
  table,
  field,
  role,
  access,
  screen,
  block,
  script,
  template_,
  theme,
  migration,
};
std::string_view kind_name(Kind kind);
std::string_view what_name(What what);

// One readable change between two definitions.
struct Change {
  Kind kind = Kind::changed;
  What what = What::app;
  std::string path;  // a JSON Pointer into app.json, or a definition file's path
  std::string summary;
  bool destructive = false;
  bool operator==(const Change&) const = default;
};

// Path to text, in ascending byte order of the paths.
using Files = std::map<std::string, std::string>;

// A definition in the form that is compared. The empty snapshot (a null
// model, nothing else) stands for an app without a version yet.
struct Snapshot {
  json::Value model;
  Files scripts;  // everything under scripts/ and templates/
  std::vector<std::string> migrations;
  bool operator==(const Snapshot&) const = default;
};

// {"number", "createdAt", "by", "note", "migrations", "changes"} and
// "conversations" only when there are some.
json::Value to_json(const Version& version);
json::Value to_json(const Asked& asked);
// {"kind", "what", "path", "summary", "destructive"}.
json::Value to_json(const Change& change);
json::Value to_json(const std::vector<Change>& changes);

// Adds every file under `folder` (which lies inside `root`), at any depth, to
// `map`, keyed by its "/"-joined path relative to `root`, its bytes as text
// with ill-formed UTF-8 replaced by U+FFFD. Names beginning with "." and
// "__pycache__" are passed over, folders and files alike, and so are links
// to folders (a link cannot make the walk loop). A folder that can't be
// listed adds nothing; an unreadable entry or file ends the walk with the
// system's message ("{file}: {message}" for a file).
Result<void, std::string> files(const std::filesystem::path& root,
                                const std::filesystem::path& folder, Files& map);

// A store error as the user reads it: its message.
std::string store_error(store::Error error);

// The versions of one app: its legacy versions folder (only the import reads
// it) and its open store, shared with the app's server.
class Versions {
 public:
  // Makes the Versions and moves the legacy folders into the table; the
  // import's text when it fails.
  static Result<Versions, std::string> create(std::filesystem::path folder,
                                              std::shared_ptr<store::Store> store);

  // Every stored version, by ascending number.
  Result<std::vector<Version>, std::string> list() const;
  // The version with the highest number, none without one.
  Result<std::optional<Version>, std::string> latest() const;
  // Stores the version with its app.json text (unchanged) and its script
  // and template files, in one statement on the writer. A number stored
  // already is refused, "version {} exists already", and the stored row
  // stays as it was.
  Result<void, std::string> insert(const Version& version, std::string_view model,
                                   const Files& scripts) const;
  // A stored version as a Snapshot; "no version {}" without one.
  Result<Snapshot, std::string> snapshot(std::uint32_t number) const;
  // Moves each legacy folder `<n>/` holding a version.json into the table
  // and then removes its version.json and files/ (its app.db stays). A
  // folder whose number is stored already with other contents keeps its
  // files and is passed over, so nothing is lost.
  Result<void, std::string> import() const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  Versions(std::filesystem::path folder, std::shared_ptr<store::Store> store)
      : folder_(std::move(folder)), store_(std::move(store)) {}

  enum class Stored : std::uint8_t { written, identical, other };
  Result<Stored, std::string> store_row(const Version& version, std::string_view model,
                                        const Files& scripts) const;

  std::filesystem::path folder_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace velmo_core::versions

namespace velmo_core::json {
template <>
struct Read<versions::Asked> {
  static void read(Reader& r, versions::Asked& out);
};
// Keys in any order, unknown ones passed over; "publishedAt" stands for
// "createdAt" (both at once is a repeated field).
template <>
struct Read<versions::Version> {
  static void read(Reader& r, versions::Version& out);
};
}  // namespace velmo_core::json
