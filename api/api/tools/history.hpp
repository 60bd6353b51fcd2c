#pragma once
// The tools that find an app in the registry without serving it: its
// versions and what changed between two of them or since the latest, and a
// new table proposed from a spreadsheet of this computer.

#include <cstddef>

#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::local {
class LocalApps;
}

namespace api::tools {

// The largest spreadsheet `propose_table` reads.
inline constexpr std::size_t sheet_file_cap = 20'971'520;

// {"versions": every version, in number order}.
velmo_core::runtime::Task<mcp::Body> list_versions(local::LocalApps& apps,
                                                   const velmo_core::json::Value& arguments);

// {"from", "to", "changes"}: without `from` and `to`, the draft's changes
// from the latest version with the migrations that drop or delete marked
// destructive; else `diff` between the versions given (the latest and the
// draft standing in for those not given), as it marks them.
velmo_core::runtime::Task<mcp::Body> diff_app(local::LocalApps& apps,
                                              const velmo_core::json::Value& arguments);

// {"table", "migration", "columns", "rows", "truncated"} for the sheet at
// `file`, or {"error"} marked failed for a bad table name, path, size or
// sheet. Writes nothing.
velmo_core::runtime::Task<mcp::Body> propose_table(local::LocalApps& apps,
                                                   const velmo_core::json::Value& arguments);

}  // namespace api::tools
