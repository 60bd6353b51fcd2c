#pragma once
// Reading records through a Target on a connection the caller hands over:
// a page of a list query, one record by id, whether a record is within an
// operation's reach, and the audit line of a listed page. Nothing here takes
// a lock, checks a right or writes the audit: the Store's methods do, around
// these.

#include <cstdint>
#include <optional>
#include <string_view>

#include "velmo_core/json/value.hpp"
#include "velmo_core/store/audit.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/records/page.hpp"
#include "velmo_core/store/records/query.hpp"
#include "velmo_core/store/records/target.hpp"
#include "velmo_core/store/sqlite/connection.hpp"
#include "velmo_core/store/values.hpp"

namespace velmo_core::store::records {

// Page sizes: none asked gives the default; 0 gives 1; above the most, the most.
inline constexpr std::uint64_t default_page = 50;
inline constexpr std::uint64_t largest_page = 1000;

// The page size a `limit` asks for, within the bounds above.
std::uint64_t page_size(std::optional<std::uint64_t> limit);

// One page of the records the query selects, in its sort order (then rowid,
// then id, so that pages never overlap); `next` only when more follow.
// Refusals (conditions, then sort fields) come before any statement runs.
Outcome<Page> list(sqlite::Connection& connection, const Target& target, const ListQuery& query);
// The same page written as the data API's answer text while its rows are
// stepped, with no tree per record: the bytes json::dump(Value(page)) gives.
Outcome<PageText> list_text(sqlite::Connection& connection, const Target& target,
                            const ListQuery& query);

// The record with that id as the target shows it, or none when no such
// record lies within the target's filters.
Outcome<std::optional<json::Value>> get(sqlite::Connection& connection, const Target& target,
                                        const values::SqlValue& id);

// Whether a record with that id lies within the target's row filter for its
// operation (the masking plays no part).
Outcome<bool> exists(sqlite::Connection& connection, const Target& target,
                     const values::SqlValue& id);

// The audit line of a page: op and table, the records' ids in page order and
// their number.
AuditRead listed(std::string_view op, std::string_view table, const Page& page);
AuditRead listed(std::string_view op, std::string_view table, const PageText& page);

}  // namespace velmo_core::store::records
