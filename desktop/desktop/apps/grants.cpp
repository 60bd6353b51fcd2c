/*
 * Shapes the app list's folder grants for the panel and passes revocations back. The index is a
 * grant's only key, so it goes stale once the list changes.
 */
#include "desktop/apps/grants.hpp"

namespace desktop {

velmo_core::json::Value to_json(const GrantView& view) {
  velmo_core::json::Value v = velmo_core::json::Value::object();
  v["message"] = view.message;
  v["folder"] = view.folder;
  v["write"] = view.write;
  return v;
}

std::vector<GrantView> granted_folders(Desktop& desktop, std::string_view id) {
  std::vector<GrantView> out;
  for (auto& g : desktop.apps->granted_folders(id)) {
    // Filled by position: message, folder, write. Reordering GrantView's fields would break this.
    out.push_back({std::move(g.request.message), std::move(g.path), g.request.write});
  }
  return out;
}

velmo_core::Result<void, std::string> revoke_folder(Desktop& desktop, std::string_view id,
                                                    std::size_t index) {
  return desktop.apps->revoke_folder(id, index);
}

}  // namespace desktop
