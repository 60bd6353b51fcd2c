#pragma once
// Folders on the user's computer that an app's scripts may use. A script asks
// in its own words; the user's answer is kept as a grant that remembers the
// request it answered. Runs never see a real path: they reach a grant under
// "/granted/{name}".

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::folders {

// What a script asked for; its message identifies the request.
struct FolderRequest {
  std::string message;
  bool write = false;

  bool operator==(const FolderRequest&) const = default;
};

// The user's answer to a request: a folder of this computer and the name
// under which runs reach it.
struct GrantedFolder {
  FolderRequest request;
  std::string path;
  std::string name;

  bool operator==(const GrantedFolder&) const = default;
};

// The grants of every app, by app id; each app's grants in its own order.
using Grants = std::map<std::string, std::vector<GrantedFolder>>;

json::Value to_json(const FolderRequest& request);
json::Value to_json(const GrantedFolder& grant);
json::Value to_json(const Grants& grants);
// The grants object read whole: when an app id occurs twice the later array
// wins; any fault fails the whole reading.
Result<Grants, json::Error> read_grants(std::string_view text);

// What a step that asks for a folder gets.
struct Answer {
  enum class Outcome { path, refused, unavailable, ask };
  Outcome outcome;
  // The virtual path, or the failure text of refused and unavailable; empty
  // for ask.
  std::string text;

  bool operator==(const Answer&) const = default;
};

// A granted folder as a run's file areas resolve it.
struct Area {
  std::string name;
  std::string path;
  bool writable = false;

  bool operator==(const Area&) const = default;
};

// One start of one run: the app's grants, the requests the user refused while
// this run was asking, and whether the user may be asked now. Owned by the
// run, never shared.
struct Folders {
  std::vector<GrantedFolder> granted;
  std::vector<FolderRequest> refused;
  bool can_ask = false;

  // The first grant with the same message (byte for byte) that allows the
  // use and whose folder exists now; else refused, ask or unavailable.
  Answer answer(std::string_view message, bool write) const;
  // One area per grant, in the grants' order.
  std::vector<Area> areas() const;
};

}  // namespace velmo_core::folders

namespace velmo_core::json {
template <>
struct Read<folders::FolderRequest> {
  static void read(Reader& r, folders::FolderRequest& out);
};
template <>
struct Read<folders::GrantedFolder> {
  static void read(Reader& r, folders::GrantedFolder& out);
};
}  // namespace velmo_core::json
