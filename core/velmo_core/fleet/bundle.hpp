#pragma once
// A folder app read into the one value of its definition files
// (model/bundle.hpp), in which new and converted app files begin: app.json,
// the migrations as their reader takes them and the scripts as the versions
// keep them.

#include <filesystem>
#include <string>

#include "velmo_core/model/bundle.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::fleet {

using model::Bundle;
using model::valid_path;

// A folder app read into a bundle: its app.json (UTF-8 text), its
// migrations (in number order, as the migration reader checks them) and
// every file under scripts/ at any depth (hidden names and __pycache__
// passed over). Nothing else in the folder is taken, templates/ included.
// The bundle is not checked; whoever stores it does. Fails with
// "app.json: {system message}", the migration reader's text or the walk's.
Result<Bundle, std::string> bundle(const std::filesystem::path& folder);

}  // namespace velmo_core::fleet
