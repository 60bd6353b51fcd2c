#pragma once
// The tools that look at an app's records and its access rules without
// running the app: a read-only SELECT and a table's first records through a
// test user's or the developer's eyes (reader.hpp), sensitive fields always
// hidden and listed; and what one role may do on one table, and why.
// Each refuses on an app whose model isn't valid (`valid_model`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/values.hpp"

namespace api::local {
class LocalApps;
}

namespace api::tools {

// A JSON whole number of zero or more (5.0, -1 and texts are none).
std::optional<std::uint64_t> whole_number(const velmo_core::json::Value& given);

// The `limit` a read keeps: a non-negative JSON integer (0 stands for 1,
// more than `ceiling` for it); anything else, 5.0 included, `fallback`.
std::uint64_t limit_of(const velmo_core::json::Value& given, std::uint64_t fallback,
                       std::uint64_t ceiling);

// Bound values as `explain_access` shows them: [Null, Integer(3), Real(1.0),
// Text("<user.id>"), Blob([0, 255])]; "[]" for none.
std::string params_text(const std::vector<velmo_core::store::values::SqlValue>& params);

// {"columns", "rows", "truncated"} of `sql` (at most 200 rows, stopped past
// 5 s), every sensitive field of the model under "masked"; refused with
// "{code}: {message}" when the store refuses or fails it.
velmo_core::runtime::Task<mcp::Body> query(local::LocalApps& apps,
                                           const velmo_core::json::Value& arguments);

// {"records", "more"} of `table`'s first records (5, at most 100) as the
// data API gives them, the table's sensitive fields under "masked"; refused
// with the store's message.
velmo_core::runtime::Task<mcp::Body> sample_rows(local::LocalApps& apps,
                                                 const velmo_core::json::Value& arguments);

// What `role` may do on `table`: {"role", "table", "scriptsOnly",
// "operations" (read, create, update, delete), "withOtherRoles", "flows"}.
// Reads no records.
velmo_core::runtime::Task<mcp::Body> explain_access(local::LocalApps& apps,
                                                    const velmo_core::json::Value& arguments);

}  // namespace api::tools
