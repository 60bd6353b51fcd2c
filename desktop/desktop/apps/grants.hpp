#pragma once
// The folders granted to an app, as the panel lists them, and taking one
// back. A grant is addressed by its place in the app's list, in the order
// the grants are kept.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace desktop {

// One grant as the panel shows it; the name runs reach it under is not shown.
struct GrantView {
  std::string message;  // what the app said when it asked
  std::string folder;   // the folder's path
  bool write = false;   // whether writing was granted

  bool operator==(const GrantView&) const = default;
};

// {"message", "folder", "write"}, in this order.
velmo_core::json::Value to_json(const GrantView& view);

// The app's grants in their order; none for an app without any or an
// unknown id.
std::vector<GrantView> granted_folders(Desktop& desktop, std::string_view id);
// Takes the grant at `index` out of the app's list ("no such grant" past
// its end), then saves the grants; the folder itself is not touched.
velmo_core::Result<void, std::string> revoke_folder(Desktop& desktop, std::string_view id,
                                                    std::size_t index);

}  // namespace desktop
