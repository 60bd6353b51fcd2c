/*
 * Keeps the list of apps in memory and writes it as JSON, with a second file beside it that
 * remembers which file each path held. A path that is to enter the list passes app_file first, so
 * entries are compared by canonical path. When no path matches, same_file compares identities,
 * taken from the disk or else from `known_`. Each change edits `apps_`, refreshes `known_` through
 * seen where a path is new, and ends in save, which writes both files and calls the hook. Pointers
 * from get and same_file point into `apps_` and must not be kept across a change.
 */
#include "api/local/registry.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "api/local/json_file.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace api::local::registry {

namespace vc = velmo_core;
namespace fs = std::filesystem;

namespace {

// A path as messages show it: bytes that are not UTF-8 replaced.
std::string shown(const fs::path& path) {
  return vc::text::valid_or_replaced(path.native());
}

// Beside `apps.json`: the identity each listed file had when it was last
// seen under its listed path, so that a file moved while the studio was
// killed is still known for what it is when it is added under its new name
// (its log, left under the old name, then goes with it). Only identities
// with a birth time are kept: without one, an inode number the file system
// gave again later would pass for the moved file.
fs::path seen_file(const fs::path& registry) {
  return registry.parent_path() / "seen-files.json";
}

// Damage here costs memory of moves, not the list: an unreadable file or text that isn't an array
// gives an empty map, and a malformed entry is skipped alone. If a path occurs twice, the later
// entry wins.
std::map<fs::path, FileId> read_seen(const fs::path& registry) {
  std::map<fs::path, FileId> out;
  auto bytes = read_json_file(seen_file(registry));
  if (!bytes || !*bytes) return out;
  const auto doc = vc::json::Value::parse(**bytes, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    const auto path = e.find("path");
    const auto device = e.find("device");
    const auto inode = e.find("inode");
    const auto born_s = e.find("bornS");
    const auto born_ns = e.find("bornNs");
    // Types are checked before any value is converted. Seconds may be negative (a birth before
    // 1970), while nanoseconds must stay under one second: 999999999 is kept, 1000000000 drops the
    // entry.
    if (path == e.end() || !path->is_string() || device == e.end() ||
        !device->is_number_unsigned() || inode == e.end() || !inode->is_number_unsigned() ||
        born_s == e.end() || !born_s->is_number_integer() || born_ns == e.end() ||
        !born_ns->is_number_unsigned() || born_ns->get<std::uint64_t>() >= 1000000000u) {
      continue;
    }
    FileId id;
    id.device = static_cast<dev_t>(device->get<std::uint64_t>());
    id.inode = static_cast<ino_t>(inode->get<std::uint64_t>());
    id.born_s = born_s->get<std::int64_t>();
    id.born_ns = static_cast<std::uint32_t>(born_ns->get<std::uint64_t>());
    // The flag isn't stored: seen_json writes only identities that have a birth time, so an entry
    // read back has one.
    id.born = true;
    out[fs::path(path->get<std::string>())] = id;
  }
  return out;
}

// Walks the listed apps, not the map, so paths that were removed or relocated away drop out of the
// file even while `known_` still holds them. The output follows the list's order, which lets load
// compare two results directly.
vc::json::Value seen_json(const std::vector<LocalApp>& apps,
                          const std::map<fs::path, FileId>& known) {
  vc::json::Value out = vc::json::Value::array();
  for (const LocalApp& a : apps) {
    const auto at = known.find(a.path);
    if (at == known.end() || !at->second.born) continue;
    vc::json::Value entry = vc::json::Value::object();
    entry["path"] = a.path.native();
    entry["device"] = static_cast<std::uint64_t>(at->second.device);
    entry["inode"] = static_cast<std::uint64_t>(at->second.inode);
    entry["bornS"] = at->second.born_s;
    entry["bornNs"] = static_cast<std::uint64_t>(at->second.born_ns);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

bool LocalApp::is_folder() const {
  return !vc::appfile::is_app_file(path);
}

vc::json::Value AppView::to_json() const {
  vc::json::Value out = vc::json::Value::object();
  out["id"] = id;
  out["name"] = name;
  out["path"] = path;
  out["found"] = found;
  out["folder"] = folder;
  out["grantedFolders"] = granted_folders;
  out["opened"] = opened ? vc::json::Value(*opened) : vc::json::Value(nullptr);
  out["trying"] = trying;
  return out;
}

std::optional<FileId> file_id(const fs::path& path, bool follow) {
  return vc::files::file_id(path, follow);
}

// The name is checked first, then the path is resolved. Resolving needs the file to exist, so a
// missing one gives the system's error text, and what is returned has no links or dots left in it.
vc::Result<fs::path, std::string> app_file(const fs::path& path) {
  if (!vc::appfile::is_app_file(path)) return vc::err(shown(path) + ": an app is a .velmodb file");
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return vc::err(shown(path) + ": " + ec.message());
  if (!fs::is_regular_file(canonical, ec)) return vc::err(shown(canonical) + ": not a file");
  // The list is JSON text: a path it can't carry is refused, not mangled.
  if (!vc::text::valid_utf8(canonical.native())) {
    return vc::err(shown(canonical) + ": the path isn't UTF-8 text");
  }
  return canonical;
}

// Both sources are made valid UTF-8, since the name goes into JSON. Without a name of its own,
// `/a/Shop.velmodb` is called "Shop".
std::string app_name(const fs::path& file) {
  if (auto name = vc::appfile::name(file)) return vc::text::valid_or_replaced(*name);
  std::string stem = vc::text::valid_or_replaced(file.stem().native());
  return stem.empty() ? "App" : stem;
}

vc::json::Value to_json(const std::vector<LocalApp>& apps) {
  vc::json::Value out = vc::json::Value::array();
  for (const LocalApp& a : apps) {
    vc::json::Value entry = vc::json::Value::object();
    entry["id"] = a.id;
    entry["name"] = a.name;
    entry["path"] = a.path.native();
    // The key is left out for an app never opened; the reader takes it as optional.
    if (a.opened) entry["opened"] = *a.opened;
    out.push_back(std::move(entry));
  }
  return out;
}

// A list that can't be read or parsed is an error, not an empty list, because the next save would
// write that empty list over it.
vc::Result<Registry, std::string> Registry::load(fs::path path) {
  VELMO_TRY(auto bytes, read_json_file(path));
  Registry registry(std::move(path));
  if (!bytes) return registry;
  auto read = vc::json::from_text<std::vector<LocalApp>>(*bytes);
  if (!read) return vc::err(registry.path_.string() + ": " + read.error().text());
  registry.apps_ = std::move(*read);
  registry.known_ = read_seen(registry.path_);
  // The remembered identities must be read before seen refreshes them: seen leaves the old value
  // when a file is gone, and that value is what finds it again later. The comparison avoids a
  // write when nothing changed.
  const auto remembered = seen_json(registry.apps_, registry.known_);
  for (const LocalApp& a : registry.apps_) registry.seen(a);
  if (seen_json(registry.apps_, registry.known_) != remembered) registry.save_seen();
  return registry;
}

// The identities are written only once the list was, and the result returned is the list's alone.
vc::Result<void, std::string> Registry::save() const {
  auto saved = write_json_file(path_, to_json(apps_));
  if (saved) save_seen();
  if (changed_) changed_(*this);
  return saved;
}

void Registry::save_seen() const {
  // A memory for later, not the list: a failure to write it takes nothing
  // from the change.
  (void)write_json_file(seen_file(path_), seen_json(apps_, known_));
}

const LocalApp* Registry::get(std::string_view id) const {
  for (const LocalApp& a : apps_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// The disk comes first, so when another file now sits at the path, its identity counts and not the
// remembered one.
std::optional<FileId> Registry::identity(const LocalApp& app) const {
  if (app.is_folder()) return std::nullopt;
  if (auto now = file_id(app.path)) return now;
  auto at = known_.find(app.path);
  if (at == known_.end()) return std::nullopt;
  return at->second;
}

// Never erases: a path that holds nothing now keeps the identity it had, which identity falls back
// on.
void Registry::seen(const LocalApp& app) {
  if (app.is_folder()) return;
  if (auto id = file_id(app.path)) known_[app.path] = *id;
}

// Paths are compared over the whole list before any identity, so an exact path wins over an entry
// that is only another name of the file.
const LocalApp* Registry::same_file(const fs::path& canonical,
                                    std::optional<std::string_view> except) const {
  auto other = [&](const LocalApp& a) { return !except || a.id != *except; };
  for (const LocalApp& a : apps_) {
    if (other(a) && a.path == canonical) return &a;
  }
  // Another name of a listed file: opened under both, the two stores would
  // share the file under two write-ahead logs.
  const auto id = file_id(canonical);
  // Needed before the second pass: two empty optionals compare equal, so without it a file with no
  // identity would match the first folder app.
  if (!id) return nullptr;
  for (const LocalApp& a : apps_) {
    if (other(a) && identity(a) == id) return &a;
  }
  return nullptr;
}

// Say `/a/x.velmodb` is listed with inode 7 and renamed to `/b/x.velmodb`. same_file matches
// through the remembered 7, the old path gives no identity now, so the entry's id is returned.
// Were both names still there, both would give 7 and the answer is none.
std::optional<std::string> Registry::moved_here(const fs::path& canonical) const {
  const LocalApp* listed = same_file(canonical);
  if (!listed || listed->path == canonical) return std::nullopt;
  // A hard link: the listed name still holds the file.
  if (file_id(listed->path) == file_id(canonical)) return std::nullopt;
  return listed->id;
}

vc::Result<LocalApp, std::string> Registry::add(const fs::path& path) {
  VELMO_TRY(auto canonical, app_file(path));
  // Asked before same_file below, which would find the moved entry too and return it with its old
  // path.
  if (auto moved = moved_here(canonical)) {
    // The entry follows its file, as a relocation would.
    VELMO_CHECK(relocate(*moved, canonical));
    return *get(*moved);
  }
  if (const LocalApp* listed = same_file(canonical)) return *listed;
  return add_as(canonical, vc::id::new_id());
}

// Refuses a file or an id that is already listed, before anything is changed. If the save fails,
// the error is returned but the entry stays in memory.
vc::Result<LocalApp, std::string> Registry::add_as(const fs::path& path, std::string id) {
  VELMO_TRY(auto canonical, app_file(path));
  bool taken = same_file(canonical) != nullptr;
  for (const LocalApp& a : apps_) taken = taken || a.id == id;
  if (taken) return vc::err(canonical.string() + " is already in the list");
  LocalApp app{std::move(id), app_name(canonical), canonical, std::nullopt};
  apps_.push_back(app);
  // Before save, so that the new identity is written along with the list.
  seen(app);
  VELMO_CHECK(save());
  return app;
}

vc::Result<void, std::string> Registry::opened(std::string_view id) {
  for (LocalApp& a : apps_) {
    if (a.id != id) continue;
    a.opened = vc::time::utc_now();
    return save();
  }
  return vc::err(std::string("no such app"));
}

// An unknown id is a success with nothing in it. The index is taken before the erase, for restore
// to use. `known_` keeps the identity, so restore can still recognise the file if it has moved
// meanwhile.
vc::Result<std::optional<Removed>, std::string> Registry::remove(std::string_view id) {
  auto at = std::find_if(apps_.begin(), apps_.end(), [&](const LocalApp& a) { return a.id == id; });
  if (at == apps_.end()) return std::optional<Removed>();
  Removed removed{std::move(*at), static_cast<std::size_t>(at - apps_.begin())};
  apps_.erase(at);
  VELMO_CHECK(save());
  return std::optional<Removed>(std::move(removed));
}

vc::Result<LocalApp, std::string> Registry::restore(Removed removed) {
  const auto file = identity(removed.app);
  for (const LocalApp& a : apps_) {
    // The test of `file` keeps two folder apps, which both have no identity, from counting as the
    // same.
    const bool same = a.path == removed.app.path || (file && identity(a) == file);
    if (a.id == removed.app.id || same) {
      return vc::err(shown(removed.app.path) + " is already in the list");
    }
  }
  // The list may have shrunk since: an entry removed from index 4 goes to the end when only 2 are
  // left.
  std::size_t at = std::min(removed.index, apps_.size());
  apps_.insert(apps_.begin() + static_cast<std::ptrdiff_t>(at), removed.app);
  seen(removed.app);
  VELMO_CHECK(save());
  return removed.app;
}

vc::Result<void, std::string> Registry::relocate(std::string_view id, const fs::path& path) {
  VELMO_TRY(auto canonical, app_file(path));
  // The entry's own id is passed over, so it can be pointed at another name of the file it already
  // has.
  if (same_file(canonical, id)) return vc::err(canonical.string() + " is already another app");
  for (LocalApp& a : apps_) {
    if (a.id != id) continue;
    a.name = app_name(canonical);
    a.path = canonical;
    seen(a);
    return save();
  }
  return vc::err(std::string("no such app"));
}

// The path must exist, since it is resolved first: asking for a moved file's old path gives none,
// though its entry is still listed.
std::optional<LocalApp> Registry::find_path(const fs::path& path) const {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  if (const LocalApp* found = same_file(canonical)) return *found;
  return std::nullopt;
}

std::vector<AppView> Registry::views() const {
  std::vector<AppView> out;
  out.reserve(apps_.size());
  for (const LocalApp& a : apps_) {
    std::error_code ec;
    bool folder = a.is_folder();
    // With `ec`, a path that can't be looked at shows as not found and doesn't throw.
    bool found = folder ? fs::is_directory(a.path, ec) : fs::is_regular_file(a.path, ec);
    out.push_back(AppView{a.id, a.name, shown(a.path), found, folder, 0, a.opened, false});
  }
  return out;
}

}  // namespace api::local::registry

namespace velmo_core::json {

// Exactly one of "path" and "folder" is accepted, and either ends up in `path`; unknown keys are
// skipped.
void Read<api::local::registry::LocalApp>::read(Reader& r, api::local::registry::LocalApp& out) {
  std::optional<std::string> path, folder;
  r.record("LocalApp", Unknown::skip, required("id", out.id), required("name", out.name),
           optional("path", path), optional("folder", folder), optional("opened", out.opened));
  // "folder" is the key earlier versions stored a folder app under.
  if (path && folder) r.fail("duplicate field `path`");
  if (!path && !folder) r.fail("missing field `path`");
  out.path = path ? *path : *folder;
}

}  // namespace velmo_core::json
