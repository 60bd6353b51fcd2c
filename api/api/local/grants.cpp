/*
 * Keeps every app's granted folders in one map in memory and mirrors that map to a JSON file.
 * Loading fills the map once; adding and revoking change it under its lock, let the lock go and
 * then save the whole map. Saving takes the save lock first and the map lock second, so it must
 * not be called with the map held. An app's request goes through the dialog first, and only a
 * chosen folder reaches the map.
 */
#include "api/local/grants.hpp"

#include <algorithm>
#include <system_error>

#include "api/local/json_file.hpp"
#include "velmo_core/text.hpp"

namespace api::local::grants {

namespace vc = velmo_core;
namespace fs = std::filesystem;

vc::Result<std::shared_ptr<Grants>, std::string> Grants::load(fs::path path) {
  VELMO_TRY(auto bytes, read_json_file(path));
  vc::folders::Grants map;
  if (bytes) {
    auto read = vc::folders::read_grants(*bytes);
    // A file that can't be understood fails the load. Starting with an empty map instead would let
    // the next save overwrite the grants it holds.
    if (!read) return vc::err(path.string() + ": " + read.error().text());
    map = std::move(*read);
  }
  return std::make_shared<Grants>(std::move(path), std::move(map));
}

vc::Result<void, std::string> Grants::save() {
  // The map is taken under the file lock, so the last save to write is the
  // one that saw the last change.
  std::lock_guard saving(saving_);
  // The map is locked only while it is turned into JSON, so listing grants doesn't wait for the
  // disk write.
  vc::json::Value value = vc::folders::to_json(*map_.lock());
  return write_json_file(path_, value);
}

// For example, ".My Files" becomes "My_Files", or "My_Files-2" when that name is taken.
std::string unique_name(const fs::path& folder, const std::vector<GrantedFolder>& taken) {
  std::string last = vc::text::valid_or_replaced(folder.filename().native());
  std::string base;
  for (std::size_t i = 0; i < last.size();) {
    unsigned char c = static_cast<unsigned char>(last[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
      base += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    (void)vc::text::next_code_point(last, i);
    base += '_';
  }
  base.erase(0, base.find_first_not_of('.'));
  // Reached for a name made only of dots, and for "/", which has no last component.
  if (base.empty()) base = "folder";
  auto free = [&](const std::string& name) {
    return std::none_of(taken.begin(), taken.end(),
                        [&](const GrantedFolder& g) { return g.name == name; });
  };
  if (free(base)) return base;
  for (std::size_t n = 2;; ++n) {
    std::string name = base + "-" + std::to_string(n);
    if (free(name)) return name;
  }
}

vc::Result<GrantedFolder, std::string> Grants::add(std::string_view app, const fs::path& folder,
                                                   const FolderRequest& request) {
  std::error_code ec;
  // Resolves links and fails when the folder doesn't exist, so the grant stores the real path.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return vc::err(vc::text::valid_or_replaced(folder.native()) + ": " + ec.message());
  // `grants.json` is JSON text: a path it can't carry is refused.
  if (!vc::text::valid_utf8(canonical.native())) {
    return vc::err(vc::text::valid_or_replaced(canonical.native()) + ": the path isn't UTF-8 text");
  }
  GrantedFolder grant;
  {
    auto map = map_.lock();
    auto& list = (*map)[std::string(app)];
    // Dropped before the name is chosen: granting "docs" again for the same message gets "docs"
    // back, not "docs-2".
    std::erase_if(list,
                  [&](const GrantedFolder& g) { return g.request.message == request.message; });
    grant = GrantedFolder{request, canonical.native(), unique_name(canonical, list)};
    list.push_back(grant);
  }
  VELMO_CHECK(save());
  return grant;
}

std::vector<GrantedFolder> Grants::list(std::string_view app) {
  auto map = map_.lock();
  auto at = map->find(std::string(app));
  return at == map->end() ? std::vector<GrantedFolder>{} : at->second;
}

vc::Result<void, std::string> Grants::revoke(std::string_view app, std::size_t index) {
  {
    auto map = map_.lock();
    auto at = map->find(std::string(app));
    // The index counts in the list as it is now, so an earlier revoke shifts the ones after it.
    if (at == map->end() || index >= at->second.size()) {
      return vc::err(std::string("no such grant"));
    }
    at->second.erase(at->second.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return save();
}

std::vector<GrantedFolder> AppAsker::granted() {
  return grants_->list(app_.id);
}

http::Task<vc::Result<std::optional<GrantedFolder>, std::string>> AppAsker::ask(
    FolderRequest request) {
  auto chosen = co_await dialog_->choose(app_, request);
  // Declining is not a failure: the answer is a success holding no grant.
  if (!chosen) co_return std::optional<GrantedFolder>();
  // Canonicalising and writing the file touch the disk.
  auto add = [grants = grants_, id = app_.id, folder = *chosen, request] {
    return grants->add(id, folder, request);
  };
  auto added = co_await vc::runtime::blocking(add);
  // Two layers of failure: the outer one is the blocking call's own, the inner one is what adding
  // the grant reported.
  if (!added) co_return vc::err(added.error().text);
  if (!*added) co_return vc::err(std::move(*added).error());
  co_return std::optional<GrantedFolder>(std::move(**added));
}

}  // namespace api::local::grants
