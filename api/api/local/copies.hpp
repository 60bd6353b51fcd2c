#pragma once
// Whole copies of an app's store written to disk: trial copies, versions'
// data copies and exports.

#include <filesystem>
#include <string>

#include "velmo_core/result.hpp"

namespace velmo_core::store {
class Store;
}

namespace api::local {

// A consistent copy of the store at `target`, written to `{target}.partial`,
// flushed and renamed over the target: the target holds the old file or
// the whole copy, and a failed copy leaves no partial behind (it may hold
// secret values not emptied yet). `without_secrets`: every secret value is
// emptied. Failures: the store error's text, or "{path}: {system error}".
velmo_core::Result<void, std::string> copy_store(velmo_core::store::Store& store,
                                                 const std::filesystem::path& target,
                                                 bool without_secrets);

}  // namespace api::local
